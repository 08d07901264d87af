#include "report/service_status.h"

#include "core/clock.h"
#include "report/notify.h"

void statusStart(const LineConfig* table, const char* idleReason)
{
    (void)table;
    notifyStart();
    notifyReady(idleReason ? idleReason : "probing");
}

void statusTick(const LineConfig* table)
{
    (void)table;
    notifyWatchdog(monotonicNs());
}

void statusStop()
{
    notifyStopping();
}
