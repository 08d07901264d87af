// DNS probe exchange: the query datagram byte for byte, the bursts a line sends and where
// they go, failed sends, and which datagrams mark a line as having seen a reply.
#include "fixture.h"

#include "core/clock.h"
#include "core/line_tables.h"
#include "log/log_client.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "probe/stray_watch.h"
#include "report/line_watch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// With bit 0 of the debug mask each printed line has a debug record of the same text
// without its newline; without it there is no record at all.
void expectRecordsMirror(const std::string& printed, int debug)
{
    std::vector<std::string> want;
    if (debug & 1) {
        for (const std::string& line : splitLines(printed))
            want.push_back("D " + line);
    }
    EXPECT_EQ(recordTexts(), want);
}

// The question as RFC 1035 puts it on the wire, from the name split at its dots.
Bytes wireQuery(const std::string& name, uint16_t id)
{
    Bytes out = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        out.push_back(uint8_t(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    Bytes tail = {0, 0, 1, 0, 1};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::string hex(const Bytes& bytes)
{
    std::string out;
    char two[4];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

// ---- the query datagram

TEST(DnsQueryTest, EncodesHeaderQuestionNameTypeAndClass)
{
    struct Case {
        const char* name;
        uint16_t id;
        Bytes want;
    };
    // One row of the datagram per line: header, name, type and class.
    // clang-format off
    const Case cases[] = {
        // Two labels of 3 and 4 characters: 26 bytes, QTYPE at 22, QCLASS at 24.
        {"abc.defg", 0xFA31,
         {0xFA, 0x31, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x03, 'a', 'b', 'c', 0x04, 'd', 'e', 'f', 'g', 0x00,
          0x00, 0x01, 0x00, 0x01}},
        {"localhost", 0xFA30,
         {0xFA, 0x30, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x00,
          0x00, 0x01, 0x00, 0x01}},
        {"a.b.c", 0x0102,
         {0x01, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x01, 'a', 0x01, 'b', 0x01, 'c', 0x00,
          0x00, 0x01, 0x00, 0x01}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buf[DNS_BUFFER_SIZE];
        memset(buf, 0xAA, sizeof buf); // what a previous, longer query would leave
        size_t length = buildDnsQuery(buf, c.name, c.id);
        ASSERT_EQ(length, strlen(c.name) + 18);
        EXPECT_EQ(hex(Bytes(buf, buf + length)), hex(c.want)) << "every byte is written";
    }
}

TEST(DnsQueryTest, ProbeHostNameIsAPlainHostName)
{
    std::string name = g_probeHostName;
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name.back(), '.');
    // The name on the wire, with its length bytes and the root label, fits 255 bytes.
    EXPECT_LE(name.size() + 2, 255u);
    std::vector<std::string> labels;
    std::istringstream in(name);
    for (std::string label; std::getline(in, label, '.');)
        labels.push_back(label);
    for (const std::string& label : labels) {
        SCOPED_TRACE("label \"" + label + "\"");
        EXPECT_GE(label.size(), 1u);
        EXPECT_LE(label.size(), 63u);
        for (char c : label)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-') << c;
    }
}

// The ids are pinned here; every other test takes them from g_queryId.
TEST(DnsQueryTest, ProbeQueryOfEachLine)
{
    for (int line = 0; line < LINE_COUNT; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        unsigned char buf[DNS_BUFFER_SIZE];
        size_t length = buildDnsQuery(buf, g_probeHostName, g_queryId[line]);
        ASSERT_EQ(length, strlen(g_probeHostName) + 18);
        Bytes got(buf, buf + length);
        EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 12)),
                  hex({0xFA, uint8_t(0x30 + line), 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00}));
        EXPECT_EQ(hex(got), hex(wireQuery(g_probeHostName, uint16_t(0xFA30 + line))));
    }
}

// ---- sending

const char* const DNS1 = "127.0.0.53";
const char* const DNS2 = "127.0.0.54";
// Inside the sandbox only loopback exists: no route leads to this documentation address.
const char* const NO_ROUTE = "192.0.2.1";

std::string lineIp(int line)
{
    return "127.0.0." + std::to_string(2 + line);
}

struct Datagram {
    uint32_t to;
    uint32_t from;
    uint16_t fromPort;
    Bytes bytes;
};

// Receives whatever reaches UDP port 53 of any local address, in arrival order, and tells
// which address each datagram was sent to.
class CServerTap {
public:
    CServerTap()
    {
        m_fd = boundUdpSocket(INADDR_ANY, 53);
        int on = 1;
        setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    ~CServerTap()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ready() const { return m_fd >= 0; }

    // What has arrived; waits up to a generous limit while fewer than `expected` did.
    std::vector<Datagram> take(size_t expected)
    {
        std::vector<Datagram> out;
        for (;;) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, out.size() < expected ? 2000 : 0) != 1)
                return out;
            out.push_back(receive());
        }
    }

