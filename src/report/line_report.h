// Turns an evaluation window into a verdict and hands changes to the line
// selector driver.
#ifndef LINEDETECT_LINE_REPORT_H
#define LINEDETECT_LINE_REPORT_H

#include "core/line_tables.h"
#include "report/selector_driver.h"

// Reads the line's replySeen; writes its reportedUp and g_forceReport. A
// device that cannot be opened stops the service: this clears g_running.
void checkLineState(const LineConfig* table, int line);

#endif
