// The service's trace: each event formatted once, into a fixed buffer, then
// printed on standard output and handed to the log library. What is printed,
// what is recorded and in which order is the event's TraceWay, one constant per
// kind of event below. Printed lines get their line break here; records go
// without one.
#ifndef LINEDETECT_TRACE_H
#define LINEDETECT_TRACE_H

#include "log/log_client.h"

#include <string>

#define TRACE_FORMAT(f, a) __attribute__((format(printf, f, a)))

// How standard output takes the printed lines, chosen once it is in place (after
// detachment): line by line on a terminal (any character device); in blocks on a pipe or
// a file, written out by
// traceFlush; not at all on /dev/null (a daemon's), where nothing is formatted only to
// be printed. Until then, and in programs that never call it, lines are printed with the
// C library's own buffering.
// Once g_running has fallen, standard output holds the service no longer: a write that
// a signal interrupts, or that could not go at once, ends the printing (the rest goes to
// /dev/null), so that a pipe nobody reads cannot keep a stopping service from its end.
void traceStart();
// Writes out what is printed and not yet written: before the service waits, so that a
// reader of a pipe sees every line before the wait it comes before.
void traceFlush();

enum TracePrint : unsigned char {
    TRACE_NOT_PRINTED,
    TRACE_LINE,     // with a line break added
    TRACE_VERBATIM, // exactly as formatted
};
// A LogType, or one of these.
const int TRACE_NOT_RECORDED = -1;
const int TRACE_DEBUG_RECORD = -2; // made only while bit 0 of g_debug is set
enum TraceOrder : unsigned char { TRACE_PRINT_FIRST, TRACE_RECORD_FIRST };

struct TraceWay {
    TracePrint print;
    signed char record;
    TraceOrder order;
};

// The kinds of event.
const TraceWay TRACE_PRINTED = {TRACE_LINE, TRACE_NOT_RECORDED, TRACE_PRINT_FIRST};
// The gateway file's reading, a status file that cannot be written.
const TraceWay TRACE_NOTED = {TRACE_LINE, LOGTYPE_TRACE, TRACE_PRINT_FIRST};
// A value printed and recorded as the file gave it, line breaks and all.
const TraceWay TRACE_NOTED_VERBATIM = {TRACE_VERBATIM, LOGTYPE_TRACE, TRACE_PRINT_FIRST};
// The driver refused: on record before the console hears of it.
const TraceWay TRACE_DRIVER_FAILED = {TRACE_LINE, LOGTYPE_TRACE, TRACE_RECORD_FIRST};
const TraceWay TRACE_VERDICT_GOOD = {TRACE_LINE, LOGTYPE_INFO, TRACE_RECORD_FIRST};
const TraceWay TRACE_VERDICT_TROUBLE = {TRACE_LINE, LOGTYPE_ERROR, TRACE_RECORD_FIRST};
const TraceWay TRACE_LINE_UNUSABLE = {TRACE_LINE, LOGTYPE_ERROR, TRACE_RECORD_FIRST};
const TraceWay TRACE_LINE_WARNING = {TRACE_LINE, LOGTYPE_WARNING, TRACE_RECORD_FIRST};
const TraceWay TRACE_DEBUG = {TRACE_LINE, TRACE_DEBUG_RECORD, TRACE_PRINT_FIRST};
const TraceWay TRACE_DEBUG_RECORD_ONLY = {TRACE_NOT_PRINTED, TRACE_DEBUG_RECORD,
                                          TRACE_PRINT_FIRST};

// The same text printed and recorded as `way` says.
void trace(const TraceWay& way, const char* format, ...) TRACE_FORMAT(2, 3);
// Printed in the console's wording, recorded in the resource's; both wordings take the
// same arguments (console null for a kind not printed). The resource's text is asked for
// only when a record is made.
void traceWorded(const TraceWay& way, int resource, const char* console, ...)
    TRACE_FORMAT(3, 4);

// True when a call with TRACE_DEBUG prints or records anything: a caller on a hot path,
// or whose arguments cost something to make (an error's text), calls only then.
bool debugTraced();

// The format that resource's record is made with: the library's text when it takes what
// the service passes with the id, else the service's own wording; the first time a text
// does not fit, a trace line says so. traceWorded uses it; so must every other use of a
// resource text as a format. The text holds until the next call.
const char* resourceWording(int resource);

#undef TRACE_FORMAT

#endif
