// The built service as a process: start modes and detachment, the log client's
// retries, an unreadable gateway file, and the idle decision after the
// validation pass, each ended by a signal as an operator would.
#include "service_process.h"

#include "core/run_dir.h"
#include "core/single_instance.h"

#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <ostream>

using sys::CProcess;
using sys::EINTR_RECORD;
using sys::END_LINE;
using sys::END_RECORD;
using sys::GatewayLine;
using sys::START_LINE;
using sys::START_RECORD;

namespace {

const char* const SIGNAL_MASKS_UNDER_QEMU =
    "it catches every signal itself, so /proc shows none ignored and all caught";

// Start-up output of a gateway file whose lines need no lease file.
struct Expected {
    std::vector<std::string> console{START_LINE};
    std::vector<std::string> records{START_RECORD};
};

Expected startup(const std::vector<GatewayLine>& lines)
{
    Expected e;
    sys::configTrace(lines, e.console, e.records);
    return e;
}

// True when some socket holds ip:port, i.e. our own bind is refused as in use.
bool portHeld(const char* ip, uint16_t port)
{
    int s = boundUdpSocket(ip, port);
    if (s < 0)
        return errno == EADDRINUSE;
    close(s);
    return false;
}

// A well-formed reply with line 0's id, from a stranger: a socket that is read
// would print "recvfrom bad data!".
void sendToLine0()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char reply[20] = {0xFA, 0x30, 0x81, 0x80, 0x00, 0x01};
    sockaddr_in to = socketAddress("127.0.0.2", 3501);
    sendto(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        sys::removeEarlierFiles();
    }

    // The service with the test resource file and this gateway file.
    bool startService(const std::vector<std::string>& args, const std::vector<GatewayLine>& lines)
    {
        writeFile("/etc/kalvet/gateway.conf", sys::gatewayText(lines));
        startTestLog(0, /*writeOnly=*/true);
        createDevice();
        std::vector<std::string> argv = {LINEDETECT_BIN};
        appendLines(argv, args);
        return m_service.start(argv, true);
    }

    CProcess m_service;
};

// --- Memory after loading ----------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// The process's anonymous resident memory (its heap and the like) in kB; -1 when unknown.
long residentAnonKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        long kb = 0;
        if (key == "RssAnon:" && status >> kb)
            return kb;
    }
    return -1;
}

// Once loaded, a gateway file of many keys (tens of megabytes of small blocks while it is
// read) leaves the service no bigger than a small file does: what the document took goes
// back to the system for the months the service runs.
TEST_F(StartupTest, LargeGatewayFileLeavesNoHeapBehind)
{
    if (getenv("SERVICE_WRAPPER") || SANITIZED)
        GTEST_SKIP() << "a checking allocator keeps what it frees";
    SKIP_UNDER_EMULATION("its resident memory is the emulator's too");
    const std::vector<GatewayLine> lines = {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""},
                                            {"eth3", "1", "127.0.0.3", "127.0.0.53", "", ""}};
    std::string notes;
    for (int i = 0; i < 100000; ++i)
        notes += "Note" + std::to_string(i) + " = a value that nobody reads\n";
    CProcess services[2];
    long kb[2] = {-1, -1};
    for (int large : {0, 1}) {
        SCOPED_TRACE(large ? "large file" : "small file");
        CProcess& service = services[large];
        writeFile("/etc/kalvet/gateway.conf", sys::gatewayText(lines) + (large ? notes : ""));
        startTestLog(0, /*writeOnly=*/true);
        createDevice();
        ASSERT_TRUE(service.start({LINEDETECT_BIN, "app"}, true));
        // Its last line of start-up: loaded, then validated.
        ASSERT_TRUE(service.waitFor("line 1 use port 3501 ----------", 30));
        kb[large] = residentAnonKb(service.pid());
        sys::expectOrderlyStop(service);
    }
    ASSERT_GT(kb[0], 0);
    EXPECT_LT(kb[1], kb[0] + 4096) << "kB resident after " << notes.size() / 1024
                                    << " kB of keys, against " << kb[0] << " without them";
}

