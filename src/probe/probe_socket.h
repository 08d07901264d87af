// Each probed line's UDP socket, bound to the line's own address.
#ifndef LINEDETECT_PROBE_SOCKET_H
#define LINEDETECT_PROBE_SOCKET_H

#include <cstdint>

const uint16_t PORT_LOWEST = 3500;
const uint16_t PORT_STORED_MAX = 3599;
const uint16_t PORT_HIGHEST = 3598;
const int BIND_ATTEMPTS = 3599;

// Closes the line's socket, then opens, binds and watches a new one.
// 1 = the line has a new socket; 0 = it has none.
int initUdpSock(int line, uint32_t ip);

#endif
