#include "service_status.h"

#include "probe/dns_probe.h"
#include "probe/scheduler.h"
#include "core/line_tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

// Queries a burst at most (one server), each with its pause.
const int64_t STATUS_STALE_MS =
    2 *
    (int64_t(WINDOW_TICKS) * TICK_US +
     int64_t(BURSTS_PER_WINDOW) * LINE_COUNT * QUERIES_ONE_SERVER * BURST_GAP_US) /
    1000;

namespace {

// The file whole, or why not: never more than STATUS_SIZE_MAX bytes, never a FIFO waited on.
bool readWhole(const std::string& path, std::string& text, std::string& error)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOENT ? "no status file " + path + ": the service does not run"
                                : "status file " + path + " cannot be read: " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        error = "status file " + path + " is not a regular file";
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            if (!ok)
                error = "status file " + path + " cannot be read: " + strerror(errno);
            break;
        }
        text.append(buffer, size_t(n));
        if (long(text.size()) > STATUS_SIZE_MAX) {
            error = "status file " + path + " is larger than " +
                    std::to_string(STATUS_SIZE_MAX) + " bytes: not the service's";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// Typed access to an object's members; the first mistake is kept, naming the field.
struct Fields {
    const JsonValue& object;
    std::string where; // "" or "line 2 "
    std::string& error;
};

const JsonValue* getField(Fields& f, const char* name, JsonType type, bool required)
{
    const JsonValue* v = f.object.type == JsonType::Object ? member(f.object, name) : nullptr;
    if (v != nullptr && v->type == type)
        return v;
    if ((v == nullptr || v->type == JsonType::Null) && !required)
        return nullptr;
    if (f.error.empty())
        f.error = f.where + "field " + name + (v == nullptr ? " is missing" : " has the wrong type");
    return nullptr;
}

bool numberField(Fields& f, const char* name, double& out, bool required = false)
{
    const JsonValue* v = getField(f, name, JsonType::Number, required);
    if (v != nullptr)
        out = v->number;
    return v != nullptr;
}

bool textField(Fields& f, const char* name, std::string& out, bool required = false)
{
    const JsonValue* v = getField(f, name, JsonType::Text, required);
    if (v != nullptr)
        out = v->text;
    return v != nullptr;
}

bool booleanField(Fields& f, const char* name, bool& out)
{
    const JsonValue* v = getField(f, name, JsonType::Boolean, false);
    if (v != nullptr)
        out = v->boolean;
    return v != nullptr;
}

void readWindow(const JsonValue& w, LineStatus& l, Fields& f)
{
    Fields wf = {w, f.where + "window ", f.error};
    numberField(wf, "queries", l.queries);
    numberField(wf, "replies", l.replies);
    numberField(wf, "strays", l.strays);
    numberField(wf, "dropped", l.dropped);
    numberField(wf, "closed_ms", l.closedMs);
    textField(wf, "closed_wall", l.closedWall);
    if (const JsonValue* servers = getField(wf, "per_server", JsonType::Array, false))
        for (const JsonValue& s : servers->items) {
            ServerWindow sw;
            Fields sf = {s, wf.where + "per_server ", f.error};
            textField(sf, "server", sw.server);
            numberField(sf, "queries", sw.queries);
            numberField(sf, "replies", sw.replies);
            sw.hasRtt = numberField(sf, "rtt_min_ms", sw.rttMin);
            numberField(sf, "rtt_mean_ms", sw.rttMean);
            numberField(sf, "rtt_max_ms", sw.rttMax);
            sw.hasUpper = numberField(sf, "rtt_upper_mean_ms", sw.rttUpperMean);
            numberField(sf, "rtt_upper_max_ms", sw.rttUpperMax);
            l.perServer.push_back(sw);
        }
}

void readLine(const JsonValue& v, LineStatus& l, std::string& error)
{
    Fields f = {v, "line " + std::to_string(l.line) + " ", error};
    textField(f, "section", l.section);
    textField(f, "interface", l.interface);
    textField(f, "address", l.address);
    if (const JsonValue* servers = getField(f, "servers", JsonType::Array, false))
        for (const JsonValue& s : servers->items)
            if (s.type == JsonType::Text)
                l.servers.push_back(s.text);
    booleanField(f, "probed", l.probed);
    textField(f, "not_probed", l.notProbed);
    textField(f, "problem", l.problem);
    textField(f, "verdict", l.verdict, true);
    l.hasSince = numberField(f, "since_ms", l.sinceMs);
    textField(f, "since_wall", l.sinceWall);
    if (const JsonValue* s = getField(f, "socket", JsonType::Object, false)) {
        Fields sf = {*s, f.where + "socket ", error};
        textField(sf, "state", l.socketState);
        numberField(sf, "port", l.port);
        textField(sf, "reason", l.socketReason);
        textField(sf, "error", l.socketError);
    }
    if (const JsonValue* w = getField(f, "window", JsonType::Object, false)) {
        l.hasWindow = true;
        readWindow(*w, l, f);
    }
    if (const JsonValue* r = getField(f, "last_reply", JsonType::Object, false)) {
        Fields rf = {*r, f.where + "last_reply ", error};
        l.hasLastReply = numberField(rf, "at_ms", l.lastAtMs, true);
        textField(rf, "at_wall", l.lastWall);
        textField(rf, "server", l.lastServer);
        numberField(rf, "rcode", l.lastRcode);
        textField(rf, "rcode_name", l.lastRcodeName);
        booleanField(rf, "tc", l.lastTc);
        l.lastMeasured = numberField(rf, "rtt_ms", l.lastRttMs);
        l.lastHasUpper = numberField(rf, "rtt_upper_ms", l.lastRttUpperMs);
    }
    if (const JsonValue* changes = getField(f, "changes", JsonType::Array, false))
        for (const JsonValue& c : changes->items) {
            StatusChange vc;
            Fields cf = {c, f.where + "changes ", error};
            textField(cf, "verdict", vc.verdict);
            numberField(cf, "at_ms", vc.atMs);
            textField(cf, "at_wall", vc.atWall);
            l.changes.push_back(vc);
        }
    if (error.empty() && l.verdict != "good" && l.verdict != "trouble" && l.verdict != "not judged")
        error = f.where + "verdict '" + l.verdict + "' is none the service gives";
}

bool readDocument(ServiceStatus& s, std::string& error)
{
    Fields f = {s.document, "", error};
    double version = 0;
    if (s.document.type != JsonType::Object)
        error = "not a JSON object";
    else if (numberField(f, "version", version, true) && version != 1)
        error = "version " + member(s.document, "version")->text + ", which this check does not know";
    numberField(f, "pid", s.pid, true);
    numberField(f, "written_ms", s.writtenMs, true);
    textField(f, "written_wall", s.writtenWall);
    numberField(f, "started_ms", s.startedMs);
    textField(f, "started_wall", s.startedWall);
    textField(f, "mode", s.mode, true);
    textField(f, "idle_reason", s.idleReason);
    const JsonValue* lines = getField(f, "lines", JsonType::Array, true);
    if (lines != nullptr && lines->items.size() > size_t(LINE_COUNT) && error.empty())
        error = "more than " + std::to_string(LINE_COUNT) + " lines";
    for (size_t i = 0; lines != nullptr && i < lines->items.size() && error.empty(); ++i) {
        LineStatus l;
        l.line = int(i);
        readLine(lines->items[i], l, error);
        s.lines.push_back(l);
    }
    if (error.empty() && (s.pid < 1 || s.pid > 4194304 || s.pid != std::floor(s.pid)))
        error = "pid " + member(s.document, "pid")->text + " is no process id";
    return error.empty();
}

// Alive: the process exists, whoever's it is (a signal 0 only asks).
bool processAlive(double pid)
{
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

int verdictStatus(const ServiceStatus& s)
{
    if (s.mode != "probing")
        return STATUS_NOT_GOOD;
    int probed = 0;
    for (const LineStatus& l : s.lines) {
        if (!l.probed)
            continue;
        ++probed;
        if (l.verdict != "good")
            return STATUS_NOT_GOOD;
    }
    return probed > 0 ? STATUS_GOOD : STATUS_NOT_GOOD;
}

std::string secondsText(double ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", ms / 1000);
    return text;
}

} // namespace

ServiceStatus readServiceStatus(const std::string& path, int64_t nowMs)
{
    ServiceStatus s;
    s.path = path;
    std::string text;
    if (!readWhole(path, text, s.error))
        return s;
    JsonParse parse = parseJson(text);
    if (!parse.ok) {
        s.error = "status file " + path + " is not JSON (" + parse.error + ")";
        return s;
    }
    s.document = parse.value;
    std::string error;
    if (!readDocument(s, error)) {
        s.lines.clear();
        s.error = "status file " + path + " is not the service's: " + error;
        return s;
    }
    s.read = true;
    s.ageMs = double(nowMs) - s.writtenMs;
    if (!processAlive(s.pid))
        s.error = "the service (pid " + member(s.document, "pid")->text +
                  ") that wrote the status file no longer runs";
    else if (s.ageMs < -1000)
        s.error = "the status file was written after now on the monotonic clock: it is of "
                  "another boot or host";
    else if (s.ageMs > double(STATUS_STALE_MS))
        s.error = "the status was written " + secondsText(s.ageMs) + " ago, more than two "
                  "windows (" + secondsText(double(STATUS_STALE_MS)) +
                  "): the service is stopped or hung";
    s.status = s.error.empty() ? verdictStatus(s) : STATUS_NO_SERVICE;
    return s;
}

bool serviceRuns(const ServiceStatus& s)
{
    return s.read && s.error.empty();
}
