// The built service probing real DNS servers on loopback: verdicts at the
// selector stand-in, their trace and records, each manner of reply a server
// can give, signals while probing, a missing device node, and bad input from
// the gateway file and from the network.
#include "service_process.h"

#include "probe/scheduler.h"
#include "probe/stray_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

using sys::CProcess;
using sys::EINTR_RECORD;
using sys::END_LINE;
using sys::END_RECORD;
using sys::GatewayLine;
using sys::START_LINE;
using sys::START_RECORD;

namespace {

const char* const NO_DEVICE = "Failed to open Tovrand driver!";
const char* const REFUSED = "Failed to set line state to tovrand!";
const char* const BURST = "beginning send pack line ";

// The first evaluation comes after 90 quiet ticks and 8 bursts: about 10 s.
const double VERDICT_WAIT_S = 20;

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

size_t countOf(const std::vector<std::string>& lines, const std::string& line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// The lines of [from, to) that start with none of the prefixes.
std::vector<std::string> linesOtherThan(const std::vector<std::string>& lines, size_t from,
                                        size_t to, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> other;
    for (size_t i = from; i < to; ++i)
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& p) { return startsWith(lines[i], p); }))
            other.push_back(lines[i]);
    return other;
}

// The burst lines of [from, to).
std::vector<std::string> burstsIn(const std::vector<std::string>& lines, size_t from, size_t to)
{
    std::vector<std::string> bursts;
    for (size_t i = from; i < to; ++i)
        if (startsWith(lines[i], BURST))
            bursts.push_back(lines[i]);
    return bursts;
}

// `rounds` ticks with a burst of lines 0 .. count-1 each, in line order.
std::vector<std::string> burstRounds(int rounds, int count)
{
    std::vector<std::string> bursts;
    for (int round = 0; round < rounds; ++round)
        for (int line = 0; line < count; ++line)
            bursts.push_back(burstLine(line));
    return bursts;
}

// Every verdict printed, in order.
std::vector<std::string> verdictsIn(const std::vector<std::string>& lines)
{
    std::vector<std::string> verdicts;
    for (const std::string& line : lines)
        for (int i = 0; i < LINE_COUNT; ++i)
            if (line == verdictLine(i, true) || line == verdictLine(i, false))
                verdicts.push_back(line);
    return verdicts;
}

// The queries a responder logged from src to dst with this id, once there are
// `expected` of them or 2 s have passed.
int loggedQueries(const std::string& log, const std::string& src, const std::string& dst,
                  const std::string& id, int expected)
{
    auto until = sys::deadline(2);
    int count = sys::countQueries(log, src, dst, id);
    for (; count < expected && sys::msLeft(until) > 0; count = sys::countQueries(log, src, dst, id))
        sys::sleepFor(0.02);
    return count;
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

    // SIGTERM while the loop waits in select, never in a burst's pauses: the
    // interrupted select is logged before the end.
    void stopWhileWaiting()
    {
        ASSERT_TRUE(sys::waitUntilInSelect(m_service.pid(), 5)) << "never back in select";
        sys::expectOrderlyStop(m_service);
    }

    std::string dump() const { return ::testing::PrintToString(m_service.lines()); }

    void startLine1ToFallSilent();

    CProcess m_service;
    CProcess m_responder;
    CProcess m_silent;
    CProcess m_servers[LINE_COUNT];
};

