// Turns an evaluation window into a verdict and hands changes to the line
// selector driver.
#ifndef LINEDETECT_LINE_REPORT_H
#define LINEDETECT_LINE_REPORT_H

#include "core/line_tables.h"

#include <cstdint>

extern const char* const SELECTOR_DEVICE_PATH; // "/dev/kalvet/KalvetTovrand"

// Direction read/write, size 4, type 'w', number 0x38: the driver's number,
// sent as is although the record is 20 bytes.
const unsigned long IOCTL_SET_LINE_STATE = 0xC0047738UL;

// Native byte order, no padding: the driver reads it as laid out here.
struct LineStateRequest {
    char ifName[16];
    int32_t state; // 1 good, 0 trouble
};
static_assert(sizeof(LineStateRequest) == 20, "the driver expects 20 bytes");

void checkLineState(const LineConfig* table, int line);

#endif
