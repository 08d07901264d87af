// The per-line records and the process-wide state every part reads or writes.
#ifndef LINEDETECT_LINE_TABLES_H
#define LINEDETECT_LINE_TABLES_H

#include <csignal>
#include <cstdint>

const int LINE_COUNT = 4;

// What the gateway configuration gives for one line; filled once at start-up.
struct LineConfig {
    int16_t enable;  // 0 = disabled
    int16_t isPpp;   // 1 = PPP line, never probed
    char ifName[16]; // "Wan" value, at most 15 characters and the NUL
    uint32_t ip;     // host byte order, 0 = none
    uint32_t dns1;   // host byte order, 0 = none
    uint32_t dns2;   // host byte order, 0 = none
};

// What probing has found so far about one line.
struct LineState {
    int sock = -1;          // probe socket, -1 = none
    uint8_t reportedUp = 0; // verdict last handed to the driver
    uint8_t replySeen = 0;  // a reply arrived in this window
    int32_t tickCount = 0;  // ticks since the last burst
    int32_t roundCount = 0; // bursts since the last evaluation
    uint16_t port = 3500;   // local port last tried or bound
};

// Descriptors 0..8191, laid out as the kernel reads a select set: an array of
// longs, bit n%W of word n/W for descriptor n. That layout, not bytes, keeps
// the set right on big-endian hosts.
const int READ_SET_FDS = 8192;
struct ReadSet {
    unsigned long words[READ_SET_FDS / (8 * sizeof(unsigned long))];
};

// Filled once by main at start-up, read-only afterwards.
extern LineConfig g_lineConfig[LINE_COUNT];
extern LineState g_lineState[LINE_COUNT];
extern const uint16_t g_queryId[LINE_COUNT];
extern uint8_t g_forceReport[LINE_COUNT];
extern volatile sig_atomic_t g_running; // cleared by the SIGTERM handler
extern int32_t g_tickCount;
extern ReadSet g_readSet;
extern int g_maxFd;

// Set operations; callers keep fd within 0..READ_SET_FDS-1.
void readSetAdd(ReadSet& set, int fd);
void readSetRemove(ReadSet& set, int fd);
bool readSetHas(const ReadSet& set, int fd);
void readSetClear(ReadSet& set);

#endif
