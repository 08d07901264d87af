// linedetect-check as a program beside the running service: --status follows the lines'
// verdicts and tells a stopped service from a running one; --probe says that it shares the
// lines' addresses with the service and shows the service's verdict beside its own. Every
// wait is for a state, bounded far beyond what it takes on a loaded machine.
#include "service_process.h"

#include "core/run_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using sys::CProcess;
using sys::GatewayLine;

namespace {

struct CheckRun {
    int status; // the exit status; -1 when it did not exit
    std::string out;
};

CheckRun runCheck(const std::string& args)
{
    CheckRun run = {-1, ""};
    FILE* p = popen((std::string(LINEDETECT_CHECK) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        run.out.append(buffer, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs `--status` until it exits with `want` and says `text`; the last run otherwise.
CheckRun waitForStatus(int want, double seconds, const std::string& text = "")
{
    auto until = sys::deadline(seconds);
    CheckRun run = runCheck("--status");
    while ((run.status != want || run.out.find(text) == std::string::npos) &&
           sys::msLeft(until) > 0) {
        sys::sleepFor(0.5);
        run = runCheck("--status");
    }
    return run;
}

class CheckLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        sys::removeEarlierFiles();
        startTestLog(0, /*writeOnly=*/true);
        createDevice();
    }
    CProcess m_service;
};

TEST_F(CheckLiveTest, StatusFollowsTheServiceAndItsLines)
{
    SKIP_UNDER_EMULATION("the DNS responder is a target program, which it cannot start without binfmt");
    const std::string modeFile = "/var/tmp/line1.mode";
    writeFile(modeFile, "silent\n");
    CProcess answer, line1;
    ASSERT_TRUE(sys::startResponder(answer, "answer", {"127.0.0.53"}));
    ASSERT_TRUE(sys::startResponder(line1, "answer", {"127.0.0.54"}, "", modeFile));
    writeFile("/etc/kalvet/gateway.conf",
              sys::gatewayText({{"lo", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                {"lo", "1", "127.0.0.3", "127.0.0.54", "", ""}}));
    EXPECT_EQ(runCheck("--status").status, 2) << "no service yet";
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN, "app"}, true));

    CheckRun run = waitForStatus(1, 120, "\n1     lo         trouble ");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("\n1     lo         trouble "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n0     lo         good "), std::string::npos) << run.out;
    writeFile(modeFile, "answer\n");
    run = waitForStatus(0, 120);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\n0     lo         good "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n1     lo         good "), std::string::npos) << run.out;

    // Beside the running service, the probe says so and shows the service's verdict.
    run = runCheck("--probe");
    EXPECT_NE(run.out.find("the service runs (pid " + std::to_string(m_service.pid()) + ")"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("line 0: good as the service would judge it; the service: good since "),
              std::string::npos)
        << run.out;

    // A stopped service must not look healthy: once its status is two windows old, 2.
    m_service.signal(SIGSTOP);
    run = waitForStatus(2, 120);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("stopped or hung"), std::string::npos) << run.out;
    EXPECT_EQ(runCheck("--status --prometheus").out.find("linedetect_up 0\n") == std::string::npos,
              false);
    m_service.signal(SIGCONT);
    run = waitForStatus(0, 120);
    EXPECT_EQ(run.status, 0) << run.out;

    m_service.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(30, status));
    run = runCheck("--status");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("no longer runs"), std::string::npos) << run.out;
}

} // namespace
