// The tick-driven pacing of bursts, evaluations and socket renewals.
#ifndef LINEDETECT_SCHEDULER_H
#define LINEDETECT_SCHEDULER_H

#include "core/line_tables.h"

const int32_t EVAL_AFTER_ROUNDS = 7;   // evaluate when roundCount > 7
const int32_t BURST_AFTER_TICKS = 10;  // burst when tickCount > 10
const int32_t RENEW_AFTER_TICKS = 600; // renew when g_tickCount > 600

void onTimer(const LineConfig* table, int count);

#endif
