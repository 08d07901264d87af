// The live probe: from each probed line's address, through a socket bound by the service's
// own rules, the service's own query to each of its servers at the service's pace (bursts
// of the service's size and spacing) for up to one evaluation window, judged by the
// service's own reply test. A server that answered is settled; the silent ones are asked
// until the window ends. A line is good as the service would judge it: any accepted reply
// in the window.
#ifndef LINEDETECT_CHECK_LIVE_PROBE_H
#define LINEDETECT_CHECK_LIVE_PROBE_H

#include "finding.h"
#include "line_survey.h"
#include "route_check.h"
#include "service_status.h"

#include <cstdint>
#include <string>
#include <vector>

enum class ProbeOutcome {
    Unsent,     // no socket, or every send failed: see error
    Answer,     // a reply the service accepts, whatever its code
    Elsewhere,  // a reply to the query (its id and question) from another address or port
    Unaccepted, // a datagram from the server that is no reply to the query: refused
    Silent,     // nothing from the server within the window
};

// A datagram that came to the probe's socket from someone other than the server.
struct StrayDatagram {
    uint32_t fromAddress; // host order
    uint16_t fromPort;
    size_t bytes;
    bool lineId; // it carries the line's id
};

struct ProbeAnswer {
    int line;
    const char* key; // "DNS1" or "DNS2"
    uint32_t server;
    ProbeOutcome outcome;
    int asked;    // queries sent to the server
    int answered; // replies accepted from it
    int rcode;    // the last accepted reply's code (else of what came back); -1 none
    bool tc;      // the last accepted reply's TC bit
    double rttMin, rttMedian, rttMax; // of the accepted replies, from the latest query sent
    double milliseconds;              // the median, or what came back's round trip
    // From the first query to the first accepted reply: with every query the same bytes no
    // reply tells which query it answers, so this bounds the first reply's round trip from
    // above as the service's measure (from the latest query) bounds it from below.
    double firstReplyMs;
    uint32_t fromAddress;             // Elsewhere, Unaccepted: the sender (host order)
    uint16_t fromPort;
    std::string error; // Unsent: why; Unaccepted: what the datagram is
    std::vector<StrayDatagram> strays; // the first few
    int strayCount;
};

// The whole line's result, as the service would judge the window.
struct ProbeLine {
    int line;
    bool good;             // any server's reply accepted
    bool service;          // the service's own status for the line is known (it runs)
    LineStatus serviceLine; // ... and is this
};

struct ProbeRun {
    std::vector<ProbeAnswer> answers; // one per route, in the routes' order
    std::vector<ProbeLine> lines;     // one per probed line with a route, in line order
    bool serviceRuns = false;
    double windowMs = 0; // the longest the probe asked
};

// The service's evaluation window without its bursts' pauses: WINDOW_TICKS ticks.
double probeWindowMs();
const int PROBE_STRAYS_KEPT = 4;

// One answer per route; the findings of what they mean. status: the service's own, read
// beforehand (its lines are shown beside the probe's when it runs).
ProbeRun probeServers(const std::vector<LineSurvey>& lines, const std::vector<ServerRoute>& routes,
                      const ServiceStatus& status, Findings& out);

// "NOERROR", "SERVFAIL", ...; "RCODE n" for a code without a name here.
std::string rcodeName(int rcode);
// "answer", "elsewhere", "unaccepted", "silent", "unsent": for scripts.
const char* outcomeName(ProbeOutcome outcome);
// What came back, for a table cell: "NOERROR 1/1 0.4 ms", "silent 0/32", ...
std::string probeText(const ProbeAnswer& answer);

#endif
