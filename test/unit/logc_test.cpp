// The stand-in log library on its own: resource file, record lines, safe resource texts.
// Everything lives in a private temporary directory, so these tests need no sandbox paths;
// only the service's own start of the client reads the fixed resource file, in the sandbox.
#include "core/startup.h"
#include "log/log_client.h"
#include "logc_standin.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// What the library falls back to; the service's messages depend on these.
const char* const BUILT_IN[] = {
    "line %d is good",
    "line %d is in trouble",
    "no local port could be bound: %s",
    "probe socket cannot be made non-blocking",
    "gateway configuration cannot be read: %s",
    "WAN line %d has no address",
    "WAN line %d has no DNS server",
    "WAN line %d has no DNS1",
    "WAN line %d has no DNS2",
};

// Id 200 is entry 0 and id 208 is entry 8, the last one. There is no range check, so callers must
// stay within 200 to 208.
std::string builtIn(int id)
{
    return BUILT_IN[id - 200];
}

// Created in SetUpTestSuite and released in TearDownTestSuite. at() dereferences it, so paths can
// be built only between those two; the tests outside LogcTest do without it.
std::unique_ptr<CTempDir> g_dir; // this run's temporary directory

std::string at(const std::string& name)
{
    return g_dir->at(name);
}

// The record file's lines; one left without its newline is marked.
std::vector<std::string> linesOf(const std::string& path)
{
    std::string text = readFile(path);
    std::vector<std::string> lines = splitLines(text);
    // The mark makes any comparison with the expected text fail, so a record written without its
    // line end cannot go unnoticed.
    if (!text.empty() && text.back() != '\n')
        lines.back() += "<no newline>";
    return lines;
}

// The descriptors of this process that are open on path.
std::vector<int> descriptorsOn(const std::string& path)
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating NUL, so the string below is built from the returned length.
        // The entries "." and ".." are not links; readlink fails on them and they drop out before
        // atoi is reached.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // The kernel reports the resolved absolute path, so the argument has to be spelled the
        // same way to match.
        if (n > 0 && std::string(target, size_t(n)) == path)
            fds.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return fds;
}

struct Record {
    time_t when;
    char kind;
    std::string text; // as written, still escaped
};

// "YYYY-MM-DD HH:MM:SS.uuuuuu K TEXT"; when is -1 if the line has another shape.
Record parseRecord(const std::string& line)
{
    // 9 a digit, K any character; every other character stands for itself.
    static const char PREFIX[] = "9999-99-99 99:99:99.999999 K ";
    // sizeof counts the terminating NUL, hence the minus one. The prefix is 29 characters: 26 of
    // date and time, a blank, the kind at index 27 and another blank.
    const size_t prefixLength = sizeof PREFIX - 1;
    if (line.size() < prefixLength)
        return {-1, 0, line};
    for (size_t i = 0; i < prefixLength; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A '9' in the pattern demands a digit, 'K' accepts any character, and the rest must match
        // exactly. The shape is settled here, before strptime, which is more lenient about blanks
        // and digit counts.
        if (PREFIX[i] == '9' ? !digit : PREFIX[i] != 'K' && line[i] != PREFIX[i])
            return {-1, 0, line};
    }
    tm local = {};
    // Parsing stops before the fraction, so the result has whole seconds and the microseconds are
    // checked for shape only.
    strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    // A value of -1 lets mktime work out daylight saving itself. The conversion uses the process's
    // zone, which SetUpTestSuite sets, so the record's time must be local to come out right.
    local.tm_isdst = -1;
    return {mktime(&local), line[27], line.substr(prefixLength)};
}

