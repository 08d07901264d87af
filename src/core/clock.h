// The service's one clock for intervals: monotonic, in nanoseconds, unaffected by a
// change of the wall clock. The loop's ticks, a burst's pauses and every measured
// interval (a reply's round trip, a verdict's age) read it.
#ifndef LINEDETECT_CLOCK_H
#define LINEDETECT_CLOCK_H

#include <cstdint>

const int64_t NS_PER_US = 1000;
const int64_t NS_PER_MS = 1000000;
const int64_t US_PER_S = 1000000;
const int64_t NS_PER_S = 1000000000;

int64_t monotonicNs();
// The wall clock, for the kernel's receive stamps only, which it takes on that clock.
int64_t realtimeNs();

#endif
