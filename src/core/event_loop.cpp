#include "core/event_loop.h"

#include "core/clock.h"
#include "log/log_client.h"
#include "log/trace.h"
#include "probe/dns_probe.h"
#include "probe/scheduler.h"
#include "probe/stray_watch.h"
#include "report/service_status.h"

#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
const int64_t TICK_NS = int64_t(TICK_US) * NS_PER_US;

// A wait of leftNs, rounded up to whole microseconds so that a time-out means the
// moment waited for has come.
timeval waitFor(int64_t leftNs)
{
    int64_t leftUs = leftNs <= 0 ? 0 : (leftNs + NS_PER_US - 1) / NS_PER_US;
    timeval wait = {time_t(leftUs / US_PER_S), suseconds_t(leftUs % US_PER_S)};
    return wait;
}

// Hands every readable line socket to its receive handler, in line order.
void receiveReady(const LineConfig* table, const ReadSet& ready, int n)
{
    for (int line = 0; line < LINE_COUNT && n > 0; ++line) {
        int sock = g_lineState[line].sock;
        if (sock == -1 || !readSetHas(ready, sock))
            continue;
        OnReceive(table, line);
        --n;
    }
}

// A wait on nothing, of ns (under a second); a signal ends it early, as a stop should.
void sleepFor(int64_t ns)
{
    traceFlush(); // what was printed before the wait is out before it
    timespec gap = {0, long(ns)};
    nanosleep(&gap, nullptr);
}

// One wait on the line sockets, for at most leftNs; what became readable is read.
// select's result: 0 when the time ran out, -1 after a signal or a failure (which
// also ends the run).
int waitOnLines(const LineConfig* table, int64_t leftNs)
{
    traceFlush(); // what was printed before the wait is out before it
    timeval timeout = waitFor(leftNs);
    // Only the words select looks at: the whole set is a kilobyte, copied every pass.
    ReadSet ready;
    readSetCopyUpTo(ready, g_readSet, g_maxFd);
    int n = select(g_maxFd + 1, reinterpret_cast<fd_set*>(ready.words), nullptr, nullptr, &timeout);
    if (n == -1 && errno == EINTR) {
        g_logKalvet.Report(LOGTYPE_TRACE, "SockFrame::run select error,errno = EINTR");
        return -1;
    }
    if (n == -1) {
        g_logKalvet.Report(LOGTYPE_TRACE, "Err:SockFrame::run select! %s\n", strerror(errno));
        readSetClear(g_readSet);
        g_running = 0;
        return -1;
    }
    if (n > 0)
        receiveReady(table, ready, n);
    return n;
}
} // namespace

// The tick falls due 100 ms after the previous tick's handling ended, whatever
// arrives meanwhile: datagrams, a stranger's included, are read as they come
// but cannot push the tick back. With nothing arriving this is a tick per
// quiet 100 ms wait. One clock read a pass: a wait that ran out needs none to
// know the tick is due, and the read after the tick starts the next wait.
void SockFrame::run(const LineConfig* table, bool idle)
{
    int64_t now = monotonicNs();
    int64_t due = now + TICK_NS;
    while (g_running == 1) {
        if (idle) {
            statusTick(table);
            sleepFor(TICK_NS);
            continue;
        }
        if (waitOnLines(table, due - now) != 0) {
            now = monotonicNs(); // a signal (the tick keeps its due time) or a datagram
            if (now < due)
                continue;
        }
        onTimer(table, LINE_COUNT);
        strayTick();
        statusTick(table);
        now = monotonicNs();
        due = now + TICK_NS;
    }
}

// With no stray about, nothing can fill a queue in 20 ms: the pause sleeps, and the
// replies wait for the loop, which saves a wakeup per reply; a signal ends the sleep
// early, as it always did. While it reads, a signal cuts a wait short but not the
// pause, so the queries stay apart on the wire.
void SockFrame::pause(const LineConfig* table, int64_t ns)
{
    if (!straysAbout()) {
        sleepFor(ns);
        return;
    }
    int64_t now = monotonicNs();
    const int64_t end = now + ns;
    while (now < end) { // a stop waits out the pause, 20 ms at most
        if (waitOnLines(table, end - now) == 0)
            return; // the time ran out
        now = monotonicNs();
    }
}
