// The trace path: what each call prints on standard output and what it hands the log
// library, with debug records off and on; texts holding '%' or as long as a configuration
// value go through whole. With standard output on /dev/null, as a daemon's, the records
// are the same.
#include "fixture.h"

#include "log/trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::function<void()> call;
    std::string printed;
    std::vector<std::string> records;      // with debug records off
    std::vector<std::string> debugRecords; // and the ones added when they are on
};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Standard output on /dev/null for its lifetime, the trace told so as the service's start
// tells it; then back, as on a pipe.
class CStdoutOnDevNull {
public:
    CStdoutOnDevNull()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        traceStart();
    }
    ~CStdoutOnDevNull()
    {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        traceStart();
    }
    CStdoutOnDevNull(const CStdoutOnDevNull&) = delete;
    CStdoutOnDevNull& operator=(const CStdoutOnDevNull&) = delete;

private:
    int m_saved;
};

std::vector<Case> traceCases()
{
    static const std::string value(1023, 'v'); // the longest value a configuration line holds
    static const std::string longLine = "in file, ip = " + value;
    return {
        {"print only",
         [] { trace(TRACE_PRINTED, "line %d use port %d ----------", 0, 3501); },
         "line 0 use port 3501 ----------\n",
         {},
         {}},
        {"trace",
         [] { trace(TRACE_NOTED, "line %d config...", 2); },
         "line 2 config...\n",
         {"3 line 2 config..."},
         {}},
        {"trace, a '%' in the argument",
         [] { trace(TRACE_NOTED, "in file, ip = %s", "5%d%s"); },
         "in file, ip = 5%d%s\n",
         {"3 in file, ip = 5%d%s"},
         {}},
        // The stand-in cuts a record at 1023 characters; the console line stays whole.
        {"trace, a long value",
         [] { trace(TRACE_NOTED, "in file, ip = %s", value.c_str()); },
         longLine + "\n",
         {"3 " + longLine.substr(0, 1023)},
         {}},
        {"record first",
         [] { trace(TRACE_DRIVER_FAILED, "Failed to open Tovrand driver!"); },
         "Failed to open Tovrand driver!\n",
         {"3 Failed to open Tovrand driver!"},
         {}},
        {"verbatim",
         [] { trace(TRACE_NOTED_VERBATIM, "in dhcp file, ip = %s\n", "192.0.2.7\n"); },
         "in dhcp file, ip = 192.0.2.7\n\n",
         {"3 in dhcp file, ip = 192.0.2.7\n\n"},
         {}},
        {"worded",
         [] { traceWorded(TRACE_LINE_UNUSABLE, RES_NO_ADDRESS, "Err: WAN %d ip == 0!!", 1); },
         "Err: WAN 1 ip == 0!!\n",
         {"2 R205 noip 1"},
         {}},
        {"debug",
         [] { trace(TRACE_DEBUG, "Success! line = %d", 3); },
         "Success! line = 3\n",
         {},
         {"D Success! line = 3"}},
        {"debug worded",
         [] { traceWorded(TRACE_DEBUG, RES_BIND_FAILED, "bind port err :%s", "busy"); },
         "bind port err :busy\n",
         {},
         {"D R202 bind busy"}},
        {"debug record only",
         [] { trace(TRACE_DEBUG_RECORD_ONLY, "initUdpSock :line %d wan ip = 0", 0); },
         "",
         {},
         {"D initUdpSock :line 0 wan ip = 0"}},
        {"debug record only, worded",
         [] { traceWorded(TRACE_DEBUG_RECORD_ONLY, RES_NONBLOCK_FAILED, nullptr); },
         "",
         {},
         {"D R203 nonblock"}},
    };
}

TEST(TraceTest, EachKindPrintsAndRecordsAsItsWaySays)
{
    REQUIRE_SANDBOX();
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (const Case& c : traceCases()) {
            SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug));
            clearLogRecords();
            CStdoutCapture capture;
            capture.start();
            c.call();
            EXPECT_EQ(capture.stop(), c.printed);
            EXPECT_EQ(recordTexts(), debug ? joined(c.records, c.debugRecords) : c.records);
        }
    }
}

