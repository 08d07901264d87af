// Stand-in for the appliance's line selector driver.
//
// The real driver is a kernel device. This library takes its place in user space: preloaded
// into the unchanged service (LD_PRELOAD) or linked into a test, it interposes open, ioctl and
// close. Files in /dev/kalvet stand for the device:
//
//   KalvetTovrand         the node: a regular file or a character node there means the
//                         device is there; opening it gives a device descriptor, a missing
//                         one fails with ENOENT. Anything else there (a directory, a FIFO)
//                         opens as it does, and a request on it fails as the kernel
//                         answers it, ENOTTY.
//   KalvetTovrand.log     the record: one line per line-state request,
//                         "SECONDS.MICROSECONDS IFNAME STATE accepted|refused".
//   KalvetTovrand.refuse  the control file, read at every request: each line an interface
//                         name whose requests are refused (-1, EIO), or "*" for all. Missing
//                         means every request is accepted.
//
// Any other request on a device descriptor fails with ENOTTY and is not recorded. Every
// other path and descriptor goes to the C library untouched, errno included. Nothing is
// allocated and nothing is printed. Like the service, it assumes one thread.

// The fortified inline versions of open would clash with the definitions below.
#undef _FORTIFY_SOURCE

#include "selector_standin.h"

#include "report/selector_driver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// The C library's names for open in fortified callers: they must be interposed by these names.
extern "C" {
int __open_2(const char* path, int flags);   // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __open64_2(const char* path, int flags); // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

namespace {

const size_t IFNAME_SIZE = sizeof(LineStateRequest::ifName);

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

template <typename Fn> Fn nextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

OpenFn realOpen()
{
    static OpenFn fn = nextSymbol<OpenFn>("open");
    return fn;
}

CloseFn realClose()
{
    static CloseFn fn = nextSymbol<CloseFn>("close");
    return fn;
}

// Device descriptors, by number. The file's identity is kept as well, so that a number
// reused behind this library's back (dup2 over it, say) is not taken for the device.
const int MAX_TRACKED_FD = 1024;

struct DeviceSlot {
    bool open;
    dev_t dev;
    ino_t ino;
};

DeviceSlot g_devices[MAX_TRACKED_FD];

void forgetDevice(int fd)
{
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        g_devices[fd].open = false;
    }
}

void rememberDevice(int fd)
{
    struct stat st;
    if (fd < 0 || fd >= MAX_TRACKED_FD || fstat(fd, &st) != 0) {
        return;
    }
    g_devices[fd] = DeviceSlot{S_ISREG(st.st_mode) || S_ISCHR(st.st_mode), st.st_dev, st.st_ino};
}

bool isDevice(int fd)
{
    if (fd < 0 || fd >= MAX_TRACKED_FD || !g_devices[fd].open) {
        return false;
    }
    int savedErrno = errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != g_devices[fd].dev || st.st_ino != g_devices[fd].ino) {
        g_devices[fd].open = false;
    }
    errno = savedErrno;
    return g_devices[fd].open;
}

// The result of a real open of `path`: a new device descriptor when it names the node,
// otherwise a plain descriptor whose number can no longer be a device.
int afterOpen(const char* path, int fd)
{
    int savedErrno = errno;
    if (fd >= 0) {
        if (path != nullptr && strcmp(path, SELECTOR_DEVICE_PATH) == 0) {
            rememberDevice(fd);
        } else {
            forgetDevice(fd);
        }
    }
    errno = savedErrno;
    return fd;
}

bool needsMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of the control file, blanks trimmed: does it refuse `name`?
bool lineRefuses(const char* line, size_t len, const char* name, size_t nameLen)
{
    while (len > 0 && isBlank(line[0])) {
        ++line;
        --len;
    }
    while (len > 0 && isBlank(line[len - 1])) {
        --len;
    }
    if (len == 1 && line[0] == '*') {
        return true;
    }
    return len == nameLen && len > 0 && memcmp(line, name, len) == 0;
}

