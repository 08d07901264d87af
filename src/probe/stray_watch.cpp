#include "probe/stray_watch.h"

#include "log/trace.h"
#include "probe/dns_probe.h"
#include "report/line_watch.h"

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// What this second brought at one line's socket; a new socket starts afresh, with no
// filter and no drops.
struct StrayCount {
    uint32_t shown = 0;   // strays that got their line this second
    uint32_t unshown = 0; // strays read but not shown this second
    bool filtered = false;
    bool tried = false; // the filter was asked for this second: once is enough
    uint32_t drops = 0; // the kernel's count when last looked at
};

StrayCount g_strays[LINE_COUNT];
int32_t g_strayTicks = 0;
bool g_straysAbout = false; // a stray this second, or a filter on at any line

// A filter that cannot be taken off stays counted as on, and the next quiet second tries
// again: the line then sees only its replies, which is all the verdict needs.
void unfilter(int sock, StrayCount& count)
{
    int none = 0;
    if (setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0)
        count.filtered = false;
}

// The second's line for what it did not show; the filter goes when the flood eases.
void closeSecond(int line, int sock, StrayCount& count)
{
    uint32_t dropped = 0;
    if (count.filtered) {
        uint32_t drops = socketDrops(sock);
        dropped = drops - count.drops;
        count.drops = drops;
        observeDropped(line, dropped);
    }
    if (count.unshown + dropped > 0)
        trace(TRACE_DEBUG, "recvfrom bad data! line %d: %u more in the last second not shown, "
                   "%u of them dropped unread",
                   line, count.unshown + dropped, dropped);
    if (count.filtered && count.unshown + dropped < STRAYS_SHOWN_PER_SECOND)
        unfilter(sock, count);
    count.shown = 0;
    count.unshown = 0;
    count.tried = false;
}

// The filter's program, with the line's servers and id put in at K_DNS1, K_DNS2 and K_ID.
// Loads are from the UDP header, or from the IP header at SKF_NET_OFF, in host order; a
// load past the datagram's end drops it. A server address of 0 matches only a datagram
// from 0.0.0.0, which the reply test refuses in any case.
const uint32_t UDP_HEADER = 8;
const sock_filter FILTER_PROGRAM[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), // the source port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DNS_PORT, 0, 6),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + 12)), // the source address
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),                    // dns1
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),                    // dns2
    // A datagram from a server without the line's id is kept out too: a flood from the
    // server's own address and port never reaches the queue the replies need.
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, UDP_HEADER), // the DNS id
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),   // the line's id
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),         // pass, whole
    BPF_STMT(BPF_RET | BPF_K, 0),                   // drop
};
const int K_DNS1 = 3, K_DNS2 = 4, K_ID = 6;
const int FILTER_LENGTH = sizeof FILTER_PROGRAM / sizeof FILTER_PROGRAM[0];

} // namespace

int attachServerFilter(int sock, uint32_t dns1, uint32_t dns2, uint16_t id)
{
    sock_filter program[FILTER_LENGTH];
    memcpy(program, FILTER_PROGRAM, sizeof program);
    program[K_DNS1].k = dns1;
    program[K_DNS2].k = dns2;
    program[K_ID].k = id;
    sock_fprog descriptor = {FILTER_LENGTH, program}; // the kernel keeps its own copy
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &descriptor, sizeof descriptor) == 0;
}

uint32_t socketDrops(int sock)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length <= socklen_t(SK_MEMINFO_DROPS * sizeof info[0]))
        return 0;
    return info[SK_MEMINFO_DROPS];
}

bool strayShown(const LineConfig* table, int line)
{
    StrayCount& count = g_strays[line];
    g_straysAbout = true;
    if (count.shown < STRAYS_SHOWN_PER_SECOND) {
        ++count.shown;
        return true;
    }
    ++count.unshown;
    int sock = g_lineState[line].sock;
    if (!count.filtered && !count.tried) {
        count.tried = true;
        count.filtered = attachServerFilter(sock, table[line].dns1, table[line].dns2,
                                            g_queryId[line]) == 1;
        count.drops = socketDrops(sock);
    }
    return false;
}

void strayTick()
{
    if (++g_strayTicks < TICKS_PER_STRAY_SECOND)
        return;
    g_strayTicks = 0;
    g_straysAbout = false;
    for (int line = 0; line < LINE_COUNT; ++line) {
        if (g_lineState[line].sock != -1)
            closeSecond(line, g_lineState[line].sock, g_strays[line]);
        g_straysAbout = g_straysAbout || g_strays[line].filtered;
    }
}

bool straysAbout()
{
    return g_straysAbout;
}

void forgetStrays(int line)
{
    g_strays[line] = StrayCount();
}
