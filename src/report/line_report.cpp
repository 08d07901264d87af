#include "report/line_report.h"

#include "log/log_client.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void logVerdict(int line, bool good)
{
    if (good) {
        std::string format = g_logKalvet.ResIDtoStr(RES_LINE_GOOD);
        g_logKalvet.Report(LOGTYPE_INFO, format.c_str(), line);
        printf("line %d is good!\n", line);
    } else {
        std::string format = g_logKalvet.ResIDtoStr(RES_LINE_TROUBLE);
        g_logKalvet.Report(LOGTYPE_ERROR, format.c_str(), line);
        printf("line %d is trouble!!!\n", line);
    }
}

// Opened anew for every request: no descriptor is held between them.
void sendToDriver(const LineStateRequest& request)
{
    int fd = open(SELECTOR_DEVICE_PATH, O_RDONLY);
    if (fd < 0) {
        g_logKalvet.Report(LOGTYPE_TRACE, "Failed to open Tovrand driver!");
        printf("Failed to open Tovrand driver!\n");
        g_running = 0;
        return;
    }
    if (ioctl(fd, IOCTL_SET_LINE_STATE, &request) != 0) {
        g_logKalvet.Report(LOGTYPE_TRACE, "Failed to set line state to tovrand!");
        printf("Failed to set line state to tovrand!\n");
    }
    close(fd);
}

} // namespace

void checkLineState(const LineConfig* table, int line)
{
    LineState& state = g_lineState[line];
    if (g_forceReport[line] == 0 && state.reportedUp == state.replySeen)
        return;
    state.reportedUp = state.replySeen;
    g_forceReport[line] = 0; // handed over, whatever the driver makes of it
    LineStateRequest request;
    memset(&request, 0, sizeof request);
    memcpy(request.ifName, table[line].ifName, sizeof request.ifName);
    request.ifName[sizeof request.ifName - 1] = '\0';
    request.state = state.replySeen ? 1 : 0;
    logVerdict(line, request.state == 1);
    sendToDriver(request);
}
