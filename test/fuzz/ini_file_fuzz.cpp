// The INI document on any bytes as a file. Beyond what the sanitizers find: a readable
// file always loads, and loading the same file again changes no lookup.
#include "config/ini_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A file that lives in memory only, reached by a path as Load wants one.
const std::string& inputPath()
{
    static const std::string path = "/proc/self/fd/" + std::to_string(memfd_create("ini", 0));
    return path;
}

void writeInput(const uint8_t* data, size_t size)
{
    static int fd = atoi(inputPath().c_str() + sizeof "/proc/self/fd/" - 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        abort();
}

// The lookups the loader makes, and the first notes of the header.
std::vector<std::string> lookups(const CIniFile& ini)
{
    std::vector<std::string> values;
    for (int i = 1; i <= 4; ++i)
        for (const char* key : {"Wan", "Enable", "AutoIP", "IP", "DNS1", "DNS2", "__m_note0"})
            values.push_back(ini.GetValue("WAN_INTERFACE_" + std::to_string(i), key));
    for (const char* key : {"__m_note0", "__m_note1", ""})
        values.push_back(ini.GetValue("__g_header__", key));
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    writeInput(data, size);
    CIniFile ini;
    if (!ini.Load(inputPath())) {
        fprintf(stderr, "a readable file did not load\n");
        abort();
    }
    std::vector<std::string> first = lookups(ini);
    if (!ini.Load(inputPath()) || lookups(ini) != first) {
        fprintf(stderr, "loading the same file again changed a lookup\n");
        abort();
    }
    ini.Clear();
    return 0;
}
