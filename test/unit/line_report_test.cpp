// Verdicts handed to the selector driver: which evaluations report, what the
// log, the console and the driver stand-in receive, and the driver's failures.
#include "fixture.h"

#include "report/line_report.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The total also counts "." and ".." and the descriptor that opendir holds during the scan. That
// surplus is the same in each call, so two results can be compared for a leak although neither is
// the exact number of open files.
int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// What one evaluation left behind.
struct Outcome {
    std::vector<std::string> records;
    std::string console;
    std::vector<std::string> requests;
};

class LineReportTest : public CLineTablesTest {
protected:
    void SetUp() override
    {
        CLineTablesTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so this
        // one has to ask before it goes on to fill the table.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The names wan0, wan1 and so on carry the line number, so a request text shows which row
        // of the table was used.
        for (int line = 0; line < LINE_COUNT; ++line)
            m_table[line] =
                makeLine(1, ("wan" + std::to_string(line)).c_str(), "127.0.0.2", "127.0.1.1", "");
    }

    // One window closed as the scheduler closes it: the flag is cleared after
    // the call.
    Outcome evaluate(int line, int replySeen)
    {
        clearLogRecords();
        // The request list keeps growing within a test, so its length is noted before the call and
        // used below to cut off the older entries.
        size_t requestsBefore = deviceRequests().size();
        // The flag is set directly, standing for a probe reply seen (1) or not seen (0) during the
        // window; no traffic is needed.
        g_lineState[line].replySeen = uint8_t(replySeen);
        CStdoutCapture capture;
        capture.start();
        checkLineState(m_table, line);
        Outcome outcome;
        outcome.console = capture.stop();
        g_lineState[line].replySeen = 0;
        outcome.records = recordTexts();
        std::vector<std::string> requests = deviceRequests();
        // With 3 requests before the call and 4 after it, this copies just the fourth. An
        // evaluation that sends nothing gives an empty vector.
        outcome.requests.assign(requests.begin() + long(requestsBefore), requests.end());
        return outcome;
    }
};

// The two vectors run in parallel: reports[i] is what the evaluation with windows[i] must produce,
// so they need equal lengths.
struct TransitionCase {
    const char* name;
    std::vector<int> windows;         // replySeen at each evaluation
    std::vector<const char*> reports; // "good", "trouble" or "" (nothing) for each
};

const TransitionCase TRANSITIONS[] = {
    {"first trouble equals the initial 0 yet reports", {0}, {"trouble"}},
    {"first good", {1}, {"good"}},
    {"good stays good silently", {1, 1, 1}, {"good", "", ""}},
    {"trouble stays trouble silently", {0, 0, 0}, {"trouble", "", ""}},
    {"good to trouble", {1, 1, 0}, {"good", "", "trouble"}},
    {"trouble to good", {0, 0, 1}, {"trouble", "", "good"}},
    {"alternating reports every time",
     {1, 0, 1, 0, 1},
     {"good", "trouble", "good", "trouble", "good"}},
};

TEST_F(LineReportTest, ReportsTheFirstVerdictAndEveryChange)
{
    const int line = 2; // not 0, so the line's own number must show
    for (const TransitionCase& c : TRANSITIONS) {
        SCOPED_TRACE(c.name);
        // The last verdict has to be forgotten between cases. "first good" ends on good, and
        // without the reset the opening window of "good stays good silently" would be no change
        // and would report nothing.
        resetLineTables();
        createDevice();
        for (size_t window = 0; window < c.windows.size(); ++window) {
            SCOPED_TRACE("window " + std::to_string(window + 1));
            Outcome outcome = evaluate(line, c.windows[window]);
            std::string report = c.reports[window];
            if (report.empty()) {
                // Silence is checked on all three channels, since a repeated verdict must neither
                // log, print nor reach the driver.
                EXPECT_EQ(outcome.records, std::vector<std::string>{});
                EXPECT_EQ(outcome.console, "");
                EXPECT_EQ(outcome.requests, std::vector<std::string>{});
            } else if (report == "good") {
                // The leading digit is the log kind, 0 for info here and 2 for error in the
                // trouble branch; the trailing 2 is the line number. In the request, the interface
                // name is followed by the state sent and the driver's answer.
                EXPECT_EQ(outcome.records, std::vector<std::string>{"0 R200 good 2"});
                EXPECT_EQ(outcome.console, "line 2 is good!\n");
                EXPECT_EQ(outcome.requests, std::vector<std::string>{"wan2 1 accepted"});
            } else {
                EXPECT_EQ(outcome.records, std::vector<std::string>{"2 R201 trouble 2"});
                EXPECT_EQ(outcome.console, "line 2 is trouble!!!\n");
                EXPECT_EQ(outcome.requests, std::vector<std::string>{"wan2 0 accepted"});
            }
        }
    }
}

// Each line keeps its own forced first report and its own last verdict.
TEST_F(LineReportTest, LinesAreReportedIndependently)
{
    EXPECT_EQ(evaluate(0, 1).requests, std::vector<std::string>{"wan0 1 accepted"});
    EXPECT_EQ(evaluate(1, 0).requests, std::vector<std::string>{"wan1 0 accepted"});
    EXPECT_EQ(evaluate(0, 1).requests, std::vector<std::string>{});
    EXPECT_EQ(evaluate(3, 1).requests, std::vector<std::string>{"wan3 1 accepted"});
    EXPECT_EQ(evaluate(1, 1).requests, std::vector<std::string>{"wan1 1 accepted"});
}

