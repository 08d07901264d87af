#include "report/status_file.h"

#include "core/clock.h"
#include "core/run_dir.h"
#include "core/startup.h"
#include "log/trace.h"
#include "report/line_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The document as it is built: appends never run past the buffer, and an append that did
// not fit spoils the whole.
struct Json {
    char* buf;
    size_t size;
    size_t at;
    bool full;
};

// Text as it stands: most of the document is names and punctuation, which need no
// formatting.
void putRaw(Json& j, const char* text, size_t n)
{
    if (j.full)
        return;
    if (n >= j.size - j.at) {
        j.full = true;
        return;
    }
    memcpy(j.buf + j.at, text, n);
    j.at += n;
    j.buf[j.at] = '\0';
}

__attribute__((format(printf, 2, 3))) void put(Json& j, const char* format, ...)
{
    if (j.full)
        return;
    if (!strchr(format, '%')) {
        putRaw(j, format, strlen(format));
        return;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(j.buf + j.at, j.size - j.at, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= j.size - j.at) {
        j.full = true;
        return;
    }
    j.at += size_t(n);
}

// A JSON string of any bytes: quotes, backslashes and control characters escaped, and bytes
// above 0x7F as the code points of the same number, so that the document is valid UTF-8
// whatever an interface name holds.
void putString(Json& j, const char* text)
{
    putRaw(j, "\"", 1);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (*c == '"' || *c == '\\')
            put(j, "\\%c", *c);
        else if (*c < 0x20 || *c >= 0x7F)
            put(j, "\\u%04x", *c);
        else
            putRaw(j, reinterpret_cast<const char*>(c), 1);
    }
    putRaw(j, "\"", 1);
}

void putStringOrNull(Json& j, const char* text)
{
    if (text)
        putString(j, text);
    else
        put(j, "null");
}

struct Clocks {
    int64_t nowNs;
    int64_t wallNowNs;
};

void putMs(Json& j, int64_t ns)
{
    put(j, "%lld", static_cast<long long>(ns / NS_PER_MS));
}

// A round trip with its fraction: a loopback reply takes well under a millisecond.
void putRttMs(Json& j, int64_t ns)
{
    put(j, "%lld.%03lld", static_cast<long long>(ns / NS_PER_MS),
        static_cast<long long>(ns % NS_PER_MS / 1000));
}

// "name_ms": N, "name_wall": "...", for a time that is there.
void putTime(Json& j, const char* name, int64_t atNs, const Clocks& c)
{
    char wall[32];
    formatWall(wall, sizeof wall, atNs, c.nowNs, c.wallNowNs);
    put(j, "\"%s_ms\": ", name);
    putMs(j, atNs);
    put(j, ", \"%s_wall\": \"%s\"", name, wall);
}