// --- Idle decision and validation messages -----------------------------------

struct IdleCase {
    const char* name;
    std::vector<GatewayLine> lines;
    // After the configuration trace, through the stop.
    std::vector<std::string> console;
    std::vector<std::string> records;
    bool socketOnLine0; // validation opened line 0's socket on 127.0.0.2:3501
};

template <class Case> std::string caseName(const ::testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

std::ostream& operator<<(std::ostream& out, const IdleCase& c)
{
    return out << c.name;
}

// Neither caught nor ignored: the signal's default action, which ends the process.
void expectDefaultAction(pid_t pid, const std::vector<int>& signals)
{
    for (int sig : signals) {
        EXPECT_FALSE(sys::signalInMask(pid, "SigCgt", sig)) << strsignal(sig);
        EXPECT_FALSE(sys::signalInMask(pid, "SigIgn", sig)) << strsignal(sig);
    }
}

const GatewayLine LINE0 = {"eth2", "1", "127.0.0.2", "127.0.0.53", "127.0.0.63", ""};

const IdleCase IDLE_CASES[] = {
    {"AllDisabled",
     {{"eth2", "0", "127.0.0.2", "127.0.0.53", "127.0.0.63", ""}},
     {"Err: Total = 0", END_LINE},
     {"3 Need detect line = 0, EnableLine = 0\n", "3 No line to detect...", END_RECORD},
     false},
    {"OnlyLine0Qualifies",
     {LINE0},
     {"line 0 use port 3501 ----------", "Err: Total = 1", END_LINE},
     {"3 Need detect line = 1, EnableLine = 1\n", "3 No line to detect...", END_RECORD},
     true},
    {"PppLinesOnly",
     {{"ppp0", "1", "127.0.0.2", "127.0.0.53", "", ""}, {"ppp1", "1", "", "", "", ""}},
     {"Err: Total = 0", END_LINE},
     {"3 Need detect line = 0, EnableLine = 2\n", "3 No line to detect...", END_RECORD},
     false},
    {"NoAddress",
     {{"eth2", "1", "", "127.0.0.53", "127.0.0.63", ""}},
     {"Err: WAN 0 ip == 0!!", "Err: Total = 0", END_LINE},
     {"2 R205 noip 0", "3 Need detect line = 0, EnableLine = 1\n", "3 No line to detect...",
      END_RECORD},
     false},
    // The address is checked first: a line with neither says so.
    {"NoAddressNoDns",
     {{"eth2", "1", "", "", "", ""}},
     {"Err: WAN 0 ip == 0!!", "Err: Total = 0", END_LINE},
     {"2 R205 noip 0", "3 Need detect line = 0, EnableLine = 1\n", "3 No line to detect...",
      END_RECORD},
     false},
    {"NoDns",
     {{"eth2", "1", "127.0.0.2", "", "", ""}},
     {"Err: Dns line 0 ip == 0!!", "Err: Total = 0", END_LINE},
     {"2 R206 nodns 0", "3 Need detect line = 0, EnableLine = 1\n", "3 No line to detect...",
      END_RECORD},
     false},
    {"NoDns1",
     {{"eth2", "1", "127.0.0.2", "", "127.0.0.63", ""}},
     {"Err: Dns1 0 ip == 0!!", "line 0 use port 3501 ----------", "Err: Total = 1", END_LINE},
     {"1 R207 nodns1 0", "3 Need detect line = 1, EnableLine = 1\n", "3 No line to detect...",
      END_RECORD},
     true},
    {"NoDns2",
     {{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""}},
     {"Err: Dns2 0 ip == 0!!", "line 0 use port 3501 ----------", "Err: Total = 1", END_LINE},
     {"1 R208 nodns2 0", "3 Need detect line = 1, EnableLine = 1\n", "3 No line to detect...",
      END_RECORD},
     true},
    // Four enabled lines, two of them probed: no idle output. Line 1 has no
    // socket from start-up and gets one on the first tick; line 0 never does.
    // The stop interrupts a select.
    {"FourFaultsStillProbes",
     {{"eth2", "1", "", "127.0.0.53", "", ""},
      {"eth3", "1", "127.0.0.3", "", "", ""},
      {"eth4", "1", "127.0.0.4", "", "127.0.0.64", ""},
      {"eth5", "1", "127.0.0.5", "127.0.0.55", "", ""}},
     {"Err: WAN 0 ip == 0!!", "Err: Dns line 1 ip == 0!!", "Err: Dns1 2 ip == 0!!",
      "line 2 use port 3501 ----------", "Err: Dns2 3 ip == 0!!", "line 3 use port 3501 ----------",
      "line 1 use port 3501 ----------", END_LINE},
     {"2 R205 noip 0", "2 R206 nodns 1", "1 R207 nodns1 2", "1 R208 nodns2 3", EINTR_RECORD,
      END_RECORD},
     false},
};

class IdleDecisionTest : public StartupTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleDecisionTest, ValidationOutputThenOrderlyStop)
{
    const IdleCase& c = GetParam();
    Expected e = startup(c.lines);
    appendLines(e.console, c.console);
    appendLines(e.records, c.records);

