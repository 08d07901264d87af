// The gateway file as written, not as the service merges it: WAN sections written twice,
// keys given twice, keys the service does not read for a near miss of one it does, and
// WAN sections the service never reads.
#ifndef LINEDETECT_CHECK_GATEWAY_STRUCTURE_H
#define LINEDETECT_CHECK_GATEWAY_STRUCTURE_H

#include "finding.h"
#include "line_survey.h"

#include <string>
#include <vector>

// lines: the survey's, whose section names are the loader's.
void checkGatewayStructure(const std::string& path, const std::vector<LineSurvey>& lines,
                           Findings& out);

// The key of a WAN section that `written` is a near miss of (another case, or a letter or
// two off), or nullptr when it is one of them exactly or none is near.
const char* nearMissOf(const std::string& written);

#endif
