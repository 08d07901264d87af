#include "line_checks.h"

#include "address_text.h"
#include "core/startup.h"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Any source other than the lease file counts as the gateway file, including none, because that is
// where the missing value should be set.
const char* sourceName(const LineSurvey& line)
{
    return line.source == AddressSource::LeaseFile ? "lease file" : "gateway file";
}

// Compares the form of the raw text with the value the service takes from it, and words the advice
// by who writes the file: the DHCP client or a person.
void checkText(const LineSurvey& line, const AddressField& field, Findings& out)
{
    std::string where = std::string(sourceName(line)) + " text " + quoted(field.text);
    std::string fix = line.source == AddressSource::LeaseFile
                          ? "; the DHCP client must write a plain dotted quad"
                          : "; write the plain dotted quad meant";
    switch (addressForm(field.raw)) {
    case AddressForm::NoAddress:
        add(out, Severity::Act, "no-address", line.line, field.key,
            where + " is no address: the service reads 255.255.255.255" + fix);
        break;
    case AddressForm::Trailing:
        add(out, Severity::Act, "address-form", line.line, field.key,
            where + " is read as " + dottedQuad(field.value) +
                ", ignoring what follows the first space" + fix);
        break;
    case AddressForm::ShortForm:
        add(out, Severity::Act, "address-form", line.line, field.key,
            where + " is read as " + dottedQuad(field.value) +
                " (a short form, or octal or hexadecimal parts)" + fix);
        break;
    // A missing text is left to checkAddress and checkServers, which look for the value 0.
    case AddressForm::Empty:
    case AddressForm::Exact:
        break;
    }
}

void checkLease(const LineSurvey& line, Findings& out)
{
    if (line.kind != LineKind::Dhcp || line.leaseUnused.empty())
        return;
    if (line.config.enable != 1) {
        add(out, Severity::Act, "autoip-ignored", line.line, "AutoIP",
            "AutoIP = 1 counts only with Enable = 1 (Enable is " + quoted(line.enable) +
                "): the line takes IP, DNS1 and DNS2 from the gateway file; set Enable = 1");
        return;
    }
    add(out, Severity::Act, "lease-unused", line.line, "AutoIP",
        "lease file " + line.leasePath + " " + line.leaseUnused +
            ": the service falls back to the gateway file's IP, DNS1 and DNS2; " +
            (line.leaseMissing   ? "make sure the DHCP client writes it before the service starts"
             : line.leaseTooLong ? "the DHCP client must write one address a line"
                                 : "the DHCP client must write a regular file of root or the "
                                   "service's user there"));
}

void checkServers(const LineSurvey& line, Findings& out)
{
    const LineConfig& c = line.config;
    // Both servers missing gives one finding to act on instead of two notes; past this point at
    // least one is set.
    if (c.dns1 == 0 && c.dns2 == 0) {
        add(out, Severity::Act, "no-dns", line.line, "DNS1",
            std::string("no DNS server in the ") + sourceName(line) +
                ": the line is not probed; set DNS1 (and DNS2)");
        return;
    }
    // fields[0] is the IP, so only the two DNS entries are visited. A missing one is just
    // information, as the line can still be probed through the other.
    for (const AddressField* f : {&line.fields[1], &line.fields[2]}) {
        if (f->value == 0)
            add(out, Severity::Info, "one-dns", line.line, f->key,
                std::string(f->key) + " is not set: only one server is queried");
        else if (f->value == c.ip)
            add(out, Severity::Act, "dns-is-own-address", line.line, f->key,
                dottedQuad(f->value) + " is the line's own address: no DNS server answers "
                                       "there; name the line's DNS server");
    }
}

// A lease left from an earlier address of the line: the line probes from an address its
// interface no longer has.
bool checkStaleLease(const LineSurvey& line, const HostRoutes& host, Findings& out)
{
    if (line.source != AddressSource::LeaseFile || host.error != 0)
        return false;
    int wan = int(if_nametoindex(line.config.ifName)); // 0: wan-missing says so
    int has = addressInterface(host, line.config.ip);
    if (wan == 0 || has == wan)
        return false;
    char name[IF_NAMESIZE] = "";
    std::string where = has < 0 || !if_indextoname(unsigned(has), name)
                            ? "no address of this host: every bind fails, so the line sends no "
                              "query and is judged in trouble"
                            : std::string("an address of ") + name +
                                  ": the line is probed from another interface's address";
    add(out, Severity::Act, "stale-lease", line.line, "IP",
        "lease file " + line.leasePath + " gives " + dottedQuad(line.config.ip) + ", not an " +
            "address of " + line.config.ifName + " but " + where +
            "; the lease is stale: let the DHCP client renew it, or remove the file");
    return true;
}

void checkAddress(const LineSurvey& line, const HostRoutes& host, Findings& out)
{
    if (line.config.ip == 0) {
        add(out, Severity::Act, "no-ip", line.line, "IP",
            std::string("no address in the ") + sourceName(line) +
                ": the line is not probed; set IP");
        return;
    }
    if (checkStaleLease(line, host, out))
        return;
    // Text that is no address has its own finding; 255.255.255.255 is never a host's.
    if (host.error == 0 && !isLocalAddress(host, line.config.ip) &&
        addressForm(line.fields[0].raw) != AddressForm::NoAddress)
        add(out, Severity::Act, "not-local", line.line, "IP",
            dottedQuad(line.config.ip) +
                " is no address of this host: every bind fails, so the line sends no query and "
                "is judged in trouble; "
                "give " +
                (line.wan.empty() ? std::string("its interface") : line.wan) +
                " this address or correct IP");
}

