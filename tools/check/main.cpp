// linedetect-check: tells the installer, before the service starts, what it will make of
// this gateway's configuration.
#include "check_options.h"
#include "check_output.h"
#include "check_run.h"

#include <cstdio>

int main(int argc, char** argv)
{
    ParsedOptions parsed = parseOptions(argc, argv);
    if (parsed.help) {
        fputs(CHECK_USAGE, stdout);
        return CHECK_SOUND;
    }
    if (parsed.version) {
        printf("linedetect-check %s\n", CHECK_VERSION);
        return CHECK_SOUND;
    }
    if (!parsed.ok) {
        fprintf(stderr, "linedetect-check: %s\n%s", parsed.error.c_str(), CHECK_USAGE);
        return CHECK_READ_ERROR;
    }
    CheckResult result = runCheck(parsed.options);
    if (parsed.options.json)
        printJson(result, stdout);
    else
        printText(result, stdout, stderr);
    return result.status;
}
