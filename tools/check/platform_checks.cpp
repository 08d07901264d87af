#include "platform_checks.h"

#include "config/ini_file.h"
#include "log/resource_text.h"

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

void checkDevice(const std::string& path, Findings& out)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return;
    add(out, Severity::Act, "device-missing", -1, "",
        "selector device " + path + " is missing (" + strerror(errno) +
            "): the service stops at its first verdict; load the line selector driver");
}
