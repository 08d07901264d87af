// The line selector driver's interface: its device node, its request number
// and the record that goes with it. The service and the driver's stand-in
// both build on this one definition.
#ifndef LINEDETECT_SELECTOR_DRIVER_H
#define LINEDETECT_SELECTOR_DRIVER_H

#include <cstdint>

const char SELECTOR_DEVICE_PATH[] = "/dev/kalvet/KalvetTovrand";

// Direction read/write, size 4, type 'w', number 0x38: the driver's number,
// sent as is although the record is 20 bytes.
const unsigned long IOCTL_SET_LINE_STATE = 0xC0047738UL;

// Native byte order, no padding: the driver reads it as laid out here.
struct LineStateRequest {
    char ifName[16]; // NUL-terminated, at most 15 characters
    int32_t state;   // LINE_STATE_GOOD or LINE_STATE_TROUBLE
};
const int32_t LINE_STATE_GOOD = 1;
const int32_t LINE_STATE_TROUBLE = 0;
static_assert(sizeof(LineStateRequest) == 20, "the driver expects 20 bytes");

#endif
