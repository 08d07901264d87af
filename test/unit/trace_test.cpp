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
         [] { tracePrint("line %d use port %d ----------", 0, 3501); },
         "line 0 use port 3501 ----------\n",
         {},
         {}},
        {"trace",
         [] { trace(LOGTYPE_TRACE, "line %d config...", 2); },
         "line 2 config...\n",
         {"3 line 2 config..."},
         {}},
        {"trace, a '%' in the argument",
         [] { trace(LOGTYPE_TRACE, "in file, ip = %s", "5%d%s"); },
         "in file, ip = 5%d%s\n",
         {"3 in file, ip = 5%d%s"},
         {}},
        // The stand-in cuts a record at 1023 characters; the console line stays whole.
        {"trace, a long value",
         [] { trace(LOGTYPE_TRACE, "in file, ip = %s", value.c_str()); },
         longLine + "\n",
         {"3 " + longLine.substr(0, 1023)},
         {}},
        {"record first",
         [] { traceRecordFirst(LOGTYPE_TRACE, "Failed to open Tovrand driver!"); },
         "Failed to open Tovrand driver!\n",
         {"3 Failed to open Tovrand driver!"},
         {}},
        {"verbatim",
         [] { traceVerbatim(LOGTYPE_TRACE, "in dhcp file, ip = %s\n", "192.0.2.7\n"); },
         "in dhcp file, ip = 192.0.2.7\n\n",
         {"3 in dhcp file, ip = 192.0.2.7\n\n"},
         {}},
        {"worded",
         [] { traceWorded(LOGTYPE_ERROR, RES_NO_ADDRESS, "Err: WAN %d ip == 0!!", 1); },
         "Err: WAN 1 ip == 0!!\n",
         {"2 R205 noip 1"},
         {}},
        {"debug",
         [] { traceDebug("Success! line = %d", 3); },
         "Success! line = 3\n",
         {},
         {"D Success! line = 3"}},
        {"debug worded",
         [] { traceDebugWorded(RES_BIND_FAILED, "bind port err :%s", "busy"); },
         "bind port err :busy\n",
         {},
         {"D R202 bind busy"}},
        {"debug record only",
         [] { recordDebug("initUdpSock :line %d wan ip = 0", 0); },
         "",
         {},
         {"D initUdpSock :line 0 wan ip = 0"}},
        {"debug record only, worded",
         [] { recordDebugWorded(RES_NONBLOCK_FAILED); },
         "",
         {},
         {"D R203 nonblock"}},
    };
}

TEST(TraceTest, EachCallPrintsAndRecordsAsItsNameSays)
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
         [] { traceWorded(LOGTYPE_INFO, RES_LINE_GOOD, "line %d is good!", 1); },
         "line 1 is good!\n", "0 line 1 is good"},
        {201, "line %d in %s", [] { traceWorded(LOGTYPE_ERROR, RES_LINE_TROUBLE, "t %d", 2); },
         "t 2\n", "2 line 2 is in trouble"},
        {205, "%n", [] { traceWorded(LOGTYPE_ERROR, RES_NO_ADDRESS, "a %d", 3); }, "a 3\n",
         "2 WAN line 3 has no address"},
        {202, "bind %s %s", [] { traceDebugWorded(RES_BIND_FAILED, "b :%s", "busy"); },
         "b :busy\n", "D no local port could be bound: busy"},
        {203, "%d", [] { recordDebugWorded(RES_NONBLOCK_FAILED); }, "",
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

} // namespace
