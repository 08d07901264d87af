// The one loop: reads replies as they come, and hands the scheduler its ticks.
#ifndef LINEDETECT_EVENT_LOOP_H
#define LINEDETECT_EVENT_LOOP_H

#include "core/line_tables.h"

#include <cstdint>

namespace SockFrame {
// Runs until g_running falls; in idle mode only waits for that. A select
// that fails otherwise than by a signal empties g_readSet and clears g_running.
void run(const LineConfig* table, bool idle);
// A burst's pause of `ns` nanoseconds. While strays come (a flood), it waits on the line
// sockets, handing each datagram that comes meanwhile to its receive handler as run
// does, so that a flood cannot fill a queue behind a burst and crowd the replies out;
// otherwise it sleeps, and a signal ends the sleep early.
void pause(const LineConfig* table, int64_t ns);
} // namespace SockFrame

#endif
