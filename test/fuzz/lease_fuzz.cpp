// The lease reader and strToIp on any bytes as line 1's lease file. It writes the fixed
// path /var/tmp/eth3.conf, so it runs only inside test/support/sandbox (private /var/tmp).
// Beyond what the sanitizers find: an existing lease file is always read, and only the
// line's own record changes.
#include "config/wan_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const int LINE = 1;
const char* const LEASE_PATH = "/var/tmp/eth3.conf";
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getenv("LINEDETECT_SANDBOX")) {
        fprintf(stderr, "lease_fuzz writes %s: run it inside test/support/sandbox\n", LEASE_PATH);
        exit(2);
    }
    // The reader traces every field; libFuzzer reports on stderr.
    if (!freopen("/dev/null", "w", stdout))
        exit(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = open(LEASE_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0)
        abort();
    LineConfig table[LINE_COUNT];
    memset(table, 0xA5, sizeof table);
    LineConfig before[LINE_COUNT];
    memcpy(before, table, sizeof table);
    if (readDhcpInfo(table, LINE) != 1) {
        fprintf(stderr, "an existing lease file was not read\n");
        abort();
    }
    for (int i = 0; i < LINE_COUNT; ++i)
        if (i != LINE && memcmp(&table[i], &before[i], sizeof table[i]) != 0) {
            fprintf(stderr, "the lease of line %d changed line %d\n", LINE, i);
            abort();
        }
    // The same bytes as one text, as a gateway key's value reaches strToIp.
    strToIp(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
