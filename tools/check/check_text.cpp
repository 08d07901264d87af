// The table and the findings, for people.
#include "address_text.h"
#include "check_output.h"
#include "status_output.h"
#include "text_table.h"

#include <algorithm>

namespace {

const char* kindName(LineKind kind)
{
    return kind == LineKind::Ppp ? "PPP" : kind == LineKind::Dhcp ? "DHCP" : "static";
}

std::string sourceCell(const LineSurvey& line)
{
    if (line.source == AddressSource::None)
        return "-";
    if (line.source == AddressSource::LeaseFile)
        return "lease file";
    if (line.leaseUnused.empty())
        return "gateway file";
    return "gateway file (lease file " + line.leaseUnused + ")";
}

std::string addressCell(const AddressField& field)
{
    if (field.value == 0 && field.text.empty())
        return "-";
    std::string value = field.value == 0 ? "none" : dottedQuad(field.value);
    return field.text == value ? value : value + " ('" + field.text + "')";
}

std::string queriesCell(const CheckResult& result, const LineSurvey& line)
{
    std::string cell;
    for (size_t i = 0; i < result.routes.size(); ++i) {
        const ServerRoute& r = result.routes[i];
        if (r.line != line.line)
            continue;
        cell += (cell.empty() ? "" : ", ") + dottedQuad(r.server) +
                (r.answer.error != 0 ? " no route" : " via " + r.egress);
        if (i < result.probe.answers.size())
            cell += " " + probeText(result.probe.answers[i]);
    }
    return cell.empty() ? "-" : cell;
}

Row lineRow(const CheckResult& result, const LineSurvey& line)
{
    return {std::to_string(line.line),
            line.section,
            line.wan.empty() ? "-" : line.wan,
            isEnabled(line) ? "yes" : "no",
            kindName(line.kind),
            sourceCell(line),
            addressCell(line.fields[0]),
            addressCell(line.fields[1]),
            addressCell(line.fields[2]),
            queriesCell(result, line),
            isProbed(line) ? "yes" : "no"};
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
    std::vector<Row> rows = {{"line", "key", "server", "answered", "reply", "min / median / max"}};
    for (const ProbeAnswer& a : p.answers) {
        std::string reply = a.outcome == ProbeOutcome::Answer
                                ? rcodeName(a.rcode) + (a.tc ? " TC" : "")
                                : outcomeName(a.outcome);
        rows.push_back({std::to_string(a.line), a.key, dottedQuad(a.server),
                        std::to_string(a.answered) + "/" + std::to_string(a.asked), reply,
                        roundTrips(a)});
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
    std::vector<Row> rows = {{"line", "section", "Wan", "enabled", "kind", "address from", "IP",
                              "DNS1", "DNS2", "queries", "probed"}};
    for (const LineSurvey& line : result.survey.lines)
        rows.push_back(lineRow(result, line));
    printTable(rows, out);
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
