// What the service observed of each line, kept for its status: each probe event adds to
// the line's g_lineWatch record, in place, with nothing allocated.
#ifndef LINEDETECT_LINE_WATCH_H
#define LINEDETECT_LINE_WATCH_H

#include "core/line_tables.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// A query went out whole to the line's DNS1 (server 0) or DNS2 (server 1).
void observeQuery(int line, int server);
// An accepted reply of n bytes (a whole DNS header) from `from`, one of config's servers,
// that arrived at arrivedNs (monotonic).
void observeReply(int line, const LineConfig& config, const sockaddr_in& from,
                  const unsigned char* data, size_t n, int64_t arrivedNs);
// A datagram at the line's socket that is no reply.
void observeStray(int line);
// Datagrams the kernel's filter dropped at the line's socket unread, as counted since the
// count before.
void observeDropped(int line, uint32_t count);
// What the line's socket came to: bound (at the line's stored port), or why it has none,
// with the errno of the failure (0 when none applies).
void observeSocket(int line, SocketCondition condition, int error);
// An evaluation: the window closes, good when it saw a reply.
void observeWindow(int line, bool good);

// The bounds of a reply's round trip. A reply answers a query sent no later than the latest
// one (the lower bound) and, counting replies against queries in order, no earlier than the
// oldest one not yet counted as answered (the upper bound); a query older than a window is
// given up. Times are monotonic ns, passed in so that a table of cases can drive them.
// A query to the server went out whole at atNs.
void noteSent(SentTimes& times, int64_t atNs);
// A reply at atNs: 1 with both bounds when a query went before it, and the reply uses up
// that oldest query; 0 when none did. A reply with every query used up (a second answer)
// gets the lower bound as both.
int boundRoundTrip(SentTimes& times, int64_t atNs, int64_t& lowerNs, int64_t& upperNs);
// The queries so far can no longer be answered (a new socket): none is waited for.
void forgetSent(SentTimes& times);

// What a reader of the record shows of a reply's code.
const char* rcodeName(uint8_t rcode);
// The kept changes, oldest first: the i-th of changeCountKept(watch).
int changeCountKept(const LineWatch& watch);
const VerdictChange& changeKept(const LineWatch& watch, int i);

#endif
