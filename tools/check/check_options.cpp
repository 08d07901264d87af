#include "check_options.h"

#include "config/wan_config.h"
#include "core/startup.h"
#include "report/selector_driver.h"

#include <cstring>

const char* const CHECK_USAGE =
    "usage: linedetect-check [--gateway FILE] [--lease-dir DIR] [--resource FILE] [--json]\n"
    "                        [--probe]\n"
    "       linedetect-check [--gateway FILE] [--lease-dir DIR] --lease-line IFACE\n"
    "       linedetect-check --version\n"
    "Tells what linedetect will make of this gateway's configuration before it starts;\n"
    "with --probe, also what each line's DNS servers answer to the service's query.\n"
    "--lease-line IFACE prints, for the DHCP hooks, a line for each line that takes its\n"
    "lease from IFACE: its index, its lease file, its section's DNS1 and DNS2 (\"-\" for\n"
    "none) and the evaluation window in whole seconds, tab-separated.\n"
    "Exit status: 0 every enabled line will be probed soundly, 1 a finding to act on,\n"
    "2 a usage error or a gateway file that cannot be read.\n";

const char* const CHECK_VERSION = LINEDETECT_VERSION;

namespace {

// The directory part of the loader's lease path format, and the file name part.
std::string leaseDirOf(const char* format)
{
    return std::string(format, size_t(strrchr(format, '/') - format));
}

// "--name VALUE" or "--name=VALUE"; true when argv[i] is this option.
bool takeValue(const char* name, int argc, char** argv, int& i, std::string& value,
               ParsedOptions& parsed)
{
    size_t n = strlen(name);
    if (strncmp(argv[i], name, n) != 0)
        return false;
    if (argv[i][n] == '=') {
        value = argv[i] + n + 1;
        return true;
    }
    if (argv[i][n] != '\0')
        return false;
    if (i + 1 >= argc) {
        parsed.ok = false;
        parsed.error = std::string(name) + " needs a value";
        return true;
    }
    value = argv[++i];
    return true;
}

} // namespace

ParsedOptions parseOptions(int argc, char** argv)
{
    ParsedOptions parsed = {true, false, false, "", {}};
    CheckOptions& o = parsed.options;
    o.gateway = GATEWAY_CONF_PATH;
    o.leaseDir = leaseDirOf(LEASE_PATH_FORMAT);
    o.resource = RESOURCE_PATH;
    o.device = SELECTOR_DEVICE_PATH;
    for (int i = 1; i < argc && parsed.ok; ++i) {
        if (takeValue("--gateway", argc, argv, i, o.gateway, parsed) ||
            takeValue("--lease-dir", argc, argv, i, o.leaseDir, parsed) ||
            takeValue("--resource", argc, argv, i, o.resource, parsed) ||
            takeValue("--lease-line", argc, argv, i, o.leaseLine, parsed))
            continue;
        if (strcmp(argv[i], "--json") == 0) {
            o.json = true;
        } else if (strcmp(argv[i], "--probe") == 0) {
            o.probe = true;
        } else if (strcmp(argv[i], "--version") == 0) {
            parsed.version = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            parsed.help = true;
        } else {
            parsed.ok = false;
            parsed.error = std::string("unknown argument ") + argv[i];
        }
    }
    return parsed;
}

std::string leaseFormatIn(const std::string& dir)
{
    std::string format;
    for (char c : dir)
        format += c == '%' ? std::string("%%") : std::string(1, c);
    return format + strrchr(LEASE_PATH_FORMAT, '/');
}
