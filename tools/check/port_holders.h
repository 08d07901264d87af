// Who holds a line's probe ports: the UDP sockets bound to the ports the service binds
// (PORT_LOWEST..PORT_HIGHEST) on the line's address, or on every address, and the
// processes that hold them, as /proc shows them in this network namespace.
#ifndef LINEDETECT_CHECK_PORT_HOLDERS_H
#define LINEDETECT_CHECK_PORT_HOLDERS_H

#include "finding.h"
#include "line_survey.h"
#include "rtnetlink.h"

#include <cstdint>
#include <string>
#include <vector>

struct PortHolder {
    uint16_t port;
    uint32_t address;    // host order; 0 when bound to every address
    int pid;             // 0 when no process of this host's /proc holds it
    std::string command; // its /proc/PID/comm
    unsigned uid;        // its real user
    bool isService;      // root's linedetect: the service itself
};

// Every probe port bound on address (host order), lowest port first; empty when /proc
// cannot be read.
std::vector<PortHolder> probePortHolders(uint32_t address);

// A finding for each probed line whose probe ports another process than the service holds.
void checkPortHolders(const std::vector<LineSurvey>& lines, const HostRoutes& host, Findings& out);

#endif