private:
    Datagram receive()
    {
        unsigned char data[8192];
        sockaddr_in from;
        char control[256];
        iovec io = {data, sizeof data};
        msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(m_fd, &msg, 0);
        Datagram d = {0, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), {}};
        if (n > 0)
            d.bytes.assign(data, data + n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                d.to = ntohl(info.ipi_addr.s_addr);
            }
        }
        return d;
    }

    int m_fd = -1;
};

class DnsProbeTest : public CLineTablesTest {
protected:
    // Opens the line's probe socket on `ip`, quietly; its local port, or 0.
    uint16_t openSocket(int line, const std::string& ip)
    {
        CStdoutCapture capture;
        capture.start();
        initUdpSock(line, hostIp(ip.c_str()));
        capture.stop();
        int sock = g_lineState[line].sock;
        return sock < 0 ? 0 : ntohs(localAddress(sock).sin_port);
    }

    std::string burst(int line)
    {
        clearLogRecords();
        CStdoutCapture capture;
        capture.start();
        sendPack(m_table, line);
        return capture.stop();
    }
};

std::string beginLine(int line)
{
    return burstLine(line) + "\n";
}

TEST_F(DnsProbeTest, BurstSendsTheLineQueryToItsServersInOrder)
{
    CServerTap tap;
    ASSERT_TRUE(tap.ready());
    struct Case {
        const char* name;
        int line;
        int enable;
        const char* dns1;
        const char* dns2;
        std::vector<const char*> to;
    };
    const Case cases[] = {
        {"both servers", 0, 1, DNS1, DNS2, {DNS1, DNS2, DNS1, DNS2}},
        {"only dns2", 3, 1, "", DNS2, {DNS2, DNS2, DNS2, DNS2}},
        {"only dns1", 1, 1, DNS1, "", {DNS1, DNS1, DNS1, DNS1}},
        {"enable other than 1", 2, 2, DNS1, DNS2, {DNS1, DNS2, DNS1, DNS2}},
    };
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug));
            std::string ip = lineIp(c.line);
            m_table[c.line] = makeLine(c.enable, "eth1", ip.c_str(), c.dns1, c.dns2);
            uint16_t port = openSocket(c.line, ip);
            ASSERT_NE(port, 0);

            std::string printed = burst(c.line);
            EXPECT_EQ(printed, beginLine(c.line));
            expectRecordsMirror(printed, debug);

            std::vector<Datagram> got = tap.take(c.to.size());
            ASSERT_EQ(got.size(), c.to.size());
            Bytes query = wireQuery(g_probeHostName, g_queryId[c.line]);
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("datagram " + std::to_string(i));
                EXPECT_EQ(got[i].to, hostIp(c.to[i]));
                EXPECT_EQ(got[i].from, hostIp(ip.c_str()));
                EXPECT_EQ(got[i].fromPort, port);
                EXPECT_EQ(hex(got[i].bytes), hex(query));
            }
        }
    }
}

