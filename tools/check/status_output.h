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
// The round trip over the line's servers in its last window, in ms: its lower bound's min,
// mean (by replies) and max, and its upper bound's mean and max (the lower bound's where
// the status has none).
struct RoundTrip {
    double min = 0, mean = 0, max = 0, upperMean = 0, upperMax = 0;
};
// False without a reply.
bool lineRoundTrip(const LineStatus& l, RoundTrip& rtt);
// "12.0 ms" where the bounds read alike, "480-3000 ms" where they differ.
std::string rangeText(double lowerMs, double upperMs);

#endif
