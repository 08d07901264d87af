// The status document from observations made here: valid JSON whatever a line's name
// holds, the verdict changes kept in order, round trips only where a query went before,
// and every field at its longest within the buffer. A strict reader (Python's json over
// strict UTF-8) parses each document.
#include "core/clock.h"
#include "report/line_watch.h"
#include "report/status_file.h"
#include "report/status_summary.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int64_t WALL_NOW_NS = int64_t(1798000000) * 1000000000; // 2026-12-23T...

class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetLineTables();
        memset(m_table, 0, sizeof m_table);
        m_table[0] = makeLine(1, "eth0", "127.0.0.2", "127.0.0.53", "127.0.0.63");
        m_table[1] = makeLine(1, "eth1", "127.0.0.3", "", "127.0.0.54");
    }
    void TearDown() override { resetLineTables(); }

    // A Python expression over the document d, "" when it does not parse.
    std::string facts(const std::string& expression)
    {
        static char doc[STATUS_BUFFER_SIZE];
        size_t n = formatStatus(doc, sizeof doc, m_table, 0, WALL_NOW_NS);
        if (n == 0)
            return "<too long>";
        writeFile(m_dir.at("status.json"), std::string(doc, n));
        std::string command = "python3 -c 'import json,sys; "
                              "d=json.loads(open(sys.argv[1],encoding=\"utf-8\",errors=\"strict\")"
                              ".read()); print(" +
                              expression + ")' " + m_dir.at("status.json") + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, got);
        pclose(p);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    LineConfig m_table[LINE_COUNT];
    CTempDir m_dir{"status"};
};

sockaddr_in from(const char* ip)
{
    return socketAddress(ip, 53);
}

TEST_F(StatusFileTest, AnyInterfaceNameGivesValidJson)
{
    const char name[16] = "a\"b\\c\x01\x7f\xff\xc3";
    memcpy(m_table[0].ifName, name, sizeof name);
    EXPECT_EQ(facts("[ord(c) for c in d[\"lines\"][0][\"interface\"]]"),
              "[97, 34, 98, 92, 99, 1, 127, 255, 195]");
}

TEST_F(StatusFileTest, TheLastSixteenChangesOldestFirst)
{
    for (int i = 0; i < 21; ++i)
        observeWindow(0, i % 2 == 0);
    EXPECT_EQ(
        facts("len(d[\"lines\"][0][\"changes\"]), d[\"lines\"][0][\"changes\"][0][\"verdict\"], "
              "d[\"lines\"][0][\"changes\"][-1][\"verdict\"], d[\"lines\"][0][\"verdict\"]"),
        "16 trouble good good");
    // A window like the one before changes nothing.
    observeWindow(1, false);
    observeWindow(1, false);
    EXPECT_EQ(facts("[c[\"verdict\"] for c in d[\"lines\"][1][\"changes\"]]"), "['trouble']");
}

TEST_F(StatusFileTest, WindowCountsPerServerAndTheLastReply)
{
    const unsigned char servfailTc[12] = {0xFA, 0x31, 0x83, 0x82};
    observeReply(1, m_table[1], from("127.0.0.54"), servfailTc, sizeof servfailTc, monotonicNs()); // none asked
    observeQuery(0, 0);
    observeQuery(0, 1);
    observeQuery(0, 0);
    const unsigned char noerror[12] = {0xFA, 0x30, 0x81, 0x80};
    observeReply(0, m_table[0], from("127.0.0.63"), noerror, sizeof noerror, monotonicNs());
    observeStray(0);
    observeDropped(0, 7);
    observeWindow(0, true);
    observeWindow(1, true);
    EXPECT_EQ(facts("[(s[\"server\"], s[\"queries\"], s[\"replies\"], s[\"rtt_mean_ms\"] is None, "
                    "s[\"rtt_upper_mean_ms\"] is None) "
                    "for s in d[\"lines\"][0][\"window\"][\"per_server\"]], "
                    "d[\"lines\"][0][\"window\"][\"strays\"], d[\"lines\"][0][\"window\"][\"dropped\"]"),
              "[('127.0.0.53', 2, 0, True, True), ('127.0.0.63', 1, 1, False, False)] 1 7");
    // The round trip's bounds agree for a reply to the one query outstanding.
    EXPECT_EQ(facts("[s[\"rtt_mean_ms\"] == s[\"rtt_upper_mean_ms\"] == s[\"rtt_max_ms\"] == "
                    "s[\"rtt_upper_max_ms\"] for s in d[\"lines\"][0][\"window\"][\"per_server\"][1:]], "
                    "d[\"lines\"][0][\"last_reply\"][\"rtt_ms\"] == "
                    "d[\"lines\"][0][\"last_reply\"][\"rtt_upper_ms\"], "
                    "type(d[\"lines\"][0][\"window\"][\"closed_ms\"]).__name__, "
                    "len(d[\"lines\"][0][\"window\"][\"closed_wall\"])"),
              "[True] True int 20");
    EXPECT_EQ(facts("d[\"lines\"][0][\"last_reply\"][\"server\"], "
                    "d[\"lines\"][0][\"last_reply\"][\"rcode_name\"]"),
              "127.0.0.63 NOERROR");
    // A reply with no query before it: counted, with no round trip.
    EXPECT_EQ(
        facts("[d[\"lines\"][1][\"last_reply\"][k] for k in (\"server\", \"rcode\", "
              "\"rcode_name\", \"tc\", \"rtt_ms\", \"rtt_upper_ms\")], "
              "d[\"lines\"][1][\"window\"][\"replies\"]"),
        "['127.0.0.54', 2, 'SERVFAIL', True, None, None] 1");
}

