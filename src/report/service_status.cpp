#include "report/service_status.h"

#include "core/clock.h"
#include "core/run_dir.h"
#include "probe/scheduler.h"
#include "report/notify.h"
#include "report/status_file.h"
#include "report/status_summary.h"

#include <unistd.h>

namespace {

// Written at least once a window, idle or not, so that a reader tells a hung service by the
// file's age. Counted in the loop's own ticks (passes when idle), one more than a window has:
// while lines are judged their evaluations write it, and this adds nothing.
const int32_t STATUS_PERIOD_TICKS = WINDOW_TICKS + 1;
const size_t SUMMARY_SIZE = 512;

int32_t g_ticksSinceWrite = 0;
char g_summary[SUMMARY_SIZE];

void write(const LineConfig* table, int64_t nowNs)
{
    writeStatusFile(table, nowNs);
    g_ticksSinceWrite = 0;
    g_serviceWatch.changed = false;
}

const char* summary(const LineConfig* table, int64_t nowNs)
{
    formatSummary(g_summary, sizeof g_summary, table, nowNs, wallNs());
    return g_summary;
}

} // namespace

void statusStart(const LineConfig* table, const char* idleReason)
{
    int64_t nowNs = monotonicNs();
    g_serviceWatch.startedNs = nowNs;
    g_serviceWatch.idleReason = idleReason;
    g_serviceWatch.pid = getpid();
    makeRunDir(); // a failure shows as the status file's, once
    write(table, nowNs);
    notifyStart();
    notifyReady(summary(table, nowNs));
}

void statusTick(const LineConfig* table)
{
    int64_t nowNs = monotonicNs();
    notifyWatchdog(nowNs);
    if (g_serviceWatch.changed || ++g_ticksSinceWrite >= STATUS_PERIOD_TICKS)
        write(table, nowNs);
    if (g_serviceWatch.evaluated) {
        g_serviceWatch.evaluated = false;
        notifyStatus(summary(table, nowNs));
    }
}

void statusStop()
{
    notifyStopping();
}