// Nothing is formatted only to be printed there; what is recorded must not go with it.
TEST(TraceTest, OnDevNullEachCallRecordsTheSame)
{
    REQUIRE_SANDBOX();
    CStdoutOnDevNull quiet;
    for (int debug : {0, 1}) {
        ASSERT_TRUE(startTestLog(debug));
        for (const Case& c : traceCases()) {
            SCOPED_TRACE(std::string(c.name) + ", debug " + std::to_string(debug));
            clearLogRecords();
            c.call();
            EXPECT_EQ(recordTexts(), debug ? joined(c.records, c.debugRecords) : c.records);
        }
    }
}

// A library that hands out resource texts unchecked (a damaged resource file on the
// appliance): a text whose conversions do not fit what the call passes would read the
// wrong argument, or one that is not there. The service records its own wording instead,
// and says so the first time.
struct UnfitCase {
    int id;
    const char* text;
    std::function<void()> call;
    std::string printed; // besides the line that tells of the text
    std::string record;
};

TEST(TraceTest, UnfitResourceTextGivesTheServicesOwnWordingToldOnce)
{
    REQUIRE_SANDBOX();
    const std::vector<UnfitCase> cases = {
        {200, "line %s is good",
         [] { traceWorded(TRACE_VERDICT_GOOD, RES_LINE_GOOD, "line %d is good!", 1); },
         "line 1 is good!\n", "0 line 1 is good"},
        {201, "line %d in %s", [] { traceWorded(TRACE_VERDICT_TROUBLE, RES_LINE_TROUBLE, "t %d", 2); },
         "t 2\n", "2 line 2 is in trouble"},
        {205, "%n", [] { traceWorded(TRACE_LINE_UNUSABLE, RES_NO_ADDRESS, "a %d", 3); }, "a 3\n",
         "2 WAN line 3 has no address"},
        {202, "bind %s %s", [] { traceWorded(TRACE_DEBUG, RES_BIND_FAILED, "b :%s", "busy"); },
         "b :busy\n", "D no local port could be bound: busy"},
        {203, "%d", [] { traceWorded(TRACE_DEBUG_RECORD_ONLY, RES_NONBLOCK_FAILED, nullptr); }, "",
         "D probe socket cannot be made non-blocking"},
    };
    std::map<int, std::string> texts;
    for (const UnfitCase& c : cases)
        texts[c.id] = c.text;
    ASSERT_TRUE(startUncheckedTestLog(texts, /*debug=*/1));
    for (const UnfitCase& c : cases) {
        SCOPED_TRACE(c.id);
        std::string told = "message resource " + std::to_string(c.id) + " '" + c.text +
                           "' does not fit: the service's own wording is used";
        for (bool first : {true, false}) {
            clearLogRecords();
            CStdoutCapture capture;
            capture.start();
            c.call();
            std::string printed = capture.stop();
            std::vector<std::string> records = recordTexts();
            if (first) {
                // The console line and the line that tells, in the order the call makes them.
                size_t at = printed.find(told);
                ASSERT_NE(at, std::string::npos) << printed;
                std::string tellLine = printed.substr(at, printed.find('\n', at) + 1 - at);
                EXPECT_EQ(tellLine, told + "\n");
                EXPECT_EQ(printed.substr(0, at) + printed.substr(at + tellLine.size()), c.printed);
                ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
                EXPECT_EQ(records[0].rfind("3 " + told, 0), 0u) << records[0];
                EXPECT_EQ(records[1], c.record);
            } else {
                EXPECT_EQ(printed, c.printed);
                EXPECT_EQ(records, std::vector<std::string>{c.record});
            }
        }
    }
}

