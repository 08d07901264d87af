#include "core/startup.h"

#include "log/trace.h"
#include "probe/probe_socket.h"

#include <unistd.h>

const char* const RESOURCE_PATH = "/app/resource/TarnQuillet.ini";

namespace {
const int LOG_INIT_ATTEMPTS = 3;

// An enabled line, as lineUse judged it: says why it cannot be probed, or opens its
// socket. True when the line will be probed.
bool openIfUsable(const LineConfig& line, LineUse use, int i)
{
    switch (use) {
    case LINE_DISABLED:
    case LINE_PPP:
        return false;
    case LINE_NO_ADDRESS:
        traceWorded(TRACE_LINE_UNUSABLE, RES_NO_ADDRESS, "Err: WAN %d ip == 0!!", i);
        return false;
    case LINE_NO_DNS:
        traceWorded(TRACE_LINE_UNUSABLE, RES_NO_DNS, "Err: Dns line %d ip == 0!!", i);
        return false;
    case LINE_PROBED:
        break;
    }
    if (line.dns1 == 0) {
        traceWorded(TRACE_LINE_WARNING, RES_NO_DNS1, "Err: Dns1 %d ip == 0!!", i);
    } else if (line.dns2 == 0) {
        traceWorded(TRACE_LINE_WARNING, RES_NO_DNS2, "Err: Dns2 %d ip == 0!!", i);
    }
    initUdpSock(i, line.ip);
    return true;
}
} // namespace

LineUse lineUse(const LineConfig& line)
{
    if (line.enable == 0)
        return LINE_DISABLED;
    if (line.isPpp != 0)
        return LINE_PPP;
    if (line.ip == 0)
        return LINE_NO_ADDRESS; // checked first: a line with neither says so
    if (line.dns1 == 0 && line.dns2 == 0)
        return LINE_NO_DNS;
    return LINE_PROBED;
}

int startLogClient()
{
    for (int attempt = 0; attempt < LOG_INIT_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            traceFlush(); // the start line is out while the retries wait
            sleep(1);
        }
        if (g_logKalvet.Init(LOG_MODULE_ID, RESOURCE_PATH))
            return 1;
    }
    return 0;
}

LineCounts validateLines(const LineConfig* table)
{
    LineCounts counts = {LINE_COUNT, 0};
    for (int i = 0; i < LINE_COUNT; ++i) {
        LineUse use = lineUse(table[i]);
        if (use == LINE_DISABLED) {
            --counts.needDetect;
            continue;
        }
        ++counts.enabled;
        if (!openIfUsable(table[i], use, i))
            --counts.needDetect;
    }
    return counts;
}

bool tooFewLines(const LineCounts& counts)
{
    // One PPP line and one probed line give needDetect 1 and enabled 2, enough to probe; a single
    // probed line gives 1 and 1, too few.
    return counts.needDetect < 1 || counts.enabled < 2;
}

const char* idleReason(const LineCounts& counts)
{
    if (counts.enabled < 2)
        return "fewer than two lines enabled";
    if (counts.needDetect < 1)
        return "no line qualifies for probing";
    return nullptr;
}

bool decideIdle(const LineCounts& counts)
{
    if (!tooFewLines(counts))
        return false;
    trace(TRACE_PRINTED, "Err: Total = %d", counts.needDetect);
    g_logKalvet.Report(LOGTYPE_TRACE, "Need detect line = %d, EnableLine = %d\n", counts.needDetect,
                       counts.enabled);
    g_logKalvet.Report(LOGTYPE_TRACE, "No line to detect...");
    return true;
}
