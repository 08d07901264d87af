#include "report/line_watch.h"

#include "core/clock.h"
#include "probe/scheduler.h"

#include <arpa/inet.h>

#include <cstring>

// A one-server line sends 4 queries a burst (queriesPerBurst), the most a server gets.
static_assert(QUERIES_KEPT == 4 * BURSTS_PER_WINDOW, "a server's queries of one window are kept");
static_assert((QUERIES_KEPT & (QUERIES_KEPT - 1)) == 0, "the ring's index survives the wrap");

namespace {

// A window at its shortest: a query older than that is given up.
const int64_t WINDOW_NS = int64_t(WINDOW_TICKS) * TICK_US * NS_PER_US;

void markChanged()
{
    g_serviceWatch.changed = true;
}

void addReply(ServerCounts& counts, bool measured, int64_t rttNs, int64_t upperNs)
{
    ++counts.replies;
    if (!measured)
        return; // no query before it to measure from
    ++counts.measured;
    if (counts.measured == 1 || rttNs < counts.rttMinNs)
        counts.rttMinNs = rttNs;
    if (rttNs > counts.rttMaxNs)
        counts.rttMaxNs = rttNs;
    counts.rttSumNs += rttNs;
    if (upperNs > counts.rttUpperMaxNs)
        counts.rttUpperMaxNs = upperNs;
    counts.rttUpperSumNs += upperNs;
}

void addChange(LineWatch& watch, Verdict verdict, int64_t nowNs)
{
    watch.changes[watch.changeCount % VERDICT_HISTORY] = {verdict, nowNs};
    ++watch.changeCount;
    watch.verdict = verdict;
    watch.sinceNs = nowNs;
}

} // namespace

void noteSent(SentTimes& times, int64_t atNs)
{
    times.atNs[times.sent % QUERIES_KEPT] = atNs;
    ++times.sent;
    if (times.kept < uint32_t(QUERIES_KEPT))
        ++times.kept;
    if (times.sent - times.answered > uint32_t(QUERIES_KEPT))
        times.answered = times.sent - uint32_t(QUERIES_KEPT); // its time is overwritten
}

int boundRoundTrip(SentTimes& times, int64_t atNs, int64_t& lowerNs, int64_t& upperNs)
{
    // Only a query sent before the reply arrived can be its question: a reply carries the
    // kernel's arrival time, and the burst may send again before the loop reads it.
    uint32_t latest = times.sent;
    uint32_t looked = 0;
    while (looked < times.kept && times.atNs[(latest - 1) % QUERIES_KEPT] > atNs) {
        --latest;
        ++looked;
    }
    if (looked == times.kept)
        return 0; // none kept went before it
    lowerNs = atNs - times.atNs[(latest - 1) % QUERIES_KEPT];
    // The oldest unanswered query goes before `latest` while more are unanswered than were
    // sent after it (counts that wrap, compared as distances from the last sent).
    auto headBefore = [&] { return uint32_t(times.sent - times.answered) > uint32_t(times.sent - latest); };
    while (headBefore() && atNs - times.atNs[times.answered % QUERIES_KEPT] > WINDOW_NS)
        ++times.answered;
    if (!headBefore()) {
        upperNs = lowerNs;
        return 1;
    }
    upperNs = atNs - times.atNs[times.answered % QUERIES_KEPT];
    ++times.answered;
    return 1;
}

void forgetSent(SentTimes& times)
{
    times.answered = times.sent;
}

void observeQuery(int line, int server)
{
    LineWatch& watch = g_lineWatch[line];
    ++watch.open.server[server].queries;
    noteSent(watch.sentTimes[server], monotonicNs());
}

void observeReply(int line, const LineConfig& config, const sockaddr_in& from,
                  const unsigned char* data, size_t n, int64_t arrivedNs)
{
    LineWatch& watch = g_lineWatch[line];
    int64_t nowNs = arrivedNs;
    uint32_t source = ntohl(from.sin_addr.s_addr);
    int server = (config.dns1 != 0 && source == config.dns1) ? 0 : 1;
    int64_t rttNs = 0, upperNs = 0;
    bool measured = boundRoundTrip(watch.sentTimes[server], nowNs, rttNs, upperNs) != 0;
    addReply(watch.open.server[server], measured, rttNs, upperNs);
    watch.replied = true;
    watch.replyNs = nowNs;
    watch.replyRttNs = rttNs;
    watch.replyRttUpperNs = upperNs;
    watch.replyMeasured = measured;
    watch.replyServer = uint8_t(server);
    watch.replyRcode = n >= 4 ? uint8_t(data[3] & 0x0F) : 0;
    watch.replyTc = n >= 3 && (data[2] & 0x02) != 0;
}

void observeStray(int line)
{
    ++g_lineWatch[line].open.strays;
}

void observeDropped(int line, uint32_t count)
{
    g_lineWatch[line].open.dropped += count;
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
    // A reply to a query of the socket before cannot reach this one.
    for (SentTimes& times : watch.sentTimes)
        forgetSent(times);
    markChanged();
}

void observeWindow(int line, bool good)
{
    LineWatch& watch = g_lineWatch[line];
    int64_t nowNs = monotonicNs();
    watch.closed = watch.open;
    watch.open = WindowCounts();
    watch.windowClosed = true;
    watch.closedNs = nowNs;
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
