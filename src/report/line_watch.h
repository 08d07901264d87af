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
// What the line's socket came to: bound (at the line's stored port), or why it has none,
// with the errno of the failure (0 when none applies).
void observeSocket(int line, SocketCondition condition, int error);
// An evaluation: the window closes, good when it saw a reply.
void observeWindow(int line, bool good);

// What a reader of the record shows of a reply's code.
const char* rcodeName(uint8_t rcode);
// The kept changes, oldest first: the i-th of changeCountKept(watch).
int changeCountKept(const LineWatch& watch);
const VerdictChange& changeKept(const LineWatch& watch, int i);

#endif
