// linedetect: tells the line selector driver which WAN lines carry traffic,
// judged by DNS replies that come back over each line.
#include "config/wan_config.h"
#include "core/daemon.h"
#include "core/event_loop.h"
#include "core/single_instance.h"
#include "core/startup.h"
#include "log/log_client.h"
#include "log/trace.h"
#include "report/service_status.h"

#include <cstdio>
#include <cstring>

namespace {

// The modes are the manual page's.
const char* const USAGE = "usage: linedetect [app|WORD|--help|--version]\n";
const char* const VERSION = "linedetect " LINEDETECT_VERSION "\n";

// --help and --version as the first argument answer on stdout without starting the
// service: 0, or 1 when the answer could not be written. -1 for any other argument.
int answerQuestion(int argc, char** argv)
{
    if (argc < 2)
        return -1;
    const char* answer = strcmp(argv[1], "--help") == 0      ? USAGE
                         : strcmp(argv[1], "--version") == 0 ? VERSION
                                                              : nullptr;
    if (!answer)
        return -1;
    bool written = fputs(answer, stdout) >= 0;
    return fclose(stdout) == 0 && written ? 0 : 1; // the close writes what is buffered
}

} // namespace

int main(int argc, char** argv)
{
    int answered = answerQuestion(argc, argv);
    if (answered != -1)
        return answered;
    openStandardDescriptors(); // before anything else opens a file
    pid_t other = 0;
    if (!takeInstanceLock(&other)) { // before detaching, so that the caller hears of it
        refuseSecondInstance(other);
        return EXIT_ALREADY_RUNNING;
    }
    setStartMode(argc, argv); // detach, or stay in the foreground; handlers
    writeInstancePid();       // the process that runs, after the last fork
    traceStart();             // standard output is where it stays
    trace(TRACE_PRINTED, "start------------------");
    g_maxFd = 0;
    if (!startLogClient()) // three attempts, 1 s apart
        return -1;
    g_logKalvet.Report(LOGTYPE_INFO, "Mutiline state detect run start... version is 20051015");

    memset(g_lineConfig, 0, sizeof g_lineConfig);
    if (readWanConfig(g_lineConfig, LINE_COUNT) != 0)
        return 1;
    LineCounts counts = validateLines(g_lineConfig); // opens the probe sockets
    bool idle = decideIdle(counts);
    statusStart(g_lineConfig, idleReason(counts)); // READY=1: the start has succeeded
    SockFrame::run(g_lineConfig, idle);
    statusStop();

    trace(TRACE_PRINTED, "end------------------");
    g_logKalvet.Report(LOGTYPE_TRACE, "Mutiline state detect end.");
    return 0;
}
