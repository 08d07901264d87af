// The start-up checks between detachment and the loop.
#ifndef LINEDETECT_STARTUP_H
#define LINEDETECT_STARTUP_H

#include "core/line_tables.h"

extern const char* const RESOURCE_PATH; // "/app/resource/TarnQuillet.ini"
const int LOG_MODULE_ID = 30;           // the log client's module number, for Init

// 1 when the log client came up within three attempts, 1 s apart.
int startLogClient();
// What the validation pass found.
struct LineCounts {
    int needDetect; // lines that will be probed: enabled, not PPP, address, a DNS server
    int enabled;    // lines whose enable is not 0
};

// What start-up makes of a line: the first reason it is not probed, or that it is.
enum LineUse { LINE_DISABLED, LINE_PPP, LINE_NO_ADDRESS, LINE_NO_DNS, LINE_PROBED };
LineUse lineUse(const LineConfig& line);
// Whether the scheduler serves the line: every enabled line that is not PPP, also one that
// lacks its address or servers (its windows then close without reply).
inline bool lineScheduled(LineUse use)
{
    return use != LINE_DISABLED && use != LINE_PPP;
}

// Reports unusable lines and opens a socket for each line that qualifies.
LineCounts validateLines(const LineConfig* table);
// True when too few lines qualify for the service to probe: it then idles.
bool tooFewLines(const LineCounts& counts);
// True when too few lines qualify: says so, and the service idles.
bool decideIdle(const LineCounts& counts);
// Why the service idles, as its status says it; null when it probes.
const char* idleReason(const LineCounts& counts);

#endif
