#include "config/wan_config.h"

#include "config/ini_file.h"
#include "log/trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#ifdef LINEDETECT_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const GATEWAY_CONF_PATH = "/etc/kalvet/gateway.conf";
const char* const LEASE_PATH_FORMAT = "/var/tmp/eth%d.conf";
const WanPaths SERVICE_WAN_PATHS = {GATEWAY_CONF_PATH, LEASE_PATH_FORMAT};

namespace {

// One key of the line's section. Out of line: the key's string is made here only, not at
// every call.
__attribute__((noinline)) std::string valueOf(const CIniFile& ini, const std::string& section,
                                              const char* key)
{
    return ini.GetValue(section, key);
}

int16_t readEnable(const CIniFile& ini, const std::string& section)
{
    // Only the low 16 bits count: 65536 reads as disabled.
    return int16_t(uint16_t(strToInt(valueOf(ini, section, "Enable"))));
}

void copyIfName(LineConfig& line, const std::string& wan)
{
    // A longer name is cut: the driver's record holds 15 characters and a NUL.
    size_t n = wan.size() < sizeof line.ifName - 1 ? wan.size() : sizeof line.ifName - 1;
    memcpy(line.ifName, wan.data(), n);
    line.ifName[n] = '\0';
}

// "IP", "DNS1" or "DNS2" of a static line: traced, also when empty, then converted.
uint32_t readAddressKey(const CIniFile& ini, const std::string& section, const char* key,
                        const char* format)
{
    std::string value = valueOf(ini, section, key);
    trace(TRACE_NOTED, format, value.c_str());
    return strToIp(value);
}

void readStaticAddresses(const CIniFile& ini, const std::string& section, LineConfig& line)
{
    line.ip = readAddressKey(ini, section, "IP", "in file, ip = %s");
    line.dns1 = readAddressKey(ini, section, "DNS1", "in file, dns1 = %s");
    line.dns2 = readAddressKey(ini, section, "DNS2", "in file, dns2 = %s");
}

void readLine(const CIniFile& ini, LineConfig* table, int i, const WanPaths& paths)
{
    LineConfig& line = table[i];
    trace(TRACE_NOTED, "line %d config...", i);
    const std::string section = lineSection(i);
    std::string wan = valueOf(ini, section, "Wan");
    copyIfName(line, wan);
    if (strncmp(wan.c_str(), "ppp", 3) == 0) {
        trace(TRACE_NOTED, "line %d is ppp", i);
        line.enable = readEnable(ini, section);
        line.isPpp = 1;
        return;
    }
    line.isPpp = 0;
    line.enable = readEnable(ini, section);
    std::string autoIp = valueOf(ini, section, "AutoIP");
    g_logKalvet.Report(LOGTYPE_TRACE, "AutoIP = %s", autoIp.c_str()); // recorded only
    if (takesLease(autoIp, line.enable)) {
        if (readDhcpInfo(table, i, paths) == 1)
            return;
        trace(TRACE_DEBUG_RECORD_ONLY, "read wan-%d dhcp info fail", i);
    }
    readStaticAddresses(ini, section, line);
}

// One lease line: traced with its own line break and the format's, printed
// and recorded alike, then converted.
void takeLeaseField(const char* text, uint32_t& field, const char* format)
{
    if (text[0] == '\0')
        return;
    trace(TRACE_NOTED_VERBATIM, format, text);
    field = strToIp(text);
}

int loadLines(LineConfig* table, int count, const WanPaths& paths)
{
    CIniFile ini;
    if (!ini.Load(paths.gateway)) {
        char reason[256]; // a copy, before any other call can touch errno or strerror's text
        snprintf(reason, sizeof reason, "%s", strerror(errno));
        g_logKalvet.Report(LOGTYPE_ERROR, resourceWording(RES_CONFIG_UNREADABLE), reason);
        return 1;
    }
    for (int i = 0; i < count; ++i)
        readLine(ini, table, i, paths);
    return 0; // the document goes with ini, before readWanConfig gives the heap back

}

// A large gateway file's document leaves its many small blocks freed in the heap, where
// the allocator would keep them for the whole run; where the C library can, they go back
// to the system once the document is gone.
void releaseFreedMemory()
{
#ifdef LINEDETECT_HAVE_MALLOC_TRIM
    malloc_trim(0);
#endif
}

} // namespace

