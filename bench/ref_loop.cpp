// The reference loop built as C++ and linked like the service (libstdc++ and
// the log library), doing the least that any service on these libraries must:
// it initialises the log client from the resource file, makes a start record,
// and, like the service, a record when a line's verdict changes (a reply seen
// or not in the window, first after 90 ticks, then every 88). So what the
// libraries cost is measured apart from what the service itself holds.
#include "log/log_client.h"

#include <cstdio>

namespace {

const int MODULE_ID = 30;
const char* const RESOURCE_FILE = "/app/resource/TarnQuillet.ini";
const int FIRST_WINDOW_TICKS = 90, WINDOW_TICKS = 88, MAX_REF_LINES = 4;

struct Verdict {
    int ticksLeft = FIRST_WINDOW_TICKS;
    bool replied = false;
    int reported = -1; // none yet
};

Verdict g_verdicts[MAX_REF_LINES];

bool started()
{
    if (!g_logKalvet.Init(MODULE_ID, RESOURCE_FILE))
        return false;
    g_logKalvet.Report(LOGTYPE_INFO, "reference loop run start");
    return true;
}

void replied(int line)
{
    g_verdicts[line].replied = true;
}

void ticked(int line)
{
    Verdict& v = g_verdicts[line];
    if (--v.ticksLeft > 0)
        return;
    v.ticksLeft = WINDOW_TICKS;
    int good = v.replied ? 1 : 0;
    v.replied = false;
    if (good == v.reported)
        return;
    v.reported = good;
    std::string wording = g_logKalvet.ResIDtoStr(good ? RES_LINE_GOOD : RES_LINE_TROUBLE);
    char text[256];
    snprintf(text, sizeof text, wording.c_str(), line);
    g_logKalvet.Report(good ? LOGTYPE_INFO : LOGTYPE_ERROR, "%s", text);
}

} // namespace

#define REF_LOOP_HOOKS
#define REF_LOOP_STARTED() started()
#define REF_LOOP_REPLY(line) replied(line)
#define REF_LOOP_TICKED(line) ticked(line)
#include "ref_loop.c"