// "Enable = yes": meant as on, read as 0.
bool meansOn(std::string word)
{
    // tolower is defined only for unsigned char values and EOF, hence the lambda's parameter type.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    // The whole word must match after lowering: "Yes" and "ON" do, "yes please" does not.
    for (const char* on : {"yes", "y", "true", "on", "enable", "enabled"})
        if (word == on)
            return true;
    return false;
}

// Only the low 16 bits of Enable count (65536 reads as 0), and a value past the int range
// is first saturated: outside 0..65535 the line is not what the number seems to say.
void checkEnableRange(const LineSurvey& line, Findings& out)
{
    long long written = strtoll(line.enable.c_str(), nullptr, 10);
    if (written >= 0 && written <= 65535)
        return;
    int read = line.config.enable;
    add(out, Severity::Act, "enable-range", line.line, "Enable",
        "Enable = " + quoted(line.enable) + " is outside 0 to 65535: the service keeps its low " +
            "16 bits, " + std::to_string(read) +
            (read == 0   ? ", so the line is disabled"
             : read == 1 ? ", so the line is enabled"
                         : ", so the line is enabled but not 1 (AutoIP = 1 is not used)") +
            "; write Enable = 1 or Enable = 0");
}

// Lines the service skips, and what it reads in a field that means something else.
bool checkSkipped(const LineSurvey& line, Findings& out)
{
    checkEnableRange(line, out);
    if (!isEnabled(line) && meansOn(line.enable)) {
        add(out, Severity::Act, "enable-word", line.line, "Enable",
            "Enable = " + quoted(line.enable) +
                " reads as 0: the line is disabled and not probed; write Enable = 1");
        return true;
    }
    if (!isEnabled(line)) {
        std::string why = line.enable == "0"    ? "Enable = 0"
                          : line.enable.empty() ? "no Enable"
                                                : "Enable = " + quoted(line.enable) + " reads as 0";
        add(out, Severity::Info, "disabled", line.line, "Enable",
            why + ": the line is disabled and not probed");
        return true;
    }
    if (line.kind == LineKind::Ppp) {
        add(out, Severity::Info, "ppp", line.line, "Wan",
            "Wan = " + quoted(line.wan) + " is a PPP line: not probed");
        return true;
    }
    return false;
}

// The findings for a line are added in the order of these calls, and the stable sort in runCheck
// keeps that order in the output.
void checkLine(const LineSurvey& line, const HostRoutes& host, Findings& out)
{
    if (checkSkipped(line, out))
        return;
    // ifName keeps its last byte for the terminator, so a Wan longer than its size less one has
    // been cut; 16 characters is the first length to lose one.
    if (line.wan.empty())
        add(out, Severity::Act, "no-wan", line.line, "Wan",
            "no Wan: the driver is told about an unnamed interface; set Wan to the line's "
            "interface");
    else if (line.wan.size() > sizeof line.config.ifName - 1)
        add(out, Severity::Act, "wan-cut", line.line, "Wan",
            "Wan " + quoted(line.wan) + " is cut to " + quoted(line.config.ifName) +
                " (15 characters)");
    checkLease(line, out);
    for (const AddressField& field : line.fields)
        checkText(line, field, out);
    checkAddress(line, host, out);
    // A line without an address is not probed at all, so findings about its servers would only
    // repeat that.
    if (line.config.ip != 0)
        checkServers(line, out);
}

void checkSharedAddresses(const std::vector<LineSurvey>& lines, Findings& out)
{
    for (size_t a = 0; a < lines.size(); ++a)
        for (size_t b = a + 1; b < lines.size(); ++b)
            if (isProbed(lines[a]) && isProbed(lines[b]) &&
                lines[a].config.ip == lines[b].config.ip)
                add(out, Severity::Act, "shared-address", lines[b].line, "IP",
                    dottedQuad(lines[b].config.ip) + " is line " + std::to_string(lines[a].line) +
                        "'s address too: both lines probe from it, so routing cannot tell "
                        "them apart; give each line its own address");
}

// Counts the lines as enabled and as probed and lets tooFewLines, from the service's startup code,
// decide. With one line enabled and probed, the text says 1 enabled where 2 are needed.
void checkIdle(const std::vector<LineSurvey>& lines, Findings& out)
{
    LineCounts counts = {0, 0};
    for (const LineSurvey& line : lines) {
        // A true result adds one to the count.
        counts.enabled += isEnabled(line);
        counts.needDetect += isProbed(line);
    }
    if (!tooFewLines(counts))
        return;
    // This is about the service as a whole, so it carries line -1 and no key, and sorts after the
    // findings of the lines.
    add(out, Severity::Act, "idle", -1, "",
        "the service will idle and judge no line: " + std::to_string(counts.enabled) +
            " line(s) enabled (it needs 2), " + std::to_string(counts.needDetect) +
            " to probe (it needs 1)");
}

} // namespace

// The checks across lines come last and use the survey alone; they need nothing from the findings
// added before them.
void checkLines(const std::vector<LineSurvey>& lines, const HostRoutes& host, Findings& out)
{
    for (const LineSurvey& line : lines)
        checkLine(line, host, out);
    checkSharedAddresses(lines, out);
    checkIdle(lines, out);
}
