#include "log/trace.h"

#include "log/resource_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// False while standard output is /dev/null or closed: printing would only cost the
// formatting and a write that goes nowhere.
bool g_tracePrinting = true;

// Holds any text the service traces: the longest is a configuration value of
// up to 1023 characters in its line. One buffer, as there is one thread.
char g_text[4096];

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
    bool isNull = stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
                  out.st_rdev == null.st_rdev;
    return isNull ? STDOUT_DISCARDED : STDOUT_DEVICE;
}

void printLine(const char* text)
{
    if (g_tracePrinting)
        printf("%s\n", text);
}

// Resources whose unfit text has been told about: bit (id - first id).
unsigned g_unfitTold = 0;

} // namespace

// A text that takes other arguments than the call passes would read the wrong type or
// past them (a "%s" given the line index crashes the service): it is never used.
std::string resourceWording(int resource)
{
    std::string text = g_logKalvet.ResIDtoStr(resource);
    if (resourceTextFits(resource, text.c_str(), text.size()))
        return text;
    unsigned index = unsigned(resource - RESOURCE_FIRST_ID);
    unsigned bit = index < RESOURCE_ID_COUNT ? 1u << index : 0;
    if (bit != 0 && (g_unfitTold & bit) == 0) {
        g_unfitTold |= bit;
        trace(LOGTYPE_TRACE, "message resource %d '%s' does not fit: the service's own wording is used",
              resource, text.c_str());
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
    if (g_tracePrinting)
        fflush(stdout);
}

void tracePrint(const char* format, ...)
{
    if (!g_tracePrinting)
        return;
    va_list args;
    va_start(args, format);
    printLine(formatText(format, args));
    va_end(args);
}

void trace(LogType type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* text = formatText(format, args);
    va_end(args);
    printLine(text);
    g_logKalvet.Report(type, "%s", text);
}

void traceRecordFirst(LogType type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* text = formatText(format, args);
    va_end(args);
    g_logKalvet.Report(type, "%s", text);
    printLine(text);
}

void traceVerbatim(LogType type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* text = formatText(format, args);
    va_end(args);
    if (g_tracePrinting)
        fputs(text, stdout);
    g_logKalvet.Report(type, "%s", text);
}

void traceWorded(LogType type, int resource, const char* console, ...)
{
    std::string wording = resourceWording(resource);
    const bool printing = g_tracePrinting; // read before the library is called
    va_list args;
    va_start(args, console);
    va_list again;
    va_copy(again, args);
    g_logKalvet.Report(type, "%s", formatText(wording.c_str(), args));
    if (printing)
        printLine(formatText(console, again));
    va_end(again);
    va_end(args);
}

bool debugTraced()
{
    return g_tracePrinting || debugRecordsOn();
}

void traceDebug(const char* format, ...)
{
    if (!debugTraced())
        return;
    va_list args;
    va_start(args, format);
    const char* text = formatText(format, args);
    va_end(args);
    printLine(text);
    if (debugRecordsOn())
        g_logKalvet.RealtimeReport("%s", text);
}

void traceDebugWorded(int resource, const char* console, ...)
{
    if (!debugTraced())
        return;
    va_list args;
    va_start(args, console);
    va_list again;
    va_copy(again, args);
    if (g_tracePrinting)
        printLine(formatText(console, args));
    if (debugRecordsOn()) {
        std::string wording = resourceWording(resource);
        g_logKalvet.RealtimeReport("%s", formatText(wording.c_str(), again));
    }
    va_end(again);
    va_end(args);
}

void recordDebug(const char* format, ...)
{
    if (!debugRecordsOn())
        return;
    va_list args;
    va_start(args, format);
    const char* text = formatText(format, args);
    va_end(args);
    g_logKalvet.RealtimeReport("%s", text);
}

void recordDebugWorded(int resource, ...)
{
    if (!debugRecordsOn())
        return;
    std::string wording = resourceWording(resource);
    va_list args;
    va_start(args, resource);
    const char* text = formatText(wording.c_str(), args);
    va_end(args);
    g_logKalvet.RealtimeReport("%s", text);
}
