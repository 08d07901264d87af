// What the service tells beside the driver and the log: its status file and the init
// system's notify messages, both from what line_watch observed.
#ifndef LINEDETECT_SERVICE_STATUS_H
#define LINEDETECT_SERVICE_STATUS_H

#include "core/line_tables.h"

// Once the validation pass is done and the loop is about to start: the first status file,
// and READY=1 to the init system. idleReason is null when the service probes.
void statusStart(const LineConfig* table, const char* idleReason);
// Once a tick (in idle mode once a pass): the status file when something changed or a
// window has passed since it was last written; STATUS= after an evaluation; the watchdog.
void statusTick(const LineConfig* table);
// At an orderly stop: STOPPING=1.
void statusStop();

#endif
