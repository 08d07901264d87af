#include "platform_checks.h"

#include "config/ini_file.h"
#include "log/resource_text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CheckedFile openChecked(const std::string& path)
{
    CheckedFile file = {-1, "", "", false};
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        file.why = strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        file.why = "not a regular file";
        file.notRegular = true;
    } else {
        file.fd = fd;
        file.readPath = "/proc/self/fd/" + std::to_string(fd);
        return file;
    }
    if (fd >= 0)
        close(fd);
    return file;
}

void closeChecked(CheckedFile& file)
{
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
}

void checkResourceFile(const std::string& path, Findings& out)
{
    CheckedFile file = openChecked(path);
    if (file.notRegular) {
        add(out, Severity::Act, "resource-not-file", -1, "",
            "resource file " + path +
                " is not a regular file: the log client cannot read it; install the "
                "resource file");
        return;
    }
    CIniFile ini;
    if (file.fd < 0 || !ini.Load(file.readPath)) {
        add(out, Severity::Act, "resource-missing", -1, "",
            "resource file " + path + " cannot be read (" +
                (file.fd < 0 ? file.why : std::string(strerror(errno))) +
                "): the log client does not start and the service exits with status 255; "
                "install the resource file");
        closeChecked(file);
        return;
    }
    closeChecked(file);
    for (int id = RESOURCE_FIRST_ID; id < RESOURCE_FIRST_ID + RESOURCE_ID_COUNT; ++id) {
        std::string text = ini.GetValue("Resource", std::to_string(id));
        if (text.empty() || resourceTextFits(id, text.c_str(), text.size()))
            continue;
        ResourceArg arg = resourceArg(id);
        add(out, Severity::Act, "resource-text", -1, "[Resource] " + std::to_string(id),
            "'" + text + "' does not take what message " + std::to_string(id) + " is given (" +
                resourceArgMeaning(arg) + "): the library uses its built-in text; write " +
                (arg == ResourceArg::None
                     ? std::string("no conversion")
                     : "one " + std::string(resourceArgText(arg)) + " and no other conversion") +
                ", at most " + std::to_string(RESOURCE_TEXT_MAX) + " bytes (%% for a '%')");
    }
}

const char* const LOG_LIBRARY = LINEDETECT_LOG_LIBRARY;

// The device is never opened here: only the driver should see requests on it.
void checkDevice(const std::string& path, bool staging, Findings& out)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return;
    std::string missing = "selector device " + path + " is missing (" + strerror(errno) + ")";
    if (staging)
        add(out, Severity::Info, "device-missing", -1, "",
            missing + ": expected off the appliance; there the service would stop at its first "
                      "verdict without the line selector driver");
    else
        add(out, Severity::Act, "device-missing", -1, "",
            missing + ": the service stops at its first verdict; load the line selector driver");
}

void checkLogLibrary(bool staging, Findings& out)
{
    void* library = dlopen(LOG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library) {
        dlclose(library);
        return;
    }
    const char* said = dlerror();
    std::string missing = std::string(LOG_LIBRARY) + " cannot be loaded (" +
                          (said ? said : "the loader gives no reason") + ")";
    if (staging)
        add(out, Severity::Info, "log-library", -1, "",
            missing + ": expected off the appliance, whose log library the service needs there");
    else
        add(out, Severity::Act, "log-library", -1, "",
            missing + ": the service does not start (exit status 127, the loader's message on "
                      "standard error); install the appliance's log library in the library path");
}
