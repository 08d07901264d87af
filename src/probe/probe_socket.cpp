#include "probe/probe_socket.h"

#include "core/line_tables.h"
#include "log/trace.h"
#include "probe/stray_watch.h"
#include "report/line_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void dropSocket(int line)
{
    LineState& state = g_lineState[line];
    if (state.sock == -1)
        return;
    forgetStrays(line);
    if (state.sock < READ_SET_FDS)
        readSetRemove(g_readSet, state.sock);
    close(state.sock);
    state.sock = -1;
}

// Walks the port cycle from the stored port; 1 when sock is bound. The cycle is
// there for ports taken on the line's address: an address the host does not hold
// refuses every port alike, so its first refusal ends the walk, leaving the port it
// tried stored.
int bindNextPort(int line, int sock, LineState& state, uint32_t ip)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    if (state.port < PORT_LOWEST || state.port > PORT_STORED_MAX)
        state.port = PORT_LOWEST;
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        if (++state.port > PORT_HIGHEST)
            state.port = PORT_LOWEST;
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(ip);
        addr.sin_port = htons(state.port);
        trace(TRACE_PRINTED, "line %d use port %d ----------", line, state.port);
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            trace(TRACE_DEBUG_RECORD_ONLY, BIND_TEXT, line, state.port);
            return 1;
        }
        if (errno == EADDRNOTAVAIL)
            return 0;
    }
    return 0;
}

void dropUnbound(LineState& state)
{
    if (state.unbound == -1)
        return;
    close(state.unbound);
    state.unbound = -1;
}

// A failure that leaves the line without socket is its socket's news; one that leaves it
// the socket it had changes nothing a reader sees.
void observeFailure(int line, SocketCondition condition, int error)
{
    if (g_lineState[line].sock == -1)
        observeSocket(line, condition, error);
}

// A socket for the line: the one an earlier call could not bind for want of the
// address, else a new one. -1 when none can be had.
int freshSocket(int line, LineState& state)
{
    int sock = state.unbound;
    state.unbound = -1;
    if (sock == -1) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The kernel stamps each datagram as it comes in, so that a reply's round trip
        // does not count the wait until the loop reads it. Without stamps (an old kernel)
        // a reply is timed when it is read: nothing else depends on them.
        int on = 1;
        if (sock >= 0)
            (void)setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    if (sock < 0) {
        observeFailure(line, SOCKET_FAILED, errno);
        trace(TRACE_DEBUG, "socket failed");
        return -1;
    }
    if (sock >= READ_SET_FDS) {
        // The select set cannot hold it; a socket nobody watches is no use.
        trace(TRACE_DEBUG, "socket failed: descriptor %d beyond the select set", sock);
        close(sock);
        observeFailure(line, SOCKET_FAILED, EMFILE);
        return -1;
    }
    return sock;
}

// The fresh socket could not be bound. An address gone from the host takes the line's
// socket with it (nothing can leave from it) and leaves the fresh one aside for the
// next attempt; ports all taken (by another process, say) leave the line its socket.
void bindFailed(int line, int sock, LineState& state)
{
    int error = errno;
    if (debugTraced()) // the error's text only where it goes somewhere
        traceWorded(TRACE_DEBUG, RES_BIND_FAILED, "bind port err :%s", strerror(error));
    if (error == EADDRNOTAVAIL) {
        dropSocket(line);
        state.unbound = sock; // never in the select set
    } else {
        close(sock);
    }
    observeFailure(line, SOCKET_BIND_FAILED, error);
}

} // namespace

int initUdpSock(int line, uint32_t ip)
{
    LineState& state = g_lineState[line];
    if (ip == 0) {
        dropSocket(line);
        dropUnbound(state);
        observeSocket(line, SOCKET_NO_ADDRESS, 0);
        trace(TRACE_DEBUG_RECORD_ONLY, "initUdpSock :line %d wan ip = 0", line);
        return 0;
    }
    // The new socket is bound before the old one goes, so that a line whose next
    // ports are taken keeps the socket it has and stays probed.
    int sock = freshSocket(line, state);
    if (sock == -1)
        return 0;
    if (!bindNextPort(line, sock, state, ip)) {
        bindFailed(line, sock, state);
        return 0;
    }
    int on = 1;
    if (ioctl(sock, FIONBIO, &on) != 0) {
        observeFailure(line, SOCKET_FAILED, errno);
        traceWorded(TRACE_DEBUG_RECORD_ONLY, RES_NONBLOCK_FAILED, nullptr);
        close(sock);
        return 0;
    }
    dropSocket(line);
    state.sock = sock;
    readSetAdd(g_readSet, sock);
    if (sock > g_maxFd)
        g_maxFd = sock;
    observeSocket(line, SOCKET_BOUND, 0);
    return 1;
}