// The tests share the one global client, and its output, mask and texts outlast a test. Each test
// therefore initialises it again before relying on any of them, which also lets the tests run
// singly or in another order.
class LogcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = std::make_unique<CTempDir>("logc_test");
        ASSERT_FALSE(g_dir->path().empty());
        // A zone far from UTC, so that a record stamped in UTC cannot pass for local time.
        setenv("TZ", "LDT-5", 1);
        // In a POSIX zone string the sign is reversed, so LDT-5 is five hours ahead of UTC. A
        // record stamped in UTC would be read as 18000 seconds too early, far beyond the slack the
        // time test allows.
        tzset();
    }

    static void TearDownTestSuite()
    {
        g_dir.reset(); // removes it
    }

    // Writes the resource file and initialises the library from it.
    static bool initWith(const std::string& resource)
    {
        // The same res.ini is overwritten on each call, so nothing from an earlier resource file
        // remains on disk.
        writeFile(at("res.ini"), resource);
        return g_logKalvet.Init(30, at("res.ini"));
    }

    // Initialises with records going to an empty records.log; returns its path.
    static std::string initToFile(const std::string& extra = "")
    {
        std::string log = at("records.log");
        // Emptying the file first means that whatever is found later was written after this Init,
        // which onlyRecordText depends on. The extra text follows Output, so its keys belong to
        // [Log] unless it opens a section of its own.
        writeFile(log, "");
        EXPECT_TRUE(initWith("[Log]\nOutput = " + log + "\n" + extra));
        return log;
    }

    // The one record that the last step wrote, with its text unescaped.
    static std::string onlyRecordText(const std::string& log)
    {
        std::vector<std::string> lines = linesOf(log);
        // A non-void function cannot use ASSERT, so a wrong count is recorded here and the return
        // below guards against indexing an empty vector.
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? "" : unescape(parseRecord(lines[0]).text);
    }
};

// ---- the service's own start of the client

TEST(LogClientStart, ServiceStartsItAsModule30WithTheFixedResourceFile)
{
    REQUIRE_SANDBOX();
    ASSERT_TRUE(startTestLog(0, /*writeOnly=*/true));
    ASSERT_EQ(startLogClient(), 1);
    EXPECT_EQ(logcStandinModule(), 30);
}

// ---- before any Init

TEST(LogcBeforeInit, DropsRecordsAndNeverPrints)
{
    SKIP_UNDER_EMULATION("the death test re-executes the test program, which needs binfmt");
    // The child runs as a fresh process, so no other test has initialised it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, where a failed EXPECT would not reach the parent, so
    // all checks are folded into one flag and passed back as the exit status. Standard output goes
    // to a temporary file whose size must stay 0. The && chain also fixes the order: the last
    // Report comes after the failed Init and must still return -1.
    EXPECT_EXIT(
        {
            std::string stdoutPath = tempPattern("logc_stdout");
            int out = mkstemp(&stdoutPath[0]);
            dup2(out, 1);
            bool ok = g_logKalvet.Report(LOGTYPE_INFO, "dropped %d", 1) == -1 &&
                      g_logKalvet.RealtimeReport("dropped") == -1 &&
                      g_logKalvet.ResIDtoStr(200) == builtIn(200) &&
                      !g_logKalvet.Init(30, "/nonexistent/res.ini") &&
                      g_logKalvet.Report(LOGTYPE_ERROR, "still dropped") == -1;
            struct stat st = {};
            ok = ok && fstat(out, &st) == 0 && st.st_size == 0;
            unlink(stdoutPath.c_str());
            _exit(ok ? 0 : 1);
        },
        // stdout stays clean; the failed Init says why on stderr.
        ::testing::ExitedWithCode(0),
        "^logc: Init failed: resource file /nonexistent/res.ini: missing\n$");
}

// ---- Init

