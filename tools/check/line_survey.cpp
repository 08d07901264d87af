#include "line_survey.h"

#include "config/ini_file.h"
#include "core/startup.h"
#include "quiet_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* const KEYS[3] = {"IP", "DNS1", "DNS2"};

// The loader's status carries no reason, so the file is opened once more to get one from errno. A
// file that opens this time can only be reported as a read error.
std::string unreadableReason(const char* path)
{
    FILE* file = fopen(path, "r");
    if (!file)
        return strerror(errno);
    fclose(file);
    return "read error";
}

// The lease file's three lines as the loader reads them; false when one is too long to read.
bool readLeaseTexts(FILE* file, LineSurvey& line)
{
    LeaseLines lines;
    readLeaseLines(file, lines);
    if (lines.tooLong)
        return false;
    for (int i = 0; i < lines.count; ++i) {
        AddressField& field = line.fields[i];
        field.raw = lines.text[i];
        field.text = field.raw;
        if (!field.text.empty() && field.text.back() == '\n')
            field.text.pop_back();
    }
    return true;
}

std::string leaseFaultText(const LeaseFile& lease)
{
    switch (lease.fault) {
    case LeaseFault::CannotOpen:
        return lease.error == ENOENT  ? "is missing"
               : lease.error == ELOOP ? "is a symbolic link, which the service does not follow"
                                      : std::string("cannot be opened: ") + strerror(lease.error);
    case LeaseFault::NotRegular:
        return "is not a regular file";
    case LeaseFault::OtherOwner:
        return "is owned by uid " + std::to_string(lease.owner) +
               ", neither root nor the service's user";
    case LeaseFault::Linked:
        return "has " + std::to_string(lease.links) +
               " links: a second name may be a link to another file, so the service reads none";
    case LeaseFault::Writable: {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", lease.mode);
        return std::string("is writable by group or others (mode ") + mode +
               "): anyone could set the line's addresses, so the service reads none";
    }
    case LeaseFault::None:
        break;
    }
    return "";
}

void surveyAddresses(const CIniFile& ini, const WanPaths& paths, LineSurvey& line)
{
    line.leasePath = leasePath(paths, line.line);
    if (line.kind == LineKind::Dhcp && !takesLease(line.autoIp, line.config.enable))
        line.leaseUnused = "not read: Enable is " + line.enable + ", not 1";
    if (line.kind == LineKind::Dhcp && takesLease(line.autoIp, line.config.enable)) {
        // The loader's own test: the file it reads, or why it reads none.
        LeaseFile lease = openLeaseFile(line.leasePath.c_str());
        if (lease.file) {
            bool read = readLeaseTexts(lease.file, line);
            fclose(lease.file);
            if (read) {
                line.source = AddressSource::LeaseFile;
                return;
            }
            line.leaseUnused = "has a line over " + std::to_string(TEXT_LINE_MAX) +
                               " characters, so the service reads none of it";
            line.leaseTooLong = true;
        } else {
            line.leaseUnused = leaseFaultText(lease);
        }
        line.leaseMissing = lease.fault == LeaseFault::CannotOpen && lease.error == ENOENT;
    }
    line.source = AddressSource::GatewayFile;
    for (AddressField& field : line.fields) {
        field.raw = ini.GetValue(line.section, field.key);
        field.text = field.raw;
    }
}

LineSurvey surveyLine(const CIniFile& ini, const WanPaths& paths, const LineConfig& config, int i)
{
    LineSurvey line;
    line.line = i;
    line.section = lineSection(i);
    line.wan = ini.GetValue(line.section, "Wan");
    line.enable = ini.GetValue(line.section, "Enable");
    line.autoIp = ini.GetValue(line.section, "AutoIP");
    line.config = config;
    line.kind = config.isPpp         ? LineKind::Ppp
                : line.autoIp == "1" ? LineKind::Dhcp
                                     : LineKind::Static;
    line.source = AddressSource::None;
    line.leaseMissing = false;
    line.leaseTooLong = false;
    const uint32_t values[3] = {config.ip, config.dns1, config.dns2};
    for (int k = 0; k < 3; ++k)
        line.fields[k] = {KEYS[k], values[k], "", ""};
    if (line.kind != LineKind::Ppp)
        surveyAddresses(ini, paths, line);
    return line;
}

} // namespace

Survey surveyLines(const WanPaths& paths)
{
    Survey survey = {true, "", {}};
    LineConfig table[LINE_COUNT] = {};
    if (quietly([&] { return readWanConfig(table, LINE_COUNT, paths); }) != 0) {
        survey.ok = false;
        survey.error = unreadableReason(paths.gateway);
        return survey;
    }
    CIniFile ini;
    ini.Load(paths.gateway);
    // Every line is pushed, disabled ones too, so that an element's position equals its line
    // index; probeServers looks lines up that way.
    for (int i = 0; i < LINE_COUNT; ++i)
        survey.lines.push_back(surveyLine(ini, paths, table[i], i));
    return survey;
}

bool isEnabled(const LineSurvey& line)
{
    return line.config.enable != 0;
}

bool isProbed(const LineSurvey& line)
{
    return lineUse(line.config) == LINE_PROBED;  // the service's own rule
}
