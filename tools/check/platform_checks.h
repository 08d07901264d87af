// Findings about what the service needs beside its configuration: the log library's
// resource file and the selector device.
#ifndef LINEDETECT_CHECK_PLATFORM_CHECKS_H
#define LINEDETECT_CHECK_PLATFORM_CHECKS_H

#include "finding.h"

#include <string>

// True when something other than a regular file is at path (a FIFO, a directory).
bool isPresentNonFile(const std::string& path);
void checkResourceFile(const std::string& path, Findings& out);
void checkDevice(const std::string& path, Findings& out);

#endif