TEST_F(DnsProbeTest, BurstSendsNothingForALineThatIsNotProbed)
{
    CServerTap tap;
    ASSERT_TRUE(tap.ready());
    const std::string ip = lineIp(2);
    struct Case {
        const char* name;
        LineConfig config;
        bool withSocket;
    };
    const Case cases[] = {
        {"disabled", makeLine(0, "eth1", ip.c_str(), DNS1, DNS2), true},
        {"PPP", makeLine(1, "ppp0", ip.c_str(), DNS1, DNS2, 1), true},
        {"no address", makeLine(1, "eth1", "", DNS1, DNS2), true},
        {"no DNS server", makeLine(1, "eth1", ip.c_str(), "", ""), true},
        {"no socket", makeLine(1, "eth1", ip.c_str(), DNS1, DNS2), false},
    };
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug));
            m_table[2] = c.config;
            // The socket is opened on the address whatever the record says, so that
            // only the record's fields can hold the burst back.
            if (c.withSocket)
                ASSERT_NE(openSocket(2, ip), 0);
            else
                initUdpSock(2, 0);

            std::string printed = burst(2);
            EXPECT_EQ(printed, beginLine(2));
            expectRecordsMirror(printed, debug);
            EXPECT_EQ(tap.take(0).size(), 0u);
        }
    }
}

TEST_F(DnsProbeTest, FailedSendStillAsksTheOtherServer)
{
    CServerTap tap;
    ASSERT_TRUE(tap.ready());
    struct Case {
        const char* name;
        const char* dns1;
        const char* dns2;
        std::vector<const char*> to;
        int failures;
        int error; // what each failed send says
    };
    const Case cases[] = {
        // A DNS1 without route must not cost the line its working DNS2.
        {"dns1 unreachable", NO_ROUTE, DNS2, {DNS2, DNS2}, 2, ENETUNREACH},
        // A typo reads as 255.255.255.255, which a plain socket may not send to.
        {"dns1 no address", "255.255.255.255", DNS2, {DNS2, DNS2}, 2, EACCES},
        {"dns2 unreachable", DNS1, NO_ROUTE, {DNS1, DNS1}, 2, ENETUNREACH},
        {"only server unreachable", NO_ROUTE, "", {}, 4, ENETUNREACH},
    };
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug));
            m_table[0] = makeLine(1, "eth1", lineIp(0).c_str(), c.dns1, c.dns2);
            ASSERT_NE(openSocket(0, lineIp(0)), 0);

            std::string printed = burst(0);
            std::string want = beginLine(0);
            for (int i = 0; i < c.failures; ++i)
                want += "sendto failed. info:" + std::string(strerror(c.error)) + "\n";
            EXPECT_EQ(printed, want);
            expectRecordsMirror(printed, debug);

            std::vector<Datagram> got = tap.take(c.to.size());
            ASSERT_EQ(got.size(), c.to.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].to, hostIp(c.to[i])) << "datagram " << i;
        }
    }
}

// ---- receiving

Bytes reply(uint16_t id, size_t size, uint16_t flags = 0x8180)
{
    Bytes out(size, 0);
    const unsigned char head[] = {
        uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), 0, 1, 0, 1};
    for (size_t i = 0; i < size && i < sizeof head; ++i)
        out[i] = head[i];
    return out;
}

class DnsReplyTest : public DnsProbeTest {
protected:
    static const int LINE = 1;

    void SetUp() override
    {
        DnsProbeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_table[LINE] = makeLine(1, "eth1", lineIp(LINE).c_str(), DNS1, DNS2);
        m_port = openSocket(LINE, lineIp(LINE));
        ASSERT_NE(m_port, 0);
    }

    // Sends bytes from from:fromPort to the line's socket, waits until it is readable.
    void deliver(const char* from, uint16_t fromPort, const Bytes& bytes)
    {
        post(from, fromPort, bytes);
        waitReadable();
    }