// What the service of the first test prints and logs up to its verdicts:
// line 1's lease has two lines, so its dns2 stays 0.
const std::vector<std::string> THREE_LINES_STARTUP = {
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
const std::vector<std::string> THREE_LINES_RECORDS = {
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

// Between start-up and the first verdicts: 8 ticks with a burst of lines
// 0 .. count-1 each, and some replies on line 0; from the verdicts to the end
// line, only more of the same. `probing` starts each line the loop may print.
void expectProbingAround(const std::vector<std::string>& out, size_t startupEnd, size_t verdictAt,
                         size_t verdictEnd, int count, const std::vector<std::string>& probing)
{
    EXPECT_EQ(burstsIn(out, startupEnd, verdictAt), burstRounds(8, count));
    EXPECT_GT(countOf(between(out, startupEnd, verdictAt), "Success! line = 0"), 0u);
    EXPECT_EQ(linesOtherThan(out, startupEnd, verdictAt, probing), std::vector<std::string>{});
    EXPECT_EQ(linesOtherThan(out, verdictEnd, out.size() - 1, probing), std::vector<std::string>{});
}

// Each burst of the line that was printed put `perBurst` queries with the
// line's id on this server, from the line's address and port.
void expectQueriesPerBurst(const std::vector<std::string>& out, int line, const std::string& src,
                           const std::string& log, const std::string& server, int perBurst)
{
    int expected = perBurst * int(countOf(out, burstLine(line)));
    std::string id = sys::loggedQueryId(line);
    EXPECT_EQ(loggedQueries(log, src, server, id, expected), expected)
        << "line " << line << " to " << server;
}

// Three lines at once: line 0 answered, line 1 (addresses from its lease file)
// at a server that keeps silent, line 2 at an address where nothing listens
// (the kernel answers with port unreachable) and whose name the driver refuses.
TEST_F(VerdictTest, AnsweredLineGoodSilentLinesTroubleAtTheDriver)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.63"},
                                    sys::responderLog("answer")));
    ASSERT_TRUE(
        sys::startResponder(m_silent, "silent", {"127.0.0.54"}, sys::responderLog("silent")));
    createDevice();
    writeFile(STANDIN_REFUSE_PATH, "eth4\n");
    // Two lines: dns2 stays 0, and the lease is used instead of the section's keys.
    writeFile("/var/tmp/eth3.conf", "127.0.0.3\n127.0.0.54\n");
    ASSERT_TRUE(
        startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "127.0.0.63", "0"},
                                       {"eth3", "1", "127.0.0.9", "127.0.0.9", "127.0.0.9", "1"},
                                       {"eth4", "1", "127.0.0.4", "127.0.0.55", "", ""}})));

    const std::vector<std::string> verdicts = {"line 0 is good!", "line 1 is trouble!!!",
                                               "line 2 is trouble!!!", REFUSED};

    ASSERT_TRUE(m_service.waitFor(REFUSED, VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(3, 2));
    EXPECT_EQ(deviceRequests(),
              (std::vector<std::string>{"eth2 1 accepted", "eth3 0 accepted", "eth4 0 refused"}));
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    const std::vector<std::string>& startup = THREE_LINES_STARTUP;
    ASSERT_GE(out.size(), startup.size() + verdicts.size() + 1) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    size_t verdictAt = indexOf(out, verdicts[0]);
    size_t verdictEnd = verdictAt + verdicts.size();
    ASSERT_LT(verdictEnd, out.size()) << dump();
    EXPECT_EQ(between(out, verdictAt, verdictEnd), verdicts);
    EXPECT_EQ(out.back(), END_LINE);

    // Replies only on line 0; line 2's server port is unreachable.
    expectProbingAround(out, startup.size(), verdictAt, verdictEnd, 3,
                        {BURST, "Success! line = 0", "receive data == -1!Info:"});
    EXPECT_EQ(recordTexts(), THREE_LINES_RECORDS);

    // Line 0 sends twice to each of its servers, line 1 four times to its only one.
    const std::string answerLog = sys::responderLog("answer");
    expectQueriesPerBurst(out, 0, "127.0.0.2:3501", answerLog, "127.0.0.53", 2);
    expectQueriesPerBurst(out, 0, "127.0.0.2:3501", answerLog, "127.0.0.63", 2);
    expectQueriesPerBurst(out, 1, "127.0.0.3:3501", sys::responderLog("silent"), "127.0.0.54", 4);
}

// Each line's two servers are one responder, replying in the manner the line
// is there for. An error response still comes from the line's server with the
// line's id, so it counts; a reply with another id, or one cut short of a
// header, does not.
struct ReplyCase {
    const char* mode;
    GatewayLine line;
    bool good;
};

const ReplyCase REPLY_CASES[LINE_COUNT] = {
    {"servfail", {"eth2", "1", "127.0.0.2", "127.0.0.53", "127.0.0.63", ""}, true},
    {"wrong-id", {"eth3", "1", "127.0.0.3", "127.0.0.54", "127.0.0.64", ""}, false},
    {"short", {"eth4", "1", "127.0.0.4", "127.0.0.55", "127.0.0.65", ""}, false},
    {"answer", {"eth5", "1", "127.0.0.5", "127.0.0.56", "127.0.0.66", ""}, true},
};

// Its responder also reads the mode file, and falls silent within the run.
const int SILENCED_LINE = 3;

