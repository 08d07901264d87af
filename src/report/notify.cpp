#include "report/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest summary that goes out; the rest is cut.
const size_t MESSAGE_MAX = 1024;

struct Notifier {
    int sock = -1;
    sockaddr_un address;
    socklen_t addressLength = 0;
    int64_t watchdogPeriodNs = 0; // half the init system's period; 0 = none
    int64_t watchdogDueNs = 0;
    char lastStatus[MESSAGE_MAX] = "";
};

Notifier g_notifier;

// "/path" or "@abstract"; 0 for anything else, or a name too long for the address.
int fillAddress(const char* name, sockaddr_un& address, socklen_t& length)
{
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (n < 2 || n >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@'))
        return 0;
    memcpy(address.sun_path, name, n);
    if (name[0] == '@') {
        address.sun_path[0] = '\0'; // abstract: the name is the bytes after the NUL, no end
        length = socklen_t(offsetof(sockaddr_un, sun_path) + n);
    } else {
        length = socklen_t(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    return 1;
}

// Microseconds in decimal; 0 for anything else.
int64_t parseMicroseconds(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    int64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > INT64_MAX / 10000)
            return 0;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// The watchdog is ours unless the init system names another process for it.
bool watchdogIsOurs()
{
    const char* pid = getenv("WATCHDOG_PID");
    return pid == nullptr || *pid == '\0' || atoi(pid) == int(getpid());
}

} // namespace

int notifyStart()
{
    // The init system's protocol, read from the environment it sets for its services; not
    // configuration, which comes from the fixed files alone.
    const char* name = getenv("NOTIFY_SOCKET");
    Notifier& n = g_notifier;
    if (n.sock != -1)
        close(n.sock);
    n = Notifier();
    if (name == nullptr || !fillAddress(name, n.address, n.addressLength))
        return 0;
    n.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (n.sock < 0) {
        n.sock = -1;
        return 0;
    }
    int64_t usec = parseMicroseconds(getenv("WATCHDOG_USEC"));
    if (usec > 0 && watchdogIsOurs())
        n.watchdogPeriodNs = usec * 1000 / 2;
    return 1;
}

int notifySend(const char* message)
{
    const Notifier& n = g_notifier;
    if (n.sock == -1)
        return 0;
    size_t length = strlen(message);
    ssize_t sent;
    do {
        sent = sendto(n.sock, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&n.address), n.addressLength);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(length);
}

void notifyReady(const char* summary)
{
    char message[MESSAGE_MAX + 32];
    snprintf(message, sizeof message, "READY=1\nSTATUS=%s", summary);
    notifySend(message);
    snprintf(g_notifier.lastStatus, sizeof g_notifier.lastStatus, "%s", summary);
}

void notifyStatus(const char* summary)
{
    Notifier& n = g_notifier;
    if (n.sock == -1 || strcmp(n.lastStatus, summary) == 0)
        return;
    char message[MESSAGE_MAX + 32];
    snprintf(message, sizeof message, "STATUS=%s", summary);
    notifySend(message);
    snprintf(n.lastStatus, sizeof n.lastStatus, "%s", summary);
}

void notifyWatchdog(int64_t nowNs)
{
    Notifier& n = g_notifier;
    if (n.watchdogPeriodNs == 0 || nowNs < n.watchdogDueNs)
        return;
    notifySend("WATCHDOG=1");
    n.watchdogDueNs = nowNs + n.watchdogPeriodNs;
}

void notifyStopping()
{
    notifySend("STOPPING=1");
}

int64_t notifyWatchdogPeriodNs()
{
    return g_notifier.watchdogPeriodNs;
}
