// Loads the four line records from the gateway file and the DHCP lease files.
#ifndef LINEDETECT_WAN_CONFIG_H
#define LINEDETECT_WAN_CONFIG_H

#include "config/ini_file.h" // TEXT_LINE_MAX
#include "core/line_tables.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern const char* const GATEWAY_CONF_PATH; // "/etc/kalvet/gateway.conf"
extern const char* const LEASE_PATH_FORMAT; // "/var/tmp/eth%d.conf"

// Where the loader reads. The service always reads its fixed paths; the preflight
// check points the same loader at the files it is asked about.
struct WanPaths {
    const char* gateway;     // the gateway file
    const char* leaseFormat; // a line's lease file; "%d" is the line index + 2
};
extern const WanPaths SERVICE_WAN_PATHS; // GATEWAY_CONF_PATH, LEASE_PATH_FORMAT

// Line i (0..3) is the gateway file's section "WAN_INTERFACE_<i + 1>", and its lease file
// is the format's "%d" with i + 2.
std::string lineSection(int line);
inline int leaseNumber(int line)
{
    return line + 2;
}
// "" when the path would not fit a path buffer.
std::string leasePath(const WanPaths& paths, int line);
// Whether the loader reads a line's lease file: AutoIP "1" on a line whose Enable is
// exactly 1 (any other enabled value keeps the gateway file's addresses).
bool takesLease(const std::string& autoIp, int16_t enable);

// 0 when the gateway file was loaded, 1 when it could not be read.
int readWanConfig(LineConfig* table, int count, const WanPaths& paths = SERVICE_WAN_PATHS);
// 1 when the line's lease file was opened and read, whatever its lines held; 0 otherwise,
// also when it is no regular file, is owned by another user than root or
// the service's own, has more than one link, is writable by group or others, or has a line
// too long to read (its fields are then left untouched).
int readDhcpInfo(LineConfig* table, int line, const WanPaths& paths = SERVICE_WAN_PATHS);

// Whether a lease path counts as a lease file, and why not; readDhcpInfo's own test.
enum class LeaseFault { None, CannotOpen, NotRegular, OtherOwner, Linked, Writable };
struct LeaseFile {
    FILE* file; // open for reading when fault is None; the caller closes it
    LeaseFault fault;
    int error;      // errno of the failed open (CannotOpen)
    unsigned owner; // the file's owner (OtherOwner)
    unsigned links; // its link count (Linked)
    unsigned mode;  // its permission bits (Writable)
};
LeaseFile openLeaseFile(const char* path);

// The first three lines of an open lease file, as readDhcpInfo takes them: each as fgets
// read it, its line break kept. A line longer than the readers take (TEXT_LINE_MAX) makes
// the file unusable (tooLong), as the loader cannot tell what the line meant.
struct LeaseLines {
    int count; // lines read, 0..3
    bool tooLong;
    char text[3][TEXT_LINE_MAX + 2];
};
void readLeaseLines(FILE* file, LeaseLines& lines);

std::string& formatString(std::string& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int strToInt(const std::string& text);
uint32_t strToIp(const std::string& text); // host order; "" -> 0

#endif
