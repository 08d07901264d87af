// Loads the four line records from the gateway file and the DHCP lease files.
#ifndef LINEDETECT_WAN_CONFIG_H
#define LINEDETECT_WAN_CONFIG_H

#include "core/line_tables.h"

#include <cstdint>
#include <string>

extern const char* const GATEWAY_CONF_PATH; // "/etc/kalvet/gateway.conf"
extern const char* const LEASE_PATH_FORMAT; // "/var/tmp/eth%d.conf"

// 0 when the gateway file was loaded, 1 when it could not be read.
int readWanConfig(LineConfig* table, int count);
// 1 when the line's lease file was opened, whatever it held; 0 otherwise,
// also when it is no regular file, or is owned by another user than root or
// the service's own.
int readDhcpInfo(LineConfig* table, int line);

std::string& formatString(std::string& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int strToInt(const std::string& text);
uint32_t strToIp(const std::string& text); // host order; "" -> 0

#endif
