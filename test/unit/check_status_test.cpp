// linedetect-check --status: the service's status file read, judged and shown. Documents are
// made here in the schema of doc/status.md; the clock they are judged by is passed in, so no
// case waits. Runs inside test/support/sandbox.
#include "service_status.h"
#include "status_output.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int64_t NOW = 5000000; // the monotonic clock's reading the cases are judged at

struct LineSpec {
    bool probed;
    const char* verdict;
    std::string interface = "eth2";
    bool bounds = true; // the round trip's upper bound, which a service before it lacks
};

// A status document: lines as given, the writer's pid and age.
std::string document(const std::vector<LineSpec>& lines, long pid = getpid(),
                     int64_t ageMs = 1000, const char* mode = "probing")
{
    std::string out, changes; // the last 16, as many as the service keeps
    for (int i = 0; i < 16; ++i)
        changes += std::string(i == 0 ? "" : ",") + "{\"verdict\":\"" +
                   (i % 2 ? "trouble" : "not judged") + "\",\"at_ms\":" +
                   std::to_string(NOW - 60000 + i) + ",\"at_wall\":\"2027-01-05T03:12:04Z\"}";
    for (size_t i = 0; i < lines.size(); ++i) {
        const LineSpec& l = lines[i];
        std::string n = std::to_string(i);
        out += std::string(i == 0 ? "" : ",") + "{\"line\":" + n +
               ",\"section\":\"WAN_INTERFACE_" + std::to_string(i + 1) + "\",\"interface\":\"" +
               l.interface + "\",\"address\":\"198.51.100." + std::to_string(i + 2) +
               "\",\"servers\":[\"192.0.2.53\"],\"probed\":" + (l.probed ? "true" : "false") +
               ",\"not_probed\":" + (l.probed ? "null" : "\"disabled\"") +
               ",\"problem\":null,\"verdict\":\"" + l.verdict + "\",\"since_ms\":" +
               std::to_string(NOW - 60000) +
               ",\"since_wall\":\"2027-01-05T03:12:04Z\",\"socket\":{\"state\":\"bound\",\"port\":3512}," +
               "\"window\":{\"closed_ms\":" + std::to_string(NOW - 3000) +
               ",\"closed_wall\":\"2027-01-05T03:13:01Z\",\"queries\":32,\"replies\":31," +
               "\"strays\":0,\"dropped\":1200,\"per_server\":[" +
               "{\"server\":\"192.0.2.53\",\"queries\":32,\"replies\":31,\"rtt_min_ms\":2.5," +
               "\"rtt_mean_ms\":480.25,\"rtt_max_ms\":520" +
               (l.bounds ? ",\"rtt_upper_mean_ms\":3000.25,\"rtt_upper_max_ms\":3100" : "") +
               "}]},\"last_reply\":{\"at_ms\":" +
               std::to_string(NOW - 2500) + ",\"at_wall\":\"2027-01-05T03:13:02Z\",\"server\":" +
               "\"192.0.2.53\",\"rcode\":2,\"rcode_name\":\"SERVFAIL\",\"tc\":true,\"rtt_ms\":480" +
               (l.bounds ? ",\"rtt_upper_ms\":3000" : "") + "}," +
               "\"changes\":[" + changes + "]}";
    }
    return "{\"version\":1,\"pid\":" + std::to_string(pid) + ",\"written_ms\":" +
           std::to_string(NOW - ageMs) + ",\"written_wall\":\"2027-01-05T03:13:04Z\"," +
           "\"started_ms\":1000,\"started_wall\":\"2027-01-05T02:00:00Z\",\"mode\":\"" + mode +
           "\",\"idle_reason\":null,\"lines\":[" + out + "]}";
}

// A process id that ran and ended.
long endedPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(); }
    ServiceStatus read(const std::string& text)
    {
        writeFile(m_dir.at("status.json"), text);
        return readServiceStatus(m_dir.at("status.json"), NOW);
    }
    CTempDir m_dir{"status"};
};

const LineSpec GOOD = {true, "good"}, TROUBLE = {true, "trouble"}, UNJUDGED = {true, "not judged"},
               OFF = {false, "not judged"};