TEST_F(LogcTest, InitResultFollowsResourceAndOutput)
{
    // The results are ignored because another test may already have made the directory; each test
    // creates what it needs so that it can run alone.
    mkdir(at("resdir").c_str(), 0755);
    mkdir(at("outdir").c_str(), 0755);
    struct Case {
        const char* name;
        std::string resourcePath; // the file written is always res.ini
        std::string resource;
        bool ready;
    };
    // Init fails when the resource file cannot be read or the named output cannot be opened. A
    // missing or empty Output, or even an empty file, is no failure.
    const Case cases[] = {
        {"resource file missing", at("missing.ini"), "", false},
        {"resource path is a directory", at("resdir"), "", false},
        {"output in a missing directory", at("res.ini"), "[Log]\nOutput = " + at("no/x.log"),
         false},
        {"output is a directory", at("res.ini"), "[Log]\nOutput = " + at("outdir"), false},
        {"output names a file", at("res.ini"), "[Log]\nOutput = " + at("a.log"), true},
        {"output is syslog", at("res.ini"), "[Log]\nOutput = syslog\n", true},
        {"no Output key", at("res.ini"), "[Log]\nDebug = 0\n", true},
        {"empty Output", at("res.ini"), "[Log]\nOutput =\n", true},
        {"empty file", at("res.ini"), "", true},
    };
    for (const Case& c : cases) {
        writeFile(at("res.ini"), c.resource);
        EXPECT_EQ(g_logKalvet.Init(30, c.resourcePath), c.ready) << c.name;
    }
    // Syslog rows above made no record; leave the library on a file for what follows.
    initToFile();
}

TEST_F(LogcTest, FailedInitSaysWhyOnStderrOncePerAttempt)
{
    mkdir(at("resdir").c_str(), 0755);
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string resourcePath; // the file written is always res.ini
        std::string resource;
        std::string says; // after "logc: Init failed: resource file PATH: "; "" when ready
    };
    const Case cases[] = {
        {"missing", at("missing.ini"), "", "missing"},
        {"unreadable", at("resdir"), "", "unreadable: Is a directory"},
        {"malformed line", at("res.ini"), "; note\n[Log]\nOutput = a\0b\nDebug = 1\n"s,
         "malformed line 3: Output holds a NUL byte"},
        {"output cannot be opened", at("res.ini"), "[Log]\n\nOutput = " + at("no/x.log"),
         "line 3: Output " + at("no/x.log") + " cannot be opened: No such file or directory"},
        {"ready", at("res.ini"), "[Log]\nOutput = " + at("a.log") + "\n", ""},
    };
    for (const Case& c : cases) {
        writeFile(at("res.ini"), c.resource);
        CStdoutCapture stderrCapture(2);
        stderrCapture.start();
        bool ready = g_logKalvet.Init(30, c.resourcePath);
        ready = g_logKalvet.Init(30, c.resourcePath) && ready; // a second attempt
        std::string said = stderrCapture.stop();
        EXPECT_EQ(ready, c.says.empty()) << c.name;
        std::string line =
            "logc: Init failed: resource file " + c.resourcePath + ": " + c.says + "\n";
        EXPECT_EQ(said, c.says.empty() ? "" : line + line) << c.name;
    }
    initToFile();
}

TEST_F(LogcTest, InitSucceedsOnRetryOnceTheFileIsThere)
{
    // Removes a copy left by an earlier repetition, since the first attempt has to find no file.
    unlink(at("late.ini").c_str());
    EXPECT_FALSE(g_logKalvet.Init(30, at("late.ini")));
    std::string log = at("late.log");
    writeFile(at("late.ini"), "[Log]\nOutput = " + log + "\n");
    ASSERT_TRUE(g_logKalvet.Init(30, at("late.ini")));
    // A failed Init must not block later ones. The log file did not have to exist beforehand,
    // because opening the output creates it.
    EXPECT_EQ(g_logKalvet.Report(LOGTYPE_TRACE, "after retry"), 0);
    EXPECT_EQ(onlyRecordText(log), "after retry");
}

TEST_F(LogcTest, FailedInitKeepsThePreviousOutput)
{
    std::string log = initToFile("Debug = 1\n");
    EXPECT_FALSE(g_logKalvet.Init(30, at("missing.ini")));
    // This file can be read and says Debug = 0, but its output cannot be opened. g_debug staying
    // at 1 shows that the settings take effect together, and not before the new output is open.
    EXPECT_FALSE(initWith("[Log]\nOutput = " + at("no/x.log") + "\nDebug = 0\n"));
    EXPECT_EQ(g_debug, 1);
    g_logKalvet.Report(LOGTYPE_TRACE, "still here");
    EXPECT_EQ(onlyRecordText(log), "still here");
}

