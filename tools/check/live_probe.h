// The live probe: the service's own query, sent once from each probed line's address to
// each of its servers through a socket bound by the service's own rules, and what came back
// within a short wait, judged by the service's own reply test.
#ifndef LINEDETECT_CHECK_LIVE_PROBE_H
#define LINEDETECT_CHECK_LIVE_PROBE_H

#include "finding.h"
#include "line_survey.h"
#include "route_check.h"

#include <cstdint>
#include <string>
#include <vector>

enum class ProbeOutcome {
    Unsent,     // no socket, or the send failed: see error
    Answer,     // a reply the service accepts, whatever its code
    Elsewhere,  // a reply with the query's id from another address or port: refused
    Unaccepted, // a datagram from the server that is no reply to the query: refused
    Silent,     // nothing within the wait
};

struct ProbeAnswer {
    int line;
    const char* key; // "DNS1" or "DNS2"
    uint32_t server;
    ProbeOutcome outcome;
    int rcode;            // the reply's response code; -1 when it has no whole header
    double milliseconds;  // from the send to the reply
    uint32_t fromAddress; // the sender of what came back (host order)
    uint16_t fromPort;    // ... and its port
    std::string error;    // Unsent: why; Unaccepted: what the datagram is
};

const int PROBE_WAIT_MS = 2000; // for every server at once

// One answer per route, in the routes' order; the findings of what they mean.
std::vector<ProbeAnswer> probeServers(const std::vector<LineSurvey>& lines,
                                      const std::vector<ServerRoute>& routes, Findings& out,
                                      int waitMs = PROBE_WAIT_MS);

// "NOERROR", "SERVFAIL", ...; "RCODE n" for a code without a name here.
std::string rcodeName(int rcode);
// "answer", "elsewhere", "unaccepted", "silent", "unsent": for scripts.
const char* outcomeName(ProbeOutcome outcome);
// What came back, for a table cell: "NOERROR 0.4 ms", "silent", ...
std::string probeText(const ProbeAnswer& answer);

#endif
