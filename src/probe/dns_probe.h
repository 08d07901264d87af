// DNS queries out of a line, and the test that accepts their replies.
#ifndef LINEDETECT_DNS_PROBE_H
#define LINEDETECT_DNS_PROBE_H

#include "core/line_tables.h"

#include <cstddef>
#include <cstdint>

extern const char* const g_probeHostName;

const uint16_t DNS_PORT = 53;
const int DNS_BUFFER_SIZE = 4096;
const int DNS_HEADER_SIZE = 12;
const unsigned BURST_GAP_US = 20000;

// Writes the A query for name with the given id into buf (DNS_BUFFER_SIZE
// bytes, zeroed here) and returns its length.
size_t buildDnsQuery(unsigned char* buf, const char* name, uint16_t id);

void sendPack(const LineConfig* table, int line);
void sendDnsQuery(const char* name, int line, uint32_t dns1, uint32_t dns2);
// Reads one datagram; an accepted reply sets the line's replySeen.
void OnReceive(const LineConfig* table, int line);

#endif
