// The command line of linedetect-check: which files to read, and how to answer.
#ifndef LINEDETECT_CHECK_OPTIONS_H
#define LINEDETECT_CHECK_OPTIONS_H

#include <string>

struct CheckOptions {
    std::string gateway;  // the gateway file; the service's own by default
    std::string leaseDir; // where the lease files are; the service's own by default
    std::string resource; // the log library's resource file
    std::string device;   // the selector device (always the service's)
    bool json = false;
    bool probe = false; // also query every server of every probed line as the service does
    bool staging = false; // off the appliance: what only the appliance provides is no finding
    bool status = false;     // the running service's own status instead of the check
    bool prometheus = false; // --status in the text exposition format
    std::string statusFile;  // the service's status file; its own by default
    std::string leaseLine; // --lease-line IFACE: only the lines that take a lease from IFACE
};

struct ParsedOptions {
    bool ok;      // false: a usage error, said in error
    bool help;    // --help: print the usage and stop
    bool version; // --version: print the version and stop
    std::string error;
    CheckOptions options;
};

extern const char* const CHECK_USAGE;
extern const char* const CHECK_VERSION; // the package's

ParsedOptions parseOptions(int argc, char** argv);
// The loader's lease path format for files in dir (a '%' in dir is kept literal).
std::string leaseFormatIn(const std::string& dir);

#endif