TEST_F(LineReportTest, FifteenCharacterInterfaceNameIsSentWhole)
{
    // Fifteen characters and the terminating NUL fill the 16 bytes of ifName in the request record
    // exactly, so this is the longest name that fits with its terminator.
    snprintf(m_table[1].ifName, sizeof m_table[1].ifName, "%s", "abcdefghijklmno");
    EXPECT_EQ(evaluate(1, 1).requests, std::vector<std::string>{"abcdefghijklmno 1 accepted"});
}

TEST_F(LineReportTest, MissingDeviceLogsVerdictThenFailureAndStopsTheRun)
{
    ASSERT_EQ(unlink(SELECTOR_DEVICE_PATH), 0);
    // Counted after the device is gone and compared after the failed evaluation, so a descriptor
    // left open on the error path would show as a higher number.
    int descriptors = openDescriptors();
    Outcome outcome = evaluate(1, 1);
    // The order matters: the verdict is logged and printed first, and the failure to open the
    // device follows as a trace record, kind 3.
    EXPECT_EQ(outcome.records,
              (std::vector<std::string>{"0 R200 good 1", "3 Failed to open Tovrand driver!"}));
    EXPECT_EQ(outcome.console, "line 1 is good!\nFailed to open Tovrand driver!\n");
    EXPECT_EQ(g_running, 0);
    EXPECT_EQ(openDescriptors(), descriptors);

    // The verdict counts as handed over: the same one next time is no change.
    createDevice();
    outcome = evaluate(1, 1);
    EXPECT_EQ(outcome.records, std::vector<std::string>{});
    EXPECT_EQ(outcome.requests, std::vector<std::string>{});
}

TEST_F(LineReportTest, RefusedRequestIsReportedOnceAndServiceGoesOn)
{
    writeFile(STANDIN_REFUSE_PATH, "wan1\n");
    int descriptors = openDescriptors();
    Outcome outcome = evaluate(1, 0);
    EXPECT_EQ(outcome.records, (std::vector<std::string>{
                                   "2 R201 trouble 1", "3 Failed to set line state to tovrand!"}));
    EXPECT_EQ(outcome.console, "line 1 is trouble!!!\nFailed to set line state to tovrand!\n");
    EXPECT_EQ(outcome.requests, std::vector<std::string>{"wan1 0 refused"});
    // Unlike a missing device, which clears g_running, a refused request leaves the service
    // running.
    EXPECT_EQ(g_running, 1);
    // The device must be closed after a refused request too, or each refusal would cost one
    // descriptor.
    EXPECT_EQ(openDescriptors(), descriptors);

    // No retry: the same verdict again sends nothing.
    outcome = evaluate(1, 0);
    EXPECT_EQ(outcome.records, std::vector<std::string>{});
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(outcome.requests, std::vector<std::string>{});

    // The next change goes out again.
    unlink(STANDIN_REFUSE_PATH);
    // Trouble was remembered in spite of the refusal, so good now counts as a change and is sent.
    outcome = evaluate(1, 1);
    EXPECT_EQ(outcome.records, std::vector<std::string>{"0 R200 good 1"});
    EXPECT_EQ(outcome.requests, std::vector<std::string>{"wan1 1 accepted"});
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The driver reads the record and the request number as the appliance's
// driver defines them.
TEST(LineStateRequestTest, MatchesTheDriversLayoutAndRequestNumber)
{
    // 16 bytes of name and 4 of state make 20, so the record has no padding. Adding, reordering or
    // resizing a field would make the driver read the wrong bytes.
    EXPECT_EQ(sizeof(LineStateRequest), 20u);
    EXPECT_EQ(offsetof(LineStateRequest, ifName), 0u);
    EXPECT_EQ(sizeof(LineStateRequest::ifName), 16u);
    EXPECT_EQ(offsetof(LineStateRequest, state), 16u);
    EXPECT_EQ(sizeof(LineStateRequest::state), 4u);
    EXPECT_TRUE(std::is_signed<decltype(LineStateRequest::state)>::value);

    // The number is put together from the parts checked below: both direction bits give
    // 0xC0000000, size 4 gives 0x00040000, 'w' (0x77) gives 0x7700 and the command is 0x38.
    // Deriving the size from the 20-byte record instead would give 0xC0147738, a different
    // request.
    EXPECT_EQ(IOCTL_SET_LINE_STATE, 0xC0047738UL);
    EXPECT_EQ(IOCTL_SET_LINE_STATE,
              static_cast<unsigned long>(_IOC(_IOC_READ | _IOC_WRITE, 'w', 0x38, 4)));
    EXPECT_EQ(_IOC_DIR(IOCTL_SET_LINE_STATE), unsigned(_IOC_READ | _IOC_WRITE));
    EXPECT_EQ(_IOC_TYPE(IOCTL_SET_LINE_STATE), unsigned('w'));
    EXPECT_EQ(_IOC_NR(IOCTL_SET_LINE_STATE), 0x38u);
    EXPECT_EQ(_IOC_SIZE(IOCTL_SET_LINE_STATE), 4u); // not the record's 20 bytes
    EXPECT_STREQ(SELECTOR_DEVICE_PATH, "/dev/kalvet/KalvetTovrand");
}

} // namespace