// Read afresh at every request, so that refusal can be switched while the service runs.
// Lines longer than any interface name cannot match and are skipped.
bool isRefused(const char* name, size_t nameLen)
{
    int fd = realOpen()(STANDIN_REFUSE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[512];
    char line[IFNAME_SIZE + 8];
    size_t lineLen = 0;
    bool tooLong = false;
    bool refused = false;
    ssize_t n;
    while (!refused && (n = read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n && !refused; ++i) {
            if (chunk[i] == '\n') {
                refused = !tooLong && lineRefuses(line, lineLen, name, nameLen);
                lineLen = 0;
                tooLong = false;
            } else if (lineLen < sizeof line) {
                line[lineLen++] = chunk[i];
            } else {
                tooLong = true;
            }
        }
    }
    if (!refused && !tooLong) {
        refused = lineRefuses(line, lineLen, name, nameLen);
    }
    realClose()(fd);
    return refused;
}

void recordRequest(const char* name, size_t nameLen, int32_t state, bool refused)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char text[128];
    int len =
        snprintf(text, sizeof text, "%lld.%06ld %.*s %d %s\n", static_cast<long long>(now.tv_sec),
                 now.tv_nsec / 1000, static_cast<int>(nameLen), name, static_cast<int>(state),
                 refused ? "refused" : "accepted");
    if (len <= 0 || static_cast<size_t>(len) >= sizeof text) {
        return;
    }
    int fd = realOpen()(STANDIN_RECORD_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, text, static_cast<size_t>(len));
    (void)written; // the record is for the tests; the answer does not depend on it
    realClose()(fd);
}

int setLineState(const void* arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    LineStateRequest request;
    memcpy(&request, arg, sizeof request);
    const char* name = request.ifName;
    size_t nameLen = strnlen(name, IFNAME_SIZE);

    int savedErrno = errno;
    bool refused = isRefused(name, nameLen);
    recordRequest(name, nameLen, request.state, refused);
    if (refused) {
        errno = EIO;
        return -1;
    }
    errno = savedErrno;
    return 0;
}

} // namespace

// The mode argument comes only with flags that create a file; a macro, since
// va_start works only in the variadic function itself.
#define READ_OPEN_MODE(flags, mode)                                                                \
    do {                                                                                           \
        if (needsMode(flags)) {                                                                    \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            (mode) = static_cast<mode_t>(va_arg(args, int));                                       \
            va_end(args);                                                                          \
        }                                                                                          \
    } while (0)

extern "C" {

int open(const char* path, int flags, ...)
{
    OpenFn real = realOpen();
    mode_t mode = 0;
    READ_OPEN_MODE(flags, mode);
    return afterOpen(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    static OpenFn real = nextSymbol<OpenFn>("open64");
    mode_t mode = 0;
    READ_OPEN_MODE(flags, mode);
    return afterOpen(path, real(path, flags, mode));
}

int openat(int dirFd, const char* path, int flags, ...)
{
    static OpenAtFn real = nextSymbol<OpenAtFn>("openat");
    mode_t mode = 0;
    READ_OPEN_MODE(flags, mode);
    return afterOpen(path, real(dirFd, path, flags, mode));
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    static OpenAtFn real = nextSymbol<OpenAtFn>("openat64");
    mode_t mode = 0;
    READ_OPEN_MODE(flags, mode);
    return afterOpen(path, real(dirFd, path, flags, mode));
}

// What fortified builds call in place of open with two arguments.
int __open_2(const char* path, int flags)
{
    static Open2Fn real = nextSymbol<Open2Fn>("__open_2");
    return afterOpen(path, real(path, flags));
}

int __open64_2(const char* path, int flags)
{
    static Open2Fn real = nextSymbol<Open2Fn>("__open64_2");
    return afterOpen(path, real(path, flags));
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static IoctlFn real = nextSymbol<IoctlFn>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!isDevice(fd)) {
        return real(fd, request, arg);
    }
    if (request != IOCTL_SET_LINE_STATE) {
        errno = ENOTTY;
        return -1;
    }
    return setLineState(arg);
}

int close(int fd)
{
    forgetDevice(fd);
    return realClose()(fd);
}

} // extern "C"
