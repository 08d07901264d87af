// Each probed line's UDP socket, bound to the line's own address.
#ifndef LINEDETECT_PROBE_SOCKET_H
#define LINEDETECT_PROBE_SOCKET_H

#include <cstdint>

// The local ports a line binds, in a cycle: each call starts one past the
// line's stored port and wraps after PORT_HIGHEST to PORT_LOWEST, so the ports
// bound are 3500..3598. The start test and the attempt limit both use
// PORT_HIGHEST + 1: a stored 3599 is taken as a start (it wraps like 3598)
// though never bound, and a call gives up after 3599 attempts, 36 times round
// the cycle of 99 and 35 places further. An address not on the host ends a
// call at its first attempt, one port further on.
const uint16_t PORT_LOWEST = 3500;                 // a line's port at start, and after 3598
const uint16_t PORT_HIGHEST = 3598;                // the highest port bound
const uint16_t PORT_STORED_MAX = PORT_HIGHEST + 1; // a stored port above it starts afresh
const int BIND_ATTEMPTS = PORT_STORED_MAX;         // per call, then the line has no socket
// The debug record of a bind (%d: the line, %d: the port), which the soak follows.
const char BIND_TEXT[] = "line %d bind port = %d--------";

// Opens and binds a new socket for the line, then closes the old one and watches the
// new one. 1 = the line has a new socket. 0 = it has none new: with ip 0, or when the
// line's address is gone from the host, it has none at all; when the socket cannot be
// made or no port can be bound (all taken), the old one stays, still probed.
// Writes the line's sock, port and unbound, and the event loop's watch list:
// adds the new socket to g_readSet and raises g_maxFd, removes the old one.
int initUdpSock(int line, uint32_t ip);

#endif
