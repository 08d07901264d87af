// The built service probing real DNS servers on loopback: verdicts at the
// selector stand-in, their trace and records, signals while probing, a missing
// device node, and bad input from the gateway file and from the network.
#include "service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

using sys::CProcess;
using sys::GatewayLine;

namespace {

const char* const START_LINE = "start------------------";
const char* const END_LINE = "end------------------";
const char* const START_RECORD = "0 Mutiline state detect run start... version is 20051015";
const char* const END_RECORD = "3 Mutiline state detect end.";
const char* const EINTR_RECORD = "3 SockFrame::run select error,errno = EINTR";
const char* const NO_DEVICE = "Failed to open Tovrand driver!";
const char* const REFUSED = "Failed to set line state to tovrand!";

// The first evaluation comes after 90 quiet ticks and 8 bursts: about 10 s.
const double VERDICT_WAIT_S = 20;

int boundSocket(const char* ip, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = socketAddress(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::vector<std::string> between(const std::vector<std::string>& lines, size_t from, size_t to)
{
    return std::vector<std::string>(lines.begin() + long(from), lines.begin() + long(to));
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line)
            return i;
    return lines.size();
}

class VerdictTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        sys::removeEarlierFiles();
        startTestLog(0, /*writeOnly=*/true);
    }

    bool startService(const std::string& gateway)
    {
        writeFile("/etc/kalvet/gateway.conf", gateway);
        return m_service.start({LINEDETECT_BIN, "app"}, true);
    }

