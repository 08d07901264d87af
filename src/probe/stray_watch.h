// Strangers' datagrams at a line's probe port: how many get a line of their own, and a
// kernel filter that keeps a flood of them from crowding the line's replies out of its
// receive queue.
#ifndef LINEDETECT_STRAY_WATCH_H
#define LINEDETECT_STRAY_WATCH_H

#include "core/line_tables.h"

#include <cstdint>

// A line's strays each get their own "recvfrom bad data!" up to this many a second; past
// it the rest are counted, and the line's socket takes only its servers' replies to its own
// queries until a second brings fewer than this many.
const uint32_t STRAYS_SHOWN_PER_SECOND = 100;
const int32_t TICKS_PER_STRAY_SECOND = 10;

// One stray on the line; true when it gets its line. Past the second's allowance the
// line's socket is filtered.
bool strayShown(const LineConfig* table, int line);
// Once a tick, after the scheduler's: every TICKS_PER_STRAY_SECOND ticks, for each line,
// one line for what the second did not show, and the filter dropped once the flood eases.
void strayTick();

// True while strays come at any line: some this second, or the last second's kept out by
// a filter. A burst's pauses then read the sockets rather than sleep.
bool straysAbout();

// The line's socket is going: what was counted for it goes too. A new socket has no
// filter; what it shows starts with the next second's allowance unspent.
void forgetStrays(int line);

// The socket filter itself, for a socket whose line names these servers (host order) and
// has this id: only UDP datagrams from port 53 of dns1 or dns2 that begin with the id
// pass. 1 when attached.
int attachServerFilter(int sock, uint32_t dns1, uint32_t dns2, uint16_t id);
// Datagrams the kernel dropped for the socket so far (its filter's and a full queue's).
uint32_t socketDrops(int sock);

#endif
