// The table and the findings, for people.
#include "address_text.h"
#include "check_output.h"
#include "status_output.h"
#include "text_table.h"

#include <algorithm>

namespace {

// An 80-column console shows the table whole: each cell has a width it is cut to (the whole
// text is in the detail below the table), and the widest row is 79 characters.
const size_t TABLE_WIDTH = 79;
const size_t WAN_CELL = 6;
const size_t INDENT = 4; // of a detail's continuation lines

const char* kindName(const LineSurvey& line)
{
    return line.kind == LineKind::Ppp ? "PPP" : line.kind == LineKind::Dhcp ? "DHCP" : "static";
}

std::string cut(const std::string& text, size_t width)
{
    return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

std::string addressCell(const AddressField& field)
{
    if (field.value == 0 && field.text.empty())
        return "-";
    return field.value == 0 ? "none" : dottedQuad(field.value);
}

Row lineRow(const LineSurvey& line)
{
    return {std::to_string(line.line),
            line.wan.empty() ? "-" : cut(printable(line.wan), WAN_CELL),
            isEnabled(line) ? kindName(line) : "off",
            addressCell(line.fields[0]),
            addressCell(line.fields[1]),
            addressCell(line.fields[2]),
            isProbed(line) ? "yes" : "no"};
}

// Printed within the table's width, broken at spaces; a word longer than the width stays
// whole on a line of its own.
void printWrapped(const std::string& text, size_t indent, FILE* out)
{
    std::string line(indent, ' ');
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!first && line.size() + 1 + word.size() > TABLE_WIDTH) {
            fprintf(out, "%s\n", line.c_str());
            line = std::string(indent + INDENT, ' ') + word;
        } else {
            line += (first ? "" : " ") + word;
        }
        first = false;
    }
    fprintf(out, "%s\n", line.c_str());
}

std::string sourceText(const LineSurvey& line)
{
    if (line.source == AddressSource::LeaseFile)
        return "addresses from lease file " + line.leasePath;
    if (line.source == AddressSource::None)
        return "";
    if (line.leaseUnused.empty())
        return "addresses from the gateway file";
    return "addresses from the gateway file (lease file " + line.leasePath + " " +
           line.leaseUnused + ")";
}

// Under the table, each line in full: its section, whole Wan, where its addresses come
// from, texts read otherwise than written, and where each query goes.
void printLineDetail(const CheckResult& result, const LineSurvey& line, FILE* out)
{
    std::string head = "line " + std::to_string(line.line) + " [" + line.section + "]" +
                       (line.wan.empty() ? "" : " Wan " + line.wan) + ": " +
                       (isEnabled(line) ? "enabled, " : "disabled, ") + kindName(line);
    std::string source = sourceText(line);
    printWrapped(printable(head + (source.empty() ? "" : ", " + source)), 0, out);
    for (const AddressField& field : line.fields)
        if (!field.text.empty() && field.text != addressCell(field))
            printWrapped(printable(std::string(field.key) + " '" + field.text + "' is read as " +
                                   addressCell(field)),
                         INDENT, out);
    for (size_t i = 0; i < result.routes.size(); ++i) {
        const ServerRoute& r = result.routes[i];
        if (r.line != line.line)
            continue;
        std::string text = std::string(r.key) + " " + dottedQuad(r.server) +
                           (r.answer.error != 0 ? ": no route" : ": queries leave by " + r.egress);
        if (i < result.probe.answers.size())
            text += "; probe: " + probeText(result.probe.answers[i]);
        printWrapped(printable(text), INDENT, out);
    }
}

std::string roundTrips(const ProbeAnswer& a)
{
    if (a.answered == 0)
        return "-";
    return msText(a.rttMin) + " / " + msText(a.rttMedian) + " / " + msText(a.rttMax);
}

// Per server what the probe asked and what came back; then each line as the service would
// judge it.
void printProbe(const CheckResult& result, FILE* out)
{
    const ProbeRun& p = result.probe;
    if (p.answers.empty())
        return;
    char head[96];
    snprintf(head, sizeof head, "probe: the service's queries at its pace, one window (%.1f s) at most",
             p.windowMs / 1000);
    fprintf(out, "%s\n", head);
    std::vector<Row> rows = {
        {"line", "key", "server", "answered", "reply", "min / median / max", "first"}};
    for (const ProbeAnswer& a : p.answers) {
        std::string reply = a.outcome == ProbeOutcome::Answer
                                ? rcodeName(a.rcode) + (a.tc ? " TC" : "")
                                : outcomeName(a.outcome);
        rows.push_back({std::to_string(a.line), a.key, dottedQuad(a.server),
                        std::to_string(a.answered) + "/" + std::to_string(a.asked), reply,
                        roundTrips(a), a.answered > 0 ? msText(a.firstReplyMs) : "-"});
    }
    printTable(rows, out);
    for (const ProbeLine& l : p.lines)
        fprintf(out, "line %d: %s as the service would judge it%s\n", l.line,
                l.good ? "good" : "trouble",
                l.service ? printable("; the service: " + l.serviceLine.verdict +
                                      (l.serviceLine.hasSince ? " since " + l.serviceLine.sinceWall : ""))
                                .c_str()
                          : "");
    fprintf(out, "\n");
}

std::string subject(const CheckResult& result, const Finding& f)
{
    std::string s;
    // A line that is not negative is used as an index into the survey's lines, so checks must give
    // the index there and not the number in the section name.
    if (f.line >= 0)
        s = "line " + std::to_string(f.line) + " " + result.survey.lines[size_t(f.line)].section;
    if (!f.key.empty())
        s += (s.empty() ? "" : " ") + f.key;
    return s.empty() ? "" : s + ": ";
}

} // namespace

void printText(const CheckResult& result, FILE* out, FILE* err)
{
    const CheckOptions& o = result.options;
    if (!result.survey.ok) {
        fprintf(err, "linedetect-check: gateway file %s cannot be read: %s\n",
                printable(o.gateway).c_str(), result.survey.error.c_str());
        return;
    }
    fprintf(out, "%s\n\n",
            printable("gateway file " + o.gateway + ", lease files in " + o.leaseDir +
                      ", resource file " + o.resource)
                .c_str());
    std::vector<Row> rows = {{"line", "Wan", "kind", "IP", "DNS1", "DNS2", "probed"}};
    for (const LineSurvey& line : result.survey.lines)
        rows.push_back(lineRow(line));
    printTable(rows, out);
    fprintf(out, "\n");
    for (const LineSurvey& line : result.survey.lines)
        printLineDetail(result, line, out);
    fprintf(out, "\n");
    printProbe(result, out);
    int act = 0;
    for (const Finding& f : result.findings) {
        act += f.severity == Severity::Act;
        fprintf(out, "%-5s %s\n", f.severity == Severity::Act ? "act" : "info",
                printable(subject(result, f) + f.text).c_str());
    }
    if (act == 0)
        fprintf(out, "%severy enabled line will be probed soundly\n",
                result.findings.empty() ? "" : "\n");
    else
        fprintf(out, "\n%d finding%s to act on\n", act, act == 1 ? "" : "s");
}