// The four lines' first verdicts, then the silenced line's second. Its
// servers fall silent right after its first reply, so that the first window
// has a reply and the second, some 8 s of bursts away, has none. Only the
// changed verdict is handed over again.
TEST_F(VerdictTest, MannerOfReplyDecidesVerdictAndSilenceTurnsGoodToTrouble)
{
    std::vector<GatewayLine> lines;
    std::vector<std::string> verdicts;
    std::vector<std::string> requests;
    for (int i = 0; i < LINE_COUNT; ++i) {
        const ReplyCase& c = REPLY_CASES[i];
        ASSERT_TRUE(sys::startResponder(m_servers[i], c.mode, {c.line.dns1, c.line.dns2},
                                        sys::responderLog(c.mode),
                                        i == SILENCED_LINE ? sys::RESPONDER_MODE_FILE : ""))
            << c.mode;
        lines.push_back(c.line);
        verdicts.push_back(verdictLine(i, c.good));
        requests.push_back(c.line.wan + (c.good ? " 1" : " 0") + " accepted");
    }
    verdicts.push_back(verdictLine(SILENCED_LINE, false));
    requests.push_back(REPLY_CASES[SILENCED_LINE].line.wan + " 0 accepted");
    createDevice();
    ASSERT_TRUE(startService(sys::gatewayText(lines)));

    ASSERT_TRUE(m_service.waitFor("Success! line = " + std::to_string(SILENCED_LINE), 10))
        << dump();
    writeFile(sys::RESPONDER_MODE_FILE, "silent\n");
    ASSERT_TRUE(m_service.waitFor(verdictLine(SILENCED_LINE, false), 2 * VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(requests.size(), 2));
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    EXPECT_EQ(verdictsIn(out), verdicts);
    EXPECT_EQ(deviceRequests(), requests);
    // Every line's servers had its queries, and the replies that do not count
    // were read and turned down.
    for (int i = 0; i < LINE_COUNT; ++i) {
        const ReplyCase& c = REPLY_CASES[i];
        std::string src = c.line.ip + ":3501";
        std::string id = sys::loggedQueryId(i);
        for (const std::string& server : {c.line.dns1, c.line.dns2})
            EXPECT_GT(sys::countQueries(sys::responderLog(c.mode), src, server, id), 0)
                << c.mode << " " << server;
        if (!c.good) {
            EXPECT_EQ(countOf(out, "Success! line = " + std::to_string(i)), 0u) << c.mode;
        }
    }
    EXPECT_GT(countOf(out, "recvfrom bad data!"), 0u);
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
    // The burst is over, the loop waits in select.
    ASSERT_TRUE(sys::waitUntilInSelect(m_service.pid(), 5));
    m_service.signal(SIGALRM);
    ASSERT_TRUE(m_service.waitFor("line 0 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(1, 2));
    EXPECT_EQ(deviceRequests(), std::vector<std::string>{"eth2 1 accepted"});
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GT(out.size(), startup.size()) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    EXPECT_EQ(out.back(), END_LINE);
    EXPECT_EQ(
        linesOtherThan(out, startup.size(), out.size() - 1,
                       {"beginning send pack line 0...", "Success! line = 0", "line 0 is good!"}),
        std::vector<std::string>{});
    // 8 bursts before the first evaluation, as without the SIGALRM.
    size_t verdictAt = indexOf(out, "line 0 is good!");
    EXPECT_EQ(burstsIn(out, startup.size(), verdictAt), burstRounds(8, 1));
    EXPECT_EQ(recordTexts(), records);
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
    EXPECT_EQ(recordTexts(), records);
    EXPECT_EQ(readFile(STANDIN_RECORD_PATH), "");
}

// A log library that hands out resource texts unchecked, one of them "line %s is good"
// (a damaged resource file on the appliance): the service's first verdict takes its own
// wording instead of crashing on the line index read as a text, and it goes on to the end.
TEST_F(VerdictTest, UnfitResourceTextDoesNotStopTheServiceAtItsFirstVerdict)
{
    startUncheckedTestLog({{200, "line %s is good"}, {201, "line %d %s"}}, 0, /*writeOnly=*/true);
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    const std::vector<GatewayLine> lines = {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                            {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}};
    ASSERT_TRUE(startService(sys::gatewayText(lines)));

    int status = 0;
    ASSERT_TRUE(m_service.waitExit(VERDICT_WAIT_S + 5, status)) << dump();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> records = recordTexts();
    const std::string told = "3 message resource 20";
    EXPECT_EQ(countOf(records, "0 line 0 is good"), 1u) << ::testing::PrintToString(records);
    EXPECT_EQ(countOf(records, "2 line 1 is in trouble"), 1u);
    size_t tellings = 0;
    for (const std::string& r : records)
        tellings += r.rfind(told, 0) == 0;
    EXPECT_EQ(tellings, 2u) << ::testing::PrintToString(records);
    EXPECT_EQ(records.back(), END_RECORD);
}

// A directory at the device path opens, as a directory opens read-only; the
// request on it fails as the kernel answers it. That is a refused request, not
// a missing device: the service logs it and probes on.
TEST_F(VerdictTest, DirectoryAtDevicePathRefusesTheRequestAndProbingGoesOn)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    ASSERT_EQ(mkdir(SELECTOR_DEVICE_PATH, 0755), 0) << strerror(errno);
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(m_service.waitFor(REFUSED, 2)) << dump();
    // Past the next burst the service is still probing.
    ASSERT_TRUE(m_service.waitFor(BURST + std::string("0..."), 5)) << dump();
    stopWhileWaiting();
    rmdir(SELECTOR_DEVICE_PATH);

    const std::vector<std::string>& out = m_service.lines();
    size_t verdictAt = indexOf(out, "line 0 is good!");
    ASSERT_LT(verdictAt + 3, out.size()) << dump();
    EXPECT_EQ(between(out, verdictAt, verdictAt + 4),
              (std::vector<std::string>{"line 0 is good!", REFUSED, "line 1 is good!", REFUSED}));
    EXPECT_EQ(countOf(out, NO_DEVICE), 0u);
    EXPECT_EQ(readFile(STANDIN_RECORD_PATH), "");
}

// A FIFO at the device path, that nobody writes: opened the usual way it would hold the
// service in open for good, SIGTERM included. It is no device: the request fails as a
// refused one, probing goes on, and SIGTERM stops the service in order.
TEST_F(VerdictTest, FifoAtDevicePathNeitherHangsNorKeepsTheServiceFromStopping)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    ASSERT_EQ(mkfifo(SELECTOR_DEVICE_PATH, 0644), 0) << strerror(errno);
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 0 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(m_service.waitFor(REFUSED, 5)) << dump();
    ASSERT_TRUE(m_service.waitFor(BURST + std::string("0..."), 5)) << dump();
    sys::expectOrderlyStop(m_service);
    unlink(SELECTOR_DEVICE_PATH);
    EXPECT_EQ(countOf(m_service.lines(), NO_DEVICE), 0u);
}

// A driver request that does not return: the stand-in reads its list of refusals from a
// FIFO that nobody writes. The verdict is on standard output meanwhile, not held in its
// buffer, and SIGTERM gives the request up (it is not restarted) and stops the service in
// order.
TEST_F(VerdictTest, BlockedDriverRequestHoldsNeitherTheVerdictNorTheStop)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    createDevice();
    // A second name, to reach the FIFO once the refusals are a plain file again.
    const std::string fifo = std::string(STANDIN_REFUSE_PATH) + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
    ASSERT_EQ(link(fifo.c_str(), STANDIN_REFUSE_PATH), 0) << strerror(errno);
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}})));
    ASSERT_TRUE(sys::waitUntilOpening(m_service.pid(), 2 * VERDICT_WAIT_S))
        << "no request blocked; " << dump();
    EXPECT_TRUE(m_service.waitFor("line 0 is good!", 5)) << "the verdict is held; " << dump();

    m_service.signal(SIGTERM);
    auto until = sys::deadline(5);
    while (readFile(STANDIN_RECORD_PATH).empty() && sys::msLeft(until) > 0)
        sys::sleepFor(0.02);
    EXPECT_EQ(deviceRequests(), std::vector<std::string>{"eth2 1 accepted"})
        << "the blocked request was not given up on SIGTERM";

    // Whatever the service does next, no request of it blocks any more.
    const std::string plain = std::string(STANDIN_REFUSE_PATH) + ".new";
    writeFile(plain, "");
    ASSERT_EQ(rename(plain.c_str(), STANDIN_REFUSE_PATH), 0) << strerror(errno);
    int status = 0;
    bool ended = false;
    for (until = sys::deadline(5); !ended && sys::msLeft(until) > 0;) {
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // a reader waits: it goes on
        if (writer >= 0)
            close(writer);
        ended = m_service.waitExit(0.05, status);
    }
    ASSERT_TRUE(ended) << "no stop within 5 s of SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where descriptor fd of process pid leads.
