#include "log/trace.h"

#include "core/line_tables.h"
#include "log/resource_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// False while standard output is /dev/null or closed: printing would only cost the
// formatting and a write that goes nowhere.
bool g_tracePrinting = true;

// Holds any text the service traces: the longest is a configuration value of
// up to 1023 characters in its line. One buffer, as there is one thread.
char g_text[4096];

// Returns the shared buffer, so a text lasts only until the next call; anything longer is cut to
// 4095 characters plus the terminating zero.
__attribute__((format(printf, 1, 0))) const char* formatText(const char* format, va_list args)
{
    vsnprintf(g_text, sizeof g_text, format, args);
    return g_text;
}

bool debugRecordsOn()
{
    return (g_debug & 1) != 0;
}

enum StdoutKind { STDOUT_DISCARDED, STDOUT_DEVICE, STDOUT_OTHER };

// Closed or /dev/null; another character device (a terminal, a console); a pipe or a file.
StdoutKind stdoutKind()
{
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0)
        return STDOUT_DISCARDED;
    if (!S_ISCHR(out.st_mode))
        return STDOUT_OTHER;
    struct stat null;
    // Comparing device numbers recognises the null device by whatever path it was opened.
    bool isNull = stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
                  out.st_rdev == null.st_rdev;
    return isNull ? STDOUT_DISCARDED : STDOUT_DEVICE;
}

// Printing ends; what is still buffered goes to /dev/null, so that no later write (the
// exit's flush among them) waits on the old output. Should /dev/null not open, the
// buffer stays, and only an exit's flush could wait on it.
void giveUpStdout()
{
    g_tracePrinting = false;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) {
        dup2(null, STDOUT_FILENO); // the descriptor stays open on its old output if this fails
        close(null);
    }
    clearerr(stdout);
}

// While running, a write may wait for its reader as it always could. Once stopping, the
// signal that stopped the service has been spent: a write that would wait could wait for
// ever, so it is not made.
bool printing()
{
    if (!g_tracePrinting || g_running)
        return g_tracePrinting;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0)
        return true;
    giveUpStdout();
    return false;
}

// A write that failed once the service is stopping (the stop's signal interrupted it) is
// not tried again.
void printed()
{
    if (!g_running && ferror(stdout))
        giveUpStdout();
}

void print(TracePrint how, const char* text)
{
    if (!printing())
        return;
    if (how == TRACE_VERBATIM)
        fputs(text, stdout);
    else
        printf("%s\n", text);
    printed();
}

void record(int type, const char* text)
{
    if (type == TRACE_DEBUG_RECORD)
        g_logKalvet.RealtimeReport("%s", text);
    else
        g_logKalvet.Report(LogType(type), "%s", text);
}

// Whether the event prints or records anything: nothing is formatted for neither.
bool printsOrRecords(const TraceWay& way, bool* prints, bool* records)
{
    *prints = way.print != TRACE_NOT_PRINTED && g_tracePrinting;
    *records = way.record != TRACE_NOT_RECORDED &&
               (way.record != TRACE_DEBUG_RECORD || debugRecordsOn());
    return *prints || *records;
}

// Resources whose unfit text has been told about: bit (id - first id).
unsigned g_unfitTold = 0;

} // namespace

// A text that takes other arguments than the call passes would read the wrong type or
// past them (a "%s" given the line index crashes the service): it is never used.
const char* resourceWording(int resource)
{
    std::string text = g_logKalvet.ResIDtoStr(resource);
    if (resourceTextFits(resource, text.c_str(), text.size())) {
        static char g_wording[RESOURCE_TEXT_MAX + 1]; // valid until the next call
        memcpy(g_wording, text.c_str(), text.size() + 1); // it fits: no longer than the buffer
        return g_wording;
    }
    unsigned index = unsigned(resource - RESOURCE_FIRST_ID);
    unsigned bit = index < RESOURCE_ID_COUNT ? 1u << index : 0;
    if (bit != 0 && (g_unfitTold & bit) == 0) {
        g_unfitTold |= bit;
        // Told as TRACE_NOTED tells, straight to the two doors: trace() would come back here.
        char notice[512];
        snprintf(notice, sizeof notice,
                 "message resource %d '%s' does not fit: the service's own wording is used",
                 resource, text.c_str());
        print(TRACE_NOTED.print, notice);
        record(TRACE_NOTED.record, notice);
    }
    return resourceOwnText(resource);
}

void traceStart()
{
    StdoutKind kind = stdoutKind();
    g_tracePrinting = kind != STDOUT_DISCARDED;
    if (g_tracePrinting)
        setvbuf(stdout, nullptr, kind == STDOUT_DEVICE ? _IOLBF : _IOFBF, BUFSIZ);
}

void traceFlush()
{
    // Nothing is buffered where nothing is printed: the flush would only take stdout's lock.
    if (printing()) {
        fflush(stdout);
        printed();
    }
}

namespace {

// One way for both entry points: resource 0 when the record takes the printed text.
__attribute__((format(printf, 3, 0))) void traceEvent(const TraceWay& way, int resource,
                                                      const char* format, va_list args)
{
    bool prints, records;
    if (!printsOrRecords(way, &prints, &records))
        return;
    va_list again;
    va_copy(again, args);
    const char* text = resource == 0 ? formatText(format, args) : nullptr; // formatted once
    for (int pass = 0; pass < 2; ++pass) {
        bool recordPass = (pass == 0) == (way.order == TRACE_RECORD_FIRST);
        if (recordPass && records) {
            // Asked for first: telling of an unfit text uses the same buffer.
            record(way.record, text ? text : formatText(resourceWording(resource), args));
        } else if (!recordPass && prints) {
            print(way.print, text ? text : formatText(format, again));
        }
    }
    va_end(again);
}

} // namespace

void trace(const TraceWay& way, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceEvent(way, 0, format, args);
    va_end(args);
}

void traceWorded(const TraceWay& way, int resource, const char* console, ...)
{
    va_list args;
    va_start(args, console);
    traceEvent(way, resource, console, args);
    va_end(args);
}

bool debugTraced()
{
    return g_tracePrinting || debugRecordsOn();
}
