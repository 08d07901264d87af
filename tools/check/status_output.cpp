#include "status_output.h"

#include "json_reader.h"
#include "text_table.h"

#include <algorithm>
#include <cmath>

namespace {

std::string number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// The time of day of a wall time "YYYY-MM-DDTHH:MM:SSZ", or its date when a day or more ago.
std::string sinceCell(const LineStatus& l, double writtenMs)
{
    if (!l.hasSince || l.sinceWall.size() != 20)
        return "-";
    return writtenMs - l.sinceMs < 86400000.0 ? l.sinceWall.substr(11, 8) : l.sinceWall.substr(0, 10);
}

std::string verdictCell(const LineStatus& l)
{
    return l.probed ? l.verdict : "not probed";
}

Row lineRow(const LineStatus& l, const ServiceStatus& s, int64_t nowMs)
{
    if (!l.probed)
        return {std::to_string(l.line), l.interface.empty() ? "-" : l.interface.substr(0, 15),
                verdictCell(l), "-", "-", "-", "-"};
    RoundTrip r;
    bool rtt = lineRoundTrip(l, r);
    return {std::to_string(l.line),
            l.interface.empty() ? "-" : l.interface.substr(0, 15),
            verdictCell(l),
            sinceCell(l, s.writtenMs),
            l.hasWindow ? number(l.replies) + "/" + number(l.queries) : "-",
            rtt ? rangeText(r.mean, r.upperMean) : "-",
            l.hasLastReply ? ageText(double(nowMs) - l.lastAtMs) : "-"};
}

void printLineDetail(const LineStatus& l, int64_t nowMs, FILE* out)
{
    std::string head = "line " + std::to_string(l.line) + " " + l.section +
                       (l.interface.empty() ? "" : " " + l.interface) +
                       (l.address.empty() ? ", no address" : " " + l.address);
    for (size_t i = 0; i < l.servers.size(); ++i)
        head += (i == 0 ? ", servers " : " ") + l.servers[i];
    fprintf(out, "%s\n", printable(head).c_str());
    auto say = [out](const std::string& text) { fprintf(out, "  %s\n", printable(text).c_str()); };
    if (!l.probed) {
        say("not probed: " + (l.notProbed.empty() ? std::string("-") : l.notProbed));
        return;
    }
    if (!l.problem.empty())
        say("cannot be judged good: " + l.problem);
    say(l.verdict + (l.hasSince ? " since " + l.sinceWall + " (" +
                                      ageText(double(nowMs) - l.sinceMs) + " ago)"
                                : ""));
    if (l.socketState == "bound")
        say("socket bound to port " + number(l.port));
    else if (!l.socketState.empty())
        say("no socket: " + l.socketReason + (l.socketError.empty() ? "" : ", " + l.socketError));
    if (l.hasWindow) {
        say("last window" +
            (l.closedWall.size() == 20 ? ", closed " + l.closedWall.substr(11, 8) : "") + ": " +
            number(l.replies) + " of " + number(l.queries) + " queries answered, " +
            number(l.strays) + " stray datagrams");
        if (l.dropped > 0)
            say("  and " + number(l.dropped) + " more the socket's filter dropped unread (a flood)");
        bool ranged = false;
        for (const ServerWindow& w : l.perServer) {
            say("  " + w.server + " " + number(w.replies) + "/" + number(w.queries) +
                (w.hasRtt ? ", round trip " + msText(w.rttMin) + " min, " + msText(w.rttMean) +
                                " mean, " + msText(w.rttMax) + " max"
                          : ""));
            if (w.hasRtt && w.hasUpper && rangeText(w.rttMean, w.rttUpperMean) != msText(w.rttMean)) {
                say("    up to " + msText(w.rttUpperMean) + " mean, " + msText(w.rttUpperMax) +
                    " max from the oldest query unanswered");
                ranged = true;
            }
        }
        if (ranged) {
            say("  the round trip lies in that range: every query is alike, so a reply may");
            say("  answer an earlier one (the replies lag a burst, or queries were lost)");
        }
    }
    if (l.hasLastReply)
        say("last reply " + ageText(double(nowMs) - l.lastAtMs) + " ago: " + l.lastServer + " " +
            l.lastRcodeName + (l.lastTc ? " TC" : "") +
            (l.lastMeasured ? ", round trip " +
                                  rangeText(l.lastRttMs, l.lastHasUpper ? l.lastRttUpperMs
                                                                        : l.lastRttMs)
                            : ""));
    // The changes, as many to a line as an 80-column console shows.
    std::string changes = "changes:";
    for (const StatusChange& c : l.changes) {
        std::string item = " " + c.verdict + " " + c.atWall;
        if (changes.size() + item.size() > 76) {
            say(changes);
            changes = "  ";
        }
        changes += item;
    }
    if (!l.changes.empty())
        say(changes);
}

// A label value in the exposition format: backslash, quote and line feed escaped.
std::string label(const std::string& v)
{
    std::string out;
    for (char c : v)
        out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

struct Metric {
    const char* name;
    const char* help;
};

void family(const Metric& m, FILE* out)
{
    fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", m.name, m.help, m.name);
}

std::string lineLabels(const LineStatus& l)
{
    return "line=\"" + std::to_string(l.line) + "\",interface=\"" + label(l.interface) + "\"";
}

} // namespace

std::string msText(double ms)
{
    char text[32];
    snprintf(text, sizeof text, ms < 100 ? "%.1f ms" : "%.0f ms", ms);
    return text;
}

std::string ageText(double ms)
{
    char text[32];
    double s = std::max(ms, 0.0) / 1000;
    if (s < 60)
        snprintf(text, sizeof text, "%.1f s", s);
    else if (s < 3600)
        snprintf(text, sizeof text, "%.0f min", std::floor(s / 60));
    else if (s < 86400)
        snprintf(text, sizeof text, "%.0f h", std::floor(s / 3600));
    else
        snprintf(text, sizeof text, "%.0f d", std::floor(s / 86400));
    return text;
}

bool lineRoundTrip(const LineStatus& l, RoundTrip& rtt)
{
    double replies = 0, sum = 0, upperSum = 0;
    for (const ServerWindow& w : l.perServer) {
        if (!w.hasRtt || w.replies <= 0)
            continue;
        double upperMean = w.hasUpper ? w.rttUpperMean : w.rttMean;
        double upperMax = w.hasUpper ? w.rttUpperMax : w.rttMax;
        rtt.min = replies == 0 ? w.rttMin : std::min(rtt.min, w.rttMin);
        rtt.max = replies == 0 ? w.rttMax : std::max(rtt.max, w.rttMax);
        rtt.upperMax = replies == 0 ? upperMax : std::max(rtt.upperMax, upperMax);
        sum += w.rttMean * w.replies;
        upperSum += upperMean * w.replies;
        replies += w.replies;
    }
    if (replies > 0) {
        rtt.mean = sum / replies;
        rtt.upperMean = upperSum / replies;
    }
    return replies > 0;
}

std::string rangeText(double lowerMs, double upperMs)
{
    std::string lower = msText(lowerMs), upper = msText(upperMs);
    if (lower == upper)
        return lower;
    return lower.substr(0, lower.size() - 3) + "-" + upper;
}

void printStatusText(const ServiceStatus& s, int64_t nowMs, FILE* out, FILE* err)
{
    if (!s.error.empty())
        fprintf(err, "linedetect-check: %s\n", printable(s.error).c_str());
    if (!s.read)
        return;
    fprintf(out, "%s\n%s\n\n",
            printable("linedetect pid " + number(s.pid) + " started " + s.startedWall + ", " +
                      s.mode + (s.idleReason.empty() ? "" : ": " + s.idleReason))
                .c_str(),
            printable("status written " + ageText(s.ageMs) + " ago" +
                      (s.error.empty() ? "" : ", not current"))
                .c_str());
    std::vector<Row> rows = {
        {"line", "interface", "verdict", "since", "replies", "round trip", "last reply"}};
    for (const LineStatus& l : s.lines)
        rows.push_back(lineRow(l, s, nowMs));
    printTable(rows, out);
    for (const LineStatus& l : s.lines) {
        fprintf(out, "\n");
        printLineDetail(l, nowMs, out);
    }
}

void printStatusJson(const ServiceStatus& s, FILE* out)
{
    std::string doc = "{\"status\":" + std::to_string(s.status) +
                      ",\"error\":" + (s.error.empty() ? "null" : jsonText(s.error)) +
                      ",\"path\":" + jsonText(s.path) +
                      ",\"age_ms\":" + (s.read ? number(s.ageMs) : "null") +
                      ",\n \"service\":" + (s.read ? writeJson(s.document) : "null") + "}\n";
    fputs(doc.c_str(), out);
}

void printStatusPrometheus(const ServiceStatus& s, int64_t nowMs, FILE* out)
{
    static const Metric UP = {"linedetect_up", "1 when the service runs and its status is current, else 0."};
    static const Metric AGE = {"linedetect_status_age_seconds", "How long ago the service wrote its status."};
    static const Metric VERDICT = {"linedetect_line_verdict", "A probed line's verdict: 1 good, 0 trouble, -1 not judged yet."};
    static const Metric QUERIES = {"linedetect_line_window_queries", "Queries the line sent in its last evaluation window."};
    static const Metric REPLIES = {"linedetect_line_window_replies", "Replies the line accepted in its last evaluation window."};
    static const Metric RTT = {"linedetect_line_round_trip_seconds", "Round trip of the replies of the line's last window: min, mean, max from the latest query (a lower bound); upper_mean, upper_max from the oldest query unanswered (an upper bound)."};
    static const Metric LAST = {"linedetect_line_last_reply_age_seconds", "How long ago the line accepted its last reply."};
    bool runs = serviceRuns(s);
    family(UP, out);
    fprintf(out, "linedetect_up %d\n", runs ? 1 : 0);
    if (s.read) {
        family(AGE, out);
        fprintf(out, "%s %s\n", AGE.name, number(s.ageMs / 1000).c_str());
    }
    if (!runs)
        return; // an old status is no measure of now
    std::vector<const LineStatus*> probed;
    for (const LineStatus& l : s.lines)
        if (l.probed)
            probed.push_back(&l);
    family(VERDICT, out);
    for (const LineStatus* l : probed)
        fprintf(out, "%s{%s} %d\n", VERDICT.name, lineLabels(*l).c_str(),
                l->verdict == "good" ? 1 : l->verdict == "trouble" ? 0 : -1);
    family(QUERIES, out);
    for (const LineStatus* l : probed)
        if (l->hasWindow)
            fprintf(out, "%s{%s} %s\n", QUERIES.name, lineLabels(*l).c_str(), number(l->queries).c_str());
    family(REPLIES, out);
    for (const LineStatus* l : probed)
        if (l->hasWindow)
            fprintf(out, "%s{%s} %s\n", REPLIES.name, lineLabels(*l).c_str(), number(l->replies).c_str());
    family(RTT, out);
    for (const LineStatus* l : probed) {
        RoundTrip r;
        if (!lineRoundTrip(*l, r))
            continue;
        const double v[5] = {r.min, r.mean, r.max, r.upperMean, r.upperMax};
        const char* stats[5] = {"min", "mean", "max", "upper_mean", "upper_max"};
        for (int i = 0; i < 5; ++i)
            fprintf(out, "%s{%s,stat=\"%s\"} %s\n", RTT.name, lineLabels(*l).c_str(), stats[i],
                    number(v[i] / 1000).c_str());
    }
    family(LAST, out);
    for (const LineStatus* l : probed)
        if (l->hasLastReply)
            fprintf(out, "%s{%s} %s\n", LAST.name, lineLabels(*l).c_str(),
                    number(std::max(0.0, double(nowMs) - l->lastAtMs) / 1000).c_str());
}
