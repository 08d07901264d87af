#include "report/service_status.h"

#include "core/clock.h"
#include "core/run_dir.h"
#include "probe/scheduler.h"
#include "report/notify.h"
#include "report/status_file.h"
#include "report/status_summary.h"

namespace {

// Written at least this often, idle or not: a reader tells a hung service by the age.
const int64_t STATUS_PERIOD_NS = int64_t(WINDOW_TICKS) * TICK_US * NS_PER_US;
const size_t SUMMARY_SIZE = 512;

int64_t g_writtenNs = 0;
char g_summary[SUMMARY_SIZE];

void write(const LineConfig* table, int64_t nowNs)
{
    writeStatusFile(table, nowNs);
    g_writtenNs = nowNs;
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
    makeRunDir(); // a failure shows as the status file's, once
    write(table, nowNs);
    notifyStart();
    notifyReady(summary(table, nowNs));
}

void statusTick(const LineConfig* table)
{
    int64_t nowNs = monotonicNs();
    notifyWatchdog(nowNs);
    if (g_serviceWatch.changed || nowNs - g_writtenNs >= STATUS_PERIOD_NS)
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
