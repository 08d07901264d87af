// linedetect-check: tells the installer, before the service starts, what it will make of
// this gateway's configuration.
#include "check_options.h"
#include "check_output.h"
#include "check_run.h"
#include "core/clock.h"
#include "status_output.h"
#include "lease_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// With descriptor 1 closed the report has nowhere to go, and the first file opened would
// take its number; 0 and 2 closed are opened on /dev/null so that none takes theirs.
bool standardDescriptorsReady()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            return false;
        open("/dev/null", O_RDWR); // the lowest free number: fd itself
    }
    return true;
}

// A report cut short is no report: an installer's `check > report && ...` must not pass.
int finished(int status)
{
    bool failed = fflush(stdout) != 0 || ferror(stdout) != 0;
    int error = errno;
    if (fclose(stdout) != 0) {
        failed = true;
        error = errno;
    }
    if (!failed)
        return status;
    fprintf(stderr, "linedetect-check: the report could not be written: %s\n", strerror(error));
    return CHECK_READ_ERROR;
}

int showStatus(const CheckOptions& o)
{
    int64_t now = monotonicNs() / NS_PER_MS;
    ServiceStatus s = readServiceStatus(o.statusFile, now);
    if (o.json)
        printStatusJson(s, stdout);
    else if (o.prometheus)
        printStatusPrometheus(s, now, stdout);
    else
        printStatusText(s, now, stdout, stderr);
    return s.status;
}

} // namespace

int main(int argc, char** argv)
{
    if (!standardDescriptorsReady()) {
        fputs("linedetect-check: standard output is closed: no report can be written\n", stderr);
        return CHECK_READ_ERROR;
    }
    ParsedOptions parsed = parseOptions(argc, argv);
    if (parsed.help) {
        fputs(CHECK_USAGE, stdout);
        return finished(CHECK_SOUND);
    }
    if (parsed.version) {
        printf("linedetect-check %s\n", CHECK_VERSION);
        return finished(CHECK_SOUND); // a version that could not be written is no answer
    }
    if (!parsed.ok) {
        fprintf(stderr, "linedetect-check: %s\n%s", parsed.error.c_str(), CHECK_USAGE);
        return CHECK_READ_ERROR;
    }
    if (parsed.options.status)
        return finished(showStatus(parsed.options));
    if (!parsed.options.leaseLine.empty())
        return finished(printLeaseLines(parsed.options, stdout, stderr));
    CheckResult result = runCheck(parsed.options);
    if (parsed.options.json)
        printJson(result, stdout);
    else
        printText(result, stdout, stderr);
    return finished(result.status);
}
