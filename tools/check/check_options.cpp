#include "check_options.h"

#include "config/wan_config.h"
#include "core/run_dir.h"
#include "core/startup.h"
#include "report/selector_driver.h"

#include <getopt.h>

#include <cstring>

const char* const CHECK_USAGE =
    "usage: linedetect-check [--gateway FILE] [--lease-dir DIR] [--resource FILE] [--json]\n"
    "                        [--probe] [--staging] [--status-file FILE]\n"
    "       linedetect-check --status [--json | --prometheus] [--status-file FILE]\n"
    "       linedetect-check [--gateway FILE] [--lease-dir DIR] --lease-line IFACE\n"
    "       linedetect-check --version\n"
    "Tells what linedetect will make of this gateway's configuration before it starts;\n"
    "with --probe, also what each line's DNS servers answer to the service's query, judged\n"
    "as the service judges. With --status, what the running service says of its lines.\n"
    "With --staging, on a box that is not the appliance: a missing driver or log library\n"
    "is told, not a finding.\n"
    "--lease-line IFACE prints, for the DHCP hooks, a line for each line that takes its\n"
    "lease from IFACE: its index, its lease file, its section's DNS1 and DNS2 (\"-\" for\n"
    "none) and the evaluation window in whole seconds, tab-separated.\n"
    "Exit status: 0 every enabled line will be probed soundly, 1 a finding to act on,\n"
    "2 a usage error or a gateway file that cannot be read. With --status: 0 every probed\n"
    "line good, 1 a line in trouble or not judged, 2 no service, or its status too old.\n";

const char* const CHECK_VERSION = LINEDETECT_VERSION;

namespace {

// The directory part of the loader's lease path format, and the file name part.
std::string leaseDirOf(const char* format)
{
    // The format must contain a '/', or strrchr gives null and the subtraction has no meaning. The
    // slash itself is dropped: "/a/b" gives "/a".
    return std::string(format, size_t(strrchr(format, '/') - format));
}

// One value a long option names; the table below gives each its name and argument.
enum OptionId {
    OPTION_GATEWAY = 256, // above every short option's character
    OPTION_LEASE_DIR,
    OPTION_RESOURCE,
    OPTION_JSON,
    OPTION_PROBE,
    OPTION_VERSION,
    OPTION_STATUS,
    OPTION_PROMETHEUS,
    OPTION_STATUS_FILE,
    OPTION_STAGING,
    OPTION_LEASE_LINE,
    OPTION_HELP = 'h',
};

// A new option is a row here and a case in takeOption.
const option LONG_OPTIONS[] = {
    {"gateway", required_argument, nullptr, OPTION_GATEWAY},
    {"lease-dir", required_argument, nullptr, OPTION_LEASE_DIR},
    {"resource", required_argument, nullptr, OPTION_RESOURCE},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"probe", no_argument, nullptr, OPTION_PROBE},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"status", no_argument, nullptr, OPTION_STATUS},
    {"prometheus", no_argument, nullptr, OPTION_PROMETHEUS},
    {"status-file", required_argument, nullptr, OPTION_STATUS_FILE},
    {"staging", no_argument, nullptr, OPTION_STAGING},
    {"lease-line", required_argument, nullptr, OPTION_LEASE_LINE},
    {"help", no_argument, nullptr, OPTION_HELP},
    {nullptr, 0, nullptr, 0},
};

void takeOption(int id, const char* value, ParsedOptions& parsed)
{
    CheckOptions& o = parsed.options;
    switch (id) {
    case OPTION_GATEWAY:
        o.gateway = value;
        break;
    case OPTION_LEASE_DIR:
        o.leaseDir = value;
        break;
    case OPTION_RESOURCE:
        o.resource = value;
        break;
    case OPTION_JSON:
        o.json = true;
        break;
    case OPTION_PROBE:
        o.probe = true;
        break;
    case OPTION_VERSION:
        parsed.version = true;
        break;
    case OPTION_HELP:
        parsed.help = true;
        break;
    case OPTION_STATUS:
        o.status = true;
        break;
    case OPTION_PROMETHEUS:
        o.prometheus = true;
        break;
    case OPTION_STATUS_FILE:
        o.statusFile = value;
        break;
    case OPTION_STAGING:
        o.staging = true;
        break;
    case OPTION_LEASE_LINE:
        o.leaseLine = value;
        break;
    }
}

// The option's name as written on the command line, for a message.
std::string optionName(int id, const char* written)
{
    for (const option* o = LONG_OPTIONS; o->name; ++o)
        if (o->val == id)
            return std::string("--") + o->name;
    return written;
}

// Options that do not go together, or "".
std::string conflict(const CheckOptions& o)
{
    if (o.prometheus && !o.status)
        return "--prometheus goes with --status";
    if (o.prometheus && o.json)
        return "--json and --prometheus are two answers: choose one";
    if (o.status && o.probe)
        return "--status and --probe are two runs: run each alone";
    return "";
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
    o.statusFile = STATUS_FILE_PATH;
    opterr = 0; // the messages are the check's own
    optind = 0; // a fresh scan, also for a second call in one process
    // ':' first: a missing value is told apart from an unknown option.
    for (int id; parsed.ok && (id = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
        const char* written = argv[optind - 1];
        if (id == ':') {
            parsed.ok = false;
            parsed.error = optionName(optopt, written) + " needs a value";
        } else if (id == '?' && optopt != 0 && strncmp(written, "--", 2) == 0 &&
                   strchr(written, '=') != nullptr) {
            parsed.ok = false;
            parsed.error = optionName(optopt, written) + " takes no value";
        } else if (id == '?') {
            parsed.ok = false;
            parsed.error = std::string("unknown argument ") + written;
        } else {
            takeOption(id, optarg, parsed);
        }
    }
    if (parsed.ok && optind < argc) {
        parsed.ok = false;
        parsed.error = std::string("unknown argument ") + argv[optind];
    }
    if (parsed.ok)
        parsed.error = conflict(o);
    parsed.ok = parsed.error.empty();
    return parsed;
}

// The result is used as a format, so each '%' of the directory is doubled: "/tmp/a%b" becomes
// "/tmp/a%%b" before the file name is added.
std::string leaseFormatIn(const std::string& dir)
{
    std::string format;
    for (char c : dir)
        format += c == '%' ? std::string("%%") : std::string(1, c);
    // strrchr keeps the slash, so dir needs none at its end; an empty dir leads to the root
    // directory.
    return format + strrchr(LEASE_PATH_FORMAT, '/');
}
