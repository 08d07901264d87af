// One JSON document for scripts and firmware build checks.
#include "address_text.h"
#include "check_output.h"
#include "json_reader.h"

#include <cstring>

namespace {

std::string str(const std::string& s)
{
    return jsonText(s);
}

std::string boolean(bool b)
{
    return b ? "true" : "false";
}

std::string address(const AddressField& f)
{
    if (f.value == 0 && f.text.empty())
        return "null";
    return "{\"value\":" + (f.value == 0 ? std::string("null") : str(dottedQuad(f.value))) +
           ",\"text\":" + str(f.text) + "}";
}

const char* kindName(LineKind kind)
{
    return kind == LineKind::Ppp ? "ppp" : kind == LineKind::Dhcp ? "dhcp" : "static";
}

// The names carry their own quotes so that the third case can be a bare null; kindName returns
// plain words and lineObject puts the quotes around them.
const char* sourceName(AddressSource source)
{
    return source == AddressSource::LeaseFile     ? "\"lease\""
           : source == AddressSource::GatewayFile ? "\"gateway\""
                                                  : "null";
}

std::string msOrNull(bool has, double ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", ms);
    return has ? text : "null";
}

std::string straysArray(const ProbeAnswer& a)
{
    std::string out;
    for (const StrayDatagram& s : a.strays)
        out += std::string(out.empty() ? "" : ",") + "{\"from\":" +
               str(dottedQuad(s.fromAddress) + ":" + std::to_string(s.fromPort)) +
               ",\"bytes\":" + std::to_string(s.bytes) + ",\"line_id\":" + boolean(s.lineId) + "}";
    return "[" + out + "]";
}

// What the live probe saw of one query; null without --probe.
std::string probeObject(const CheckResult& result, size_t route)
{
    if (route >= result.probe.answers.size())
        return "null";
    const ProbeAnswer& a = result.probe.answers[route];
    bool came = a.outcome != ProbeOutcome::Silent && a.outcome != ProbeOutcome::Unsent;
    bool answered = a.answered > 0;
    return std::string("{\"outcome\":\"") + outcomeName(a.outcome) +
           "\",\"asked\":" + std::to_string(a.asked) +
           ",\"answered\":" + std::to_string(a.answered) +
           ",\"rcode\":" + (came && a.rcode >= 0 ? str(rcodeName(a.rcode)) : "null") +
           ",\"tc\":" + (answered ? boolean(a.tc) : "null") +
           ",\"milliseconds\":" + msOrNull(came, a.milliseconds) +
           ",\"rtt_min_ms\":" + msOrNull(answered, a.rttMin) +
           ",\"rtt_median_ms\":" + msOrNull(answered, a.rttMedian) +
           ",\"rtt_max_ms\":" + msOrNull(answered, a.rttMax) +
           ",\"first_reply_ms\":" + msOrNull(answered, a.firstReplyMs) + ",\"from\":" +
           (came ? str(dottedQuad(a.fromAddress) + ":" + std::to_string(a.fromPort)) : "null") +
           ",\"error\":" + (a.error.empty() ? "null" : str(a.error)) +
           ",\"stray_count\":" + std::to_string(a.strayCount) + ",\"strays\":" + straysArray(a) +
           "}";
}

// The line's verdict as the probe reached it, and the service's own beside it.
std::string probeVerdict(const CheckResult& result, int line)
{
    for (const ProbeLine& p : result.probe.lines) {
        if (p.line != line)
            continue;
        std::string service = "null";
        if (p.service) {
            const LineStatus& l = p.serviceLine;
            service = "{\"verdict\":" + str(l.verdict) +
                      ",\"since_wall\":" + (l.hasSince ? str(l.sinceWall) : "null") +
                      ",\"queries\":" + (l.hasWindow ? std::to_string(long(l.queries)) : "null") +
                      ",\"replies\":" + (l.hasWindow ? std::to_string(long(l.replies)) : "null") + "}";
        }
        return ",\"probe_verdict\":\"" + std::string(p.good ? "good" : "trouble") +
               "\",\"service\":" + service;
    }
    return ",\"probe_verdict\":null,\"service\":null";
}

// Picks the routes of one line out of the list for all lines. The result is always an array, []
// when the line has no route.
std::string queries(const CheckResult& result, int line)
{
    std::string out;
    // i counts through the whole list, not just this line's matches, because probeObject needs the
    // position in result.routes.
    for (size_t i = 0; i < result.routes.size(); ++i) {
        const ServerRoute& r = result.routes[i];
        if (r.line != line)
            continue;
        out += std::string(out.empty() ? "" : ",") + "{\"key\":" + str(r.key) +
               ",\"server\":" + str(dottedQuad(r.server)) +
               ",\"egress\":" + (r.answer.error != 0 ? "null" : str(r.egress)) + ",\"source\":" +
               (r.answer.error != 0 || r.answer.source == 0 ? "null"
                                                            : str(dottedQuad(r.answer.source))) +
               ",\"table\":" + (r.answer.error != 0 ? "null" : std::to_string(r.answer.table)) +
               ",\"error\":" + (r.answer.error != 0 ? str(strerror(r.answer.error)) : "null") +
               ",\"probe\":" + probeObject(result, i) + "}";
    }
    return "[" + out + "]";
}

std::string lineObject(const CheckResult& result, const LineSurvey& l)
{
    return "{\"line\":" + std::to_string(l.line) + ",\"section\":" + str(l.section) +
           ",\"wan\":" + str(l.wan) + ",\"ifName\":" + str(l.config.ifName) +
           ",\"enabled\":" + boolean(isEnabled(l)) + ",\"enable\":" + str(l.enable) +
           ",\"kind\":\"" + kindName(l.kind) + "\",\"addressFrom\":" + sourceName(l.source) +
           ",\"leaseFile\":" + (l.kind == LineKind::Dhcp ? str(l.leasePath) : "null") +
           ",\"leaseUnused\":" + (l.leaseUnused.empty() ? "null" : str(l.leaseUnused)) +
           ",\"ip\":" + address(l.fields[0]) + ",\"dns1\":" + address(l.fields[1]) +
           ",\"dns2\":" + address(l.fields[2]) + ",\"probed\":" + boolean(isProbed(l)) +
           ",\"queries\":" + queries(result, l.line) + probeVerdict(result, l.line) + "}";
}

// A line of -1 and an empty key both become null, so a script never meets the internal marks for
// none.
std::string findingObject(const Finding& f)
{
    return std::string("{\"severity\":\"") + (f.severity == Severity::Act ? "act" : "info") +
           "\",\"code\":" + str(f.code) +
           ",\"line\":" + (f.line >= 0 ? std::to_string(f.line) : "null") +
           ",\"key\":" + (f.key.empty() ? "null" : str(f.key)) + ",\"text\":" + str(f.text) + "}";
}

} // namespace

// Builds the whole document in memory and writes it in one call. A failed survey still gives a
// document, with error set, so a script reads the same shape either way.
void printJson(const CheckResult& result, FILE* out)
{
    const CheckOptions& o = result.options;
    std::string doc = "{\"gateway\":" + str(o.gateway) + ",\"leaseDir\":" + str(o.leaseDir) +
                      ",\"resource\":" + str(o.resource) + ",\"device\":" + str(o.device) +
                      ",\"status\":" + std::to_string(result.status) +
                      ",\"error\":" + (result.survey.ok ? "null" : str(result.survey.error));
    std::string lines, findings;
    // The separator goes in front of each element but the first, which is recognised by the string
    // still being empty; no trailing comma can arise.
    for (const LineSurvey& l : result.survey.lines)
        lines += (lines.empty() ? "" : ",\n  ") + lineObject(result, l);
    for (const Finding& f : result.findings)
        findings += (findings.empty() ? "" : ",\n  ") + findingObject(f);
    doc += ",\n \"lines\":[\n  " + lines + "],\n \"findings\":[\n  " + findings + "]}\n";
    fputs(doc.c_str(), out);
}
