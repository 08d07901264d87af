#include "core/event_loop.h"

#include "log/log_client.h"
#include "probe/dns_probe.h"
#include "probe/scheduler.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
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

void SockFrame::run(const LineConfig* table, bool idle)
{
    while (g_running == 1) {
        if (idle) {
            usleep(TICK_US);
            continue;
        }
        timeval timeout = {0, TICK_US};
        ReadSet ready = g_readSet;
        int n =
            select(g_maxFd + 1, reinterpret_cast<fd_set*>(ready.words), nullptr, nullptr, &timeout);
        if (n == -1 && errno == EINTR) {
            g_logKalvet.Report(LOGTYPE_TRACE, "SockFrame::run select error,errno = EINTR");
        } else if (n == -1) {
            g_logKalvet.Report(LOGTYPE_TRACE, "Err:SockFrame::run select! %s\n", strerror(errno));
            readSetClear(g_readSet);
            g_running = 0;
            return;
        } else if (n == 0) {
            onTimer(table, LINE_COUNT);
        } else {
            receiveReady(table, ready, n);
        }
    }
}