TEST_F(LogcTest, InitAgainMovesOutputAndClosesTheOldFile)
{
    std::string first = at("first.log");
    std::string second = at("second.log");
    // The existing line shows whether opening the output truncates the file. The second file is
    // removed instead, so that Init has to create it and its permissions can be checked.
    writeFile(first, "kept\n");
    unlink(second.c_str());
    ASSERT_TRUE(initWith("[Log]\nOutput = " + first + "\n"));
    std::vector<int> fds = descriptorsOn(first);
    ASSERT_EQ(fds.size(), 1u);
    // With close-on-exec set, a program started by the service does not inherit the log file.
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    g_logKalvet.Report(LOGTYPE_INFO, "to first");

    // With the mask at 0 the file gets exactly the permissions the library asks for. Under a
    // common mask of 022 a request for 0666 would also end up as 0644 and the check below would
    // prove nothing.
    mode_t saved = umask(0);
    ASSERT_TRUE(initWith("[Log]\nOutput = " + second + "\n"));
    umask(saved);
    // Without closing the old file, each new Init would leave one more descriptor open.
    EXPECT_TRUE(descriptorsOn(first).empty());
    g_logKalvet.Report(LOGTYPE_INFO, "to second");

    std::vector<std::string> firstLines = linesOf(first);
    ASSERT_EQ(firstLines.size(), 2u);
    EXPECT_EQ(firstLines[0], "kept"); // appended, not truncated
    EXPECT_EQ(parseRecord(firstLines[1]).text, "to first");
    EXPECT_EQ(onlyRecordText(second), "to second");
    struct stat st = {};
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogcTest, DebugMaskComesFromTheFile)
{
    struct Case {
        const char* line; // in [Log]
        int debug;
        const char* why;
    };
    // In order: a row after a non-zero one also shows that the old value does not linger.
    const Case cases[] = {
        {"Debug = 1", 1, "decimal"},
        {"Debug = 0", 0, "zero"},
        {"Debug = 0x1F", 31, "hex"},
        {"", 0, "missing, although the last file said 31"},
        {"Debug = 0X10", 16, "hex with a capital X"},
        {"Debug=  7  ", 7, "blanks around the value"},
        {"Debug = 010", 10, "decimal, not octal"},
        {"Debug = 0xFFFFFFFF", -1, "all 32 bits"},
        {"Debug = 0x100000000", 0, "more than 32 bits"},
        {"Debug = 3", 3, "decimal"},
        {"Debug = junk", 0, "not a number"},
        {"Debug = 3", 3, "decimal"},
        {"Debug = -1", 0, "no sign"},
        {"Debug = 3", 3, "decimal"},
        {"Debug = 0x", 0, "hex without digits"},
    };
    for (const Case& c : cases) {
        // The row's text lands in [Log] right after Output. The empty row just adds a blank line,
        // which is how a missing key is tested.
        initToFile(std::string(c.line) + "\n");
        EXPECT_EQ(g_debug, c.debug) << c.why;
    }
}