    void expectOrderlyStop()
    {
        m_service.signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(m_service.waitExit(5, status)) << "no stop within 5 s of SIGTERM";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::string dump() const { return ::testing::PrintToString(m_service.lines()); }

    CProcess m_service;
    CProcess m_responder;
    CProcess m_silent;
};

// Three lines at once: line 0 answered, line 1 (addresses from its lease file)
// at a server that keeps silent, line 2 at an address where nothing listens
// (the kernel answers with port unreachable) and whose name the driver refuses.
TEST_F(VerdictTest, AnsweredLineGoodSilentLinesTroubleAtTheDriver)
{
    ASSERT_TRUE(
        sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.63"}, sys::ANSWER_LOG));
    ASSERT_TRUE(sys::startResponder(m_silent, "silent", {"127.0.0.54"}, sys::SILENT_LOG));
    createDevice();
    writeFile(DEVICE_REFUSE_PATH, "eth4\n");
    // Two lines: dns2 stays 0, and the lease is used instead of the section's keys.
    writeFile("/var/tmp/eth3.conf", "127.0.0.3\n127.0.0.54\n");
    ASSERT_TRUE(
        startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "127.0.0.63", "0"},
                                       {"eth3", "1", "127.0.0.9", "127.0.0.9", "127.0.0.9", "1"},
                                       {"eth4", "1", "127.0.0.4", "127.0.0.55", "", ""}})));

    const std::vector<std::string> startup = {
        START_LINE,
        "line 0 config...",
        "in file, ip = 127.0.0.2",
        "in file, dns1 = 127.0.0.53",
        "in file, dns2 = 127.0.0.63",
        "line 1 config...",
        "in dhcp file, ip = 127.0.0.3",
        "",
        "in dhcp file, dns1 = 127.0.0.54",
        "",
        "line 2 config...",
        "in file, ip = 127.0.0.4",
        "in file, dns1 = 127.0.0.55",
        "in file, dns2 = ",
        "line 3 config...",
        "in file, ip = ",
        "in file, dns1 = ",
        "in file, dns2 = ",
        "line 0 use port 3501 ----------",
        "Err: Dns2 1 ip == 0!!",
        "line 1 use port 3501 ----------",
        "Err: Dns2 2 ip == 0!!",
        "line 2 use port 3501 ----------",
    };
    const std::vector<std::string> verdicts = {"line 0 is good!", "line 1 is trouble!!!",
                                               "line 2 is trouble!!!", REFUSED};

    ASSERT_TRUE(m_service.waitFor(REFUSED, VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(3, 2));
    EXPECT_EQ(deviceRequests(),
              (std::vector<std::string>{"eth2 1 accepted", "eth3 0 accepted", "eth4 0 refused"}));
    sys::sleepFor(0.2); // back in select, far from the next burst
    expectOrderlyStop();

    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GE(out.size(), startup.size() + verdicts.size() + 1) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    size_t verdictAt = indexOf(out, verdicts[0]);
    ASSERT_LT(verdictAt + verdicts.size(), out.size()) << dump();
    EXPECT_EQ(between(out, verdictAt, verdictAt + verdicts.size()), verdicts);
    EXPECT_EQ(out.back(), END_LINE);

    // Before the verdicts: 8 bursts per line, lines 0, 1, 2 in each tick, and
    // replies only on line 0.
    std::vector<std::string> bursts;
    int successes = 0;
    for (size_t i = startup.size(); i < verdictAt; ++i) {
        if (out[i].compare(0, 22, "beginning send pack li") == 0)
            bursts.push_back(out[i]);
        else if (out[i] == "Success! line = 0")
            ++successes;
        else if (out[i].compare(0, 24, "receive data == -1!Info:") != 0)
            ADD_FAILURE() << "unexpected line: " << out[i];
    }
    std::vector<std::string> expectedBursts;
    for (int round = 0; round < 8; ++round)
        for (int line = 0; line < 3; ++line)
            expectedBursts.push_back("beginning send pack line " + std::to_string(line) + "...");
    EXPECT_EQ(bursts, expectedBursts);
    EXPECT_GT(successes, 0);
    for (size_t i = verdictAt + verdicts.size(); i + 1 < out.size(); ++i)
        EXPECT_TRUE(out[i].compare(0, 22, "beginning send pack li") == 0 ||
                    out[i] == "Success! line = 0")
            << "unexpected line: " << out[i];

    std::vector<std::string> records = {
        START_RECORD,
        "3 line 0 config...",
        "3 AutoIP = 0",
        "3 in file, ip = 127.0.0.2",
        "3 in file, dns1 = 127.0.0.53",
        "3 in file, dns2 = 127.0.0.63",
        "3 line 1 config...",
        "3 AutoIP = 1",
        "3 in dhcp file, ip = 127.0.0.3\n\n",
        "3 in dhcp file, dns1 = 127.0.0.54\n\n",
        "3 line 2 config...",
        "3 AutoIP = ",
        "3 in file, ip = 127.0.0.4",
        "3 in file, dns1 = 127.0.0.55",
        "3 in file, dns2 = ",
        "3 line 3 config...",
        "3 AutoIP = ",
        "3 in file, ip = ",
        "3 in file, dns1 = ",
        "3 in file, dns2 = ",
        "1 R208 nodns2 1",
        "1 R208 nodns2 2",
        "0 R200 good 0",
        "2 R201 trouble 1",
        "2 R201 trouble 2",
        std::string("3 ") + REFUSED,
        EINTR_RECORD,
        END_RECORD,
    };
    EXPECT_EQ(sys::logTexts(), records);

    // 8 bursts: line 0 sends twice to each of its servers per burst, line 1 four
    // times to its only one.
    EXPECT_EQ(sys::countQueries(sys::ANSWER_LOG, "127.0.0.2:3501", "127.0.0.53", "0xFA30"), 16);
    EXPECT_EQ(sys::countQueries(sys::ANSWER_LOG, "127.0.0.2:3501", "127.0.0.63", "0xFA30"), 16);
    EXPECT_EQ(sys::countQueries(sys::SILENT_LOG, "127.0.0.3:3501", "127.0.0.54", "0xFA31"), 32);
}

