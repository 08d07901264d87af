// Stand-in for the appliance's log library: reads its resource file, writes each record as one
// line to a file or to syslog, and hands out message texts that are safe to use as formats.
#include "log/log_client.h"
#include "logc_standin.h"
#include "log/resource_text.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

CLogClient g_logKalvet;
int g_debug = 0;

namespace {

const int FIRST_ID = RESOURCE_FIRST_ID;
const int ID_COUNT = RESOURCE_ID_COUNT;
const size_t MAX_TEXT = RESOURCE_TEXT_MAX;
const size_t MAX_FILE_LINE = 4096; // longer resource file lines are ignored
const size_t MAX_RECORD = 1024;    // formatted text of a record, with its NUL; longer is cut
const size_t MAX_STAMP = 64;       // "YYYY-MM-DD HH:MM:SS.uuuuuu K " with room for any year
const char* const SYSLOG_OUTPUT = "syslog";


// Everything one Init takes from the resource file. Plain arrays: no constructor runs before
// main and no destructor after it, so a record made at any time finds the state intact.
struct Settings {
    bool toSyslog;
    bool badOutput;   // an Output that no file can have
    long outputLine;  // the resource file's line that gave Output
    char output[MAX_FILE_LINE + 1];
    int debug;
    bool uncheckedTexts; // CheckTexts = 0: texts handed out as the file has them
    bool hasText[ID_COUNT];
    char text[ID_COUNT][MAX_TEXT + 1];
};

struct Output {
    bool ready;
    bool toSyslog;
    int fd;
    Settings settings;
};

Output g_output = {false, false, -1, {}};
int g_module = -1; // kept for logcStandinModule; the stand-in needs it for nothing else

// ---- resource file

struct Span {
    const char* p;
    size_t n;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

Span trim(Span s)
{
    while (s.n > 0 && isBlank(s.p[0])) {
        ++s.p;
        --s.n;
    }
    while (s.n > 0 && isBlank(s.p[s.n - 1]))
        --s.n;
    return s;
}

bool equals(Span s, const char* word)
{
    return s.n == strlen(word) && memcmp(s.p, word, s.n) == 0;
}

bool hasNul(Span s)
{
    return memchr(s.p, '\0', s.n) != nullptr;
}

// Decimal, or hexadecimal after "0x"; anything else (sign, junk, over 32 bits) is 0.
int parseDebug(Span s)
{
    unsigned base = 10;
    if (s.n > 2 && s.p[0] == '0' && (s.p[1] == 'x' || s.p[1] == 'X')) {
        base = 16;
        s.p += 2;
        s.n -= 2;
    }
    if (s.n == 0)
        return 0;
    unsigned long long value = 0;
    for (size_t i = 0; i < s.n; ++i) {
        char c = s.p[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return 0;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return 0;
    }
    return int(static_cast<unsigned>(value));
}

// A resource id 200..208 written in decimal, as an index; -1 for any other key.
int resourceIndex(Span key)
{
    if (key.n == 0 || key.n > 3)
        return -1;
    int id = 0;
    for (size_t i = 0; i < key.n; ++i) {
        if (key.p[i] < '0' || key.p[i] > '9')
            return -1;
        id = id * 10 + (key.p[i] - '0');
    }
    return id >= FIRST_ID && id < FIRST_ID + ID_COUNT ? id - FIRST_ID : -1;
}

enum class Section { Other, Log, Resource };

struct Reader {
    Settings* out;
    Section section;
    bool first; // still on the first line (which may start with a byte order mark)
    bool tooLong;
    long number; // of the line being read, from 1
    size_t length;
    char line[MAX_FILE_LINE];
};

void takeItem(Reader& r, Span key, Span value)
{
    Settings& s = *r.out;
    if (r.section == Section::Log) {
        if (equals(key, "Output")) {
            s.badOutput = hasNul(value);
            s.outputLine = r.number;
            s.toSyslog = value.n == 0 || equals(value, SYSLOG_OUTPUT);
            memcpy(s.output, value.p, value.n);
            s.output[value.n] = '\0';
        } else if (equals(key, "Debug")) {
            s.debug = parseDebug(value);
        } else if (equals(key, "CheckTexts")) {
            s.uncheckedTexts = equals(value, "0");
        }
    } else if (r.section == Section::Resource) {
        int index = resourceIndex(key);
        if (index < 0)
            return;
        // A later line for the same id replaces the earlier one, good or not.
        s.hasText[index] = value.n <= MAX_TEXT && !hasNul(value);
        if (s.hasText[index]) {
            memcpy(s.text[index], value.p, value.n);
            s.text[index][value.n] = '\0';
        }
    }
}

void takeLine(Reader& r, Span line)
{
    if (r.first && line.n >= 3 && memcmp(line.p, "\xEF\xBB\xBF", 3) == 0) {
        line.p += 3;
        line.n -= 3;
    }
    r.first = false;
    line = trim(line);
    if (line.n == 0 || line.p[0] == ';' || line.p[0] == '#')
        return;
    if (line.p[0] == '[') {
        if (line.p[line.n - 1] != ']')
            return;
        Span name = trim({line.p + 1, line.n - 2});
        r.section = equals(name, "Log")        ? Section::Log
                    : equals(name, "Resource") ? Section::Resource
                                               : Section::Other;
        return;
    }
    const char* eq = static_cast<const char*>(memchr(line.p, '=', line.n));
    if (!eq)
        return;
    size_t keyLength = size_t(eq - line.p);
    takeItem(r, trim({line.p, keyLength}), trim({eq + 1, line.n - keyLength - 1}));
}

void endLine(Reader& r)
{
    if (!r.tooLong)
        takeLine(r, {r.line, r.length});
    r.length = 0;
    r.tooLong = false;
    ++r.number;
}

void feed(Reader& r, const char* data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            endLine(r);
        } else if (r.length < sizeof r.line) {
            r.line[r.length++] = data[i];
        } else {
            r.tooLong = true;
        }
    }
}

// Reads the whole file in fixed pieces, so that no line or file size costs more memory. On
// failure, the errno of the open or read that failed is left in errno.
bool readSettings(const char* path, Settings& out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Reader r = {&out, Section::Other, true, false, 1, 0, {}};
    char piece[4096];
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        feed(r, piece, size_t(got));
    }
    int readErrno = errno;
    close(fd);
    errno = readErrno;
    if (ok && (r.length > 0 || r.tooLong))
        endLine(r); // a last line without a newline
    return ok;
}