    void waitReadable()
    {
        pollfd p = {g_lineState[LINE].sock, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }

    // Sends bytes from from:fromPort to the line's socket, whatever becomes of them.
    void post(const char* from, uint16_t fromPort, const Bytes& bytes)
    {
        int fd = boundUdpSocket(from, fromPort);
        int bindErrno = errno;
        sockaddr_in to = socketAddress(hostIp(lineIp(LINE).c_str()), m_port);
        ssize_t sent = fd >= 0 ? sendto(fd, bytes.data(), bytes.size(), 0,
                                        reinterpret_cast<sockaddr*>(&to), sizeof to)
                               : -1;
        if (fd >= 0)
            close(fd);
        ASSERT_TRUE(fd >= 0) << from << ":" << fromPort << ": " << strerror(bindErrno);
        ASSERT_EQ(sent, ssize_t(bytes.size()));
    }

    // What the receive handler prints over as many calls as it takes, each on a readable
    // socket, until it has printed `until`; the number of calls in calls.
    std::string receiveUntil(const std::string& until, int& calls)
    {
        std::string printed;
        for (calls = 0; printed.find(until) == std::string::npos && !HasFatalFailure();) {
            waitReadable();
            printed += receive();
            ++calls;
        }
        return printed;
    }

    std::string closeSecond()
    {
        clearLogRecords();
        CStdoutCapture capture;
        capture.start();
        for (int i = 0; i < TICKS_PER_STRAY_SECOND; ++i) // one second closes, whatever its phase
            strayTick();
        return capture.stop();
    }

    std::string receive()
    {
        clearLogRecords();
        CStdoutCapture capture;
        capture.start();
        OnReceive(m_table, LINE);
        return capture.stop();
    }

    bool queueEmpty()
    {
        char byte;
        return recv(g_lineState[LINE].sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 &&
               errno == EAGAIN;
    }

    uint16_t m_port = 0;
};

const std::string ACCEPTED = "Success! line = 1\n";
const std::string BAD = "recvfrom bad data!\n";

TEST_F(DnsReplyTest, AcceptsOnlyAFullHeaderFromTheLineServersWithTheLineId)
{
    struct Case {
        const char* name;
        const char* dns1; // the line's servers
        const char* dns2;
        const char* from;
        uint16_t fromPort;
        Bytes bytes;
        bool accepted;
    };
    const uint16_t id = g_queryId[LINE];
    const Case cases[] = {
        {"12 bytes from dns1", DNS1, DNS2, DNS1, 53, reply(id, 12), true},
        {"from dns2", DNS1, DNS2, DNS2, 53, reply(id, 12), true},
        {"a DNS error response", DNS1, DNS2, DNS1, 53, reply(id, 40, 0x8182), true},
        {"5000 bytes", DNS1, DNS2, DNS2, 53, reply(id, 5000), true},
        {"only dns2 set, from dns2", "", DNS2, DNS2, 53, reply(id, 12), true},
        {"only dns1 set, from dns1", DNS1, "", DNS1, 53, reply(id, 12), true},
        {"another address", DNS1, DNS2, "127.0.0.55", 53, reply(id, 12), false},
        {"the line's own address", DNS1, DNS2, "127.0.0.3", 53, reply(id, 12), false},
        {"only dns1 set, from the dns2 address", DNS1, "", DNS2, 53, reply(id, 12), false},
        {"another port", DNS1, DNS2, DNS1, 5353, reply(id, 12), false},
        {"another line's id", DNS1, DNS2, DNS1, 53, reply(g_queryId[0], 12), false},
        {"id bytes swapped", DNS1, DNS2, DNS1, 53, reply(uint16_t(id << 8 | id >> 8), 12), false},
        {"11 bytes", DNS1, DNS2, DNS1, 53, reply(id, 11), false},
        {"empty", DNS1, DNS2, DNS1, 53, {}, false},
    };
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (int seen : {0, 1}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug) +
                             ", replySeen before " + std::to_string(seen));
                m_table[LINE] = makeLine(1, "eth1", lineIp(LINE).c_str(), c.dns1, c.dns2);
                g_lineState[LINE].replySeen = uint8_t(seen);
                deliver(c.from, c.fromPort, c.bytes);

                std::string printed = receive();
                EXPECT_EQ(printed, c.accepted ? ACCEPTED : BAD);
                EXPECT_EQ(g_lineState[LINE].replySeen, c.accepted ? 1 : seen);
                expectRecordsMirror(printed, debug);
                EXPECT_TRUE(queueEmpty()) << "the whole datagram is read, and only it";
            }
        }
    }
}

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

const char* const STRANGER = "127.0.0.55";

