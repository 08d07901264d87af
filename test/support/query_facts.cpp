// Prints what every probe query carries, as the service's own code defines it, for the
// shell tests to check the wire against: the query name on one line, then each line's
// transaction id as "0x%04x", space-separated.
#include "core/line_tables.h"
#include "probe/dns_probe.h"

#include <cstdio>

int main()
{
    printf("%s\n", g_probeHostName);
    for (int line = 0; line < LINE_COUNT; ++line)
        printf(line + 1 < LINE_COUNT ? "0x%04x " : "0x%04x\n", unsigned(g_queryId[line]));
    return 0;
}