TEST_F(LogcTest, ParsesCommentsSectionsAndLineEndings)
{
    std::string log = at("records.log");
    writeFile(log, "");
    // Most lines are traps that must change nothing. The overlong one would set the mask to 9 if
    // it were cut and parsed, so a final value of 2 shows that it was dropped. Blanks around
    // section names, keys and values are trimmed, and of two texts for one id the later one stays.
    const std::string lines[] = {
        "\xEF\xBB\xBF; a comment after a byte order mark",
        "200 = before any section %d",
        "[Other]",
        "201 = in another section %d",
        "Output = " + at("wrong.log"),
        "  [ Log ]  ",
        "# Output = " + at("commented.log"),
        "Unknown = 1",
        "   Output   =   " + log + "   ",
        "Debug = 2",
        "Debug = 9" + std::string(5000, ' '), // longer than any real line: dropped whole
        "[Resource]",
        "202 = first %s",
        "202 = last one wins; %s",
        "\t205\t=\tspaced %d\t",
        "999 = unknown id",
        "no equals sign here",
    };
    std::string file;
    for (const std::string& line : lines)
        file += line + "\r\n";
    // The joined lines end in CR LF, and a carriage return left on a value would spoil the texts
    // and the path. The last line has no line end at all and must still be taken.
    ASSERT_TRUE(initWith(file + "206 = no newline at the end %d"));
    EXPECT_EQ(g_debug, 2);
    EXPECT_EQ(g_logKalvet.ResIDtoStr(200), builtIn(200));
    EXPECT_EQ(g_logKalvet.ResIDtoStr(201), builtIn(201));
    EXPECT_EQ(g_logKalvet.ResIDtoStr(202), "last one wins; %s");
    EXPECT_EQ(g_logKalvet.ResIDtoStr(205), "spaced %d");
    EXPECT_EQ(g_logKalvet.ResIDtoStr(206), "no newline at the end %d");
    g_logKalvet.Report(LOGTYPE_TRACE, "here");
    EXPECT_EQ(onlyRecordText(log), "here");
    // Opening an output creates the file, so the absence of both files proves that the Output in
    // [Other] and the commented one were not used.
    EXPECT_EQ(access(at("wrong.log").c_str(), F_OK), -1);
    EXPECT_EQ(access(at("commented.log").c_str(), F_OK), -1);
}

TEST_F(LogcTest, ShippedResourceFileIsComplete)
{
    // The shipped file is found relative to this source file, so the source tree has to be present
    // at the path used when compiling.
    std::string source = __FILE__;
    std::string shipped =
        source.substr(0, source.rfind('/')) + "/../../platform/logc/TarnQuillet.ini";
    std::string text = readFile(shipped);
    ASSERT_FALSE(text.empty()) << shipped;
    // Set to a non-zero value first, so that the 0 afterwards must have come from Init.
    g_debug = 5;
    ASSERT_TRUE(g_logKalvet.Init(30, shipped));
    EXPECT_EQ(g_debug, 0);
    EXPECT_NE(text.find("\nOutput = syslog\n"), std::string::npos);
    for (int id = 200; id <= 208; ++id) {
        // The newline on both sides demands a whole line: a commented-out entry or one with extra
        // text would not match. The shipped texts equal the built-in ones, so messages read the
        // same whether or not the file supplies them.
        EXPECT_NE(text.find("\n" + std::to_string(id) + " = " + builtIn(id) + "\n"),
                  std::string::npos)
            << id;
    }
    initToFile(); // no record goes to the machine's syslog
}

// ---- syslog priorities

// The records as the machine's syslog would receive them, at a /dev/log of the sandbox's
// own /dev: "<PRI>..." with facility daemon. Each LogType as an operator filters it: the
// verdicts and failures above the configuration trace, which is below notice.
TEST_F(LogcTest, SyslogPrioritiesPutVerdictsAboveTheTrace)
{
    REQUIRE_SANDBOX();
    umount2("/dev/log", MNT_DETACH); // the machine's, where it has one
    unlink("/dev/log");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    ASSERT_TRUE(initWith("[Log]\nOutput = syslog\n"));
    struct Case {
        int type; // -1: a debug record
        int priority;
    } cases[] = {
        {LOGTYPE_INFO, LOG_NOTICE},     // start, a line good
        {LOGTYPE_WARNING, LOG_WARNING}, // a line without one of its servers
        {LOGTYPE_ERROR, LOG_ERR},       // a line in trouble, an unusable configuration
        {LOGTYPE_TRACE, LOG_INFO},      // the configuration trace and the rest
        {-1, LOG_DEBUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.type < 0)
            g_logKalvet.RealtimeReport("debug");
        else
            g_logKalvet.Report(LogType(c.type), "type %d", c.type);
        char buffer[1024];
        timeval wait = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        ASSERT_GT(n, 0);
        buffer[n] = '\0';
        std::string pri = "<" + std::to_string(LOG_DAEMON | c.priority) + ">";
        EXPECT_EQ(std::string(buffer).substr(0, pri.size()), pri) << buffer;
    }
    close(fd);
    initToFile(); // the syslog connection closed
    unlink("/dev/log");
}