    ASSERT_TRUE(startService({"app"}, c.lines));
    // The last line before the stop says that start-up is through.
    ASSERT_TRUE(m_service.waitFor(e.console[e.console.size() - 2], 10))
        << "stdout so far:\n"
        << ::testing::PrintToString(m_service.lines());
    if (c.socketOnLine0) {
        EXPECT_TRUE(portHeld("127.0.0.2", 3501));
        sendToLine0(); // an idle service never reads it
    }
    sys::sleepFor(0.3);
    ASSERT_TRUE(m_service.running());
    sys::expectOrderlyStop(m_service);
    // A probing case may reach its first burst (tick 12) before the stop on a
    // loaded machine; bursts are not what these cases are about.
    std::vector<std::string> console = m_service.lines();
    console.erase(std::remove_if(console.begin(), console.end(),
                                 [](const std::string& line) {
                                     return startsWith(line, "beginning send pack line ");
                                 }),
                  console.end());
    EXPECT_EQ(console, e.console);
    EXPECT_EQ(recordTexts(), e.records);
    EXPECT_EQ(deviceRequests(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Lines, IdleDecisionTest, ::testing::ValuesIn(IDLE_CASES),
                         caseName<IdleCase>);

// --- Foreground modes ------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    bool catchesSigterm; // only exactly "app" as the first argument
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c)
{
    return out << c.name;
}

const ModeCase MODE_CASES[] = {
    {"App", {"app"}, true},
    {"AppWithMoreArguments", {"app", "fg", "x"}, true},
    {"OtherArgument", {"fg"}, false},
    {"AppInOtherCase", {"App"}, false},
    {"AppAsSecondArgument", {"fg", "app"}, false},
    {"HelpAsSecondArgument", {"fg", "--help"}, false},
    {"ShortHelpIsAWord", {"-h"}, false},
};

class ForegroundModeTest : public StartupTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ForegroundModeTest, SignalsAndStop)
{
    const ModeCase& c = GetParam();
    Expected e = startup({});
    e.console.push_back("Err: Total = 0");
    e.records.push_back("3 Need detect line = 0, EnableLine = 0\n");
    e.records.push_back("3 No line to detect...");

    ASSERT_TRUE(startService(c.args, {}));
    ASSERT_TRUE(m_service.waitFor("Err: Total = 0", 10));
    pid_t pid = m_service.pid();
    // Still attached: same session, SIGPIPE at its default.
    EXPECT_EQ(getsid(pid), getsid(0));
    if (!checkSkippedUnderEmulation(SIGNAL_MASKS_UNDER_QEMU)) {
        EXPECT_FALSE(sys::signalInMask(pid, "SigIgn", SIGPIPE));
        EXPECT_TRUE(sys::signalInMask(pid, "SigCgt", SIGALRM));
        EXPECT_EQ(sys::signalInMask(pid, "SigCgt", SIGTERM), c.catchesSigterm);
        expectDefaultAction(pid, {SIGHUP, SIGUSR1});
    }

