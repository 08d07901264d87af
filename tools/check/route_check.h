// The route check: for every probed line and each of its servers, the interface the kernel
// sends a query out of, against the line's own "Wan"; and the rule that would fix it.
#ifndef LINEDETECT_CHECK_ROUTE_CHECK_H
#define LINEDETECT_CHECK_ROUTE_CHECK_H

#include "finding.h"
#include "line_survey.h"
#include "rtnetlink.h"

struct ServerRoute {
    int line;
    const char* key; // "DNS1" or "DNS2"
    uint32_t server;
    RouteAnswer answer;
    std::string egress; // the interface's name; "" when there is no route
};

std::vector<ServerRoute> checkRoutes(const std::vector<LineSurvey>& lines, const HostRoutes& host,
                                     Findings& out);

#endif