TEST_F(StatusTest, ExitStatusIsTheLinesAndTheServicesState)
{
    const struct {
        const char* name;
        std::string text;
        int status;
        const char* error; // a part of it; "" for none
    } cases[] = {
        {"every probed line good", document({GOOD, GOOD, OFF, OFF}), STATUS_GOOD, ""},
        {"a line in trouble", document({GOOD, TROUBLE, OFF, OFF}), STATUS_NOT_GOOD, ""},
        {"a line not judged yet", document({GOOD, UNJUDGED, OFF, OFF}), STATUS_NOT_GOOD, ""},
        // An idle service is never healthy, whatever its lines say.
        {"idle", document({GOOD, GOOD}, getpid(), 1000, "idle"), STATUS_NOT_GOOD, ""},
        {"no line probed", document({OFF, OFF, OFF, OFF}), STATUS_NOT_GOOD, ""},
        {"just within two windows", document({GOOD, GOOD}, getpid(), STATUS_STALE_MS - 100),
         STATUS_GOOD, ""},
        {"older than two windows", document({GOOD, GOOD}, getpid(), STATUS_STALE_MS + 100),
         STATUS_NO_SERVICE, "stopped or hung"},
        {"written after now", document({GOOD, GOOD}, getpid(), -60000), STATUS_NO_SERVICE,
         "another boot"},
        {"its writer ended", document({GOOD, GOOD}, endedPid()), STATUS_NO_SERVICE,
         "no longer runs"},
        // kill(0, 0) asks for the whole process group and succeeds: never taken as alive.
        {"pid 0", document({GOOD, GOOD}, 0), STATUS_NO_SERVICE, "is no process id"},
        {"pid -1", document({GOOD, GOOD}, -1), STATUS_NO_SERVICE, "is no process id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStatus s = read(c.text);
        EXPECT_EQ(s.status, c.status);
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        if (!*c.error) {
            EXPECT_EQ(s.error, "");
        }
    }
}

TEST_F(StatusTest, HostileFilesAreACleanNoService)
{
    std::string good = document({GOOD, GOOD});
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    std::string replaced = good;
    replaced.replace(replaced.find("\"good\""), 6, "\"fine\"");
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"cut short", good.substr(0, good.size() / 2), "not JSON"},
        {"text after it", good + "x", "text after the document"},
        {"binary junk", std::string("\x7f" "ELF\x01\x00\xff\xfe", 8), "not JSON"},
        {"nested deep", deep, "nested too deep"},
        {"a number out of range", "{\"version\":1e999}", "out of range"},
        {"a member twice", "{\"version\":1,\"version\":1}", "named twice"},
        {"a lone surrogate", "{\"mode\":\"\\ud800\"}", "surrogate"},
        {"a control character", "{\"mode\":\"a\x01\"}", "control character"},
        {"a text that is not UTF-8", "{\"mode\":\"caf\xe9\"}", "not UTF-8"},
        {"leading zero", "{\"version\":01}", "bad number"},
        {"not an object", "[1]", "not a JSON object"},
        {"another version", "{\"version\":2,\"pid\":1,\"written_ms\":1,\"mode\":\"x\",\"lines\":[]}",
         "version 2"},
        {"a field of the wrong type", "{\"version\":1,\"pid\":\"1\",\"written_ms\":1,"
                                      "\"mode\":\"probing\",\"lines\":[]}",
         "field pid has the wrong type"},
        {"no lines", "{\"version\":1,\"pid\":1,\"written_ms\":1,\"mode\":\"probing\"}",
         "field lines is missing"},
        {"five lines", document({GOOD, GOOD, GOOD, GOOD, GOOD}), "more than 4 lines"},
        {"a verdict the service never gives", replaced, "verdict 'fine'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStatus s = read(c.text);
        EXPECT_EQ(s.status, STATUS_NO_SERVICE);
        EXPECT_FALSE(s.read);
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
    }
}