    // SIGALRM is caught in every mode and only cuts the idle sleep short.
    m_service.signal(SIGALRM);
    sys::sleepFor(0.3);
    ASSERT_TRUE(m_service.running()) << "SIGALRM ended the service";

    if (c.catchesSigterm) {
        sys::expectOrderlyStop(m_service);
        e.console.push_back(END_LINE);
        e.records.push_back(END_RECORD);
    } else {
        m_service.signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(m_service.waitExit(5, status));
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    EXPECT_EQ(m_service.lines(), e.console);
    EXPECT_EQ(recordTexts(), e.records);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ForegroundModeTest, ::testing::ValuesIn(MODE_CASES),
                         caseName<ModeCase>);

// --help and --version as the first argument answer and exit 0, starting nothing: no
// start line, no record, no socket. An answer that cannot be written exits 1.
struct QuestionCase {
    const char* name;
    std::vector<std::string> args;
    std::string firstLine;
};

std::ostream& operator<<(std::ostream& out, const QuestionCase& c)
{
    return out << c.name;
}

const std::string HELP_LINE = "usage: linedetect [app|WORD|--help|--version]";
const QuestionCase QUESTION_CASES[] = {
    {"Help", {"--help"}, HELP_LINE},
    {"HelpWithMoreArguments", {"--help", "app"}, HELP_LINE},
    {"Version", {"--version"}, std::string("linedetect ") + LINEDETECT_VERSION},
    {"VersionWithMoreArguments", {"--version", "x"}, std::string("linedetect ") + LINEDETECT_VERSION},
};

class QuestionTest : public StartupTest, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(QuestionTest, AnswersAndExitsWithoutStarting)
{
    const QuestionCase& c = GetParam();
    ASSERT_TRUE(startService(c.args, {LINE0}));
    int status = -1;
    ASSERT_TRUE(m_service.waitExit(5, status)) << "it did not exit";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(m_service.lines().empty());
    EXPECT_EQ(m_service.lines().front(), c.firstLine);
    EXPECT_EQ(std::count(m_service.lines().begin(), m_service.lines().end(), START_LINE), 0);
    EXPECT_EQ(recordTexts(), std::vector<std::string>{});

    std::string command = std::string(LINEDETECT_BIN) + " " + c.args[0] + " >/dev/full";
    int full = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(full));
    EXPECT_EQ(WEXITSTATUS(full), 1) << "an answer that could not be written";
}

INSTANTIATE_TEST_SUITE_P(Arguments, QuestionTest, ::testing::ValuesIn(QUESTION_CASES),
                         caseName<QuestionCase>);

