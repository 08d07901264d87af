// The table and the findings, for people.
#include "address_text.h"
#include "check_output.h"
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
        if (i < result.probes.size())
            cell += " " + probeText(result.probes[i]);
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
