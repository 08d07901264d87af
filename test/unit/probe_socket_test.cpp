// Probe sockets: the port cycle, binding to the line's own address, the select set and its
// maximum, renewals and failures, and the messages; plus the select-set helpers themselves.
#include "fixture.h"

#include "core/line_tables.h"
#include "log/log_client.h"
#include "probe/probe_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A descriptor closed when the test is done with it, also when it stops early.
class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int lowestFreeFd()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

int bitsSet(const ReadSet& set)
{
    int count = 0;
    for (unsigned long word : set.words)
        count += int(std::bitset<8 * sizeof(unsigned long)>(word).count());
    return count;
}

// The next port of the cycle 3500..3598.
int nextPort(int port)
{
    return port >= 3598 ? 3500 : port + 1;
}

// The attempt lines of `count` binds whose first port follows `stored`.
std::string attemptLines(int line, int stored, int count)
{
    std::string out;
    int port = stored;
    for (int i = 0; i < count; ++i) {
        port = nextPort(port);
        out +=
            "line " + std::to_string(line) + " use port " + std::to_string(port) + " ----------\n";
    }
    return out;
}

// Sets the soft descriptor limit for one test and puts the old limits back.
class CFdLimit {
public:
    explicit CFdLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit wanted = m_saved;
        wanted.rlim_cur = soft;
        if (wanted.rlim_max != RLIM_INFINITY && wanted.rlim_max < soft)
            wanted.rlim_max = soft;
        m_ok = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }
    ~CFdLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved;
    bool m_ok = false;
};

// Takes every free descriptor below `limit` (as copies of /dev/null) until released.
class CFillers {
public:
    explicit CFillers(int limit)
    {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0)
            return;
        m_taken.push_back(null);
        for (int fd = 0; fd < limit; ++fd) {
            if (!isOpen(fd) && dup2(null, fd) == fd)
                m_taken.push_back(fd);
        }
    }
    ~CFillers() { release(); }
    void release()
    {
        for (int fd : m_taken)
            close(fd);
        m_taken.clear();
    }

private:
    std::vector<int> m_taken;
};

// Where two long outputs part, line by line.
std::string firstDifference(const std::string& got, const std::string& want)
{
    size_t at = 0;
    int line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n')
            ++line;
        ++at;
    }
    auto lineAt = [](const std::string& text, size_t pos) {
        size_t begin = text.rfind('\n', pos == 0 ? 0 : pos - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return text.substr(begin, text.find('\n', begin) - begin);
    };
    return "line " + std::to_string(line) + ": got \"" + lineAt(got, at) + "\", want \"" +
           lineAt(want, at) + "\"";
}

const uint32_t LINE_IP = hostIp("127.0.0.2");
// Inside the sandbox only loopback exists, so this documentation address is no local one.
const uint32_t FOREIGN_IP = hostIp("192.0.2.1");

class ProbeSocketTest : public CLineTablesTest {
protected:
    // Runs initUdpSock with stdout captured.
    int openLine(int line, uint32_t ip)
    {
        CStdoutCapture capture;
        capture.start();
        int result = initUdpSock(line, ip);
        m_printed = capture.stop();
        return result;
    }

    std::string m_printed;
};

