// The service's trace: each event formatted once, into a fixed buffer, then
// printed on standard output and handed to the log library. The name of each
// call says what is printed, what is recorded, and in which order. Printed
// lines get their line break here; records go without one.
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
void traceStart();
// Writes out what is printed and not yet written: before the service waits, so that a
// reader of a pipe sees every line before the wait it comes before.
void traceFlush();

// Printed only; nothing is recorded.
void tracePrint(const char* format, ...) TRACE_FORMAT(1, 2);

// Printed, then recorded as `type`.
void trace(LogType type, const char* format, ...) TRACE_FORMAT(2, 3);
// Recorded as `type`, then printed.
void traceRecordFirst(LogType type, const char* format, ...) TRACE_FORMAT(2, 3);
// Printed exactly as formatted, no line break added, then recorded the same,
// line breaks and all.
void traceVerbatim(LogType type, const char* format, ...) TRACE_FORMAT(2, 3);
// Recorded as `type` in the resource's wording, then printed in the console's
// own; both wordings take the same arguments.
void traceWorded(LogType type, int resource, const char* console, ...) TRACE_FORMAT(3, 4);

// Debug records are made only while bit 0 of g_debug is set.
// True when the calls below print or record anything: a caller on a hot path, or whose
// arguments cost something to make (an error's text), calls only then.
bool debugTraced();
// Printed, then a debug record of the same text.
void traceDebug(const char* format, ...) TRACE_FORMAT(1, 2);
// Printed in the console's wording, then a debug record in the resource's;
// both take the same arguments.
void traceDebugWorded(int resource, const char* console, ...) TRACE_FORMAT(2, 3);
// A debug record only; nothing is printed.
void recordDebug(const char* format, ...) TRACE_FORMAT(1, 2);
// A debug record in the resource's wording only; nothing is printed.
void recordDebugWorded(int resource, ...);

// The format that resource's record is made with: the library's text when it takes what
// the service passes with the id, else the service's own wording; the first time a text
// does not fit, a trace line says so. The "...Worded" calls use it; so must every other
// use of a resource text as a format.
std::string resourceWording(int resource);

#undef TRACE_FORMAT

#endif
