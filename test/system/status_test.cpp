// What the running service tells beside the driver: its status file, read as a reader
// would (JSON, parsed by Python's own module), and the init system's notify messages,
// received on a real AF_UNIX datagram socket named by NOTIFY_SOCKET.
#include "service_process.h"

#include "core/run_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using sys::CProcess;
using sys::GatewayLine;

namespace {

// The init system's end of the protocol.
class CNotifyListener {
public:
    CNotifyListener()
    {
        m_path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/var/tmp") + "/notify";
        unlink(m_path.c_str());
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        setenv("NOTIFY_SOCKET", m_path.c_str(), 1);
    }
    ~CNotifyListener()
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        close(m_fd);
        unlink(m_path.c_str());
    }
    // The next message that starts with `prefix`, the others on the way kept in seen().
    std::string waitFor(const std::string& prefix, double seconds)
    {
        auto until = sys::deadline(seconds);
        while (sys::msLeft(until) > 0) {
            timeval wait = {0, 100000};
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[2048];
            ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0)
                continue;
            std::string message(buffer, size_t(n));
            m_seen.push_back(message);
            if (message.compare(0, prefix.size(), prefix) == 0)
                return message;
        }
        return "";
    }
    const std::vector<std::string>& seen() const { return m_seen; }

private:
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_seen;
};

