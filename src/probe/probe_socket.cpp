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

// Walks the port cycle from the stored port; 1 when bound. The cycle is there
// for ports taken on the line's address: an address the host does not hold
// refuses every port alike, so its first refusal ends the walk, leaving the
// port it tried stored.
int bindNextPort(int line, LineState& state, uint32_t ip)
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
        tracePrint("line %d use port %d ----------", line, state.port);
        if (bind(state.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            recordDebug(BIND_TEXT, line, state.port);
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

} // namespace

int initUdpSock(int line, uint32_t ip)
{
    LineState& state = g_lineState[line];
    dropSocket(line);
    if (ip == 0) {
        dropUnbound(state);
        recordDebug("initUdpSock :line %d wan ip = 0", line);
        observeSocket(line, SOCKET_NO_ADDRESS, 0);
        return 0;
    }
    if (state.unbound != -1) {
        // Opened and checked by an earlier call whose bind found no address.
        state.sock = state.unbound;
        state.unbound = -1;
    } else {
        state.sock = socket(AF_INET, SOCK_DGRAM, 0);
    }
    if (state.sock < 0) {
        state.sock = -1;
        observeSocket(line, SOCKET_FAILED, errno);
        traceDebug("socket failed");
        return 0;
    }
    if (state.sock >= READ_SET_FDS) {
        // The select set cannot hold it; a socket nobody watches is no use.
        traceDebug("socket failed: descriptor %d beyond the select set", state.sock);
        dropSocket(line);
        observeSocket(line, SOCKET_FAILED, EMFILE);
        return 0;
    }
    if (!bindNextPort(line, state, ip)) {
        int error = errno;
        traceDebugWorded(RES_BIND_FAILED, "bind port err :%s", strerror(error));
        observeSocket(line, SOCKET_BIND_FAILED, error);
        if (error == EADDRNOTAVAIL) {
            // Never in the select set: kept aside, so the line still has no socket.
            state.unbound = state.sock;
            state.sock = -1;
        } else {
            dropSocket(line);
        }
        return 0;
    }
    int on = 1;
    if (ioctl(state.sock, FIONBIO, &on) != 0) {
        observeSocket(line, SOCKET_FAILED, errno);
        recordDebugWorded(RES_NONBLOCK_FAILED);
        dropSocket(line);
        return 0;
    }
    readSetAdd(g_readSet, state.sock);
    if (state.sock > g_maxFd)
        g_maxFd = state.sock;
    observeSocket(line, SOCKET_BOUND, 0);
    return 1;
}
