// The status file: what the service observed of each line, one JSON document (its schema
// in doc/status.md), replaced whole by a rename so that a reader never sees half of one.
#ifndef LINEDETECT_STATUS_FILE_H
#define LINEDETECT_STATUS_FILE_H

#include "core/line_tables.h"

#include <cstddef>
#include <cstdint>

const int STATUS_VERSION = 1;
// Room for the whole document: four lines with every field at its longest.
const size_t STATUS_BUFFER_SIZE = 16384;

// The document as of nowNs (monotonic) and wallNowNs (the wall clock at the same moment)
// into buf; its length, or 0 when it did not fit.
size_t formatStatus(char* buf, size_t size, const LineConfig* table, int64_t nowNs,
                    int64_t wallNowNs);
// "YYYY-MM-DDTHH:MM:SSZ" for a monotonic time, as the wall clock at wallNowNs places it.
void formatWall(char* out, size_t size, int64_t atNs, int64_t nowNs, int64_t wallNowNs);
// Writes STATUS_FILE_PATH through its temporary file. 1 when written; the first failure
// of the run says why in one trace line.
int writeStatusFile(const LineConfig* table, int64_t nowNs);
// The wall clock, in nanoseconds since the epoch.
int64_t wallNs();

#endif
