#include "core/single_instance.h"

#include "core/run_dir.h"
#include "core/startup.h"
#include "log/log_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_lockFd = -1;

pid_t pidInFile(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long pid = atoi(text);
    return pid > 0 ? pid_t(pid) : 0;
}

// Standard error before the trace is set up: one write, no stream of its own.
void sayOnStderr(const char* text)
{
    char line[256];
    int n = snprintf(line, sizeof line, "linedetect: %s\n", text);
    if (write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) {
        // nowhere else to say it
    }
}

int unguarded(const char* what)
{
    char text[200];
    snprintf(text, sizeof text, "%s %s: %s; a second instance is not kept from starting", what,
             PID_FILE_PATH, strerror(errno));
    sayOnStderr(text);
    return 1;
}

} // namespace

int takeInstanceLock(pid_t* other)
{
    *other = 0;
    if (!makeRunDir())
        return unguarded("no directory for");
    int fd = open(PID_FILE_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0)
        return unguarded("cannot open");
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        *other = pidInFile(fd);
        close(fd);
        return 0;
    }
    if (locked != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return unguarded("cannot lock");
    }
    g_lockFd = fd;
    writeInstancePid(); // the foreground modes keep this PID; a daemon writes its own later
    return 1;
}

int instanceLockFd()
{
    return g_lockFd;
}

void writeInstancePid()
{
    if (g_lockFd == -1)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", long(getpid()));
    if (ftruncate(g_lockFd, 0) != 0 || pwrite(g_lockFd, text, size_t(n), 0) != n) {
        // the lock still holds; only the PID a second instance names is missing
    }
}

void refuseSecondInstance(pid_t other)
{
    char text[160];
    if (other > 0)
        snprintf(text, sizeof text, "already running as process %ld; not started", long(other));
    else
        snprintf(text, sizeof text, "already running (lock %s held); not started", PID_FILE_PATH);
    sayOnStderr(text);
    // One attempt: the service that runs has the log client already.
    if (g_logKalvet.Init(LOG_MODULE_ID, RESOURCE_PATH))
        g_logKalvet.Report(LOGTYPE_ERROR, "%s", text);
}
