// One run of the check: survey the lines with the service's loader, ask the kernel, and
// collect the findings and the exit status.
#ifndef LINEDETECT_CHECK_RUN_H
#define LINEDETECT_CHECK_RUN_H

#include "check_options.h"
#include "finding.h"
#include "line_survey.h"
#include "live_probe.h"
#include "route_check.h"

// Exit statuses.
const int CHECK_SOUND = 0;      // every enabled line will be probed soundly
const int CHECK_FINDINGS = 1;   // a finding to act on
const int CHECK_READ_ERROR = 2; // usage error, or the gateway file cannot be read

struct CheckResult {
    CheckOptions options;
    Survey survey;
    std::vector<ServerRoute> routes;
    ProbeRun probe; // with --probe: an answer per route, in the same order
    Findings findings;
    int status;
};

CheckResult runCheck(const CheckOptions& options);

#endif