TEST_F(StatusTest, FilesThatAreNoStatus)
{
    writeFile(m_dir.at("huge.json"), std::string(STATUS_SIZE_MAX + 1, ' '));
    ASSERT_EQ(mkfifo(m_dir.at("fifo").c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {m_dir.at("missing.json"), "no status file"},
        {m_dir.at("huge.json"), "larger than"},
        {m_dir.at("fifo"), "not a regular file"},
        {m_dir.path(), "not a regular file"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        CHangGuard guard("reading a status path that is no status file");
        ServiceStatus s = readServiceStatus(path, NOW);
        EXPECT_EQ(s.status, STATUS_NO_SERVICE);
        EXPECT_NE(s.error.find(error), std::string::npos) << s.error;
    }
}

std::string printed(void (*print)(const ServiceStatus&, int64_t, FILE*), const ServiceStatus& s)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print(s, NOW, out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

void text(const ServiceStatus& s, int64_t now, FILE* out)
{
    printStatusText(s, now, out, out);
}

// Every line within 80 columns: the table's widest cells (a 15-character interface, "not
// judged", a round trip's range) and a line's 16 changes; a status without the upper bound
// shows one figure.
TEST_F(StatusTest, TableFitsASerialConsole)
{
    LineSpec wide = {true, "not judged", "enp0s31f6.1234x"};
    LineSpec old = {true, "good", "eth3", false};
    ServiceStatus s = read(document({wide, wide, OFF, old}));
    std::string out = printed(text, s);
    std::istringstream lines(out);
    std::string row;
    while (std::getline(lines, row))
        EXPECT_LE(row.size(), 80u) << row;
    EXPECT_NE(out.find("0     enp0s31f6.1234x  not judged  03:12:04  31/32    480-3000 ms  2.5 s"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("3     eth3             good        03:12:04  31/32    480 ms       2.5 s"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("last reply 2.5 s ago: 192.0.2.53 SERVFAIL TC, round trip 480-3000 ms"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("up to 3000 ms mean, 3100 ms max from the oldest query unanswered"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("last window, closed 03:13:01: 31 of 32 queries answered, 0 stray datagrams\n"
                       "    and 1200 more the socket's filter dropped unread (a flood)"),
              std::string::npos)
        << out;
}

TEST_F(StatusTest, PrometheusFormIsWellFormed)
{
    LineSpec odd = {true, "trouble", "a\\\\\\\"b"}; // in JSON, so a backslash and a quote
    ServiceStatus s = read(document({GOOD, odd, OFF, UNJUDGED}));
    std::string out = printed(printStatusPrometheus, s);
    EXPECT_NE(out.find("linedetect_up 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("linedetect_line_verdict{line=\"0\",interface=\"eth2\"} 1\n"), std::string::npos);
    EXPECT_NE(out.find("linedetect_line_verdict{line=\"1\",interface=\"a\\\\\\\"b\"} 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("linedetect_line_verdict{line=\"3\",interface=\"eth2\"} -1\n"), std::string::npos);
    EXPECT_EQ(out.find("line=\"2\""), std::string::npos) << "a line not probed has no metrics";
    EXPECT_NE(out.find("linedetect_line_round_trip_seconds{line=\"0\",interface=\"eth2\",stat=\"mean\"} 0.48025\n"),
              std::string::npos);
    EXPECT_NE(out.find("linedetect_line_round_trip_seconds{line=\"0\",interface=\"eth2\",stat=\"upper_mean\"} 3.00025\n"),
              std::string::npos);
    EXPECT_NE(out.find("linedetect_line_round_trip_seconds{line=\"0\",interface=\"eth2\",stat=\"upper_max\"} 3.1\n"),
              std::string::npos);
    EXPECT_NE(out.find("linedetect_line_last_reply_age_seconds{line=\"0\",interface=\"eth2\"} 2.5\n"),
              std::string::npos);
    // Each family: HELP, then TYPE, then its samples, and no family twice.
    std::istringstream lines(out);
    std::string line, family;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), family), 0) << family;
            seen.push_back(family);
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line, "# TYPE " + family + " gauge");
        } else {
            EXPECT_EQ(line.rfind(family, 0), 0u) << line;
        }
    }
    // A stopped service's old numbers are no measure of now: up is 0, and no line's metrics.
    ServiceStatus stale = read(document({GOOD, GOOD}, getpid(), STATUS_STALE_MS + 100));
    std::string old = printed(printStatusPrometheus, stale);
    EXPECT_NE(old.find("linedetect_up 0\n"), std::string::npos);
    EXPECT_EQ(old.find("linedetect_line_"), std::string::npos) << old;
}

} // namespace
