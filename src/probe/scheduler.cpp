#include "probe/scheduler.h"

#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "report/line_report.h"

namespace {

// Evaluation, burst, renewal, in that order within a line's tick.
void tickLine(const LineConfig* table, int line)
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
    if (g_tickCount >= TICKS_PER_RENEWAL) // the same tick for every line with a socket
        initUdpSock(line, table[line].ip);
    ++state.tickCount;
}

} // namespace

void onTimer(const LineConfig* table, int count)
{
    for (int line = 0; line < count; ++line) {
        const LineConfig& config = table[line];
        if (config.enable == 0 || config.isPpp != 0)
            continue;
        if (g_lineState[line].sock == -1) {
            // Counters stand still until the line has a socket again.
            initUdpSock(line, config.ip);
            continue;
        }
        tickLine(table, line);
    }
    if (g_tickCount >= TICKS_PER_RENEWAL)
        g_tickCount = 0;
    ++g_tickCount;
}