// ---- records

TEST_F(LogcTest, RecordLineCarriesLocalTimeKindAndText)
{
    std::string log = initToFile();
    // The two clock readings enclose the five records, and each record's time must fall between
    // them.
    time_t before = time(nullptr);
    errno = EAGAIN;
    EXPECT_EQ(g_logKalvet.Report(LOGTYPE_INFO, "info %d", 0), 0);
    EXPECT_EQ(errno, EAGAIN); // the caller's errno survives a record
    EXPECT_EQ(g_logKalvet.Report(LOGTYPE_WARNING, "warning %s", "w"), 0);
    EXPECT_EQ(g_logKalvet.Report(LOGTYPE_ERROR, "error"), 0);
    EXPECT_EQ(g_logKalvet.Report(LOGTYPE_TRACE, "trace"), 0);
    // Realtime records take no kind argument; they are marked D in the place where the others
    // carry their digit.
    EXPECT_EQ(g_logKalvet.RealtimeReport("debug %d", 7), 0);
    time_t after = time(nullptr);

    struct Expected {
        char kind;
        const char* text;
    };
    const Expected expected[] = {
        {'0', "info 0"}, {'1', "warning w"}, {'2', "error"}, {'3', "trace"}, {'D', "debug 7"},
    };
    std::vector<std::string> lines = linesOf(log);
    // Asserted rather than expected, because the loop indexes the five expected entries by the
    // number of lines found.
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        Record r = parseRecord(lines[i]);
        // One second of slack on either side allows for different clock sources and for the
        // dropped fraction. A zone error would be off by hours and still fail.
        EXPECT_GE(r.when, before - 1) << lines[i];
        EXPECT_LE(r.when, after + 1) << lines[i];
        EXPECT_EQ(r.kind, expected[i].kind) << lines[i];
        EXPECT_EQ(r.text, expected[i].text) << lines[i];
    }
}

TEST_F(LogcTest, RecordTextIsEscapedToStayOneLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    // Newline, tab and backslash have short forms, and the other control bytes become \x with two
    // hex digits. The count is fixed at two: in \x0db the b is the letter that followed the
    // carriage return. Backslash itself is doubled, so a typed \n cannot be mistaken for an
    // escaped newline.
    const Case cases[] = {
        {"plain", "line 2 is good", "line 2 is good"},
        {"trailing newline", "Need detect line = 1\n", "Need detect line = 1\\n"},
        {"inner newline", "a\nb", "a\\nb"},
        {"tab", "a\tb", "a\\tb"},
        {"backslash", "C:\\dir\\n", "C:\\\\dir\\\\n"},
        {"control byte", "bell\x07", "bell\\x07"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"escape and delete", "\x1b[0m\x7f", "\\x1b[0m\\x7f"},
        {"bytes above 0x7f untouched", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const Case& c : cases) {
        std::string log = initToFile();
        g_logKalvet.Report(LOGTYPE_TRACE, "%s", c.text.c_str());
        std::vector<std::string> lines = linesOf(log);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // The text is compared as written, without unescape, so that an error made alike in both
        // directions cannot hide.
        EXPECT_EQ(parseRecord(lines[0]).text, c.written) << c.name;
    }
    // A format's own trailing newline is kept, escaped, as the service's formats have it.
    std::string log = initToFile();
    g_logKalvet.Report(LOGTYPE_TRACE, "Need detect line = %d, EnableLine = %d\n", 1, 3);
    EXPECT_EQ(parseRecord(linesOf(log)[0]).text, "Need detect line = 1, EnableLine = 3\\n");
}

TEST_F(LogcTest, EscapingLosesNoByte)
{
    std::string every;
    // Starts at 1 because a NUL would end the string passed through %s. The resulting 255 bytes
    // are below the length limit, so nothing is cut.
    for (int c = 1; c < 256; ++c)
        every += char(c);
    std::string log = initToFile();
    g_logKalvet.RealtimeReport("%s", every.c_str());
    // Reading back through unescape must return the original bytes, which fails if two different
    // bytes are ever written the same way.
    EXPECT_EQ(onlyRecordText(log), every);
}

TEST_F(LogcTest, LongRecordIsCutAndStaysOneLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::string kept; // the first 1023 bytes of the formatted text
    };
    // The limit applies before escaping: 3000 newlines are cut to 1023, which then take 2046
    // characters in the file. A limit on the written line could split an escape in two.
    const Case cases[] = {
        {"plain text", std::string(5000, 'x'), std::string(1023, 'x')},
        {"every byte escaped", std::string(3000, '\n'), std::string(1023, '\n')},
        {"just fits", std::string(1023, 'y'), std::string(1023, 'y')},
    };
    for (const Case& c : cases) {
        std::string log = initToFile();
        // A cut record still counts as written, so the result is 0. If the cut took the line end
        // with it, the mark added by linesOf would make the next comparison fail.
        EXPECT_EQ(g_logKalvet.Report(LOGTYPE_ERROR, "%s", c.text.c_str()), 0) << c.name;
        EXPECT_EQ(onlyRecordText(log), c.kept) << c.name;
    }
}

