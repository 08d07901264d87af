// The tick-driven pacing of bursts, evaluations and socket renewals.
#ifndef LINEDETECT_SCHEDULER_H
#define LINEDETECT_SCHEDULER_H

#include "core/line_tables.h"

// The whole schedule is counted in ticks. A tick falls due TICK_US after the
// previous tick's handling ended (the event loop's clock); the bursts that a
// tick holds come on top, so a window of WINDOW_TICKS ticks lasts 8.8 s or more.
const unsigned TICK_US = 100000;       // one tick's wait: 100 ms
const int32_t TICKS_PER_BURST = 11;    // a line bursts on every 11th tick it has a socket
const int32_t BURSTS_PER_WINDOW = 8;   // a window closes after its 8th burst
const int32_t TICKS_PER_RENEWAL = 601; // every socket is renewed each 601 ticks
const int32_t WINDOW_TICKS = TICKS_PER_BURST * BURSTS_PER_WINDOW; // 88

// One tick. Writes the lines' tickCount and roundCount and g_tickCount, and
// clears replySeen after each evaluation.
void onTimer(const LineConfig* table, int count);

#endif