// SIGHUP and SIGUSR1 keep their default action in every mode: they end the
// service at once, without the end line.
class DefaultSignalTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(DefaultSignalTest, EndsTheServiceWithoutTheEndLine)
{
    ASSERT_TRUE(startService({"app"}, {}));
    ASSERT_TRUE(m_service.waitFor("Err: Total = 0", 10));
    m_service.signal(GetParam());
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(5, status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(m_service.lines().back(), "Err: Total = 0");
}

INSTANTIATE_TEST_SUITE_P(Signals, DefaultSignalTest, ::testing::Values(SIGHUP, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(sigabbrev_np(param.param));
                         });

// Standard output on a pipe that nobody reads any more, filled: the service, blocked in a
// write or about to make its end line's, still stops in order on SIGTERM. Its end record
// is made; the end line cannot be, and is given up.
struct UnreadCase {
    const char* name;
    std::vector<GatewayLine> lines;
    bool blockedInWrite; // else filled while it waits, idle
};

std::ostream& operator<<(std::ostream& out, const UnreadCase& c)
{
    return out << c.name;
}

const UnreadCase UNREAD_CASES[] = {
    {"BlockedInAWrite", {LINE0, {"eth3", "1", "127.0.0.3", "127.0.0.53", "127.0.0.63", ""}}, true},
    {"IdleWhenFilled", {}, false},
};

class UnreadStdoutTest : public StartupTest, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadStdoutTest, SigtermStillStopsInOrder)
{
    const UnreadCase& c = GetParam();
    ASSERT_TRUE(startService({"app"}, c.lines));
    ASSERT_TRUE(m_service.waitFor(c.blockedInWrite ? "beginning send pack line 0..." : "Err: Total = 0", 30))
        << ::testing::PrintToString(m_service.lines());
    if (!c.blockedInWrite) {
        ASSERT_TRUE(sys::waitUntilSleeping(m_service.pid(), 10));
    }
    ASSERT_TRUE(m_service.fillStdout());
    // The probed lines' debug lines go out before the next wait, and find the pipe full.
    if (c.blockedInWrite) {
        ASSERT_TRUE(sys::waitUntilWriting(m_service.pid(), 60));
    }
    m_service.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(5, status, /*readStdout=*/false))
        << "no stop within 5 s of SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> records = recordTexts();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), END_RECORD);
}

INSTANTIATE_TEST_SUITE_P(Stdout, UnreadStdoutTest, ::testing::ValuesIn(UNREAD_CASES),
                         caseName<UnreadCase>);

// --- Daemon mode -----------------------------------------------------------------

class DaemonTest : public StartupTest {
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        // The detached service is re-parented to us, so we can find, stop and reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override
    {
        m_daemon.kill();
        for (pid_t pid : sys::serviceChildren()) { // found but never adopted
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    CProcess m_daemon;
};

// The descriptors of the process above 2 that would be inherited across an exec, by
// what they name.
std::vector<std::string> inheritableDescriptors(pid_t pid)
{
    std::vector<std::string> open;
    std::string proc = "/proc/" + std::to_string(pid);
    for (int fd = 3; fd < 256; ++fd) {
        std::string info = readFile(proc + "/fdinfo/" + std::to_string(fd));
        size_t at = info.find("flags:");
        if (at == std::string::npos)
            continue;
        unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        if ((flags & O_CLOEXEC) == 0)
            open.push_back(std::to_string(fd) + " " + sys::readLink(proc + "/fd/" + std::to_string(fd)));
    }
    return open;
}

TEST_F(DaemonTest, NoArgumentDetachesAndStopsInOrder)
{
    const int INHERITED_FD = 200; // a launcher's descriptor the daemon must not keep
    // One line, which gets its socket, and too few for probing: the service idles.
    writeFile("/etc/kalvet/gateway.conf",
              sys::gatewayText({{"eth2", "1", "127.0.0.2", "127.0.0.53", "", ""}}));
    startTestLog(0, /*writeOnly=*/true);
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN}, true, INHERITED_FD));

    int status = -1;
    ASSERT_TRUE(m_service.waitExit(5, status)) << "the command did not return";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Up once its idle notice is logged.
    auto until = sys::deadline(10);
    while (sys::msLeft(until) > 0 &&
           (recordTexts().empty() || recordTexts().back() != "3 No line to detect..."))
        sys::sleepFor(0.05);
    // It comes to us once the intermediate process has gone.
    std::vector<pid_t> found = sys::serviceChildren();
    while (found.size() != 1 && sys::msLeft(until) > 0) {
        sys::sleepFor(0.02);
        found = sys::serviceChildren();
    }
    ASSERT_EQ(found.size(), 1u) << "detached service not found";
    checkSkippedUnderEmulation("/proc/PID/exe names qemu, so the service was found by its name");
    pid_t pid = found[0];
    m_daemon.adopt(pid);
    ASSERT_FALSE(recordTexts().empty());
    EXPECT_EQ(recordTexts().front(), START_RECORD);
    EXPECT_EQ(recordTexts().back(), "3 No line to detect...");

    std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(sys::readLink(proc + "/cwd"), "/");
    EXPECT_EQ(sys::procStatus(pid, "Umask"), "0000");
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(sys::readLink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << "fd " << fd;
    EXPECT_EQ(sys::readLink(proc + "/fd/" + std::to_string(INHERITED_FD)), "");
    // Whatever the service opened itself (its probe socket, its files) is close-on-exec.
    EXPECT_EQ(inheritableDescriptors(pid), std::vector<std::string>{});
    // The stdout pipe, also held as the inherited descriptor, has no writer left:
    // nothing was printed to it, the start line included.
    auto eofBy = sys::deadline(3);
    while (!m_service.eof() && sys::msLeft(eofBy) > 0)
        m_service.pump(20);
    EXPECT_TRUE(m_service.eof());
    EXPECT_EQ(m_service.lines(), std::vector<std::string>());
    // A new session whose leader has gone: the service can never regain a terminal.
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_NE(getsid(pid), pid);
    EXPECT_NE(sys::procStatus(pid, "PPid"), std::to_string(m_service.pid()));
    if (!checkSkippedUnderEmulation(SIGNAL_MASKS_UNDER_QEMU)) {
        EXPECT_TRUE(sys::signalInMask(pid, "SigIgn", SIGPIPE));
        EXPECT_TRUE(sys::signalInMask(pid, "SigCgt", SIGTERM));
        EXPECT_TRUE(sys::signalInMask(pid, "SigCgt", SIGALRM));
        expectDefaultAction(pid, {SIGHUP, SIGUSR1});
    }

    m_daemon.signal(SIGTERM);
    ASSERT_TRUE(m_daemon.waitExit(5, status)) << "no stop within 5 s of SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(recordTexts().back(), END_RECORD);
}

