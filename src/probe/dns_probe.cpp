#include "probe/dns_probe.h"

#include "core/clock.h"
#include "core/event_loop.h"
#include "core/startup.h"
#include "log/trace.h"
#include "probe/stray_watch.h"
#include "report/line_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

// A plain host name: labels of 1 to 63 characters, single dots, no final dot.
const char* const g_probeHostName = "www.example.com";

namespace {

// A pass reads at most this many of a line's waiting datagrams, so that a flood on one
// line leaves the other lines and the tick their turn.
const int DATAGRAMS_PER_PASS = 64;

// Fixed areas, so that no query or reply allocates. The query is built once for its
// name: the lines' queries differ only in the id, written before each line's sends.
unsigned char g_queryBuffer[DNS_BUFFER_SIZE];
size_t g_queryLength = 0; // 0 until the first query is built
unsigned char g_replyBuffer[DNS_BUFFER_SIZE];

void putU16(unsigned char* at, uint16_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value & 0xFF);
}

sockaddr_in serverAddress(uint32_t server)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DNS_PORT);
    addr.sin_addr.s_addr = htonl(server);
    return addr;
}

bool fromServer(const sockaddr_in& from, const LineConfig& config)
{
    if (from.sin_family != AF_INET || from.sin_port != htons(DNS_PORT))
        return false;
    uint32_t source = ntohl(from.sin_addr.s_addr);
    return (config.dns1 != 0 && source == config.dns1) ||
           (config.dns2 != 0 && source == config.dns2);
}

// Room for the kernel's receive stamp (SO_TIMESTAMPNS), which the probe socket asks for.
alignas(cmsghdr) unsigned char g_stampBuffer[CMSG_SPACE(sizeof(timespec))];

// One datagram into the reply buffer, cut to its size, with its sender and the wall-clock
// time the kernel took it in (0 when it gave none). Only the bytes read are looked at, so
// the buffer is not cleared first. Never waits: the loop that drains the queue ends at
// the first read that finds it empty.
ssize_t readDatagram(int sock, sockaddr_in& from, int64_t& stampNs)
{
    memset(&from, 0, sizeof from);
    iovec data = {g_replyBuffer, sizeof g_replyBuffer};
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = g_stampBuffer;
    message.msg_controllen = sizeof g_stampBuffer;
    ssize_t n = recvmsg(sock, &message, MSG_DONTWAIT);
    stampNs = 0;
    for (cmsghdr* c = n < 0 ? nullptr : CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            stampNs = int64_t(stamp.tv_sec) * NS_PER_S + stamp.tv_nsec;
        }
    }
    return n;
}

// When a reply arrived, on the monotonic clock: the kernel's stamp where it gave a
// plausible one, so that a reply read only after a burst's pauses (or another line's) is
// not timed by when the loop got to it; else now.
int64_t arrivalNs(int64_t stampNs)
{
    int64_t nowNs = monotonicNs();
    if (stampNs == 0)
        return nowNs;
    int64_t waitedNs = realtimeNs() - stampNs;
    // Longer than a second in the queue cannot be (a pass reads it sooner): a wall clock
    // set meanwhile, or an emulator's stamp in another layout.
    return waitedNs >= 0 && waitedNs < NS_PER_S ? nowNs - waitedNs : nowNs;
}

} // namespace

bool isLineReply(const unsigned char* data, size_t n, const sockaddr_in& from,
                 const LineConfig& config, uint16_t id)
{
    // The id is read only from a datagram that holds a whole header.
    return n >= size_t(DNS_HEADER_SIZE) && fromServer(from, config) &&
           uint16_t(data[0] << 8 | data[1]) == id;
}

