#include "report/line_report.h"

#include "log/trace.h"
#include "report/line_watch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Before the driver call, so that a verdict is logged even when the driver
// never receives it.
void logVerdict(int line, bool good)
{
    if (good)
        traceWorded(TRACE_VERDICT_GOOD, RES_LINE_GOOD, VERDICT_GOOD_TEXT, line);
    else
        traceWorded(TRACE_VERDICT_TROUBLE, RES_LINE_TROUBLE, VERDICT_TROUBLE_TEXT, line);
}

// Opened anew for every request: no descriptor is held between them. Without
// blocking, so that a FIFO at the path cannot hold the service in open; a request
// on anything but the device fails as a refused one.
void sendToDriver(const LineStateRequest& request)
{
    traceFlush(); // the verdict is out even when the driver's answer never comes
    int fd = open(SELECTOR_DEVICE_PATH, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        trace(TRACE_DRIVER_FAILED, DRIVER_MISSING_TEXT);
        g_running = 0;
        return;
    }
    if (ioctl(fd, IOCTL_SET_LINE_STATE, &request) != 0) {
        trace(TRACE_DRIVER_FAILED, DRIVER_REFUSED_TEXT);
    }
    close(fd);
}

} // namespace

void checkLineState(const LineConfig* table, int line)
{
    LineState& state = g_lineState[line];
    observeWindow(line, state.replySeen != 0);
    if (g_forceReport[line] == 0 && state.reportedUp == state.replySeen)
        return;
    state.reportedUp = state.replySeen;
    g_forceReport[line] = 0; // handed over, whatever the driver makes of it
    LineStateRequest request;
    memset(&request, 0, sizeof request);
    memcpy(request.ifName, table[line].ifName, sizeof request.ifName);
    request.ifName[sizeof request.ifName - 1] = '\0';
    request.state = state.replySeen ? LINE_STATE_GOOD : LINE_STATE_TROUBLE;
    logVerdict(line, request.state == LINE_STATE_GOOD);
    sendToDriver(request);
}
