#include "core/event_loop.h"

#include "core/clock.h"
#include "log/log_client.h"
#include "log/trace.h"
#include "probe/dns_probe.h"
#include "probe/scheduler.h"
#include "probe/stray_watch.h"
#include "report/service_status.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
int64_t nextTickDue()
{
    return monotonicNs() + int64_t(TICK_US) * NS_PER_US;
}

// What is left of the wait for the tick, rounded up so that a time-out means
// the tick is due.
timeval waitUntil(int64_t due)
{
    int64_t leftNs = due - monotonicNs();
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
} // namespace

// The tick falls due 100 ms after the previous tick's handling ended, whatever
// arrives meanwhile: datagrams, a stranger's included, are read as they come
// but cannot push the tick back. With nothing arriving this is a tick per
// quiet 100 ms wait.
void SockFrame::run(const LineConfig* table, bool idle)
{
    int64_t due = nextTickDue();
    while (g_running == 1) {
        traceFlush(); // what this pass printed is out before the wait
        if (idle) {
            statusTick(table);
            usleep(TICK_US);
            continue;
        }
        timeval timeout = waitUntil(due);
        // Only the words select looks at: the whole set is a kilobyte, copied every pass.
        ReadSet ready;
        readSetCopyUpTo(ready, g_readSet, g_maxFd);
        int n =
            select(g_maxFd + 1, reinterpret_cast<fd_set*>(ready.words), nullptr, nullptr, &timeout);
        if (n == -1 && errno == EINTR) {
            g_logKalvet.Report(LOGTYPE_TRACE, "SockFrame::run select error,errno = EINTR");
            continue; // the tick keeps its due time
        }
        if (n == -1) {
            g_logKalvet.Report(LOGTYPE_TRACE, "Err:SockFrame::run select! %s\n", strerror(errno));
            readSetClear(g_readSet);
            g_running = 0;
            return;
        }
        if (n > 0)
            receiveReady(table, ready, n);
        if (n == 0 || monotonicNs() >= due) {
            onTimer(table, LINE_COUNT);
            strayTick();
            statusTick(table);
            due = nextTickDue();
        }
    }
}