void putAddress(Json& j, uint32_t ip)
{
    put(j, "\"%u.%u.%u.%u\"", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

const char* verdictName(Verdict v)
{
    return v == VERDICT_GOOD ? "good" : v == VERDICT_TROUBLE ? "trouble" : "not judged";
}

const char* notProbedReason(LineUse use, bool idle)
{
    if (use == LINE_DISABLED)
        return "disabled";
    if (use == LINE_PPP)
        return "PPP line";
    return idle ? "service idle" : nullptr;
}

const char* problemOf(LineUse use)
{
    return use == LINE_NO_ADDRESS ? "no address" : use == LINE_NO_DNS ? "no DNS server" : nullptr;
}

const char* socketReason(SocketCondition s)
{
    switch (s) {
    case SOCKET_NOT_OPENED:
        return "not opened";
    case SOCKET_NO_ADDRESS:
        return "no address";
    case SOCKET_BIND_FAILED:
        return "bind failed";
    case SOCKET_FAILED:
    case SOCKET_BOUND:
        break;
    }
    return "socket failed";
}

void putSocket(Json& j, const LineWatch& w)
{
    if (w.socket == SOCKET_BOUND) {
        put(j, "{\"state\": \"bound\", \"port\": %u}", unsigned(w.socketPort));
        return;
    }
    put(j, "{\"state\": \"none\", \"reason\": \"%s\", \"error\": ", socketReason(w.socket));
    putStringOrNull(j, w.socketError != 0 ? strerror(w.socketError) : nullptr);
    put(j, "}");
}

// The servers that are set, DNS1 first, as the line's index of each (0, 1).
int setServers(const LineConfig& config, int* index)
{
    int n = 0;
    if (config.dns1 != 0)
        index[n++] = 0;
    if (config.dns2 != 0)
        index[n++] = 1;
    return n;
}

uint32_t serverIp(const LineConfig& config, int server)
{
    return server == 0 ? config.dns1 : config.dns2;
}

void putRtts(Json& j, const ServerCounts& s)
{
    if (s.measured == 0) {
        put(j, "\"rtt_min_ms\": null, \"rtt_mean_ms\": null, \"rtt_max_ms\": null, "
               "\"rtt_upper_mean_ms\": null, \"rtt_upper_max_ms\": null");
        return;
    }
    put(j, "\"rtt_min_ms\": ");
    putRttMs(j, s.rttMinNs);
    put(j, ", \"rtt_mean_ms\": ");
    putRttMs(j, s.rttSumNs / s.measured);
    put(j, ", \"rtt_max_ms\": ");
    putRttMs(j, s.rttMaxNs);
    put(j, ", \"rtt_upper_mean_ms\": ");
    putRttMs(j, s.rttUpperSumNs / s.measured);
    put(j, ", \"rtt_upper_max_ms\": ");
    putRttMs(j, s.rttUpperMaxNs);
}

void putWindow(Json& j, const LineConfig& config, const LineWatch& w, const Clocks& c)
{
    if (!w.windowClosed) {
        put(j, "null");
        return;
    }
    const WindowCounts& win = w.closed;
    uint32_t queries = win.server[0].queries + win.server[1].queries;
    uint32_t replies = win.server[0].replies + win.server[1].replies;
    put(j, "{");
    putTime(j, "closed", w.closedNs, c);
    put(j, ", \"queries\": %u, \"replies\": %u, \"strays\": %u, \"dropped\": %u, \"per_server\": [",
        queries, replies, win.strays, win.dropped);
    int index[SERVERS_PER_LINE];
    int n = setServers(config, index);
    for (int i = 0; i < n; ++i) {
        const ServerCounts& s = win.server[index[i]];
        put(j, "%s{\"server\": ", i ? ", " : "");
        putAddress(j, serverIp(config, index[i]));
        put(j, ", \"queries\": %u, \"replies\": %u, ", s.queries, s.replies);
        putRtts(j, s);
        put(j, "}");
    }
    put(j, "]}");
}

void putLastReply(Json& j, const LineConfig& config, const LineWatch& w, const Clocks& c)
{
    if (!w.replied) {
        put(j, "null");
        return;
    }
    put(j, "{");
    putTime(j, "at", w.replyNs, c);
    put(j, ", \"server\": ");
    putAddress(j, serverIp(config, w.replyServer));
    put(j,
        ", \"rcode\": %u, \"rcode_name\": \"%s\", \"tc\": %s, \"rtt_ms\": ", unsigned(w.replyRcode),
        rcodeName(w.replyRcode), w.replyTc ? "true" : "false");
    if (!w.replyMeasured) {
        put(j, "null, \"rtt_upper_ms\": null}");
        return;
    }
    putRttMs(j, w.replyRttNs);
    put(j, ", \"rtt_upper_ms\": ");
    putRttMs(j, w.replyRttUpperNs);
    put(j, "}");
}

void putChanges(Json& j, const LineWatch& w, const Clocks& c)
{
    put(j, "[");
    for (int i = 0; i < changeCountKept(w); ++i) {
        const VerdictChange& change = changeKept(w, i);
        put(j, "%s{\"verdict\": \"%s\", ", i ? ", " : "", verdictName(change.verdict));
        putTime(j, "at", change.atNs, c);
        put(j, "}");
    }
    put(j, "]");
}

void putLine(Json& j, const LineConfig* table, int line, const Clocks& c)
{
    const LineConfig& config = table[line];
    const LineWatch& w = g_lineWatch[line];
    LineUse use = lineUse(config);
    bool idle = g_serviceWatch.idleReason != nullptr;
    const char* notProbed = notProbedReason(use, idle);
    char name[sizeof config.ifName + 1];
    memcpy(name, config.ifName, sizeof config.ifName);
    name[sizeof config.ifName] = '\0';
    put(j, "    {\"line\": %d, \"section\": \"WAN_INTERFACE_%d\", \"interface\": ", line, line + 1);
    putString(j, name);
    put(j, ",\n     \"address\": ");
    if (config.ip != 0)
        putAddress(j, config.ip);
    else
        put(j, "null");
    put(j, ", \"servers\": [");
    int index[SERVERS_PER_LINE];
    int n = setServers(config, index);
    for (int i = 0; i < n; ++i) {
        put(j, "%s", i ? ", " : "");
        putAddress(j, serverIp(config, index[i]));
    }
    put(j, "],\n     \"probed\": %s, \"not_probed\": ", notProbed ? "false" : "true");
    putStringOrNull(j, notProbed);
    put(j, ", \"problem\": ");
    putStringOrNull(j, problemOf(use));
    put(j, ",\n     \"verdict\": \"%s\", ", verdictName(w.verdict));
    if (w.verdict == VERDICT_NONE)
        put(j, "\"since_ms\": null, \"since_wall\": null");
    else
        putTime(j, "since", w.sinceNs, c);
    put(j, ",\n     \"socket\": ");
    putSocket(j, w);
    put(j, ",\n     \"window\": ");
    putWindow(j, config, w, c);
    put(j, ",\n     \"last_reply\": ");
    putLastReply(j, config, w, c);
    put(j, ",\n     \"changes\": ");
    putChanges(j, w, c);
    put(j, "}");
}

// One write for the whole document; a short one is retried for the rest.
int writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return 0;
        data += done;
        n -= size_t(done);
    }
    return 1;
}