// ---- records

// Makes a record one line whatever its text holds, and keeps it reversible.
size_t escape(const char* text, size_t n, char* out)
{
    static const char HEX[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out[at++] = '\\';
            out[at++] = '\\';
        } else if (c == '\n') {
            out[at++] = '\\';
            out[at++] = 'n';
        } else if (c == '\t') {
            out[at++] = '\\';
            out[at++] = 't';
        } else if (c < 0x20 || c == 0x7F) {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = HEX[c >> 4];
            out[at++] = HEX[c & 0xF];
        } else {
            out[at++] = char(c);
        }
    }
    return at;
}

size_t stamp(char* out, size_t size, char kind)
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    int n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06ld %c ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     long(now.tv_nsec / 1000), kind);
    return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

__attribute__((format(printf, 3, 0))) int emit(char kind, int priority, const char* format,
                                               va_list args)
{
    if (!g_output.ready)
        return -1;
    int savedErrno = errno; // callers may still want theirs after logging it
    char text[MAX_RECORD];
    int n = format ? vsnprintf(text, sizeof text, format, args) : 0;
    size_t length = n < 0 ? 0 : size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
    char line[MAX_STAMP + 4 * MAX_RECORD + 1];
    // syslog stamps the time itself; the kind goes in front of the text either way.
    size_t at = g_output.toSyslog ? 0 : stamp(line, MAX_STAMP, kind);
    if (g_output.toSyslog) {
        line[at++] = kind;
        line[at++] = ' ';
    }
    at += escape(text, length, line + at);
    if (g_output.toSyslog) {
        line[at] = '\0';
        syslog(priority, "%s", line);
    } else {
        line[at++] = '\n';
        // One write per record: with O_APPEND a record never mixes with another writer's.
        while (write(g_output.fd, line, at) < 0 && errno == EINTR) {
        }
    }
    errno = savedErrno;
    return 0;
}

// The service says nothing when Init fails; the library tells why, one line per attempt.
__attribute__((format(printf, 2, 3))) bool initFailed(const char* path, const char* format, ...)
{
    char why[MAX_RECORD];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof why, format, args);
    va_end(args);
    fprintf(stderr, "logc: Init failed: resource file %s: %s\n", path, why);
    return false;
}

} // namespace

bool CLogClient::Init(int module, const std::string& path)
{
    g_module = module;
    // Build the new settings aside; a failure leaves the previous ones working.
    Settings next = {};
    next.toSyslog = true; // when the file names no Output
    const char* file = path.c_str();
    if (!readSettings(file, next)) {
        if (errno == ENOENT)
            return initFailed(file, "missing");
        return initFailed(file, "unreadable: %s", strerror(errno));
    }
    if (next.badOutput)
        return initFailed(file, "malformed line %ld: Output holds a NUL byte", next.outputLine);
    int fd = -1;
    if (!next.toSyslog) {
        fd = open(next.output, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return initFailed(file, "line %ld: Output %s cannot be opened: %s", next.outputLine,
                              next.output, strerror(errno));
    }
    for (int i = 0; i < ID_COUNT && !next.uncheckedTexts; ++i) {
        if (next.hasText[i] && !resourceTextFits(FIRST_ID + i, next.text[i], strlen(next.text[i])))
            next.hasText[i] = false;
    }
    if (g_output.fd >= 0)
        close(g_output.fd);
    if (g_output.ready && g_output.toSyslog)
        closelog();
    if (next.toSyslog)
        openlog("linedetect", LOG_PID, LOG_DAEMON);
    g_output.fd = fd;
    g_output.toSyslog = next.toSyslog;
    g_output.settings = next;
    g_output.ready = true;
    g_debug = next.debug;
    return true;
}

int CLogClient::Report(LogType type, const char* format, ...)
{
    // As an operator filters them: the verdicts and failures above the configuration trace
    // that every start makes, so that "notice and above" keeps every verdict and drops the
    // trace. The appliance's own library makes its own choice.
    static const int PRIORITY[] = {LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_INFO};
    int t = int(type);
    bool known = t >= 0 && t <= 3;
    va_list args;
    va_start(args, format);
    int result = emit(known ? char('0' + t) : '?', known ? PRIORITY[t] : LOG_NOTICE, format, args);
    va_end(args);
    return result;
}

int CLogClient::RealtimeReport(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = emit('D', LOG_DEBUG, format, args);
    va_end(args);
    return result;
}

std::string CLogClient::ResIDtoStr(int id)
{
    int index = id - FIRST_ID;
    if (index < 0 || index >= ID_COUNT)
        return std::string();
    const Settings& s = g_output.settings; // all zero, so no texts, before the first Init
    // Without a text of its own the library says what the service would.
    return s.hasText[index] ? s.text[index] : resourceOwnText(id);
}

int logcStandinModule()
{
    return g_module;
}