std::string descriptorTarget(pid_t pid, int fd)
{
    char link[256];
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n < 0 ? std::string("closed") : std::string(link, size_t(n));
}

// Started with its standard descriptors closed, the service must not let a file or socket
// of its own take one of their numbers: the trace would land in the log, a socket or the
// gateway file, and whatever reads standard input would take the service's own data.
TEST_F(VerdictTest, ClosedStandardDescriptorsKeepTheTraceOutOfTheLog)
{
    if (getenv("SERVICE_WRAPPER"))
        GTEST_SKIP() << "the shell that closes the descriptor would run the wrapper unwrapped";
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    createDevice();
    writeFile("/etc/kalvet/gateway.conf",
              sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}}));
    // The stand-in is preloaded into the service alone: a sanitized build's stand-in cannot
    // load into an uninstrumented shell.
    ASSERT_TRUE(m_service.start({"/bin/sh", "-c",
                                 "LD_PRELOAD=\"$1\" exec \"$0\" app <&- >&- 2>&-",
                                 LINEDETECT_BIN, SELECTOR_STANDIN},
                                false));
    ASSERT_TRUE(sys::waitForRequests(2, VERDICT_WAIT_S));
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        EXPECT_EQ(descriptorTarget(m_service.pid(), fd), "/dev/null") << "descriptor " << fd;
    sys::expectOrderlyStop(m_service);
    std::string log = readFile(TEST_LOG_PATH);
    EXPECT_EQ(log.find(sys::START_LINE), std::string::npos) << log;
    EXPECT_EQ(log.find("use port"), std::string::npos) << log; // printed only
    EXPECT_EQ(recordTexts().back(), sys::END_RECORD);
}

// Descriptors exhausted by a low limit (`ulimit -n`), counted from the three
// standard ones and the instance lock, held from the start (with none left the
// loader cannot even open the libraries).
// With one, the log's: the gateway file cannot be opened, and start-up ends
// with status 1 and the system's reason. With two, line 0 gets a socket, line 1
// retries on every tick and is judged all the same, and the device cannot be
// opened at the first evaluation, neither for line 0's verdict nor for line 1's,
// which stops the service in order.
struct LimitCase {
    const char* name;
    int limit;
    int exitStatus;
    std::vector<std::string> tail; // the last lines printed
    std::string lastRecord;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c)
{
    return out << c.name;
}