TEST_F(ProbeSocketTest, FirstPortFollowsTheStoredPortInTheCycle)
{
    struct Case {
        int stored;
        int bound;
    };
    const Case cases[] = {
        {3500, 3501}, {3510, 3511}, {3597, 3598}, {3598, 3500},  {3599, 3500},
        {3499, 3501}, {3600, 3501}, {0, 3501},    {65535, 3501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored port " + std::to_string(c.stored));
        openLine(0, 0); // no socket of the line's own holds the port the case wants
        g_lineState[0].port = uint16_t(c.stored);
        ASSERT_EQ(openLine(0, LINE_IP), 1);
        EXPECT_EQ(m_printed, "line 0 use port " + std::to_string(c.bound) + " ----------\n");
        EXPECT_EQ(g_lineState[0].port, c.bound);
        EXPECT_EQ(ntohs(localAddress(g_lineState[0].sock).sin_port), c.bound);
    }
}

TEST_F(ProbeSocketTest, SkipsPortsInUseOnTheLineAddress)
{
    const uint32_t ip = hostIp("127.0.0.3");
    CFd taken1(boundUdpSocket(ip, 3501));
    CFd taken2(boundUdpSocket(ip, 3502));
    ASSERT_GE(taken1.get(), 0);
    ASSERT_GE(taken2.get(), 0);

    EXPECT_EQ(openLine(2, ip), 1);
    EXPECT_EQ(m_printed, "line 2 use port 3501 ----------\n"
                         "line 2 use port 3502 ----------\n"
                         "line 2 use port 3503 ----------\n");
    EXPECT_EQ(ntohs(localAddress(g_lineState[2].sock).sin_port), 3503);
    EXPECT_EQ(g_lineState[2].port, 3503);
}

TEST_F(ProbeSocketTest, LinesOnDifferentAddressesShareAPort)
{
    ASSERT_EQ(openLine(0, hostIp("127.0.0.2")), 1);
    ASSERT_EQ(openLine(1, hostIp("127.0.0.3")), 1);
    EXPECT_EQ(ntohs(localAddress(g_lineState[0].sock).sin_port), 3501);
    EXPECT_EQ(ntohs(localAddress(g_lineState[1].sock).sin_port), 3501);
}

TEST_F(ProbeSocketTest, OpenSocketIsBoundToTheLineNonBlockingAndWatched)
{
    const uint32_t ip = hostIp("127.0.0.5");
    ASSERT_EQ(openLine(1, ip), 1);
    int sock = g_lineState[1].sock;
    ASSERT_GE(sock, 0);

    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length);
    length = sizeof domain;
    getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(domain, AF_INET);

    sockaddr_in local = localAddress(sock);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), ip);
    EXPECT_EQ(ntohs(local.sin_port), 3501);

    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(readSetHas(g_readSet, sock));
    EXPECT_EQ(bitsSet(g_readSet), 1);
    EXPECT_EQ(g_maxFd, sock);
}

TEST_F(ProbeSocketTest, RenewalClosesTheOldSocketAndMovesOnOnePort)
{
    ASSERT_EQ(openLine(0, LINE_IP), 1);
    ASSERT_EQ(openLine(1, hostIp("127.0.0.3")), 1);
    int other = g_lineState[1].sock;

    ASSERT_EQ(openLine(0, LINE_IP), 1);
    EXPECT_EQ(m_printed, "line 0 use port 3502 ----------\n");
    EXPECT_EQ(ntohs(localAddress(g_lineState[0].sock).sin_port), 3502);
    // The old socket is gone: its port is free again.
    CFd reuse(boundUdpSocket(LINE_IP, 3501));
    EXPECT_GE(reuse.get(), 0);
    EXPECT_TRUE(readSetHas(g_readSet, g_lineState[0].sock));
    EXPECT_TRUE(readSetHas(g_readSet, other));
    EXPECT_EQ(bitsSet(g_readSet), 2);
}