// Standard output and the log stand-in's file as one file, each opened in append mode and
// standard output line-buffered: the lines stand in the order the trace made them.
class CStdoutIntoLog {
public:
    CStdoutIntoLog()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int log = open(TEST_LOG_PATH, O_WRONLY | O_APPEND);
        dup2(log, STDOUT_FILENO);
        close(log);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    ~CStdoutIntoLog()
    {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        traceStart();
    }
    CStdoutIntoLog(const CStdoutIntoLog&) = delete;
    CStdoutIntoLog& operator=(const CStdoutIntoLog&) = delete;

private:
    int m_saved;
};

// "record K text" for a record ("YYYY-MM-DD HH:MM:SS.uuuuuu K text"), "printed text" for
// a line of standard output.
std::vector<std::string> linesInOrder()
{
    std::vector<std::string> out;
    for (const std::string& line : splitLines(readFile(TEST_LOG_PATH))) {
        bool stamped = line.size() > 29 && line[4] == '-' && line[10] == ' ' &&
                       line[19] == '.' && line[26] == ' ' && line[28] == ' ';
        out.push_back(stamped ? "record " + line.substr(27, 1) + " " + unescape(line.substr(29))
                              : "printed " + line);
    }
    return out;
}

struct OrderCase {
    const char* kind;
    std::function<void()> call;
    std::vector<std::string> lines;
};

// The order is each kind's own: a verdict or a driver failure is on record before the
// console shows it; the gateway file's reading and debug lines are printed first.
TEST(TraceTest, EachKindPrintsAndRecordsInItsOrder)
{
    REQUIRE_SANDBOX();
    const std::vector<OrderCase> cases = {
        {"printed", [] { trace(TRACE_PRINTED, "start------------------"); },
         {"printed start------------------"}},
        {"noted", [] { trace(TRACE_NOTED, "line %d config...", 1); },
         {"printed line 1 config...", "record 3 line 1 config..."}},
        {"noted verbatim", [] { trace(TRACE_NOTED_VERBATIM, "in dhcp file, ip = %s\n", "192.0.2.7"); },
         {"printed in dhcp file, ip = 192.0.2.7", "record 3 in dhcp file, ip = 192.0.2.7\n"}},
        {"driver failed", [] { trace(TRACE_DRIVER_FAILED, "Failed to open Tovrand driver!"); },
         {"record 3 Failed to open Tovrand driver!", "printed Failed to open Tovrand driver!"}},
        {"verdict good",
         [] { traceWorded(TRACE_VERDICT_GOOD, RES_LINE_GOOD, "line %d is good!", 0); },
         {"record 0 R200 good 0", "printed line 0 is good!"}},
        {"verdict trouble",
         [] { traceWorded(TRACE_VERDICT_TROUBLE, RES_LINE_TROUBLE, "line %d is trouble!!!", 2); },
         {"record 2 R201 trouble 2", "printed line 2 is trouble!!!"}},
        {"line unusable",
         [] { traceWorded(TRACE_LINE_UNUSABLE, RES_NO_DNS, "Err: Dns line %d ip == 0!!", 3); },
         {"record 2 R206 nodns 3", "printed Err: Dns line 3 ip == 0!!"}},
        {"line warning",
         [] { traceWorded(TRACE_LINE_WARNING, RES_NO_DNS1, "Err: Dns1 %d ip == 0!!", 1); },
         {"record 1 R207 nodns1 1", "printed Err: Dns1 1 ip == 0!!"}},
        {"debug", [] { trace(TRACE_DEBUG, "Success! line = %d", 2); },
         {"printed Success! line = 2", "record D Success! line = 2"}},
        {"debug worded",
         [] { traceWorded(TRACE_DEBUG, RES_BIND_FAILED, "bind port err :%s", "busy"); },
         {"printed bind port err :busy", "record D R202 bind busy"}},
        {"debug record only", [] { trace(TRACE_DEBUG_RECORD_ONLY, "read wan-%d dhcp info fail", 0); },
         {"record D read wan-0 dhcp info fail"}},
    };
    ASSERT_TRUE(startTestLog(/*debug=*/1));
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.kind);
        clearLogRecords();
        {
            CStdoutIntoLog together;
            c.call();
        }
        EXPECT_EQ(linesInOrder(), c.lines);
    }
}

} // namespace