// The summary's round trip: one figure where the bounds agree, the range where replies lag
// a burst (or queries were lost), and the replies where some went unanswered.
TEST_F(StatusFileTest, TheSummaryShowsTheRoundTripsRange)
{
    struct Window {
        uint32_t queries, replies;
        int64_t lowerMs, upperMs; // each reply's
    };
    const Window windows[2] = {{16, 16, 480, 3000}, {16, 4, 12, 12}};
    for (int line = 0; line < 2; ++line) {
        observeWindow(line, true);
        ServerCounts& counts = g_lineWatch[line].closed.server[1];
        counts.queries = windows[line].queries;
        counts.replies = counts.measured = windows[line].replies;
        counts.rttSumNs = windows[line].lowerMs * NS_PER_MS * counts.measured;
        counts.rttUpperSumNs = windows[line].upperMs * NS_PER_MS * counts.measured;
    }
    char summary[512];
    formatSummary(summary, sizeof summary, m_table, 0, WALL_NOW_NS);
    EXPECT_STREQ(summary, "line 0 good 480-3000 ms | line 1 good 12 ms, 4/16 replies");
}

TEST_F(StatusFileTest, EveryFieldAtItsLongestFits)
{
    const char worst[16] = "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01";
    for (int line = 0; line < LINE_COUNT; ++line) {
        m_table[line] = makeLine(1, "x", "255.255.255.255", "255.255.255.255", "255.255.255.254");
        memcpy(m_table[line].ifName, worst, sizeof worst);
        observeSocket(line, SOCKET_BIND_FAILED, EADDRNOTAVAIL);
        for (int i = 0; i < VERDICT_HISTORY + 1; ++i) {
            observeQuery(line, 0);
            observeQuery(line, 1);
            observeReply(line, m_table[line], from("255.255.255.254"),
                         reinterpret_cast<const unsigned char*>("\xFA\x30\x81\x8F\0\0\0\0\0\0\0\0"),
                         12, monotonicNs());
            observeWindow(line, i % 2 == 0);
        }
        WindowCounts& win = g_lineWatch[line].closed;
        win.strays = win.dropped = UINT32_MAX;
        for (ServerCounts& counts : win.server) {
            counts.queries = counts.replies = counts.measured = UINT32_MAX;
            counts.rttMinNs = counts.rttMaxNs = counts.rttUpperMaxNs = int64_t(999999) * NS_PER_S;
            counts.rttSumNs = counts.rttUpperSumNs = INT64_MAX / 4; // the summary adds two
        }
    }
    EXPECT_EQ(facts("len(d[\"lines\"]), [len(l[\"changes\"]) for l in d[\"lines\"]]"),
              "4 [16, 16, 16, 16]");
    char summary[512];
    formatSummary(summary, sizeof summary, m_table, 0, WALL_NOW_NS);
    EXPECT_LT(strlen(summary), sizeof summary - 1) << summary;
}

} // namespace