TEST_F(ProbeSocketTest, NoAddressClosesTheSocketAndOnlyRecords)
{
    struct Case {
        int debug;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {1, {"D initUdpSock :line 1 wan ip = 0"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("debug " + std::to_string(c.debug));
        ASSERT_TRUE(startTestLog(c.debug));
        ASSERT_EQ(openLine(1, LINE_IP), 1);
        int old = g_lineState[1].sock;
        uint16_t port = g_lineState[1].port;
        clearLogRecords();

        EXPECT_EQ(openLine(1, 0), 0);
        EXPECT_EQ(m_printed, "");
        EXPECT_EQ(g_lineState[1].sock, -1);
        EXPECT_FALSE(isOpen(old));
        EXPECT_FALSE(readSetHas(g_readSet, old));
        EXPECT_EQ(g_lineState[1].port, port);
        EXPECT_EQ(recordTexts(), c.records);
    }
}

// Every port of the cycle taken on a local address: the walk goes through all
// 3599 attempts, 36 times round the 99 ports and 35 places further, and the line keeps
// the socket it had. An address the host does not hold refuses every port alike, so
// one attempt ends it, and the line's socket goes with the address.
TEST_F(ProbeSocketTest, BindThatCannotSucceedGivesUpKeepingTheOldSocketOrNone)
{
    const uint32_t FULL_IP = hostIp("127.0.0.4");
    std::vector<int> taken;
    for (int port = 3500; port <= 3598; ++port)
        taken.push_back(boundUdpSocket(FULL_IP, uint16_t(port)));
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll()
        {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
        }
    } closeAll{taken};
    ASSERT_EQ(std::count(taken.begin(), taken.end(), -1), 0);

    struct Case {
        const char* what;
        uint32_t ip;
        int stored;
        int attempts;
        int after;
        int debug;
        const char* error;
    };
    const Case cases[] = {
        {"every port in use", FULL_IP, 3500, 3599, 3535, 1, "Address already in use"},
        {"every port in use", FULL_IP, 3580, 3599, 3516, 0, "Address already in use"},
        {"every port in use", FULL_IP, 3599, 3599, 3534, 1, "Address already in use"},
        {"address not local", FOREIGN_IP, 3500, 1, 3501, 1, "Cannot assign requested address"},
        {"address not local", FOREIGN_IP, 3598, 1, 3500, 0, "Cannot assign requested address"},
        {"address not local", FOREIGN_IP, 3599, 1, 3500, 1, "Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", stored port " + std::to_string(c.stored));
        ASSERT_TRUE(startTestLog(c.debug));
        ASSERT_EQ(openLine(3, LINE_IP), 1); // the socket a renewal finds
        const bool keepsOld = c.ip == FULL_IP;
        int old = g_lineState[3].sock;
        int freeBefore = lowestFreeFd();
        g_lineState[3].port = uint16_t(c.stored);
        clearLogRecords();

        EXPECT_EQ(openLine(3, c.ip), 0);
        std::string expected =
            attemptLines(3, c.stored, c.attempts) + "bind port err :" + c.error + "\n";
        EXPECT_TRUE(m_printed == expected) << firstDifference(m_printed, expected);
        EXPECT_EQ(g_lineState[3].port, c.after);
        EXPECT_EQ(g_lineState[3].sock, keepsOld ? old : -1);
        EXPECT_EQ(readSetHas(g_readSet, old), keepsOld);
        EXPECT_EQ(bitsSet(g_readSet), keepsOld ? 1 : 0);
        // The socket that could not be bound is closed, not leaked; one refused for want
        // of the address is kept, unwatched, for the next attempt.
        int kept = g_lineState[3].unbound;
        if (c.ip == FOREIGN_IP) {
            EXPECT_TRUE(kept >= 0 && isOpen(kept));
            EXPECT_FALSE(readSetHas(g_readSet, kept));
            close(kept);
            g_lineState[3].unbound = -1;
        } else {
            EXPECT_EQ(kept, -1);
        }
        EXPECT_EQ(lowestFreeFd(), keepsOld ? freeBefore : std::min(freeBefore, old));
        std::vector<std::string> records;
        if (c.debug)
            records.push_back(std::string("D R202 bind ") + c.error);
        EXPECT_EQ(recordTexts(), records);
    }
}

// Ticks without the line's address each try one port on the one socket kept
// for it; once the address is back that socket is bound to the port after the
// last one tried. An address of 0 lets the kept socket go.
TEST_F(ProbeSocketTest, AddressBackBindsTheKeptSocketOnThePortAfterTheLastTried)
{
    const char* address = "192.0.2.78";
    ASSERT_EQ(openLine(0, hostIp(address)), 0);
    int kept = g_lineState[0].unbound;
    int freeAfterFirst = lowestFreeFd();
    ASSERT_EQ(openLine(0, hostIp(address)), 0);
    EXPECT_EQ(g_lineState[0].unbound, kept);
    EXPECT_EQ(lowestFreeFd(), freeAfterFirst);
    EXPECT_EQ(g_lineState[0].port, 3502);
    EXPECT_EQ(openLine(0, 0), 0);
    EXPECT_EQ(g_lineState[0].unbound, -1);
    EXPECT_FALSE(isOpen(kept));
    ASSERT_EQ(openLine(0, hostIp(address)), 0);
    kept = g_lineState[0].unbound;
    const std::string onLoopback = std::string(address) + "/32 dev lo";
    ASSERT_EQ(system(("ip addr add " + onLoopback).c_str()), 0);
    int result = openLine(0, hostIp(address));
    EXPECT_EQ(system(("ip addr del " + onLoopback).c_str()), 0);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(m_printed, "line 0 use port 3504 ----------\n");
    EXPECT_EQ(g_lineState[0].sock, kept);
    EXPECT_EQ(g_lineState[0].unbound, -1);
    EXPECT_TRUE(readSetHas(g_readSet, kept));
    EXPECT_EQ(ntohs(localAddress(g_lineState[0].sock).sin_port), 3504);
}

TEST_F(ProbeSocketTest, SuccessRecordsOnlyWithDebugBit)
{
    struct Case {
        int debug;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {0, {}},
        {2, {}}, // only bit 0 counts
        {1, {"D line 3 bind port = 3501--------"}},
        {3, {"D line 3 bind port = 3501--------"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("debug " + std::to_string(c.debug));
        openLine(3, 0); // the case's port is free
        ASSERT_TRUE(startTestLog(c.debug));
        g_lineState[3].port = 3500;
        ASSERT_EQ(openLine(3, LINE_IP), 1);
        EXPECT_EQ(m_printed, "line 3 use port 3501 ----------\n");
        EXPECT_EQ(recordTexts(), c.records);
    }
}

TEST_F(ProbeSocketTest, MaxFdOnlyGrows)
{
    ASSERT_EQ(openLine(0, LINE_IP), 1);
    ASSERT_EQ(openLine(1, hostIp("127.0.0.3")), 1);
    int low = g_lineState[0].sock;
    int high = g_lineState[1].sock;
    ASSERT_LT(low, high);
    EXPECT_EQ(g_maxFd, high);

    EXPECT_EQ(openLine(1, 0), 0);
    EXPECT_EQ(g_maxFd, high);
    EXPECT_TRUE(readSetHas(g_readSet, low));
    EXPECT_FALSE(readSetHas(g_readSet, high));

    g_maxFd = 1000;
    ASSERT_EQ(openLine(1, hostIp("127.0.0.3")), 1);
    EXPECT_EQ(g_maxFd, 1000);
}

TEST_F(ProbeSocketTest, SocketThatCannotBeCreatedLeavesNoSocket)
{
    ASSERT_TRUE(startTestLog(1));
    CStdoutCapture capture;
    capture.start();
    bool limited;
    int result;
    {
        // No descriptor left: socket() fails with EMFILE.
        CFdLimit limit{rlim_t(lowestFreeFd())};
        limited = limit.ok();
        result = limited ? initUdpSock(2, LINE_IP) : -1;
    }
    std::string printed = capture.stop();
    ASSERT_TRUE(limited);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "socket failed\n");
    EXPECT_EQ(g_lineState[2].sock, -1);
    EXPECT_EQ(g_lineState[2].port, 3500);
    EXPECT_EQ(bitsSet(g_readSet), 0);
    EXPECT_EQ(recordTexts(), std::vector<std::string>{"D socket failed"});
}

const char* const SELECT_UNDER_QEMU = "its select aborts for descriptors beyond 1023";

// The set has room for descriptors 0..8191; a socket numbered beyond it must be given up
// rather than written past the end of the set. Only the set itself is looked at here: a
// write past its end is what the sanitizer build (test/run --sanitize) reports.
TEST_F(ProbeSocketTest, DescriptorBeyondTheSelectSetIsGivenUp)
{
    SKIP_UNDER_EMULATION(SELECT_UNDER_QEMU);
    CFdLimit limit(READ_SET_FDS + 64);
    if (!limit.ok())
        GTEST_SKIP() << "cannot raise the descriptor limit";
    CStdoutCapture capture;
    capture.start();

    // Occupy every free descriptor below the limit of the set, so the socket gets 8192.
    CFillers fillers(READ_SET_FDS);
    ASSERT_EQ(lowestFreeFd(), READ_SET_FDS);

    int maxFd = g_maxFd;

    int result = initUdpSock(0, LINE_IP);
    int sock = g_lineState[0].sock;
    bool socketLeftOpen = isOpen(READ_SET_FDS);

    fillers.release();
    std::string printed = capture.stop();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(sock, -1);
    EXPECT_FALSE(socketLeftOpen);
    EXPECT_EQ(bitsSet(g_readSet), 0);
    EXPECT_EQ(g_maxFd, maxFd);
    EXPECT_FALSE(printed.empty());
}

// ---- the select set helpers

TEST(ReadSetTest, AddRemoveAndHasAtTheBoundaries)
{
    for (int fd : {0, 63, 64, READ_SET_FDS - 1}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        ReadSet set;
        memset(&set, 0xFF, sizeof set);
        readSetClear(set);
        EXPECT_EQ(bitsSet(set), 0);

        readSetAdd(set, fd);
        EXPECT_TRUE(readSetHas(set, fd));
        EXPECT_EQ(bitsSet(set), 1);
        if (fd > 0) {
            EXPECT_FALSE(readSetHas(set, fd - 1));
        }
        if (fd + 1 < READ_SET_FDS) {
            EXPECT_FALSE(readSetHas(set, fd + 1));
        }
        readSetAdd(set, fd);
        EXPECT_EQ(bitsSet(set), 1);

        readSetAdd(set, fd == 0 ? 1 : 0);
        readSetRemove(set, fd);
        EXPECT_FALSE(readSetHas(set, fd));
        EXPECT_TRUE(readSetHas(set, fd == 0 ? 1 : 0));
        EXPECT_EQ(bitsSet(set), 1);
        readSetRemove(set, fd);
        EXPECT_EQ(bitsSet(set), 1);
    }
}

// The loop hands select a copy of the words up to its highest descriptor: a copy one word
// short would leave that descriptor's socket unread.
TEST(ReadSetTest, CopyUpToTakesTheWordsOfDescriptorsUpToTheHighest)
{
    const int wordBits = 8 * sizeof(unsigned long);
    for (int maxFd : {0, 63, 64, READ_SET_FDS - 1}) {
        SCOPED_TRACE("highest descriptor " + std::to_string(maxFd));
        ReadSet from;
        memset(&from, 0xFF, sizeof from);
        ReadSet to;
        readSetClear(to);
        readSetCopyUpTo(to, from, maxFd);
        int copiedBits = (maxFd / wordBits + 1) * wordBits;
        EXPECT_TRUE(readSetHas(to, 0));
        EXPECT_TRUE(readSetHas(to, maxFd));
        EXPECT_EQ(bitsSet(to), copiedBits);
    }
}

TEST(ReadSetTest, LaidOutAsTheSystemDescriptorSet)
{
    ReadSet set;
    readSetClear(set);
    fd_set system;
    FD_ZERO(&system);
    for (int fd : {0, 5, 63, 64, 130, 1023}) {
        readSetAdd(set, fd);
        FD_SET(fd, &system);
    }
    EXPECT_EQ(memcmp(&set, &system, sizeof system), 0);
    EXPECT_EQ(bitsSet(set), 6);
}

// select() reads the set itself: a socket with a datagram waiting is reported, one without
// is not, also at the highest descriptor the set can hold.
TEST(ReadSetTest, SelectFindsTheReadableSocket)
{
    REQUIRE_SANDBOX();
    CFdLimit limit(READ_SET_FDS + 64);
    if (!limit.ok())
        GTEST_SKIP() << "cannot raise the descriptor limit";
    const uint32_t ip = hostIp("127.0.0.9");
    CFd quietFd(boundUdpSocket(ip, 4000));
    CFd busyFd(boundUdpSocket(ip, 4001));
    int quiet = quietFd.get();
    int busy = busyFd.get();
    ASSERT_GE(quiet, 0);
    ASSERT_GE(busy, 0);
    CFd highestFd(dup2(busy, READ_SET_FDS - 1));
    int highest = highestFd.get();
    ASSERT_EQ(highest, READ_SET_FDS - 1);

    sockaddr_in to = socketAddress(ip, 4001);
    ASSERT_EQ(sendto(quiet, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);

    std::vector<int> readables = {busy};
    if (!checkSkippedUnderEmulation(SELECT_UNDER_QEMU))
        readables.push_back(highest);
    for (int readable : readables) {
        SCOPED_TRACE("descriptor " + std::to_string(readable));
        ReadSet set;
        readSetClear(set);
        readSetAdd(set, quiet);
        readSetAdd(set, readable);
        timeval wait = {5, 0};
        int n = select(readable + 1, reinterpret_cast<fd_set*>(set.words), nullptr, nullptr, &wait);
        EXPECT_EQ(n, 1);
        EXPECT_TRUE(readSetHas(set, readable));
        EXPECT_FALSE(readSetHas(set, quiet));
    }
}

} // namespace
