/*
 * Carries the service from detachment to shutdown: it sets signal handling, brings up the log
 * client, checks the line table and loops on select. The table check opens the sockets and its
 * result becomes the loop's idle flag, so it has to come first. Each pass hands readable lines to
 * OnReceive or, when the wait times out, calls onTimer. The SIGTERM handler and the loop share
 * g_running.
 */
#include "core/service.h"

#include "log/log_client.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "probe/scheduler.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

const char* const RESOURCE_PATH = "/app/resource/TarnQuillet.ini";

namespace {
const unsigned TICK_US = 100000;
const int LOG_MODULE_ID = 30;
const int LOG_INIT_ATTEMPTS = 3;

// A line's own resource message, with the line index as its one argument.
void reportLine(int resource, LogType type, int line)
{
    std::string format = g_logKalvet.ResIDtoStr(resource);
    g_logKalvet.Report(type, format.c_str(), line);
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

// Only clears the flag; the loop acts on it at its next test. SIGALRM, also routed here, is
// absorbed instead of ending the process.
void onSignal(int sig)
{
    if (sig == SIGTERM)
        g_running = 0;
}

void daemonize()
{
    pid_t pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    setsid();
    // The second child is not a session leader, so it cannot gain a controlling terminal by
    // opening one.
    pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    for (int fd = 0; fd < 256; ++fd)
        close(fd);
    open("/dev/null", O_RDWR); // becomes descriptor 0
    dup2(0, 1);
    dup2(0, 2);
    if (chdir("/") != 0) {
        // detachment goes on wherever it stands
    }
    umask(0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
}

void setStartMode(int argc, char** argv)
{
    if (argc <= 1) // argc 0 (an exec with no argv[0]) must not reach argv[1]
        daemonize();
    else if (strcmp(argv[1], "app") == 0)
        signal(SIGTERM, onSignal);
    // Any other first argument leaves SIGTERM at its default action.
    signal(SIGALRM, onSignal);
}

int startLogClient()
{
    for (int attempt = 0; attempt < LOG_INIT_ATTEMPTS; ++attempt) {
        if (attempt > 0)
            sleep(1);
        if (g_logKalvet.Init(LOG_MODULE_ID, RESOURCE_PATH))
            return 1;
    }
    return 0;
}

// needDetect counts down from LINE_COUNT while enabled counts up, so a PPP line is enabled but not
// probed. One PPP line plus one probed line give 1 and 2, and the result is false; a single probed
// line gives 1 and 1, and the result is true.
bool validateLines(const LineConfig* table)
{
    int needDetect = LINE_COUNT;
    int enabled = 0;
    for (int i = 0; i < LINE_COUNT; ++i) {
        const LineConfig& line = table[i];
        if (line.enable == 0) {
            --needDetect;
            continue;
        }
        ++enabled;
        if (line.isPpp != 0) {
            --needDetect;
        } else if (line.ip == 0) {
            reportLine(RES_NO_ADDRESS, LOG_ERROR, i);
            printf("Err: WAN %d ip == 0!!\n", i);
            --needDetect;
        } else if (line.dns1 == 0 && line.dns2 == 0) {
            reportLine(RES_NO_DNS, LOG_ERROR, i);
            printf("Err: Dns line %d ip == 0!!\n", i);
            --needDetect;
        } else {
            if (line.dns1 == 0) {
                reportLine(RES_NO_DNS1, LOG_WARNING, i);
                printf("Err: Dns1 %d ip == 0!!\n", i);
            } else if (line.dns2 == 0) {
                reportLine(RES_NO_DNS2, LOG_WARNING, i);
                printf("Err: Dns2 %d ip == 0!!\n", i);
            }
            initUdpSock(i, line.ip);
        }
    }
    if (needDetect >= 1 && enabled >= 2)
        return false;
    printf("Err: Total = %d\n", needDetect);
    g_logKalvet.Report(LOG_TRACE, "Need detect line = %d, EnableLine = %d\n", needDetect, enabled);
    g_logKalvet.Report(LOG_TRACE, "No line to detect...");
    return true;
}

void SockFrame::run(const LineConfig* table, bool idle)
{
    while (g_running == 1) {
        if (idle) {
            usleep(TICK_US);
            continue;
        }
        timeval timeout = {0, TICK_US};
        // select overwrites the set it is given, so it works on a copy and g_readSet keeps the
        // full watch list.
        ReadSet ready = g_readSet;
        int n =
            select(g_maxFd + 1, reinterpret_cast<fd_set*>(ready.words), nullptr, nullptr, &timeout);
        // A signal cut the wait short and ready holds no result, so the loop just tests g_running
        // again.
        if (n == -1 && errno == EINTR) {
            g_logKalvet.Report(LOG_TRACE, "SockFrame::run select error,errno = EINTR");
        } else if (n == -1) {
            g_logKalvet.Report(LOG_TRACE, "Err:SockFrame::run select! %s\n", strerror(errno));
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
