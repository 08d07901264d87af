#include "log/trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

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

void printLine(const char* text)
{
    printf("%s\n", text);
}

} // namespace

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
    fputs(text, stdout);
    g_logKalvet.Report(type, "%s", text);
}

void traceWorded(LogType type, int resource, const char* console, ...)
{
    std::string wording = g_logKalvet.ResIDtoStr(resource);
    va_list args;
    va_start(args, console);
    va_list again;
    va_copy(again, args);
    g_logKalvet.Report(type, "%s", formatText(wording.c_str(), args));
    printLine(formatText(console, again));
    va_end(again);
    va_end(args);
}

void traceDebug(const char* format, ...)
{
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
    va_list args;
    va_start(args, console);
    va_list again;
    va_copy(again, args);
    printLine(formatText(console, args));
    if (debugRecordsOn()) {
        std::string wording = g_logKalvet.ResIDtoStr(resource);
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
    std::string wording = g_logKalvet.ResIDtoStr(resource);
    va_list args;
    va_start(args, resource);
    const char* text = formatText(wording.c_str(), args);
    va_end(args);
    g_logKalvet.RealtimeReport("%s", text);
}
