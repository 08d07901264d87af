// The bounds of a reply's round trip, from one server's queries and replies at given times:
// every query of a line is the same datagram, so a reply that lags a burst, or follows a
// lost query, leaves a range between the latest query and the oldest one not yet answered.
#include "report/line_watch.h"

#include "core/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const int64_t BURST_MS = 1260; // the bursts' period as the lab measures it

// An event at a time in ms: a query ('q') or a reply ('r') with the bounds it must get, in
// ms (-1 for a reply that gets none).
struct Event {
    char kind;
    int64_t atMs;
    int64_t lowerMs, upperMs;
};

struct Case {
    const char* name;
    std::vector<Event> events;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class BoundsTest : public ::testing::TestWithParam<Case> {};

TEST_P(BoundsTest, EachReplyGetsItsBounds)
{
    SentTimes times;
    for (const Event& e : GetParam().events) {
        int64_t atNs = e.atMs * NS_PER_MS;
        if (e.kind == 'q') {
            noteSent(times, atNs);
            continue;
        }
        int64_t lower = -2, upper = -2;
        int measured = boundRoundTrip(times, atNs, lower, upper);
        SCOPED_TRACE("reply at " + std::to_string(e.atMs) + " ms");
        if (e.lowerMs < 0) {
            EXPECT_EQ(measured, 0);
            continue;
        }
        ASSERT_EQ(measured, 1);
        EXPECT_EQ(lower, e.lowerMs * NS_PER_MS);
        EXPECT_EQ(upper, e.upperMs * NS_PER_MS);
    }
}

const int64_t B = BURST_MS;

// n unanswered queries spaced ms apart, then a reply `after` ms after the last: its upper
// bound runs from the oldest that the ring still holds.
std::vector<Event> queriesThenReply(int n, int64_t spacing, int64_t after)
{
    std::vector<Event> events;
    for (int i = 0; i < n; ++i)
        events.push_back({'q', i * spacing, 0, 0});
    int64_t at = (n - 1) * spacing + after;
    events.push_back({'r', at, after, at - (n - QUERIES_KEPT) * spacing});
    return events;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BoundsTest,
    ::testing::Values(
        Case{"clean: each reply before the next query, one figure",
             {{'q', 0, 0, 0}, {'r', 12, 12, 12}, {'q', B, 0, 0}, {'r', B + 15, 15, 15}}},
        Case{"no query before the reply", {{'r', 5, -1, -1}, {'q', 10, 0, 0}, {'r', 20, 10, 10}}},
        // 3 s each reply: two bursts go out before the first reply comes.
        Case{"replies lag two bursts",
             {{'q', 0, 0, 0},
              {'q', B, 0, 0},
              {'q', 2 * B, 0, 0},
              {'r', 3000, 3000 - 2 * B, 3000},
              {'q', 3 * B, 0, 0},
              {'r', B + 3000, 3000 - 2 * B, 3000},
              {'r', 2 * B + 3000, 3000 - B, 3000}}},
        // The first query is lost: its successor's reply may be a late answer to it.
        Case{"a lost query widens the range",
             {{'q', 0, 0, 0}, {'q', B, 0, 0}, {'r', B + 12, 12, B + 12}}},
        Case{"a second answer to one query gets the lower bound",
             {{'q', 0, 0, 0}, {'r', 12, 12, 12}, {'r', 14, 14, 14}}},
        // Queries older than a window are given up: the upper bound never reaches past one.
        Case{"a window of lost queries is given up",
             {{'q', 0, 0, 0},
              {'q', B, 0, 0},
              {'q', 2 * B, 0, 0},
              {'q', 8 * B, 0, 0},
              {'r', 8 * B + 12, 12, 8 * B + 12 - 2 * B}}},
        // The ring keeps one window's queries; older ones are overwritten and given up.
        Case{"more queries than the ring keeps", queriesThenReply(QUERIES_KEPT + 1, 100, 10)}),
    [](const ::testing::TestParamInfo<Case>& param) { return "case" + std::to_string(param.index); });

TEST(BoundsTest, ANewSocketWaitsForNoOldQuery)
{
    SentTimes times;
    noteSent(times, 0);
    noteSent(times, B * NS_PER_MS);
    forgetSent(times);
    noteSent(times, 2 * B * NS_PER_MS);
    int64_t lower = 0, upper = 0;
    ASSERT_EQ(boundRoundTrip(times, (2 * B + 20) * NS_PER_MS, lower, upper), 1);
    EXPECT_EQ(lower, 20 * NS_PER_MS);
    EXPECT_EQ(upper, 20 * NS_PER_MS);
}

TEST(BoundsTest, TheCountsSurviveTheirWrap)
{
    SentTimes times;
    times.sent = times.answered = 0xFFFFFFFEu;
    for (int64_t i = 0; i < 4; ++i)
        noteSent(times, i * B * NS_PER_MS);
    int64_t lower = 0, upper = 0;
    ASSERT_EQ(boundRoundTrip(times, (3 * B + 10) * NS_PER_MS, lower, upper), 1);
    EXPECT_EQ(lower, 10 * NS_PER_MS);
    EXPECT_EQ(upper, (3 * B + 10) * NS_PER_MS);
}

} // namespace

namespace {
// A reply stamped on arrival before the burst's next query went out (the loop read it only
// after that query): it answers the query before, never one sent after it came.
TEST(BoundsTest, AReplyIsNeverTimedFromAQuerySentAfterItArrived)
{
    SentTimes times;
    noteSent(times, 1000 * NS_PER_MS);
    noteSent(times, 1020 * NS_PER_MS);
    int64_t lower = 0, upper = 0;
    ASSERT_EQ(boundRoundTrip(times, 1005 * NS_PER_MS, lower, upper), 1);
    EXPECT_EQ(lower, 5 * NS_PER_MS);
    EXPECT_EQ(upper, 5 * NS_PER_MS);
    EXPECT_EQ(boundRoundTrip(times, 999 * NS_PER_MS, lower, upper), 0) << "before any query";
}
} // namespace