// --- Start-up failures -----------------------------------------------------------

// The lock taken before detaching stays with the daemon, which writes its own PID: a
// second service started beside it names the detached process.
TEST_F(DaemonTest, KeepsTheLockAndNamesItself)
{
    writeFile("/etc/kalvet/gateway.conf", "");
    startTestLog(0, /*writeOnly=*/true);
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN}, true));
    int status = -1;
    ASSERT_TRUE(m_service.waitExit(5, status));
    auto until = sys::deadline(10);
    std::vector<pid_t> found = sys::serviceChildren();
    while ((found.size() != 1 || recordTexts().empty() ||
            recordTexts().back() != "3 No line to detect...") &&
           sys::msLeft(until) > 0) {
        sys::sleepFor(0.02);
        found = sys::serviceChildren();
    }
    ASSERT_EQ(found.size(), 1u) << "detached service not found";
    m_daemon.adopt(found[0]);
    EXPECT_EQ(readFile(PID_FILE_PATH), std::to_string(found[0]) + "\n");

    CProcess second;
    second.withStderr();
    ASSERT_TRUE(second.start({LINEDETECT_BIN, "app"}, true));
    ASSERT_TRUE(second.waitExit(10, status));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_ALREADY_RUNNING);
    EXPECT_EQ(second.lines(), std::vector<std::string>{"linedetect: already running as process " +
                                                       std::to_string(found[0]) + "; not started"});
}

TEST_F(StartupTest, LogClientFailingThreeTimesEndsWith255)
{
    writeFile("/etc/kalvet/gateway.conf", "");
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN, "app"}, true)); // no resource file
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(15, status));
    double took = m_service.secondsSinceStart();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_GE(took, 1.5) << "two 1 s pauses between the three attempts";
    EXPECT_EQ(m_service.lines(), std::vector<std::string>{START_LINE});
    EXPECT_EQ(recordTexts(), std::vector<std::string>());
}