const LimitCase LIMIT_CASES[] = {
    {"OnlyTheLog", 5, 1, {START_LINE}, std::string("2 R204 config ") + strerror(EMFILE)},
    {"OneSocket",
     6,
     0,
     {"line 0 is good!", NO_DEVICE, "socket failed", "line 1 is trouble!!!", NO_DEVICE, END_LINE},
     END_RECORD},
};

class DescriptorLimitTest : public VerdictTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimitTest, StartUpOrTheFirstEvaluationEndsTheServiceWithItsReason)
{
    const LimitCase& c = GetParam();
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    createDevice();
    writeFile("/etc/kalvet/gateway.conf",
              sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}}));
    // Only the standard descriptors go with the service, whatever the test holds;
    // they are closed before the limit, which leaves the shell no room to move them.
    // The stand-in is preloaded into the service alone: a sanitized build's cannot be
    // loaded into the shell. A sanitized service's leak check at exit needs descriptors
    // of its own (/proc/self/task), which the limit leaves none of: it is off here
    // alone, and every other test checks the service for leaks.
    ASSERT_TRUE(m_service.start({"/bin/sh", "-c",
                                 "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n " +
                                     std::to_string(c.limit) +
                                     " && export LD_PRELOAD=\"$1\" && export "
                                     "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" && "
                                     "exec \"$0\" app",
                                 LINEDETECT_BIN, SELECTOR_STANDIN},
                                false));
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(VERDICT_WAIT_S + 5, status)) << dump();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    ASSERT_FALSE(recordTexts().empty());
    EXPECT_EQ(recordTexts().back(), c.lastRecord);
    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GE(out.size(), c.tail.size()) << dump();
    EXPECT_EQ(between(out, out.size() - c.tail.size(), out.size()), c.tail) << dump();
    EXPECT_EQ(readFile(STANDIN_RECORD_PATH), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimitTest, ::testing::ValuesIn(LIMIT_CASES),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                             return std::string(param.param.name);
                         });

char randomByte(std::mt19937& rng)
{
    return char(rng() % 256);
}

// Lines of random bytes of every size (no newline inside), some with an '='
// or in brackets, some ending in CR LF; then a 20 KB key with a NUL value.
std::string junkLines(std::mt19937& rng)
{
    std::string junk;
    for (int i = 0; i < 60; ++i) {
        size_t sizes[] = {0, 1, 2, 3, 40, 200, 1023, 1024, 1500, 5000};
        size_t size = sizes[rng() % 10];
        std::string line;
        for (size_t k = 0; k < size; ++k) {
            char c = randomByte(rng);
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
    return junk + std::string(20000, 'x') + "=" + std::string(3000, '\0') + "\n";
}

// 20 rounds of 50 datagrams of random size and bytes, from a random sender to
// line 0's or line 1's probe port; half of them carry the line's own id, but
// from line 1's server (`fakeServer`) never a full-size one with line 1's id.
// Returns how many were sent.
int sendStrayDatagrams(CProcess& service, std::mt19937& rng, const std::vector<int>& senders,
                       int fakeServer)
{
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
                c = randomByte(rng);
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
        service.pumpFor(0.4);
    }
    return sent;
}

// Line 1's queries (its id, from 127.0.0.3:3501) waiting at the socket.
int line1QueriesAt(int fakeServer)
{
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
    return queries;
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
    int fakeServer = boundUdpSocket("127.0.0.54", 53);
    ASSERT_GE(fakeServer, 0);

    std::mt19937 rng(20051015);
    const std::vector<GatewayLine> lines = {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                            {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}};
    ASSERT_TRUE(startService(junkLines(rng) + "\n" + sys::gatewayText(lines)));

    std::vector<std::string> startup = {START_LINE};
    std::vector<std::string> ignored;
    sys::configTrace(lines, startup, ignored);
    appendLines(startup, {"Err: Dns2 0 ip == 0!!", "line 0 use port 3501 ----------",
                          "Err: Dns2 1 ip == 0!!", "line 1 use port 3501 ----------"});
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();

    struct Sender {
        const char* ip;
        uint16_t port; // 0 = any
    };
    const Sender senderAddresses[] = {{"127.0.0.1", 0},     {"127.0.0.77", 0}, {"127.0.0.53", 5353},
                                      {"127.0.0.54", 5353}, {"127.0.0.3", 0},  {"127.0.0.2", 53}};
    std::vector<int> senders;
    for (const Sender& s : senderAddresses) {
        senders.push_back(boundUdpSocket(s.ip, s.port));
        ASSERT_GE(senders.back(), 0) << s.ip << ":" << s.port;
    }
    senders.push_back(fakeServer); // line 1's server address and port: only bad data from here
    EXPECT_GT(sendStrayDatagrams(m_service, rng, senders, fakeServer), 900);

    ASSERT_TRUE(m_service.waitFor("line 0 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(2, 2));
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"eth2 1 accepted", "eth3 0 accepted"}));
    ASSERT_TRUE(m_service.running()) << "the service ended";
    // Line 1 was probed all along: its queries reached the stand-in server.
    EXPECT_GT(line1QueriesAt(fakeServer), 0);
    for (int s : senders)
        close(s);

    stopWhileWaiting();
    const std::vector<std::string>& out = m_service.lines();
    ASSERT_GT(out.size(), startup.size()) << dump();
    EXPECT_EQ(between(out, 0, startup.size()), startup);
    size_t good = indexOf(out, "line 0 is good!");
    ASSERT_LT(good + 1, out.size());
    EXPECT_EQ(out[good + 1], "line 1 is trouble!!!");
    EXPECT_GT(countOf(out, "recvfrom bad data!"), 0u);
    EXPECT_EQ(indexOf(out, "Success! line = 1"), out.size());
    EXPECT_EQ(out.back(), END_LINE);
}