// ---- resource texts

TEST_F(LogcTest, ResourceTextIsUsedOnlyWhenItTakesItsArgument)
{
    // A resource text later serves as the format for Report, so it must consume exactly what the
    // caller passes: one int for 200, 201 and 205 to 208, one string for 202 and 204, nothing for
    // 203. Any other conversion would read an argument that is missing or of the wrong type.
    struct Case {
        int id;
        std::string text;
        bool used; // false: the built-in text comes back
        const char* why;
    };
    // "100%%%d" is a literal percent sign followed by one %d, so it takes one int, while "50%%s"
    // is a literal sign and a plain s and takes nothing. For length, 252 letters plus the three
    // characters of " %d" make 255 and are kept; one letter more makes 256 and the built-in text
    // returns.
    const Case cases[] = {
        {200, "good %d", true, "one int"},
        {200, "line %5d", true, "width"},
        {201, "%-3i trouble", true, "flag, width, i"},
        {205, "%%d %d", true, "%% is a literal"},
        {205, "100%%%d", true, "a literal right before a conversion"},
        {206, "%+05.3d and 100%%", true, "all flags, precision, literal at the end"},
        {207, "%.d", true, "empty precision"},
        {208, std::string(252, 'a') + " %d", true, "255 bytes, the longest kept"},
        {200, "%d %d", false, "two conversions"},
        {200, "%s", false, "string for an int id"},
        {200, "no conversion", false, "the int would be ignored, but the text is not the id's"},
        {200, "line %n", false, "%n writes through the argument"},
        {200, "%*d", false, "width from an argument"},
        {200, "%.*d", false, "precision from an argument"},
        {200, "%ld", false, "length modifier l"},
        {200, "%hd", false, "length modifier h"},
        {200, "%zd", false, "length modifier z"},
        {200, "%1$d", false, "positional argument"},
        {200, "line %d trailing %", false, "lone % at the end"},
        {200, "%x", false, "other conversion"},
        {200, "%p", false, "pointer conversion"},
        {200, "%5000d", false, "width longer than any record"},
        {200, "", false, "empty text"},
        {208, std::string(253, 'a') + " %d", false, "256 bytes, too long"},
        {202, "bind: %s", true, "one string"},
        {204, "%-20.10s", true, "string with width and precision"},
        {202, "%d", false, "int for a string id"},
        {204, "%s %s", false, "two strings"},
        {204, "%c", false, "char conversion"},
        {203, "socket stays blocking", true, "no conversion"},
        {203, "100%% blocking", true, "literal only"},
        {203, "50%%s", true, "a literal sign, then a plain s"},
        {203, "%d", false, "203 takes nothing"},
        {203, "%s", false, "203 takes nothing"},
    };
    for (const Case& c : cases) {
        initToFile("[Resource]\n" + std::to_string(c.id) + " = " + c.text + "\n");
        // ResIDtoStr returns the format itself, with its conversions still in place, so an
        // accepted text must come back unchanged.
        EXPECT_EQ(g_logKalvet.ResIDtoStr(c.id), c.used ? c.text : builtIn(c.id)) << c.why;
    }
    // A new file replaces the old texts: an id it leaves out is built-in again.
    initToFile("[Resource]\n200 = custom %d\n");
    initToFile("[Resource]\n201 = other %d\n");
    EXPECT_EQ(g_logKalvet.ResIDtoStr(200), builtIn(200));
}

