#include "report/line_watch.h"

#include "core/clock.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

void markChanged()
{
    g_serviceWatch.changed = true;
}

void addReply(ServerCounts& counts, int64_t rttNs)
{
    ++counts.replies;
    if (rttNs < 0)
        return; // no query before it to measure from
    ++counts.measured;
    if (counts.measured == 1 || rttNs < counts.rttMinNs)
        counts.rttMinNs = rttNs;
    if (rttNs > counts.rttMaxNs)
        counts.rttMaxNs = rttNs;
    counts.rttSumNs += rttNs;
}

void addChange(LineWatch& watch, Verdict verdict, int64_t nowNs)
{
    watch.changes[watch.changeCount % VERDICT_HISTORY] = {verdict, nowNs};
    ++watch.changeCount;
    watch.verdict = verdict;
    watch.sinceNs = nowNs;
}

} // namespace

void observeQuery(int line, int server)
{
    LineWatch& watch = g_lineWatch[line];
    ++watch.open.server[server].queries;
    watch.lastQueryNs[server] = monotonicNs();
}

void observeReply(int line, const LineConfig& config, const sockaddr_in& from,
                  const unsigned char* data, size_t n, int64_t arrivedNs)
{
    LineWatch& watch = g_lineWatch[line];
    int64_t nowNs = arrivedNs;
    uint32_t source = ntohl(from.sin_addr.s_addr);
    int server = (config.dns1 != 0 && source == config.dns1) ? 0 : 1;
    int64_t sentNs = watch.lastQueryNs[server];
    int64_t rttNs = sentNs != 0 ? nowNs - sentNs : -1;
    addReply(watch.open.server[server], rttNs);
    watch.replied = true;
    watch.replyNs = nowNs;
    watch.replyRttNs = rttNs < 0 ? 0 : rttNs;
    watch.replyMeasured = rttNs >= 0;
    watch.replyServer = uint8_t(server);
    watch.replyRcode = n >= 4 ? uint8_t(data[3] & 0x0F) : 0;
    watch.replyTc = n >= 3 && (data[2] & 0x02) != 0;
}

void observeStray(int line)
{
    ++g_lineWatch[line].open.strays;
}

void observeSocket(int line, SocketCondition condition, int error)
{
    LineWatch& watch = g_lineWatch[line];
    uint16_t port = condition == SOCKET_BOUND ? g_lineState[line].port : 0;
    if (condition == SOCKET_BOUND)
        error = 0;
    if (watch.socket == condition && watch.socketPort == port && watch.socketError == error)
        return; // a failure repeated every tick is no news
    watch.socket = condition;
    watch.socketPort = port;
    watch.socketError = error;
    markChanged();
}

void observeWindow(int line, bool good)
{
    LineWatch& watch = g_lineWatch[line];
    int64_t nowNs = monotonicNs();
    watch.closed = watch.open;
    watch.open = WindowCounts();
    watch.windowClosed = true;
    watch.quietWindows = good ? 0 : watch.quietWindows + 1;
    Verdict verdict = good ? VERDICT_GOOD : VERDICT_TROUBLE;
    if (verdict != watch.verdict)
        addChange(watch, verdict, nowNs);
    markChanged();
    g_serviceWatch.evaluated = true;
}

const char* rcodeName(uint8_t rcode)
{
    // One string of names, NUL between them: a table of pointers would cost a relocation each.
    static const char NAMES[] = "NOERROR\0FORMERR\0SERVFAIL\0NXDOMAIN\0NOTIMP\0REFUSED\0"
                                "YXDOMAIN\0YXRRSET\0NXRRSET\0NOTAUTH\0NOTZONE\0other";
    const char* name = NAMES;
    for (unsigned i = 0; i < rcode && i < 11; ++i)
        name += strlen(name) + 1;
    return name;
}

int changeCountKept(const LineWatch& watch)
{
    return watch.changeCount < uint32_t(VERDICT_HISTORY) ? int(watch.changeCount) : VERDICT_HISTORY;
}

const VerdictChange& changeKept(const LineWatch& watch, int i)
{
    uint32_t first = watch.changeCount - uint32_t(changeCountKept(watch));
    return watch.changes[(first + uint32_t(i)) % VERDICT_HISTORY];
}