// A stranger's datagram every 50 ms at line 0's probe port until `line` is
// printed or `seconds` have passed; counts what it sent.
bool waitWhileStreaming(CProcess& service, int stranger, const std::string& line, double seconds,
                        int& sent)
{
    const sockaddr_in port = socketAddress("127.0.0.2", 3501);
    auto until = sys::deadline(seconds);
    while (indexOf(service.lines(), line) == service.lines().size()) {
        if (sys::msLeft(until) == 0 || !service.running())
            return false;
        if (sendto(stranger, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&port), sizeof port) ==
            4)
            ++sent;
        service.pumpFor(0.05);
    }
    return true;
}

// Lines 0 and 1, each with a server of its own; line 1's can be made silent through the
// responder's mode file. Returns once both sockets are bound.
void VerdictTest::startLine1ToFallSilent()
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53"}));
    ASSERT_TRUE(sys::startResponder(m_silent, "answer", {"127.0.0.54"}, sys::responderLog("answer"),
                                    sys::RESPONDER_MODE_FILE));
    createDevice();
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();
}

// The verdicts of such a run where line 1's server fell silent and nothing else changed.
void expectOnlyLine1FellSilent(const std::vector<std::string>& out)
{
    EXPECT_EQ(verdictsIn(out), (std::vector<std::string>{"line 0 is good!", "line 1 is good!",
                                                         "line 1 is trouble!!!"}));
    EXPECT_EQ(deviceRequests(),
              (std::vector<std::string>{"eth2 1 accepted", "eth3 1 accepted", "eth3 0 accepted"}));
}

// Twenty stray datagrams a second at one line's port, faster than a quiet
// 100 ms ever comes: the ticks still fall due, so both lines get their
// verdicts, and line 1, whose servers die during the stream, is reported in
// trouble within two windows. Each stray datagram is turned down on its own.
TEST_F(VerdictTest, StrayDatagramStreamKeepsTheSchedule)
{
    startLine1ToFallSilent();
    if (HasFatalFailure())
        return;
    int stranger = boundUdpSocket("127.0.0.77", 0);
    ASSERT_GE(stranger, 0);

    int sent = 0;
    ASSERT_TRUE(waitWhileStreaming(m_service, stranger, "line 1 is good!", VERDICT_WAIT_S, sent))
        << dump();
    writeFile(sys::RESPONDER_MODE_FILE, "silent\n");
    ASSERT_TRUE(
        waitWhileStreaming(m_service, stranger, "line 1 is trouble!!!", 2 * VERDICT_WAIT_S, sent))
        << dump();
    close(stranger);
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    expectOnlyLine1FellSilent(out);
    EXPECT_EQ(countOf(out, "recvfrom bad data!"), size_t(sent));
}

// Strangers sending to one address as fast as they can, each from its own thread, for as
// long as the object lives.
class CFlood {
public:
    CFlood(const std::vector<int>& senders, const sockaddr_in& to)
    {
        for (int fd : senders)
            m_threads.emplace_back([this, fd, to] {
                while (m_on.load(std::memory_order_relaxed))
                    sendto(fd, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            });
    }
    ~CFlood()
    {
        m_on = false;
        for (std::thread& t : m_threads)
            t.join();
    }
    CFlood(const CFlood&) = delete;
    CFlood& operator=(const CFlood&) = delete;

private:
    std::atomic<bool> m_on{true};
    std::vector<std::thread> m_threads;
};

// Datagrams the kernel dropped at a full receive buffer of the UDP socket bound to
// ip:port (this network namespace's /proc/net/udp); -1 when there is no such socket.
long udpDrops(const char* ip, uint16_t port)
{
    char local[32];
    snprintf(local, sizeof local, "%08X:%04X", inet_addr(ip), port);
    std::ifstream table("/proc/net/udp");
    for (std::string row; std::getline(table, row);) {
        std::istringstream fields(row);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.size() >= 13 && f[1] == local)
            return std::stol(f.back());
    }
    return -1;
}