TEST_F(LogcTest, UnknownIdsHaveNoText)
{
    // 199 and 209 lie directly outside the known range. Having an entry in the file does not make
    // an id known.
    initToFile("[Resource]\n199 = below %d\n209 = above %d\n0 = zero\n");
    for (int id : {199, 209, 0, -1, 1000, -200})
        EXPECT_EQ(g_logKalvet.ResIDtoStr(id), "") << id;
    // The neighbours must be untouched: an off-by-one in storing 199 or 209 would show up in the
    // text of 200 or 208.
    for (int id = 200; id <= 208; ++id)
        EXPECT_EQ(g_logKalvet.ResIDtoStr(id), builtIn(id)) << id;
}

TEST_F(LogcTest, HostileResourceFileNeitherCrashesNorLeaks)
{
    // The seed is fixed and the generator's sequence is defined by the standard, so the same bytes
    // come out in each run and a failure can be repeated.
    std::mt19937 random(20051015);
    std::string junk;
    for (int i = 0; i < 64 * 1024; ++i)
        junk += char(random() & 0xFF);
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string head; // what comes before a good tail
    };
    // In "20\0001" the octal escape takes three digits, so the key is 20, a NUL and then 1, which
    // must not pass for 201. The heads that offer a text for 201 break a rule each: a NUL, too
    // great a length, two conversions or no text at all.
    const Case cases[] = {
        {"random bytes with NULs", junk},
        {"NUL bytes only", std::string(10000, '\0')},
        {"100 KB line", std::string(100 * 1024, 'x')},
        {"100 KB resource text", "[Resource]\n201 = " + std::string(100 * 1024, 'x') + " %d"},
        {"100 KB section header", "[" + std::string(100 * 1024, 'L') + "]"},
        {"NUL inside a text", "[Resource]\n201 = line %d\0 %s %n"s},
        {"NUL inside a key", "[Resource]\n20\0001 = a %s"s},
        {"NUL inside Output", "[Log]\nOutput = \0"s},
        {"many lines",
         [] {
             std::string many;
             for (int i = 0; i < 20000; ++i)
                 many += "[Resource]\n201 = %d %d\n;\n=\n[\n]\n[]\n";
             return many;
         }()},
        {"broken lines", "[\n]\n[Log\n=\n==\n = = \n[Resource]\n201\n201 =\n= 201\n%\n%%%\n"},
    };
    for (const Case& c : cases) {
        std::string log = at("records.log");
        writeFile(log, "");
        // After the junk the parser must be back in step and take the good tail.
        std::string tail = "\n[Log]\nOutput = " + log + "\nDebug = 1\n[Resource]\n200 = tail %d\n";
        ASSERT_TRUE(initWith(c.head + tail)) << c.name;
        EXPECT_EQ(g_debug, 1) << c.name;
        EXPECT_EQ(g_logKalvet.ResIDtoStr(200), "tail %d") << c.name;
        for (int id = 201; id <= 208; ++id)
            EXPECT_EQ(g_logKalvet.ResIDtoStr(id), builtIn(id)) << c.name << " " << id;
        // The built-in text is also used as a format with a real argument, so the check covers
        // what ends up in the record as well as the stored text.
        g_logKalvet.Report(LOGTYPE_TRACE, g_logKalvet.ResIDtoStr(201).c_str(), 3);
        EXPECT_EQ(onlyRecordText(log), "line 3 is in trouble") << c.name;
    }
}

} // namespace
