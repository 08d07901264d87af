// Findings about the lines' own records: address texts, addresses this host lacks or two
// lines share, DNS servers, lease files, lines that are not probed, the idle decision.
#ifndef LINEDETECT_CHECK_LINE_CHECKS_H
#define LINEDETECT_CHECK_LINE_CHECKS_H

#include "finding.h"
#include "line_survey.h"
#include "rtnetlink.h"

void checkLines(const std::vector<LineSurvey>& lines, const HostRoutes& host, Findings& out);

#endif
