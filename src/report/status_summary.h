// The one-line summary of the lines that the init system shows beside the service
// (STATUS=): "line 0 good 12 ms | line 1 trouble since 03:12:04 UTC, no reply for 2 windows".
#ifndef LINEDETECT_STATUS_SUMMARY_H
#define LINEDETECT_STATUS_SUMMARY_H

#include "core/line_tables.h"

#include <cstddef>
#include <cstdint>

const char* const SUMMARY_SEPARATOR = " | ";

// The summary as of nowNs (monotonic), with the wall clock's wallNowNs at that moment;
// cut to fit buf.
void formatSummary(char* buf, size_t size, const LineConfig* table, int64_t nowNs,
                   int64_t wallNowNs);

#endif