// The lease directory is writable by every local user: a FIFO there would
// hang start-up, a link would show any file, a planted file would set the
// line's addresses. Only a regular file of root or of this service counts,
// with no second name (a hard link to some other file passes the owner test)
// and that no group or other user may write.
LeaseFile openLeaseFile(const char* path)
{
    LeaseFile lease = {nullptr, LeaseFault::None, 0, 0, 0, 0};
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A failed open and a failed fdopen are the same fault, in their places of the order.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (fd < 0 || fstat(fd, &st) != 0) {
        lease.fault = LeaseFault::CannotOpen;
        lease.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        lease.fault = LeaseFault::NotRegular;
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        lease.fault = LeaseFault::OtherOwner;
        lease.owner = st.st_uid;
    } else if (st.st_nlink != 1) {
        lease.fault = LeaseFault::Linked;
        lease.links = unsigned(st.st_nlink);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        lease.fault = LeaseFault::Writable;
        lease.mode = unsigned(st.st_mode & 07777);
    } else if (!(lease.file = fdopen(fd, "r"))) {
        lease.fault = LeaseFault::CannotOpen;
        lease.error = errno;
    }
    if (!lease.file && fd >= 0)
        close(fd);
    return lease;
}

int readWanConfig(LineConfig* table, int count, const WanPaths& paths)
{
    int result = loadLines(table, count, paths);
    releaseFreedMemory();
    return result;
}

void readLeaseLines(FILE* file, LeaseLines& lines)
{
    static_assert(sizeof lines.text[0] == sizeof TextLine::text, "a lease line is a text line");
    lines.count = 0;
    lines.tooLong = false;
    TextLine line;
    while (lines.count < 3 && readTextLine(file, line)) {
        memcpy(lines.text[lines.count++], line.text, sizeof line.text);
        lines.tooLong = lines.tooLong || line.tooLong;
    }
}

std::string lineSection(int line)
{
    char name[32]; // a fixed buffer: the service formats no string through formatString
    snprintf(name, sizeof name, "WAN_INTERFACE_%d", line + 1);
    return name;
}

std::string leasePath(const WanPaths& paths, int line)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, paths.leaseFormat, leaseNumber(line)) >= int(sizeof path))
        return "";
    return path;
}

bool takesLease(const std::string& autoIp, int16_t enable)
{
    return strcmp(autoIp.c_str(), "1") == 0 && enable == 1;
}

int readDhcpInfo(LineConfig* table, int line, const WanPaths& paths)
{
    const std::string path = leasePath(paths, line);
    if (path.empty())
        return 0; // no such path could be opened
    FILE* file = openLeaseFile(path.c_str()).file;
    if (!file)
        return 0;
    LeaseLines lines;
    readLeaseLines(file, lines);
    fclose(file);
    if (lines.tooLong)
        return 0; // read in pieces, a tail would become the next field
    const char* const formats[3] = {"in dhcp file, ip = %s\n", "in dhcp file, dns1 = %s\n",
                                    "in dhcp file, dns2 = %s\n"};
    uint32_t* const fields[3] = {&table[line].ip, &table[line].dns1, &table[line].dns2};
    for (int i = 0; i < lines.count && i < 3; ++i)
        takeLeaseField(lines.text[i], *fields[i], formats[i]);
    return 1;
}

std::string& formatString(std::string& target, const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        target.clear();
    } else if (size_t(n) < sizeof buffer) {
        target.assign(buffer, size_t(n));
    } else {
        // Longer than the scratch buffer: grow rather than cut or overflow.
        target.assign(size_t(n) + 1, '\0');
        vsnprintf(&target[0], target.size(), format, again);
        target.resize(size_t(n));
    }
    va_end(again);
    return target;
}

// atoi is (int)strtol, and long is 64 bits on amd64 but 32 on armhf and MIPS: a value past
// the int range read differently by architecture ("Enable = 4294967297" was 1 on amd64,
// INT_MAX on MIPS). Every architecture now reads it as the 32-bit atoi did: saturated to
// INT_MIN or INT_MAX, so that 4294967297 is 0x7FFFFFFF, enabled (not 1) once cut to 16 bits.
int strToInt(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long value = 0; // stops growing once past the int range
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value <= INT_MAX)
            value = value * 10 + (*p - '0');
    if (negative)
        value = -value;
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}

uint32_t strToIp(const std::string& text)
{
    if (text.empty())
        return 0;
    return ntohl(inet_addr(text.c_str()));
}