TEST_F(DnsReplyTest, ReadsEveryWaitingDatagramUpToAPassShare)
{
    deliver(DNS1, 53, reply(g_queryId[LINE], 12));
    deliver(DNS2, 53, reply(g_queryId[LINE], 11));
    EXPECT_EQ(receive(), ACCEPTED + BAD);
    EXPECT_EQ(g_lineState[LINE].replySeen, 1);
    EXPECT_TRUE(queueEmpty());

    // Strays ahead of the reply: the same pass reads on to it.
    g_lineState[LINE].replySeen = 0;
    for (int i = 0; i < 3; ++i)
        post(STRANGER, 53, reply(g_queryId[LINE], 12));
    deliver(DNS1, 53, reply(g_queryId[LINE], 12));
    EXPECT_EQ(receive(), repeated(BAD, 3) + ACCEPTED);
    EXPECT_EQ(g_lineState[LINE].replySeen, 1);

    // A reply behind more strays than a pass reads still comes, a later pass.
    g_lineState[LINE].replySeen = 0;
    for (int i = 0; i < 70; ++i)
        post(STRANGER, 53, reply(g_queryId[LINE], 12));
    deliver(DNS1, 53, reply(g_queryId[LINE], 12));
    int calls = 0;
    EXPECT_EQ(receiveUntil(ACCEPTED, calls), repeated(BAD, 70) + ACCEPTED);
    EXPECT_GE(calls, 2) << "71 datagrams are more than one pass reads";
    EXPECT_EQ(g_lineState[LINE].replySeen, 1);
}

// Strays each get their line up to a second's allowance; the rest are counted in one line
// when the second closes, and while they come that fast only the servers' datagrams reach
// the socket.
TEST_F(DnsReplyTest, StraysPastTheAllowanceAreCountedAndKeptOut)
{
    SKIP_UNDER_EMULATION("it refuses to take a socket filter off again (SO_DETACH_FILTER)");
    const Bytes stray = reply(g_queryId[LINE], 12);
    const std::string allowance = repeated(BAD, int(STRAYS_SHOWN_PER_SECOND));
    for (int debug : {0, 1}) {
        SCOPED_TRACE("debug " + std::to_string(debug));
        ASSERT_TRUE(startTestLog(debug));
        closeSecond(); // a fresh second
        for (uint32_t i = 0; i < STRAYS_SHOWN_PER_SECOND + 1; ++i)
            post(STRANGER, 53, stray);
        deliver(DNS2, 53, reply(g_queryId[LINE], 12));
        int calls = 0;
        EXPECT_EQ(receiveUntil(ACCEPTED, calls), allowance + ACCEPTED);

        // Past the allowance the socket takes its servers' replies to the line only: a
        // flood from a server's own address and port is kept out as well.
        for (int i = 0; i < 5; ++i)
            post(STRANGER, 4000, stray);
        post(DNS1, 53, reply(g_queryId[0], 12)); // another line's id
        post(DNS2, 53, reply(g_queryId[LINE], 1)); // too short to hold an id
        post(DNS1, 5353, reply(g_queryId[LINE], 12)); // another port
        deliver(DNS2, 53, reply(g_queryId[LINE], 12));
        EXPECT_EQ(receive(), ACCEPTED);
        std::string summary = closeSecond();
        EXPECT_EQ(summary, "recvfrom bad data! line 1: 9 more in the last second not shown, "
                           "8 of them dropped unread\n");
        expectRecordsMirror(summary, debug);

        // A second with fewer strays than the allowance lets them in again.
        deliver(STRANGER, 4000, stray);
        EXPECT_EQ(receive(), BAD);
        EXPECT_EQ(closeSecond(), "");
    }
}

// The strays' second is TICKS_PER_STRAY_SECOND ticks, from the tick that closes one to the
// tick that closes the next. The strays come from a server's port with another line's id:
// whatever filter the socket takes, they reach it.
TEST_F(DnsReplyTest, AStraySecondLastsItsTicks)
{
    SKIP_UNDER_EMULATION("it refuses to take a socket filter off again (SO_DETACH_FILTER)");
    const Bytes stray = reply(g_queryId[0], 12);
    auto overflow = [&] {
        for (uint32_t i = 0; i < STRAYS_SHOWN_PER_SECOND + 1; ++i)
            post(DNS1, 53, stray);
        waitReadable();
        while (!queueEmpty() && !HasFatalFailure())
            receive();
    };
    auto tickShows = [] {
        CStdoutCapture capture;
        capture.start();
        strayTick();
        return capture.stop();
    };
    overflow();
    int ticks = 1;
    for (; ticks <= TICKS_PER_STRAY_SECOND && tickShows().empty(); ++ticks) {
    }
    ASSERT_LE(ticks, TICKS_PER_STRAY_SECOND) << "no second closed";
    overflow();
    for (int i = 1; i < TICKS_PER_STRAY_SECOND; ++i)
        EXPECT_EQ(tickShows(), "") << "tick " << i << " of the second";
    EXPECT_EQ(tickShows(), "recvfrom bad data! line 1: 1 more in the last second not shown, "
                           "0 of them dropped unread\n");
}