// Facts of the status file, one per line, as a reader parses it: "" when it does not parse.
std::string statusFacts(const std::string& expression)
{
    std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(" +
                          expression + ")' " + STATUS_FILE_PATH + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Waits until the expression over the status file gives `want`; the last value otherwise.
std::string waitForFacts(const std::string& expression, const std::string& want, double seconds)
{
    auto until = sys::deadline(seconds);
    std::string got = statusFacts(expression);
    while (got != want && sys::msLeft(until) > 0) {
        sys::sleepFor(0.2);
        got = statusFacts(expression);
    }
    return got;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        sys::removeEarlierFiles();
        startTestLog(0, /*writeOnly=*/true);
        createDevice();
    }
    bool startService(const std::vector<GatewayLine>& lines)
    {
        writeFile("/etc/kalvet/gateway.conf", sys::gatewayText(lines));
        return m_service.start({LINEDETECT_BIN, "app"}, true);
    }
    CProcess m_service;
};

// Line 0 answered, line 1 answered with SERVFAIL (still good: any accepted reply counts),
// line 2 asks a server that never answers, line 3 has no address.
const std::vector<GatewayLine> PROBED_LINES = {
    {"eth0", "1", "127.0.0.2", "127.0.0.53", "127.0.0.63", ""},
    {"eth1", "1", "127.0.0.3", "127.0.0.54", "", ""},
    {"eth2", "1", "127.0.0.4", "127.0.0.55", "", ""},
    {"eth3", "1", "", "127.0.0.53", "", ""},
};

TEST_F(StatusTest, EachLineAsObservedAndTheInitSystemTold)
{
    CProcess answer, servfail;
    ASSERT_TRUE(sys::startResponder(answer, "answer", {"127.0.0.53", "127.0.0.63"}));
    ASSERT_TRUE(sys::startResponder(servfail, "servfail", {"127.0.0.54"}));
    CNotifyListener notify;
    setenv("WATCHDOG_USEC", "400000", 1);
    ASSERT_TRUE(startService(PROBED_LINES));

    std::string ready = notify.waitFor("READY=1", 10);
    EXPECT_EQ(ready.substr(0, 15), "READY=1\nSTATUS=") << ready;
    EXPECT_NE(notify.waitFor("WATCHDOG=1", 5), "") << "no watchdog";
    EXPECT_NE(notify.waitFor("WATCHDOG=1", 5), "") << "one watchdog only";

    const std::string verdicts = "\" \".join(l[\"verdict\"] for l in d[\"lines\"])";
    ASSERT_EQ(waitForFacts(verdicts, "good good trouble not judged", 30),
              "good good trouble not judged");
    std::string status = notify.waitFor("STATUS=line 0 good", 30);
    EXPECT_NE(status.find(" | line 1 good"), std::string::npos) << status;
    EXPECT_NE(status.find(" | line 2 trouble since "), std::string::npos) << status;
    EXPECT_NE(status.find(", no reply for "), std::string::npos) << status;
    EXPECT_NE(status.find(" | line 3 not probed: no address"), std::string::npos) << status;

    EXPECT_EQ(statusFacts("d[\"version\"], d[\"pid\"] == " + std::to_string(m_service.pid()) +
                          ", d[\"mode\"], d[\"idle_reason\"]"),
              "1 True probing None");
    // Two servers each asked and each answering; the round trips measured, the upper bound
    // never below the lower, and the window closed before the document was written.
    EXPECT_EQ(statusFacts("[(s[\"server\"], s[\"queries\"] > 0, s[\"queries\"] == s[\"replies\"], "
                          "s[\"rtt_min_ms\"] <= s[\"rtt_mean_ms\"] <= s[\"rtt_max_ms\"], "
                          "s[\"rtt_mean_ms\"] <= s[\"rtt_upper_mean_ms\"] <= s[\"rtt_upper_max_ms\"]) "
                          "for s in d[\"lines\"][0][\"window\"][\"per_server\"]], "
                          "0 < d[\"lines\"][0][\"window\"][\"closed_ms\"] <= d[\"written_ms\"]"),
              "[('127.0.0.53', True, True, True, True), ('127.0.0.63', True, True, True, True)] True");
    EXPECT_EQ(statusFacts("[(l[\"last_reply\"] or {}).get(\"rcode_name\") for l in d[\"lines\"]]"),
              "['NOERROR', 'SERVFAIL', None, None]");
    EXPECT_EQ(statusFacts("d[\"lines\"][2][\"window\"][\"replies\"], "
                          "d[\"lines\"][2][\"window\"][\"queries\"] > 0"),
              "0 True");
    EXPECT_EQ(statusFacts("[l[\"socket\"] for l in d[\"lines\"]][3], d[\"lines\"][3][\"problem\"]"),
              "{'state': 'none', 'reason': 'no address', 'error': None} no address");
    EXPECT_EQ(statusFacts("[[c[\"verdict\"] for c in l[\"changes\"]] for l in d[\"lines\"]]"),
              "[['good'], ['good'], ['trouble'], []]");

    // Root's alone.
    struct stat dir, file;
    ASSERT_EQ(stat(RUN_DIR, &dir), 0);
    ASSERT_EQ(stat(STATUS_FILE_PATH, &file), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);

    sys::expectOrderlyStop(m_service);
    EXPECT_NE(notify.waitFor("STOPPING=1", 5), "") << ::testing::PrintToString(notify.seen());
}

// A line's socket as it changes, written when it changes: an address not on the host
// cannot be bound; once the host has it, the next tick's attempt binds.
TEST_F(StatusTest, SocketStateWrittenAsItChanges)
{
    ASSERT_TRUE(startService({{"eth0", "1", "10.9.9.9", "127.0.0.53", "", ""},
                              {"eth1", "1", "127.0.0.3", "127.0.0.53", "", ""}}));
    const std::string socket0 = "d[\"lines\"][0][\"socket\"]";
    EXPECT_EQ(waitForFacts(socket0,
                           "{'state': 'none', 'reason': 'bind failed', "
                           "'error': 'Cannot assign requested address'}",
                           10),
              "{'state': 'none', 'reason': 'bind failed', "
              "'error': 'Cannot assign requested address'}");
    ASSERT_EQ(system("ip address add 10.9.9.9/32 dev lo"), 0);
    EXPECT_EQ(waitForFacts(socket0 + "[\"state\"]", "bound", 10), "bound");
    EXPECT_EQ(statusFacts(socket0 + "[\"port\"] in range(3500, 3599)"), "True");
    sys::expectOrderlyStop(m_service);
    EXPECT_EQ(system("ip address del 10.9.9.9/32 dev lo"), 0);
}

// A stranger's flood at line 0's port, past the allowance a second: the socket filter drops
// it in the kernel, so few strays are read, and the window's `dropped` shows the flood.
TEST_F(StatusTest, AFloodTheFilterDropsShows)
{
    if (checkSkippedUnderEmulation("it passes no socket's drop count through (SO_MEMINFO)"))
        return;
    CProcess answer, flood;
    ASSERT_TRUE(sys::startResponder(answer, "answer", {"127.0.0.53"}));
    ASSERT_TRUE(startService({{"eth0", "1", "127.0.0.2", "127.0.0.53", "", ""},
                              {"eth1", "1", "127.0.0.3", "127.0.0.53", "", ""}}));
    ASSERT_EQ(waitForFacts("d[\"lines\"][0][\"socket\"][\"state\"]", "bound", 10), "bound");
    ASSERT_TRUE(flood.start(
        {STRAY_FLOOD, "--from", "127.0.0.77", std::to_string(m_service.pid()), "127.0.0.2", "0"},
        false));
    EXPECT_EQ(waitForFacts("(d[\"lines\"][0][\"window\"] or {}).get(\"dropped\", 0) > 0", "True", 60),
              "True");
    flood.signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(flood.waitExit(10, status));
    sys::expectOrderlyStop(m_service);
}

struct IdleCase {
    const char* name;
    std::vector<GatewayLine> lines;
    const char* reason;
};

class IdleStatusTest : public StatusTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleStatusTest, SaysWhy)
{
    CNotifyListener notify;
    ASSERT_TRUE(startService(GetParam().lines));
    EXPECT_EQ(notify.waitFor("READY=1", 10),
              std::string("READY=1\nSTATUS=idle: ") + GetParam().reason);
    EXPECT_EQ(waitForFacts("d[\"mode\"], d[\"idle_reason\"]",
                           std::string("idle ") + GetParam().reason, 10),
              std::string("idle ") + GetParam().reason);
    sys::expectOrderlyStop(m_service);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, IdleStatusTest,
    ::testing::Values(IdleCase{"NoLine", {}, "fewer than two lines enabled"},
                      IdleCase{"OneLine",
                               {{"eth0", "1", "127.0.0.2", "127.0.0.53", "", ""}},
                               "fewer than two lines enabled"},
                      IdleCase{"TwoPppLines",
                               {{"ppp0", "1", "", "", "", ""}, {"ppp1", "1", "", "", "", ""}},
                               "no line qualifies for probing"}),
    [](const ::testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.name); });

// Without NOTIFY_SOCKET nothing is sent, and a status file that cannot be written stops
// nothing: one line says so, once, and the lines are judged as ever.
TEST_F(StatusTest, UnwritableStatusSaidOnceAndTheServiceGoesOn)
{
    unsetenv("NOTIFY_SOCKET");
    writeFile(RUN_DIR, "not a directory");
    CProcess answer;
    ASSERT_TRUE(sys::startResponder(answer, "answer", {"127.0.0.53", "127.0.0.63"}));
    ASSERT_TRUE(startService({PROBED_LINES[0], PROBED_LINES[0]}));
    ASSERT_TRUE(m_service.waitFor(verdictLine(0, true), 30));
    ASSERT_TRUE(m_service.waitFor(verdictLine(1, true), 30));
    int said = 0;
    for (const std::string& line : m_service.lines())
        said += line.rfind("status file /run/linedetect/status.json cannot be written: ", 0) == 0;
    EXPECT_EQ(said, 1) << ::testing::PrintToString(m_service.lines());
    sys::expectOrderlyStop(m_service);
    remove(RUN_DIR);
}

} // namespace
