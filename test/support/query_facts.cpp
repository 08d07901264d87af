// Prints the facts of the design that the scripts beside the service judge by (the lab, the
// soak, the benchmark, the shell tests), as the service's own code defines them: one
// KEY=VALUE a line, texts as they are (a "%d" stands for a line index), lab/lib/facts.py
// reads them. Nothing here decides a value; each line names the definition it prints.
#include "core/line_tables.h"
#include "log/log_client.h"
#include "log/resource_text.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "probe/scheduler.h"
#include "probe/stray_watch.h"
#include "report/line_report.h"
#include "report/selector_driver.h"

#include <cstdio>

namespace {

void number(const char* key, long value)
{
    printf("%s=%ld\n", key, value);
}

void text(const char* key, const char* value)
{
    printf("%s=%s\n", key, value);
}

} // namespace

int main()
{
    number("LINE_COUNT", LINE_COUNT); // core/line_tables.h
    // probe/scheduler.h
    number("TICK_US", TICK_US);
    number("TICKS_PER_BURST", TICKS_PER_BURST);
    number("BURSTS_PER_WINDOW", BURSTS_PER_WINDOW);
    number("TICKS_PER_RENEWAL", TICKS_PER_RENEWAL);
    number("WINDOW_TICKS", WINDOW_TICKS);
    // probe/probe_socket.h
    number("PORT_LOWEST", PORT_LOWEST);
    number("PORT_HIGHEST", PORT_HIGHEST);
    number("PORT_STORED_MAX", PORT_STORED_MAX);
    number("BIND_ATTEMPTS", BIND_ATTEMPTS);
    // probe/dns_probe.h, core/line_tables.h
    number("BURST_GAP_US", BURST_GAP_US);
    number("DNS_PORT", DNS_PORT);
    text("PROBE_HOST_NAME", g_probeHostName);
    number("QUERIES_PER_BURST_TWO_SERVERS", QUERIES_TWO_SERVERS);
    number("QUERIES_PER_BURST_ONE_SERVER", QUERIES_ONE_SERVER);
    printf("QUERY_IDS=");
    for (int line = 0; line < LINE_COUNT; ++line)
        printf(line + 1 < LINE_COUNT ? "0x%04x " : "0x%04x\n", unsigned(g_queryId[line]));
    text("BURST_TEXT", BURST_TEXT);
    text("STRAY_TEXT", STRAY_TEXT);
    text("REPLY_TEXT", REPLY_TEXT);
    text("BIND_TEXT", BIND_TEXT); // probe/probe_socket.h
    // probe/stray_watch.h
    number("STRAYS_SHOWN_PER_SECOND", STRAYS_SHOWN_PER_SECOND);
    number("TICKS_PER_STRAY_SECOND", TICKS_PER_STRAY_SECOND);
    // report/selector_driver.h: the state of a request, as the driver's stand-in records it
    number("LINE_STATE_GOOD", LINE_STATE_GOOD);
    number("LINE_STATE_TROUBLE", LINE_STATE_TROUBLE);
    // report/line_report.h: the console's texts; log/resource_text.h: the records' own
    // (what the log library writes when its resource file gives no text of its own)
    text("VERDICT_GOOD_TEXT", VERDICT_GOOD_TEXT);
    text("VERDICT_TROUBLE_TEXT", VERDICT_TROUBLE_TEXT);
    number("RES_LINE_GOOD", RES_LINE_GOOD);
    number("RES_LINE_TROUBLE", RES_LINE_TROUBLE);
    text("VERDICT_GOOD_RECORD", resourceOwnText(RES_LINE_GOOD));
    text("VERDICT_TROUBLE_RECORD", resourceOwnText(RES_LINE_TROUBLE));
    text("DRIVER_MISSING_TEXT", DRIVER_MISSING_TEXT);
    text("DRIVER_REFUSED_TEXT", DRIVER_REFUSED_TEXT);
    return 0;
}
