// The one loop: reads replies as they come, and hands the scheduler its ticks.
#ifndef LINEDETECT_EVENT_LOOP_H
#define LINEDETECT_EVENT_LOOP_H

#include "core/line_tables.h"

namespace SockFrame {
// Runs until g_running falls; in idle mode only waits for that. A select
// that fails otherwise than by a signal empties g_readSet and clears g_running.
void run(const LineConfig* table, bool idle);
} // namespace SockFrame

#endif
