// --status's answers: a table and the detail for a person, JSON for scripts, and the text
// exposition format for a metrics collector.
#ifndef LINEDETECT_CHECK_STATUS_OUTPUT_H
#define LINEDETECT_CHECK_STATUS_OUTPUT_H

#include "service_status.h"

#include <cstdio>

void printStatusText(const ServiceStatus& s, int64_t nowMs, FILE* out, FILE* err);
void printStatusJson(const ServiceStatus& s, FILE* out);
void printStatusPrometheus(const ServiceStatus& s, int64_t nowMs, FILE* out);

// "12.3 ms", "-" for none: a round trip for a cell.
std::string msText(double ms);
// "0.4 s", "3 min", "2 h", "4 d": an age for a cell.
std::string ageText(double ms);
// The round trip over the line's servers in its last window: min, mean (by replies), max;
// false without a reply.
bool lineRoundTrip(const LineStatus& l, double& min, double& mean, double& max);

#endif