// Line 1 is PPP: only line 0 is probed, yet two lines are enabled, so the
// service probes. A SIGALRM in between cuts one select short and nothing else.
TEST_F(VerdictTest, PppNeighbourAndSigalrmWhileProbing)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    createDevice();
    const std::vector<GatewayLine> lines = {
        {"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
        {"ppp0", "1", "127.0.0.3", "127.0.0.53", "127.0.0.53", "1"}};
    ASSERT_TRUE(startService(sys::gatewayText(lines)));

    std::vector<std::string> startup = {START_LINE};
    std::vector<std::string> records = {START_RECORD};
    sys::configTrace(lines, startup, records);
    appendLines(startup, {"Err: Dns2 0 ip == 0!!", "line 0 use port 3501 ----------"});
    appendLines(records,
                {"1 R208 nodns2 0", EINTR_RECORD, "0 R200 good 0", EINTR_RECORD, END_RECORD});

    ASSERT_TRUE(m_service.waitFor("beginning send pack line 0...", 10)) << dump();
    sys::sleepFor(0.3); // the burst is over, the loop waits in select
    m_service.signal(SIGALRM);
    ASSERT_TRUE(m_service.waitFor("line 0 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(1, 2));
    EXPECT_EQ(deviceRequests(), std::vector<std::string>{"eth2 1 accepted"});
    sys::sleepFor(0.2);
    expectOrderlyStop();

    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GT(out.size(), startup.size()) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    EXPECT_EQ(out.back(), END_LINE);
    for (size_t i = startup.size(); i + 1 < out.size(); ++i)
        EXPECT_TRUE(out[i] == "beginning send pack line 0..." || out[i] == "Success! line = 0" ||
                    out[i] == "line 0 is good!")
            << "unexpected line: " << out[i];
    EXPECT_EQ(std::count(out.begin(), out.end(), "beginning send pack line 0..."), 8)
        << "the stop came right after the first evaluation";
    EXPECT_EQ(sys::logTexts(), records);
}

// No device node: the first verdict is still logged and printed, each line of
// the tick tries the device once, and the service then stops by itself.
TEST_F(VerdictTest, MissingDeviceStopsServiceAfterFirstEvaluation)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    const std::vector<GatewayLine> lines = {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                            {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}};
    ASSERT_TRUE(startService(sys::gatewayText(lines)));

    int status = 0;
    ASSERT_TRUE(m_service.waitExit(VERDICT_WAIT_S + 5, status)) << dump();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> tail = {"line 0 is good!", NO_DEVICE, "line 1 is trouble!!!",
                                           NO_DEVICE, END_LINE};
    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GE(out.size(), tail.size()) << dump();
    EXPECT_EQ(between(out, out.size() - tail.size(), out.size()), tail);
    EXPECT_EQ(indexOf(out, tail[0]), out.size() - tail.size()) << "an earlier verdict";

    std::vector<std::string> startup = {START_LINE};
    std::vector<std::string> records = {START_RECORD};
    sys::configTrace(lines, startup, records);
    appendLines(records, {"1 R208 nodns2 0", "1 R208 nodns2 1", "0 R200 good 0",
                          std::string("3 ") + NO_DEVICE, "2 R201 trouble 1",
                          std::string("3 ") + NO_DEVICE, END_RECORD});
    EXPECT_EQ(sys::logTexts(), records);
    EXPECT_EQ(readFile(DEVICE_LOG_PATH), "");
}

// Binary junk in front of the real sections of the gateway file, and datagrams
// of every size from strangers at both probe ports while the service runs.
// Line 1's server never answers; near misses (its id from the wrong place, or
// from its server's address and port but short or with another id) must not
// make it good.
TEST_F(VerdictTest, JunkConfigurationAndStrayDatagramsChangeNoVerdict)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    createDevice();
    // Stands where line 1's server is, reads its queries and never answers them.
    int fakeServer = boundSocket("127.0.0.54", 53);
    ASSERT_GE(fakeServer, 0);

    std::mt19937 rng(20051015);
    auto byte = [&rng]() { return char(rng() % 256); };
    std::string junk;
    for (int i = 0; i < 60; ++i) {
        size_t sizes[] = {0, 1, 2, 3, 40, 200, 1023, 1024, 1500, 5000};
        size_t size = sizes[rng() % 10];
        std::string line;
        for (size_t k = 0; k < size; ++k) {
            char c = byte();
            line += c == '\n' ? '\0' : c;
        }
        if (i % 3 == 0 && size > 2)
            line[rng() % size] = '=';
        if (i % 5 == 0 && size > 2) {
            line.front() = '[';
            line.back() = ']';
        }
        junk += line + (i % 7 == 0 ? "\r\n" : "\n");
    }
    junk += std::string(20000, 'x') + "=" + std::string(3000, '\0') + "\n";
    const std::vector<GatewayLine> lines = {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                            {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}};
    ASSERT_TRUE(startService(junk + "\n" + sys::gatewayText(lines)));

    std::vector<std::string> startup = {START_LINE};
    std::vector<std::string> ignored;
    sys::configTrace(lines, startup, ignored);
    appendLines(startup, {"Err: Dns2 0 ip == 0!!", "line 0 use port 3501 ----------",
                          "Err: Dns2 1 ip == 0!!", "line 1 use port 3501 ----------"});
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();

    struct Sender {
        const char* ip;
        int port; // 0 = any
    };
    const Sender senderAddresses[] = {{"127.0.0.1", 0},     {"127.0.0.77", 0}, {"127.0.0.53", 5353},
                                      {"127.0.0.54", 5353}, {"127.0.0.3", 0},  {"127.0.0.2", 53}};
    std::vector<int> senders;
    for (const Sender& s : senderAddresses) {
        senders.push_back(boundSocket(s.ip, s.port));
        ASSERT_GE(senders.back(), 0) << s.ip << ":" << s.port;
    }
    senders.push_back(fakeServer); // line 1's server address and port: only bad data from here
    const sockaddr_in probePorts[2] = {socketAddress("127.0.0.2", 3501),
                                       socketAddress("127.0.0.3", 3501)};

    // In rounds with quiet gaps: each datagram takes a pass of the loop, not a tick,
    // so a flood without pauses would hold the evaluation back for as long as it lasts.
    int sent = 0;
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 50; ++k) {
            int line = int(rng() % 2);
            size_t pick = rng() % senders.size();
            size_t size = rng() % 10 == 0 ? rng() % 12 : rng() % 5001;
            std::string data(size, '\0');
            for (char& c : data)
                c = byte();
            if (size >= 2 && rng() % 2 == 0) { // the line's own id
                data[0] = char(0xFA);
                data[1] = char(0x30 + line);
            }
            if (senders[pick] == fakeServer && line == 1 && size >= 12 && data[0] == char(0xFA) &&
                data[1] == char(0x31))
                data[1] = 0x00; // a full-size reply from the server with another id
            if (sendto(senders[pick], data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&probePorts[line]),
                       sizeof probePorts[line]) == ssize_t(data.size()))
                ++sent;
        }
        m_service.pumpFor(0.4);
    }
    EXPECT_GT(sent, 900);

    ASSERT_TRUE(m_service.waitFor("line 0 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(2, 2));
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"eth2 1 accepted", "eth3 0 accepted"}));
    ASSERT_TRUE(m_service.running()) << "the service ended";

    // Line 1 was probed all along: its queries reached the stand-in server.
    int queries = 0;
    unsigned char buf[4096];
    sockaddr_in from;
    socklen_t fromLength = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fakeServer, buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLength)) >= 0) {
        if (n >= 12 && buf[0] == 0xFA && buf[1] == 0x31 && from.sin_port == htons(3501) &&
            from.sin_addr.s_addr == inet_addr("127.0.0.3"))
            ++queries;
        fromLength = sizeof from;
    }
    EXPECT_GT(queries, 0);
    for (int s : senders)
        close(s);

    sys::sleepFor(0.2);
    expectOrderlyStop();
    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GT(out.size(), startup.size()) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    size_t good = indexOf(out, "line 0 is good!");
    ASSERT_LT(good + 1, out.size());
    EXPECT_EQ(out[good + 1], "line 1 is trouble!!!");
    EXPECT_GT(std::count(out.begin(), out.end(), "recvfrom bad data!"), 0);
    EXPECT_EQ(indexOf(out, "Success! line = 1"), out.size());
    EXPECT_EQ(out.back(), END_LINE);
}

} // namespace