size_t buildDnsQuery(unsigned char* buf, const char* name, uint16_t id)
{
    memset(buf, 0, DNS_HEADER_SIZE); // the counts left 0; the rest is all written below
    putU16(buf, id);
    putU16(buf + 2, 0x0100); // recursion desired, nothing else
    putU16(buf + 4, 1);      // one question
    size_t lengthAt = 12;
    size_t writeAt = 13;
    uint8_t count = 0;
    for (const char* c = name;; ++c) {
        if (*c != '.' && *c != '\0') {
            buf[writeAt++] = uint8_t(*c);
            ++count;
            continue;
        }
        buf[lengthAt] = count;
        lengthAt = writeAt++;
        count = 0;
        if (*c == '\0')
            break;
    }
    buf[lengthAt] = 0;            // the root label ends the name
    putU16(buf + writeAt, 1);     // QTYPE A
    putU16(buf + writeAt + 2, 1); // QCLASS IN
    return writeAt + 4;
}

void sendPack(const LineConfig* table, int line)
{
    const LineConfig& config = table[line];
    if (debugTraced()) // also for a burst that sends nothing
        trace(TRACE_DEBUG, BURST_TEXT, line);
    // No pauses for queries that cannot leave: a line without socket or server.
    if (lineUse(config) != LINE_PROBED || g_lineState[line].sock == -1)
        return;
    int queries = queriesPerBurst(config);
    // A stop ends the burst at once; the pauses read what comes, replies and floods alike,
    // so that a flood from a server's own address cannot fill the queue while a burst runs.
    for (int i = 0; i < queries && g_running == 1; ++i) {
        sendDnsQuery(g_probeHostName, line, config.dns1, config.dns2);
        SockFrame::pause(table, int64_t(BURST_GAP_US) * NS_PER_US);
    }
}

void sendDnsQuery(const char* name, int line, uint32_t dns1, uint32_t dns2)
{
    int sock = g_lineState[line].sock;
    if (sock == -1 || (dns1 == 0 && dns2 == 0))
        return;
    if (g_queryLength == 0) // the name is the service's one probe name
        g_queryLength = buildDnsQuery(g_queryBuffer, name, g_queryId[line]);
    putU16(g_queryBuffer, g_queryId[line]);
    const size_t length = g_queryLength;
    const uint32_t addresses[2] = {dns1, dns2};
    for (int index = 0; index < 2; ++index) {
        if (addresses[index] == 0)
            continue;
        const sockaddr_in server = serverAddress(addresses[index]);
        ssize_t sent = sendto(sock, g_queryBuffer, length, 0,
                              reinterpret_cast<const sockaddr*>(&server), sizeof server);
        // The other server is still asked after a failure: a DNS1 without
        // route or with a typo must not hide a working DNS2.
        if (sent == ssize_t(length))
            observeQuery(line, index);
        else if (debugTraced())
            trace(TRACE_DEBUG, "sendto failed. info:%s", strerror(errno));
    }
}

void OnReceive(const LineConfig* table, int line)
{
    int sock = g_lineState[line].sock;
    if (sock == -1) {
        trace(TRACE_DEBUG_RECORD_ONLY, "OnReceive err: invalid socket id, line = %d", line);
        return;
    }
    const bool traced = debugTraced();
    // Every waiting datagram, up to a pass's share: a reply queued behind a stranger's
    // flood must be read before the queue fills and the kernel drops the next.
    for (int i = 0; i < DATAGRAMS_PER_PASS; ++i) {
        sockaddr_in from;
        int64_t stampNs;
        ssize_t n = readDatagram(sock, from, stampNs);
        if (n < 0) {
            // An empty queue after the first read is the end of the pass's work.
            if ((i == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) && traced)
                trace(TRACE_DEBUG, "receive data == -1!Info:%s", strerror(errno));
            return;
        }
        if (!isLineReply(g_replyBuffer, size_t(n), from, table[line], g_queryId[line])) {
            observeStray(line);
            if (strayShown(table, line) && traced)
                trace(TRACE_DEBUG, STRAY_TEXT);
            continue;
        }
        if (traced)
            trace(TRACE_DEBUG, REPLY_TEXT, line);
        observeReply(line, table[line], from, g_replyBuffer, size_t(n), arrivalNs(stampNs));
        g_lineState[line].replySeen = 1;
    }
}