char g_document[STATUS_BUFFER_SIZE];
bool g_failureSaid = false;

int writeFailed(const char* what)
{
    if (!g_failureSaid) {
        g_failureSaid = true;
        trace(TRACE_NOTED, "status file %s cannot be written: %s: %s", STATUS_FILE_PATH, what,
              strerror(errno));
    }
    return 0;
}

} // namespace

int64_t wallNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

void formatWall(char* out, size_t size, int64_t atNs, int64_t nowNs, int64_t wallNowNs)
{
    int64_t wall = wallNowNs - (nowNs - atNs);
    time_t seconds = time_t(wall >= 0 ? wall / NS_PER_S : (wall - NS_PER_S + 1) / NS_PER_S);
    tm utc;
    memset(&utc, 0, sizeof utc);
    gmtime_r(&seconds, &utc);
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

size_t formatStatus(char* buf, size_t size, const LineConfig* table, int64_t nowNs,
                    int64_t wallNowNs)
{
    Json j = {buf, size, 0, false};
    Clocks c = {nowNs, wallNowNs};
    put(j, "{\"version\": %d, \"pid\": %ld,\n ", STATUS_VERSION, g_serviceWatch.pid);
    putTime(j, "written", nowNs, c);
    put(j, ",\n ");
    putTime(j, "started", g_serviceWatch.startedNs, c);
    put(j,
        ",\n \"mode\": \"%s\", \"idle_reason\": ", g_serviceWatch.idleReason ? "idle" : "probing");
    putStringOrNull(j, g_serviceWatch.idleReason);
    put(j, ",\n \"lines\": [\n");
    for (int line = 0; line < LINE_COUNT; ++line) {
        putLine(j, table, line, c);
        put(j, line + 1 < LINE_COUNT ? ",\n" : "\n");
    }
    put(j, " ]}\n");
    return j.full ? 0 : j.at;
}

int writeStatusFile(const LineConfig* table, int64_t nowNs)
{
    size_t n = formatStatus(g_document, sizeof g_document, table, nowNs, wallNs());
    if (n == 0) {
        errno = EOVERFLOW;
        return writeFailed("the document");
    }
    // Made here as well as at start: a directory removed meanwhile comes back.
    int fd = open(STATUS_TEMP_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT && makeRunDir())
        fd = open(STATUS_TEMP_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return writeFailed(STATUS_TEMP_PATH);
    int written = writeAll(fd, g_document, n);
    int error = errno;
    close(fd);
    errno = error;
    if (!written)
        return writeFailed(STATUS_TEMP_PATH);
    if (rename(STATUS_TEMP_PATH, STATUS_FILE_PATH) != 0)
        return writeFailed("rename");
    return 1;
}
