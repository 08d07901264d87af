// Turns an evaluation window into a verdict and hands changes to the line
// selector driver.
#ifndef LINEDETECT_LINE_REPORT_H
#define LINEDETECT_LINE_REPORT_H

#include "core/line_tables.h"
#include "report/selector_driver.h"

// The console's words for a verdict (%d: the line index; the record's are the log library's
// resources RES_LINE_GOOD and RES_LINE_TROUBLE) and for a request the driver did not take.
const char VERDICT_GOOD_TEXT[] = "line %d is good!";
const char VERDICT_TROUBLE_TEXT[] = "line %d is trouble!!!";
const char DRIVER_MISSING_TEXT[] = "Failed to open Tovrand driver!";
const char DRIVER_REFUSED_TEXT[] = "Failed to set line state to tovrand!";

// Reads the line's replySeen; writes its reportedUp and g_forceReport. A
// device that cannot be opened stops the service: this clears g_running.
void checkLineState(const LineConfig* table, int line);

#endif
