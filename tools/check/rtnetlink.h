// What the kernel's IPv4 routing says, asked over rtnetlink: the route a datagram would
// take, and the routes of every table. Addresses in host order.
#ifndef LINEDETECT_CHECK_RTNETLINK_H
#define LINEDETECT_CHECK_RTNETLINK_H

#include <cstdint>
#include <vector>

// The route of a UDP datagram from `from` to port 53 of `to`, as the kernel would choose
// it for a socket bound to `from` ("ip route get TO from FROM ipproto udp dport 53").
struct RouteAnswer {
    int error;        // 0, or the errno of the kernel's answer or of the socket
    int oif;          // interface index it leaves by
    uint32_t source;  // source address it carries
    uint32_t gateway; // next hop, 0 = on-link
    uint32_t table;   // routing table that gave the route
};
RouteAnswer routeGet(uint32_t from, uint32_t to);

struct RouteEntry {
    uint32_t table;
    uint8_t type; // RTN_UNICAST, RTN_LOCAL...
    uint32_t dst;
    int dstLength;
    int oif; // 0 when the route names no interface
    uint32_t gateway;
};

// error 0, or the errno that ended the dump (items then as far as they came).
struct HostRoutes {
    int error;
    std::vector<RouteEntry> items;
};
HostRoutes hostRoutes(); // every table's

bool coversAddress(uint32_t prefix, int length, uint32_t address);
// True when a socket can bind the address: this host has it.
bool isLocalAddress(const HostRoutes& host, uint32_t address);
// The index of the interface that has the address; -1 when this host has it on none.
int addressInterface(const HostRoutes& host, uint32_t address);

#endif
