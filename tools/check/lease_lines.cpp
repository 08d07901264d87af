#include "lease_lines.h"

#include "address_text.h"
#include "check_run.h"
#include "config/ini_file.h"
#include "line_survey.h"
#include "probe/scheduler.h"

namespace {

// The section's own server, as the service converts the key's text; "-" for none. The
// hook validates it as it does a lease's, so a text the service reads as no address ends
// there.
std::string sectionServer(const CIniFile& ini, const std::string& section, const char* key)
{
    uint32_t address = strToIp(ini.GetValue(section, key));
    return address == 0 ? "-" : dottedQuad(address);
}

} // namespace

int printLeaseLines(const CheckOptions& options, FILE* out, FILE* err)
{
    std::string leaseFormat = leaseFormatIn(options.leaseDir);
    WanPaths paths = {options.gateway.c_str(), leaseFormat.c_str()};
    Survey survey = surveyLines(paths);
    if (!survey.ok) {
        fprintf(err, "linedetect-check: %s: %s\n", options.gateway.c_str(), survey.error.c_str());
        return CHECK_READ_ERROR;
    }
    CIniFile ini;
    ini.Load(paths.gateway);
    const unsigned long windowUs = (unsigned long)WINDOW_TICKS * TICK_US;
    const unsigned long windowS = (windowUs + 999999) / 1000000;
    for (const LineSurvey& line : survey.lines) {
        if (line.kind != LineKind::Dhcp || !takesLease(line.autoIp, line.config.enable) ||
            line.wan != options.leaseLine)
            continue;
        fprintf(out, "%d\t%s\t%s\t%s\t%lu\n", line.line, line.leasePath.c_str(),
                sectionServer(ini, line.section, "DNS1").c_str(),
                sectionServer(ini, line.section, "DNS2").c_str(), windowS);
    }
    return CHECK_SOUND;
}
