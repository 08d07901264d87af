#include "check_run.h"

#include "gateway_structure.h"
#include "line_checks.h"
#include "platform_checks.h"
#include "port_holders.h"

#include "core/clock.h"

#include <algorithm>
#include <cstring>

namespace {
void checkHostRoutes(const HostRoutes& host, Findings& out)
{
    int error = host.error;
    // The run goes on with what can still be checked, but this finding is one to act on, so the
    // status cannot come out as sound.
    if (error != 0)
        add(out, Severity::Act, "netlink", -1, "",
            std::string("the kernel's addresses and routes cannot be read (") + strerror(error) +
                "): the address and route checks are incomplete");
}
} // namespace

CheckResult runCheck(const CheckOptions& options)
{
    CheckResult result;
    result.options = options;
    // The loader and the structure check read the file the check opened, whatever is put
    // at the path meanwhile.
    CheckedFile gateway = openChecked(options.gateway);
    if (gateway.fd < 0) {
        result.survey = {false, gateway.why, {}};
        result.status = CHECK_READ_ERROR;
        return result;
    }
    std::string leaseFormat = leaseFormatIn(options.leaseDir);
    WanPaths paths = {gateway.readPath.c_str(), leaseFormat.c_str()};
    result.survey = surveyLines(paths);
    if (!result.survey.ok) {
        closeChecked(gateway);
        result.status = CHECK_READ_ERROR;
        return result;
    }
    HostRoutes host = hostRoutes();
    checkHostRoutes(host, result.findings);
    checkLines(result.survey.lines, host, result.findings);
    checkGatewayStructure(gateway.readPath, result.survey.lines, result.findings);
    closeChecked(gateway);
    result.routes = checkRoutes(result.survey.lines, host, result.findings);
    checkPortHolders(result.survey.lines, host, result.findings);
    if (options.probe)
        result.probe = probeServers(result.survey.lines, result.routes,
                                    readServiceStatus(options.statusFile, monotonicNs() / NS_PER_MS),
                                    result.findings);
    checkResourceFile(options.resource, result.findings);
    checkLogLibrary(options.staging, result.findings);
    checkDevice(options.device, options.staging, result.findings);
    // Line by line, then what concerns no line; each line's own order kept.
    std::stable_sort(
        result.findings.begin(), result.findings.end(),
        [](const Finding& a, const Finding& b) { return unsigned(a.line) < unsigned(b.line); });
    result.status = CHECK_SOUND;
    for (const Finding& f : result.findings)
        if (f.severity == Severity::Act)
            result.status = CHECK_FINDINGS;
    return result;
}
