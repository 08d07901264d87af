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

// What the service observed of one line, for its status: fixed fields, written only by
// line_watch's observe* calls (from the burst, the reply test, the socket and the
// evaluation), read by the status file and the notify summary. Times are monotonic ns.
// Every field starts at zero, so that the table takes no room in the file.
const int SERVERS_PER_LINE = 2; // DNS1, DNS2
const int VERDICT_HISTORY = 16; // verdict changes kept
const int QUERIES_KEPT = 32;    // a server's latest send times: a window's at most (8 bursts of 4)
enum Verdict : uint8_t { VERDICT_NONE, VERDICT_GOOD, VERDICT_TROUBLE };
enum SocketCondition : uint8_t {
    SOCKET_NOT_OPENED, // no socket asked for yet
    SOCKET_BOUND,
    SOCKET_NO_ADDRESS,
    SOCKET_BIND_FAILED,
    SOCKET_FAILED,
};
struct ServerCounts {
    uint32_t queries = 0;
    uint32_t replies = 0;
    uint32_t measured = 0; // replies with a query before them, which the round trips cover
    // Of the replies counted: from the latest query (a lower bound of the round trip) ...
    int64_t rttMinNs = 0, rttSumNs = 0, rttMaxNs = 0;
    // ... and from the oldest query not yet answered by count (an upper bound).
    int64_t rttUpperSumNs = 0, rttUpperMaxNs = 0;
};
// Every query of a line is the same datagram, so a reply cannot say which one it answers.
// What bounds it: the send times of a server's latest queries, a ring, and how many of all
// ever sent the replies have used up, oldest first (both counts wrap together).
struct SentTimes {
    int64_t atNs[QUERIES_KEPT] = {};
    uint32_t sent = 0;     // queries ever sent; the latest is atNs[(sent - 1) % QUERIES_KEPT]
    uint32_t answered = 0; // of them, those counted as answered or given up
    uint32_t kept = 0;     // slots of atNs written, up to QUERIES_KEPT
};
struct WindowCounts {
    ServerCounts server[SERVERS_PER_LINE];
    uint32_t strays = 0;  // read at the socket
    uint32_t dropped = 0; // dropped by the kernel's filter unread, as counted each second
};
struct VerdictChange {
    Verdict verdict;
    int64_t atNs;
};
struct LineWatch {
    // Widest fields first, so that the record takes no padding between them.
    int64_t sinceNs = 0;
    WindowCounts open;   // the window under way
    WindowCounts closed; // the last closed one
    int64_t closedNs = 0; // when it closed
    SentTimes sentTimes[SERVERS_PER_LINE];
    int64_t replyNs = 0; // the last accepted reply, when replied
    int64_t replyRttNs = 0, replyRttUpperNs = 0; // the round trip's bounds
    VerdictChange changes[VERDICT_HISTORY] = {};
    uint32_t quietWindows = 0; // windows in a row without a reply
    uint32_t changeCount = 0;  // ever made; the last VERDICT_HISTORY are kept, a ring
    int socketError = 0;       // errno of the failure, 0 = none known
    uint16_t socketPort = 0;   // when bound
    Verdict verdict = VERDICT_NONE;
    SocketCondition socket = SOCKET_NOT_OPENED;
    bool windowClosed = false;  // closed holds a window
    bool replied = false;       // the reply fields hold the last accepted reply
    bool replyMeasured = false; // a query to that server went before it: the bounds hold
    uint8_t replyServer = 0;    // 0 DNS1, 1 DNS2
    uint8_t replyRcode = 0;
    bool replyTc = false;
};
// The service as a whole, for its status; main's start and the status alone write it.
struct ServiceWatch {
    int64_t startedNs = 0;
    long pid = 0;                     // the process that runs, taken once
    const char* idleReason = nullptr; // null while probing
    bool changed = false;             // something the status shows changed since it was written
    bool evaluated = false;           // a window closed since the summary was last sent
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
// Per line, what line_watch observed; see LineWatch.
extern LineWatch g_lineWatch[LINE_COUNT];
// The service's start and idle state, and what the status has yet to show; see ServiceWatch.
extern ServiceWatch g_serviceWatch;

// Set operations; callers keep fd within 0..READ_SET_FDS-1.
void readSetAdd(ReadSet& set, int fd);
void readSetRemove(ReadSet& set, int fd);
bool readSetHas(const ReadSet& set, int fd);
void readSetClear(ReadSet& set);
// Copies the words that hold descriptors 0..maxFd, all that select(maxFd + 1) reads and
// writes; the rest of `to` is left as it is.
void readSetCopyUpTo(ReadSet& to, const ReadSet& from, int maxFd);

#endif
