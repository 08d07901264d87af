// The per-line records and the process-wide state every part reads or writes.
// Each item names its writers and readers; nothing else touches it.
#ifndef LINEDETECT_LINE_TABLES_H
#define LINEDETECT_LINE_TABLES_H

#include "probe/probe_socket.h"

#include <csignal>
#include <cstdint>

const int LINE_COUNT = 4;

// What the gateway configuration gives for one line. main zero-fills the
// table and readWanConfig loads it; nothing writes it after that. Readers: the
// validation pass, the scheduler and the burst (enable, isPpp, ip), the burst
// and the reply test (dns1, dns2), the report (ifName).
struct LineConfig {
    int16_t enable;  // 0 = disabled
    int16_t isPpp;   // 1 = PPP line, never probed
    char ifName[16]; // "Wan" value, at most 15 characters and the NUL
    uint32_t ip;     // host byte order, 0 = none
    uint32_t dns1;   // host byte order, 0 = none
    uint32_t dns2;   // host byte order, 0 = none
};

// What probing has found so far about one line; starts as initialised here.
// Margins: what the field holds, who writes it, who reads it.
struct LineState {
    int sock = -1;               // -1 = none; initUdpSock; loop, probe, scheduler read
    uint8_t reportedUp = 0;      // verdict last handed over; the report alone
    uint8_t replySeen = 0;       // OnReceive sets, scheduler clears; the report reads
    int32_t tickCount = 0;       // ticks since the last burst; the scheduler alone
    int32_t roundCount = 0;      // bursts since the last evaluation; the scheduler alone
    uint16_t port = PORT_LOWEST; // last tried or bound; initUdpSock alone
    // A socket left unbound because the line's address is not on the host, kept for the
    // next attempt (-1 = none): the retry on every tick is then one bind. initUdpSock alone.
    int unbound = -1;
};

// Descriptors 0..8191, laid out as the kernel reads a select set: an array of
// longs, bit n%W of word n/W for descriptor n. That layout, not bytes, keeps
// the set right on big-endian hosts.
const int READ_SET_FDS = 8192;
struct ReadSet {
    unsigned long words[READ_SET_FDS / (8 * sizeof(unsigned long))];
};

extern LineConfig g_lineConfig[LINE_COUNT]; // main's; see LineConfig
extern LineState g_lineState[LINE_COUNT];   // by field; see LineState
// 0xFA30 + line index, never written; the query and the reply test read it.
extern const uint16_t g_queryId[LINE_COUNT];
// 1 at start; the report reads it and clears it at a line's first report.
extern uint8_t g_forceReport[LINE_COUNT];
// 1 at start; cleared by onSignal (SIGTERM), by the loop when select fails
// and by the report when the device cannot be opened; the loop reads it.
extern volatile sig_atomic_t g_running;
// Ticks since the last renewal; the scheduler alone.
extern int32_t g_tickCount;
// Open probe sockets; initUdpSock adds and removes, the loop reads it and
// empties it when select fails.
extern ReadSet g_readSet;
// Highest descriptor ever added; main sets 0, initUdpSock raises, the loop reads.
extern int g_maxFd;

// Set operations; callers keep fd within 0..READ_SET_FDS-1.
void readSetAdd(ReadSet& set, int fd);
void readSetRemove(ReadSet& set, int fd);
bool readSetHas(const ReadSet& set, int fd);
void readSetClear(ReadSet& set);
// Copies the words that hold descriptors 0..maxFd, all that select(maxFd + 1) reads and
// writes; the rest of `to` is left as it is.
void readSetCopyUpTo(ReadSet& to, const ReadSet& from, int maxFd);

#endif
