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
// The few steps of start-up whose failure would leave the service unsafe to run end it
// with status 1, as a failed detachment does; stderr may already be /dev/null, so
// nothing is said.
[[noreturn]] void cannotStart()
{
    _exit(1);
}

// Without SA_RESTART a call blocked when the signal comes returns EINTR, and the loop
// finds g_running cleared; a restarted call could block the stop for good. It fails
// only for a signal that cannot be caught, which these are not; if it ever did, SIGTERM
// would end the service without its end, SIGALRM end it at all, or a write to a closed
// pipe end it (no descriptor of a daemon's is a pipe).
void setAction(int sig, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0)
        cannotStart();
}

void catchSignal(int sig)
{
    setAction(sig, onSignal);
}

// /dev/null as the lowest free descriptor, to stand for a standard one. Without it that
// number would go to the next file or socket opened, and a line printed would be
// written into it. The standard descriptors are inherited on purpose: no close-on-exec.
void openNullAsLowest()
{
    if (open("/dev/null", O_RDWR) == -1)
        cannotStart();
}
} // namespace

void openStandardDescriptors()
{
    // In ascending order each closed one is the lowest free number, which open takes.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            openNullAsLowest();
}

void daemonize()
{
    traceFlush(); // a line printed before would go with the descriptors closed below
    pid_t pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    // The child of a fork is never a process group leader, so this cannot fail; a child
    // left in the terminal's session would be ended by its hangup.
    if (setsid() == -1)
        cannotStart();
    pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    for (int fd = 0; fd < 256; ++fd)
        if (fd != instanceLockFd()) // the lock goes with the service
            close(fd); // EBADF for the ones not open: that is all it can say here
    openNullAsLowest(); // becomes descriptor 0
    if (dup2(0, 1) != 1 || dup2(0, 2) != 2)
        cannotStart();
    if (chdir("/") != 0) {
        // detachment goes on wherever it stands: nothing is opened by a relative name
    }
    umask(0); // cannot fail
    setAction(SIGPIPE, SIG_IGN);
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