// Three strangers flooding line 0's probe port faster than the service can read (its
// socket's buffer overflows): the ticks still fall due between datagrams, so both lines
// get their verdicts while the flood lasts. Line 0's may be trouble: its replies drown.
TEST_F(VerdictTest, StrayDatagramFloodHoldsNoVerdictBack)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.54"}));
    createDevice();
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();
    std::vector<int> strangers;
    for (const char* ip : {"127.0.0.77", "127.0.0.78", "127.0.0.79"}) {
        strangers.push_back(boundUdpSocket(ip, 0));
        ASSERT_GE(strangers.back(), 0) << ip;
    }
    bool verdict;
    long drops;
    {
        CFlood flood(strangers, socketAddress("127.0.0.2", 3501));
        // The bound is only for a service that never judges again; verdicts come in 10 s.
        verdict = m_service.waitFor("line 1 is good!", 3 * VERDICT_WAIT_S);
        drops = udpDrops("127.0.0.2", 3501);
    }
    for (int fd : strangers)
        close(fd);
    const std::vector<std::string> verdicts = verdictsIn(m_service.lines());
    ASSERT_TRUE(verdict) << "no verdict for line 1 while flooded; verdicts: "
                         << ::testing::PrintToString(verdicts);
    EXPECT_GT(drops, 0) << "the flood never out-ran the service: it tests nothing";
    ASSERT_TRUE(m_service.running()) << "the service ended";
    stopWhileWaiting();
    // Line 0 was judged in the same evaluation, whatever its verdict.
    EXPECT_EQ(std::count_if(verdicts.begin(), verdicts.end(),
                            [](const std::string& v) {
                                return v == verdictLine(0, true) || v == verdictLine(0, false);
                            }),
              1)
        << ::testing::PrintToString(verdicts);
}

// A stranger's flood at line 0's port, as fast as one sender goes, from before the first
// verdicts on; line 1's server falls silent meanwhile. Line 0 stays good and line 1 is
// reported in trouble, as without the flood, and what is printed of the strays stays
// bounded: no more than the allowance of lines of their own before each second's line for
// the rest, which shows how many the socket filter kept out.
TEST_F(VerdictTest, StrayFloodChangesNoVerdictAndItsLinesStayBounded)
{
    startLine1ToFallSilent();
    if (HasFatalFailure())
        return;
    CProcess flood;
    ASSERT_TRUE(flood.start(
        {STRAY_FLOOD, "--from", "127.0.0.77", std::to_string(m_service.pid()), "127.0.0.2", "0"},
        false));
    ASSERT_TRUE(m_service.waitFor("line 1 is good!", VERDICT_WAIT_S)) << dump();
    writeFile(sys::RESPONDER_MODE_FILE, "silent\n");
    ASSERT_TRUE(m_service.waitFor("line 1 is trouble!!!", 2 * VERDICT_WAIT_S)) << dump();
    flood.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(flood.waitExit(10, status));
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    expectOnlyLine1FellSilent(out);
    const std::string second = "recvfrom bad data! line 0: ";
    size_t own = 0, mostOwn = 0, seconds = 0, keptOut = 0;
    for (const std::string& line : out) {
        if (line == "recvfrom bad data!") {
            mostOwn = std::max(mostOwn, ++own);
        } else if (line.compare(0, second.size(), second) == 0) {
            ++seconds;
            own = 0;
            if (line.find(" 0 of them dropped unread") == std::string::npos)
                ++keptOut;
        }
    }
    EXPECT_LE(mostOwn, STRAYS_SHOWN_PER_SECOND) << "lines of their own within one second";
    EXPECT_GT(seconds, 0u) << "the rest of each second is counted";
    if (!checkSkippedUnderEmulation("it passes no socket's drop count through (SO_MEMINFO)")) {
        EXPECT_GT(keptOut, 0u) << "the filter keeps strays out";
    }
}

// A flood from line 1's own server address and port 53, which the socket filter cannot
// tell from its replies by where it comes from. Line 1 bursts last in the tick, after line
// 0's pauses: a service that slept through them found line 1's queue full when its replies
// came. Both lines stay good over two more windows, and the service saw the flood.
TEST_F(VerdictTest, FloodFromAServersOwnAddressTurnsNoGoodLineToTrouble)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.54"}));
    createDevice();
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();
    CProcess flood;
    // A rate a loaded sandbox keeps up, far beyond what a 160 ms blind spot survives.
    ASSERT_TRUE(flood.start({STRAY_FLOOD, "--from", "127.0.0.54:53",
                             std::to_string(m_service.pid()), "127.0.0.3", "20000"},
                            false));
    ASSERT_TRUE(m_service.waitFor(verdictLine(1, true), VERDICT_WAIT_S)) << dump();
    for (int burst = 0; burst < 2 * BURSTS_PER_WINDOW + 1; ++burst)
        ASSERT_TRUE(m_service.waitFor(burstLine(1), VERDICT_WAIT_S)) << dump();
    flood.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(flood.waitExit(10, status));
    stopWhileWaiting();

    const std::vector<std::string>& out = m_service.lines();
    EXPECT_EQ(verdictsIn(out), (std::vector<std::string>{verdictLine(0, true), verdictLine(1, true)}));
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"eth2 1 accepted", "eth3 1 accepted"}));
    // The flood ran: the sender put out its datagrams and the service counted them.
    unsigned long long sent = 0;
    ASSERT_FALSE(flood.lines().empty());
    ASSERT_EQ(sscanf(flood.lines().back().c_str(), "sent %llu", &sent), 1);
    EXPECT_GT(sent, 20000u) << "less than a second of flood";
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& line) {
        return startsWith(line, "recvfrom bad data! line 1: ");
    })) << "the service never saw more than a second's allowance of the flood";
}

