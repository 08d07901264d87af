// Findings about what the service needs beside its configuration: the log library's
// resource file and the selector device.
#ifndef LINEDETECT_CHECK_PLATFORM_CHECKS_H
#define LINEDETECT_CHECK_PLATFORM_CHECKS_H

#include "finding.h"

#include <string>

// A file the check reads, opened once without blocking (a FIFO put there would hold an
// open for good) and judged on that descriptor, so that nothing swapped in after the test
// is read: the readers are given readPath, the descriptor's own name under /proc.
struct CheckedFile {
    int fd;               // -1 when it cannot be used
    std::string readPath; // "/proc/self/fd/N"
    std::string why;      // why it cannot be used: the error text, or "not a regular file"
    bool notRegular;
};
CheckedFile openChecked(const std::string& path);
void closeChecked(CheckedFile& file);

void checkResourceFile(const std::string& path, Findings& out);
// staging: off the appliance, where the driver and the log library are not expected; their
// absence is then told, not a finding to act on.
void checkDevice(const std::string& path, bool staging, Findings& out);
// The log library the service links (LOG_LIBRARY), loaded as the dynamic loader would load
// it for the service.
void checkLogLibrary(bool staging, Findings& out);
extern const char* const LOG_LIBRARY; // its file name: "liblogc.so"

#endif
