// What the tests share: files at the service's fixed paths (private to the
// sandbox), the log records the stand-in library writes, captured stdout,
// the line tables put back to their start values, and small text, address
// and file helpers. Only the helpers that name the fixed paths need the
// sandbox; the rest also serve tests that run without it.
#ifndef LINEDETECT_TEST_FIXTURE_H
#define LINEDETECT_TEST_FIXTURE_H

#include "core/line_tables.h"
#include "report/selector_driver.h"
#include "selector_standin.h" // STANDIN_RECORD_PATH: what reached the driver

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

// The fixed paths are only private inside test/support/sandbox; outside it a
// test would write the machine's own files, so it skips instead.
bool inSandbox();
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!inSandbox())                                                                          \
            GTEST_SKIP() << "runs only inside test/support/sandbox";                               \
    } while (0)

// Under qemu-user (a cross build's tests, or system tests driving a cross-built
// service) a few checks cannot hold because of qemu itself, not the code under test;
// those are skipped there, each printing why.
bool underEmulation();
#define SKIP_UNDER_EMULATION(why)                                                                  \
    do {                                                                                           \
        if (underEmulation())                                                                      \
            GTEST_SKIP() << "under qemu-user: " << (why);                                          \
    } while (0)
// For one check within a test: true, after printing why, when it is skipped.
bool checkSkippedUnderEmulation(const char* why);

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path); // "" when it cannot be read
std::vector<std::string> splitLines(const std::string& text);

// A fresh directory under $TMPDIR (else /tmp), removed with all it holds.
class CTempDir {
public:
    explicit CTempDir(const std::string& prefix);
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& path() const { return m_path; } // "" when it could not be made
    std::string at(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
// "$TMPDIR/NAME.XXXXXX", for mkdtemp and mkstemp.
std::string tempPattern(const std::string& name);

// A string literal with NUL bytes in it, all of it.
template <size_t N> std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Ends the test binary, saying what was blocked, when the guarded code is still running after
// `seconds`: code that opens a planted FIFO or device the blocking way would otherwise hang
// until ctest's time-out. The bound is for a hang, far beyond what the code takes on a
// loaded machine; it measures nothing.
class CHangGuard {
public:
    explicit CHangGuard(const char* what, unsigned seconds = 20);
    ~CHangGuard();
    CHangGuard(const CHangGuard&) = delete;
    CHangGuard& operator=(const CHangGuard&) = delete;
};

// The record file's text escapes: \n, \t, \\ and \xHH.
std::string unescape(const std::string& text);

extern const char* const TEST_LOG_PATH; // where the test resource file sends records

struct LogRecord {
    char kind;        // '0'..'3' for Report, 'D' for RealtimeReport
    std::string text; // unescaped
};
std::vector<LogRecord> readLogRecords(const std::string& path = TEST_LOG_PATH);
// "K TEXT" per record: one string to compare, easy to read in a failure.
std::vector<std::string> recordTexts(const std::vector<LogRecord>& records = readLogRecords());

// Writes a resource file with the test texts of resources 200..208 ("R200
// good %d", "R201 trouble %d", "R202 bind %s", ...) to the service's fixed path;
// with writeOnly false also initialises g_logKalvet from it and empties the
// record file.
bool startTestLog(int debug, bool writeOnly = false);
// The same with `texts` in place of the test texts of their ids, and CheckTexts = 0: the
// library hands them out as written, as one that checks nothing would.
bool startUncheckedTestLog(const std::map<int, std::string>& texts, int debug = 0,
                           bool writeOnly = false);
void clearLogRecords();

// Creates the selector device node; removes earlier requests and refusals.
void createDevice();
std::vector<std::string> deviceRequests(); // "IFNAME STATE accepted|refused"

// Redirects standard output (or another descriptor, as 2 for stderr) into a
// file until stop(), or until it goes out of scope, so that a failed assertion
// never leaves it redirected.
class CStdoutCapture {
public:
    explicit CStdoutCapture(int fd = 1) : m_fd(fd) {}
    ~CStdoutCapture();
    void start();
    std::string stop();

private:
    std::string path() const;
    int m_fd;
    int m_saved = -1;
};

// Closes the lines' sockets and puts every line table back to its start.
void resetLineTables();

// For tests of the line code: inside the sandbox only, the line tables at
// their start values, the test log started, the selector device present, and
// an all-zero (all-disabled) configuration table to fill.
class CLineTablesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { resetLineTables(); }

    LineConfig m_table[LINE_COUNT] = {};
};

// A LineConfig from text fields (addresses as dotted quads, "" = 0).
LineConfig makeLine(int enable, const char* ifName, const char* ip, const char* dns1,
                    const char* dns2, int isPpp = 0);

uint32_t hostIp(const char* text); // a dotted quad in host order; "" = 0
sockaddr_in socketAddress(uint32_t ip, uint16_t port);
sockaddr_in socketAddress(const char* ip, uint16_t port);
sockaddr_in localAddress(int fd); // what the socket is bound to
// A UDP socket (close-on-exec) bound to ip:port, or -1 with errno from the bind.
int boundUdpSocket(uint32_t ip, uint16_t port);
int boundUdpSocket(const char* ip, uint16_t port);

void appendLines(std::vector<std::string>& to, const std::vector<std::string>& more);
bool startsWith(const std::string& text, const std::string& prefix);

// Console lines of the service, as printed without their newline.
std::string burstLine(int line);              // "beginning send pack line 0..."
std::string verdictLine(int line, bool good); // "line 0 is good!", "line 0 is trouble!!!"

#endif