// A SIGTERM during the retry pause only shortens it: the next attempt finds the
// resource file, start-up runs to its end, and the loop stops before its first pass.
TEST_F(StartupTest, SigtermDuringLogRetryStillCompletesStartup)
{
    writeFile("/etc/kalvet/gateway.conf", "");
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN, "app"}, true));
    ASSERT_TRUE(m_service.waitFor(START_LINE, 5));
    // The first attempt has failed once the 1 s pause runs.
    ASSERT_TRUE(sys::waitUntilSleeping(m_service.pid(), 5)) << "no retry pause";
    startTestLog(0, /*writeOnly=*/true);
    sys::expectOrderlyStop(m_service);

    Expected e = startup({});
    appendLines(e.console, {"Err: Total = 0", END_LINE});
    appendLines(e.records,
                {"3 Need detect line = 0, EnableLine = 0\n", "3 No line to detect...", END_RECORD});
    EXPECT_EQ(m_service.lines(), e.console);
    EXPECT_EQ(recordTexts(), e.records);
}

// --- One service at a time -----------------------------------------------------------

struct SecondCase {
    const char* name;
    std::vector<std::string> args;
};

class SecondInstanceTest : public StartupTest, public ::testing::WithParamInterface<SecondCase> {};

// Beside a running service, a second one in any start mode refuses, names the first, and
// ends with the status the manual page gives; the first runs on undisturbed.
TEST_P(SecondInstanceTest, RefusesNamingTheOneThatRuns)
{
    ASSERT_TRUE(startService({"app"}, {}));
    ASSERT_TRUE(m_service.waitFor("Err: Total = 0", 10));
    std::string refusal =
        "already running as process " + std::to_string(m_service.pid()) + "; not started";

    CProcess second;
    second.withStderr();
    std::vector<std::string> argv = {LINEDETECT_BIN};
    appendLines(argv, GetParam().args);
    ASSERT_TRUE(second.start(argv, true));
    int status = 0;
    ASSERT_TRUE(second.waitExit(10, status)) << "the second one runs";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_ALREADY_RUNNING);
    EXPECT_EQ(second.lines(), std::vector<std::string>{"linedetect: " + refusal});
    std::vector<std::string> records = recordTexts();
    EXPECT_EQ(std::count(records.begin(), records.end(), "2 " + refusal), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), START_RECORD), 1) << "one start";

    EXPECT_TRUE(m_service.running());
    sys::expectOrderlyStop(m_service);
    // Once the first has gone, the next one starts.
    ASSERT_TRUE(startService({"app"}, {}));
    EXPECT_TRUE(m_service.waitFor("Err: Total = 0", 10));
    sys::expectOrderlyStop(m_service);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondInstanceTest,
                         ::testing::Values(SecondCase{"App", {"app"}}, SecondCase{"X", {"x"}},
                                           SecondCase{"Daemon", {}}),
                         caseName<SecondCase>);

struct UnreadableCase {
    const char* name;
    bool directory; // else no file at all
    const char* errorText;
};

class GatewayUnreadableTest : public StartupTest,
                              public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(GatewayUnreadableTest, EndsWithStatus1AndReason)
{
    const UnreadableCase& c = GetParam();
    if (c.directory) {
        ASSERT_EQ(mkdir("/etc/kalvet/gateway.conf", 0755), 0);
    }
    startTestLog(0, /*writeOnly=*/true);
    ASSERT_TRUE(m_service.start({LINEDETECT_BIN, "app"}, true));
    int status = 0;
    ASSERT_TRUE(m_service.waitExit(10, status));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(m_service.lines(), std::vector<std::string>{START_LINE});
    EXPECT_EQ(recordTexts(), (std::vector<std::string>{START_RECORD, std::string("2 R204 config ") +
                                                                         c.errorText}));
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayUnreadableTest,
                         ::testing::Values(UnreadableCase{"Missing", false,
                                                          "No such file or directory"},
                                           UnreadableCase{"Directory", true, "Is a directory"}),
                         caseName<UnreadableCase>);

} // namespace
