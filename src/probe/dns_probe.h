// DNS queries out of a line, and the test that accepts their replies.
#ifndef LINEDETECT_DNS_PROBE_H
#define LINEDETECT_DNS_PROBE_H

#include "core/line_tables.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

extern const char* const g_probeHostName;

const uint16_t DNS_PORT = 53;
const int DNS_BUFFER_SIZE = 4096;
const int DNS_HEADER_SIZE = 12;
const unsigned BURST_GAP_US = 20000;

// The debug records of a line's burst (%d: the line), of a datagram that is no reply of the
// line, and of an accepted reply (%d: the line); the soak and the lab count them.
const char BURST_TEXT[] = "beginning send pack line %d...";
const char STRAY_TEXT[] = "recvfrom bad data!";
const char REPLY_TEXT[] = "Success! line = %d";

// Queries a burst sends, each to every server of the line: 2 with both servers, 4 with one
// (the most a burst sends).
const int QUERIES_TWO_SERVERS = 2;
const int QUERIES_ONE_SERVER = 4;
inline int queriesPerBurst(const LineConfig& config)
{
    return (config.dns1 != 0 && config.dns2 != 0) ? QUERIES_TWO_SERVERS : QUERIES_ONE_SERVER;
}

// Writes the A query for name with the given id into buf (DNS_BUFFER_SIZE bytes), every
// byte of it and nothing past it, and returns its length.
size_t buildDnsQuery(unsigned char* buf, const char* name, uint16_t id);

// True when a datagram of n bytes from `from` is a reply to the line's query: a whole DNS
// header, from port 53 of one of the line's servers, with the line's id.
bool isLineReply(const unsigned char* data, size_t n, const sockaddr_in& from,
                 const LineConfig& config, uint16_t id);

void sendPack(const LineConfig* table, int line);
// name is g_probeHostName: the question is built from the name of the first call.
void sendDnsQuery(const char* name, int line, uint32_t dns1, uint32_t dns2);
// Reads the line's waiting datagrams, a bounded number a call; an accepted reply sets the
// line's replySeen, strays are shown as stray_watch allows.
void OnReceive(const LineConfig* table, int line);

#endif
