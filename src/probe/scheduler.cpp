#include "probe/scheduler.h"

#include "core/startup.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "report/line_report.h"

namespace {

// Evaluation, burst, renewal, in that order within a line's tick. A line
// without socket has just been tried, so it skips the renewal; its bursts send
// nothing and its windows close without reply.
void tickLine(const LineConfig* table, int line, bool renew)
{
    LineState& state = g_lineState[line];
    if (state.roundCount >= BURSTS_PER_WINDOW) { // the window's last burst has gone out
        state.roundCount = 0;
        checkLineState(table, line);
        state.replySeen = 0; // after the call, which reads it
    }
    if (state.tickCount >= TICKS_PER_BURST) {
        state.tickCount = 0;
        ++state.roundCount;
        sendPack(table, line);
    }
    if (renew && g_tickCount >= TICKS_PER_RENEWAL) // the same tick for every line with a socket
        initUdpSock(line, table[line].ip);
    ++state.tickCount;
}

} // namespace

void onTimer(const LineConfig* table, int count)
{
    for (int line = 0; line < count; ++line) {
        const LineConfig& config = table[line];
        if (!lineScheduled(lineUse(config)))
            continue;
        if (g_lineState[line].sock == -1) {
            // The tick that opens a socket is the open's alone. A line whose
            // address cannot be bound (gone from the host) stays on its
            // schedule, so it is judged trouble rather than left at its last
            // verdict; a line without address has nothing to judge.
            if (initUdpSock(line, config.ip) || config.ip == 0)
                continue;
            tickLine(table, line, false);
            continue;
        }
        tickLine(table, line, true);
    }
    if (g_tickCount >= TICKS_PER_RENEWAL)
        g_tickCount = 0;
    ++g_tickCount;
}