// Forged replies, from line 0's own server address and port 53 with line 0's id, which
// no socket filter can keep out and which pass the reply test, as fast as one sender
// goes, while standard output goes to a reader slower than the service's lines (a busy
// journal): each pass of the loop is held by its writes, and finds the queue full again
// when it comes back. The tick must still come when it is due, or there is no burst and
// no evaluation: the first verdicts reach the driver all the same.
TEST_F(VerdictTest, RepliesFasterThanTheServiceReadsHoldNoTickBack)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.54"}));
    createDevice();
    ASSERT_TRUE(startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                               {"eth3", "1", "127.0.0.3", "127.0.0.54", "", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 use port 3501 ----------", 10)) << dump();
    char id[8];
    snprintf(id, sizeof id, "%#06x", unsigned(g_queryId[0]));
    CProcess flood;
    ASSERT_TRUE(flood.start({STRAY_FLOOD, "--from", "127.0.0.53:53", "--id", id,
                             std::to_string(m_service.pid()), "127.0.0.2", "0"},
                            false));
    // 50 kB a second in small reads: far less than a line for each datagram read, and
    // never room enough in the pipe for the service to drain its queue between waits.
    // The bound is only for a loop that never ticks; the verdicts come within a few windows.
    auto until = sys::deadline(6 * VERDICT_WAIT_S);
    while (deviceRequests().size() < 2 && sys::msLeft(until) > 0 && m_service.running()) {
        m_service.pump(0, 500);
        sys::sleepFor(0.01);
    }
    const std::vector<std::string> requests = deviceRequests();
    long drops = udpDrops("127.0.0.2", 3501);
    flood.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(flood.waitExit(10, status));
    m_service.pumpFor(1); // what it printed meanwhile, so that it is back in its waits
    ASSERT_TRUE(m_service.running()) << "the service ended";
    stopWhileWaiting();

    // Line 0's replies may drown in the flood; line 1's come.
    ASSERT_EQ(requests.size(), 2u) << "no first verdicts at the driver under the flood";
    EXPECT_EQ(requests[1], "eth3 1 accepted");
    // The flood ran and out-ran the service: the sender put out its datagrams, the kernel
    // dropped some at the full queue, and the service read far more of them than a
    // window's queries.
    unsigned long long sent = 0;
    ASSERT_FALSE(flood.lines().empty());
    ASSERT_EQ(sscanf(flood.lines().back().c_str(), "sent %llu", &sent), 1);
    EXPECT_GT(sent, 100000u);
    EXPECT_GT(drops, 0) << "the flood never out-ran the service: it tests nothing";
    EXPECT_GT(countOf(m_service.lines(), "Success! line = 0"), 1000u);
}

// Each line's first server cannot be sent to (no route; a typo, which reads
// as 255.255.255.255), its second answers: the line is good.
TEST_F(VerdictTest, FailedSendToDns1LeavesDns2ToProveTheLine)
{
    ASSERT_TRUE(sys::startResponder(m_responder, "answer", {"127.0.0.53", "127.0.0.54"}));
    createDevice();
    ASSERT_TRUE(
        startService(sys::gatewayText({{"eth2", "1", "127.0.0.2", "192.0.2.1", "127.0.0.53", ""},
                                       {"eth3", "1", "127.0.0.3", "abc", "127.0.0.54", ""}})));
    ASSERT_TRUE(m_service.waitFor("line 1 is good!", VERDICT_WAIT_S)) << dump();
    ASSERT_TRUE(sys::waitForRequests(2, 2));
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"eth2 1 accepted", "eth3 1 accepted"}));
    stopWhileWaiting();
    const std::vector<std::string>& out = m_service.lines();
    EXPECT_EQ(verdictsIn(out), (std::vector<std::string>{"line 0 is good!", "line 1 is good!"}));
    EXPECT_GT(countOf(out, "sendto failed. info:" + std::string(strerror(ENETUNREACH))), 0u);
    EXPECT_GT(countOf(out, "sendto failed. info:" + std::string(strerror(EACCES))), 0u);
}

} // namespace