TEST_F(DnsReplyTest, ANewSocketTakesStraysAgain)
{
    for (uint32_t i = 0; i < STRAYS_SHOWN_PER_SECOND + 1; ++i)
        post(STRANGER, 53, reply(g_queryId[LINE], 12));
    deliver(DNS1, 53, reply(g_queryId[LINE], 12));
    int calls = 0;
    receiveUntil(ACCEPTED, calls);
    ASSERT_EQ(initUdpSock(LINE, hostIp(lineIp(LINE).c_str())), 1); // the renewal
    m_port = g_lineState[LINE].port;
    deliver(STRANGER, 53, reply(g_queryId[LINE], 12));
    EXPECT_EQ(receive(), BAD) << "the new socket has no filter and a fresh allowance";
}

TEST_F(DnsReplyTest, ReadErrorLeavesTheLineAsItWas)
{
    const std::string want = "receive data == -1!Info:" + std::string(strerror(EAGAIN)) + "\n";
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (int seen : {0, 1}) {
            SCOPED_TRACE("debug " + std::to_string(debug) + ", replySeen before " +
                         std::to_string(seen));
            g_lineState[LINE].replySeen = uint8_t(seen);
            // Nothing waits on the non-blocking socket.
            std::string printed = receive();
            EXPECT_EQ(printed, want);
            EXPECT_EQ(g_lineState[LINE].replySeen, seen);
            expectRecordsMirror(printed, debug);
        }
    }
}

TEST_F(DnsProbeTest, ReceiveWithoutSocketOnlyRecords)
{
    struct Case {
        int debug;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {1, {"D OnReceive err: invalid socket id, line = 2"}},
        {0, {}},
    };
    m_table[2] = makeLine(1, "eth1", lineIp(2).c_str(), DNS1, DNS2);
    for (const Case& c : cases) {
        SCOPED_TRACE("debug " + std::to_string(c.debug));
        ASSERT_TRUE(startTestLog(c.debug));
        clearLogRecords();
        CStdoutCapture capture;
        capture.start();
        OnReceive(m_table, 2);
        EXPECT_EQ(capture.stop(), "");
        EXPECT_EQ(g_lineState[2].replySeen, 0);
        EXPECT_EQ(recordTexts(), c.records);
    }
}

} // namespace

// A reply's round trip runs to its arrival, not to the pass that reads it: a reply left
// waiting while the loop is busy (another line's burst) is timed by the kernel's stamp.
TEST_F(DnsReplyTest, AReplyIsTimedByItsArrivalNotByItsRead)
{
    SKIP_UNDER_EMULATION("it passes no receive stamp through (SO_TIMESTAMPNS)");
    g_lineWatch[LINE] = LineWatch();
    observeQuery(LINE, 0);
    int64_t sentNs = monotonicNs();
    deliver(DNS1, 53, reply(g_queryId[LINE], 12));
    int64_t readableNs = monotonicNs(); // the reply had arrived by then
    timespec busy = {0, 300 * 1000 * 1000};
    nanosleep(&busy, nullptr); // the loop at other work meanwhile
    receive();
    const LineWatch& watch = g_lineWatch[LINE];
    ASSERT_TRUE(watch.replied);
    ASSERT_TRUE(watch.replyMeasured);
    // Arrival came before the socket was seen readable; a millisecond for the two clocks'
    // conversion.
    EXPECT_LE(watch.replyRttNs, readableNs - sentNs + NS_PER_MS);
}
