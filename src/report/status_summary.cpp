#include "report/status_summary.h"

#include "core/clock.h"
#include "core/startup.h"
#include "report/status_file.h"

#include <cstdarg>
#include <cstdio>

namespace {

struct Text {
    char* buf;
    size_t size;
    size_t at;
};

__attribute__((format(printf, 2, 3))) void add(Text& t, const char* format, ...)
{
    if (t.at + 1 >= t.size)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t.buf + t.at, t.size - t.at, format, args);
    va_end(args);
    if (n > 0)
        t.at = size_t(n) < t.size - t.at ? t.at + size_t(n) : t.size - 1;
}

const char* socketTrouble(const LineWatch& w)
{
    if (w.socket == SOCKET_BIND_FAILED)
        return "bind failed";
    if (w.socket == SOCKET_FAILED)
        return "no socket";
    return nullptr;
}

long long roundMs(int64_t ns)
{
    return static_cast<long long>((ns + NS_PER_MS / 2) / NS_PER_MS);
}

void addGood(Text& t, const LineWatch& w)
{
    const WindowCounts& win = w.closed;
    uint32_t measured = win.server[0].measured + win.server[1].measured;
    if (measured > 0) {
        long long lower = roundMs((win.server[0].rttSumNs + win.server[1].rttSumNs) / measured);
        long long upper =
            roundMs((win.server[0].rttUpperSumNs + win.server[1].rttUpperSumNs) / measured);
        // Replies that lag a burst, or loss, leave it open which query a reply answers.
        if (upper != lower)
            add(t, " %lld-%lld ms", lower, upper);
        else
            add(t, " %lld ms", lower);
    }
    uint32_t queries = win.server[0].queries + win.server[1].queries;
    uint32_t replies = win.server[0].replies + win.server[1].replies;
    if (replies < queries) // a loss shows before it makes the line flap
        add(t, ", %u/%u replies", replies, queries);
}

void addTrouble(Text& t, const LineWatch& w, int64_t nowNs, int64_t wallNowNs)
{
    char wall[32];
    formatWall(wall, sizeof wall, w.sinceNs, nowNs, wallNowNs);
    // "YYYY-MM-DDTHH:MM:SSZ": the time of day is enough beside the log's dates.
    add(t, " since %.8s UTC, no reply for %u window%s", wall + 11, w.quietWindows,
        w.quietWindows == 1 ? "" : "s");
}

// Nothing for a disabled line: the configuration says it, and the line is never probed.
void addLine(Text& t, const LineConfig& config, int line, int64_t nowNs, int64_t wallNowNs)
{
    LineUse use = lineUse(config);
    if (use == LINE_DISABLED)
        return;
    const LineWatch& w = g_lineWatch[line];
    add(t, "%sline %d", t.at ? SUMMARY_SEPARATOR : "", line);
    const char* why = use == LINE_PPP          ? "PPP line"
                      : use == LINE_NO_ADDRESS ? "no address"
                      : use == LINE_NO_DNS     ? "no DNS server"
                                               : socketTrouble(w);
    if (w.verdict == VERDICT_GOOD) {
        add(t, " good");
        addGood(t, w);
    } else if (w.verdict == VERDICT_TROUBLE) {
        add(t, " trouble");
        addTrouble(t, w, nowNs, wallNowNs);
    } else {
        add(t, use == LINE_PROBED ? " not judged yet" : " not probed");
        add(t, "%s%s", why ? ": " : "", why ? why : "");
        return;
    }
    if (why)
        add(t, ", %s", why);
}

} // namespace

void formatSummary(char* buf, size_t size, const LineConfig* table, int64_t nowNs,
                   int64_t wallNowNs)
{
    Text t = {buf, size, 0};
    buf[0] = '\0';
    if (g_serviceWatch.idleReason) {
        add(t, "idle: %s", g_serviceWatch.idleReason);
        return;
    }
    for (int line = 0; line < LINE_COUNT; ++line)
        addLine(t, table[line], line, nowNs, wallNowNs);
    if (t.at == 0)
        add(t, "probing");
}
