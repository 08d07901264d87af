#include "core/daemon.h"

#include "core/line_tables.h"
#include "core/single_instance.h"
#include "log/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

void onSignal(int sig)
{
    if (sig == SIGTERM)
        g_running = 0;
}

namespace {
// Without SA_RESTART a call blocked when the signal comes returns EINTR, and the loop
// finds g_running cleared; a restarted call could block the stop for good.
void catchSignal(int sig)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}
} // namespace

void openStandardDescriptors()
{
    // In ascending order each closed one is the lowest free number, which open takes.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR);
}

void daemonize()
{
    traceFlush(); // a line printed before would go with the descriptors closed below
    pid_t pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    setsid();
    pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    for (int fd = 0; fd < 256; ++fd)
        if (fd != instanceLockFd()) // the lock goes with the service
            close(fd);
    open("/dev/null", O_RDWR); // becomes descriptor 0
    dup2(0, 1);
    dup2(0, 2);
    if (chdir("/") != 0) {
        // detachment goes on wherever it stands
    }
    umask(0);
    signal(SIGPIPE, SIG_IGN);
    catchSignal(SIGTERM);
}

void setStartMode(int argc, char** argv)
{
    if (argc <= 1) // argc 0 (an exec with no argv[0]) must not reach argv[1]
        daemonize();
    else if (strcmp(argv[1], "app") == 0)
        catchSignal(SIGTERM);
    // Any other first argument leaves SIGTERM at its default action.
    catchSignal(SIGALRM);
}
