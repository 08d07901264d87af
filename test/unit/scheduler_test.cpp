// The probe scheduler driven tick by tick, with the real probe sockets, bursts,
// evaluations and selector stand-in underneath. Each tick's console output is
// kept apart, so every burst, evaluation and socket open is tied to its tick.
#include "fixture.h"

#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "probe/scheduler.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The schedule of a line opened by start-up, from its definitions (probe/scheduler.h): its
// first tick counts 1, so it bursts first on tick FIRST_BURST (12) and every
// TICKS_PER_BURST (11) after; the tick after a window's 8th burst evaluates it, first on
// FIRST_VERDICT (90) and every WINDOW_TICKS (88) after; the sockets are renewed on tick
// RENEWAL (602) and every TICKS_PER_RENEWAL (601) after. A line opened on tick 1 of the
// run is a tick later in all but the renewals.
const int FIRST_BURST = TICKS_PER_BURST + 1;
const int FIRST_VERDICT = FIRST_BURST + (BURSTS_PER_WINDOW - 1) * TICKS_PER_BURST + 1;
const int RENEWAL = TICKS_PER_RENEWAL + 1;

// The tick that evaluates window k (from 1) of a line opened by start-up, and its bursts.
int verdictTick(int k)
{
    return FIRST_VERDICT + (k - 1) * WINDOW_TICKS;
}
int lastBurst(int k)
{
    return verdictTick(k) - 1;
}
int firstBurst(int k)
{
    return lastBurst(k) - (BURSTS_PER_WINDOW - 1) * TICKS_PER_BURST;
}

struct Query {
    sockaddr_in from;
    std::vector<unsigned char> bytes;
};

// One of a line's DNS servers: a UDP socket on port 53 of its address that
// collects the queries and answers the ones a test picks.
class CDnsServer {
public:
    explicit CDnsServer(const char* address) : m_fd(boundUdpSocket(address, 53)) {}
    ~CDnsServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CDnsServer(const CDnsServer&) = delete;
    CDnsServer& operator=(const CDnsServer&) = delete;

    bool ok() const { return m_fd >= 0; }

    std::vector<Query> take()
    {
        std::vector<Query> queries;
        for (;;) {
            Query query{};
            query.bytes.resize(4096);
            socklen_t length = sizeof query.from;
            ssize_t n = recvfrom(m_fd, query.bytes.data(), query.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&query.from), &length);
            if (n < 0)
                return queries;
            query.bytes.resize(size_t(n));
            queries.push_back(query);
        }
    }

    // The query itself with QR set: enough for the line to accept it.
    void answer(const Query& query)
    {
        std::vector<unsigned char> reply = query.bytes;
        reply[2] |= 0x80;
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
               sizeof query.from);
    }

private:
    int m_fd = -1;
};

// The passes of the event loop between two ticks: every readable line socket
// goes to OnReceive until all are quiet.
void receivePending(const LineConfig* table)
{
    for (bool again = true; again;) {
        again = false;
        for (int line = 0; line < LINE_COUNT; ++line) {
            pollfd waiting{g_lineState[line].sock, POLLIN, 0};
            if (waiting.fd != -1 && poll(&waiting, 1, 0) > 0) {
                OnReceive(table, line);
                again = true;
            }
        }
    }
}

struct TickRecord {
    int tick = 0;
    std::vector<std::string> out; // lines printed during the tick and the passes after it
    LineState before[LINE_COUNT];
    LineState after[LINE_COUNT];
    int32_t clockAfter = 0;
    size_t datagrams[2] = {0, 0}; // queries that reached DNS1 and DNS2 in the tick
};

// Runs ticks with stdout captured; a marker line before each tick splits the
// output among them when the run stops.
class CTickRun {
public:
    explicit CTickRun(const LineConfig* table) : m_table(table) { m_capture.start(); }

    TickRecord& tick(int number)
    {
        TickRecord record;
        record.tick = number;
        for (int line = 0; line < LINE_COUNT; ++line)
            record.before[line] = g_lineState[line];
        printf("@@tick %d\n", number);
        onTimer(m_table, LINE_COUNT);
        for (int line = 0; line < LINE_COUNT; ++line)
            record.after[line] = g_lineState[line];
        record.clockAfter = g_tickCount;
        m_records.push_back(record);
        return m_records.back();
    }

    std::vector<TickRecord> stop()
    {
        std::istringstream text(m_capture.stop());
        size_t at = 0;
        bool started = false;
        for (std::string line; std::getline(text, line);) {
            int number = 0;
            if (sscanf(line.c_str(), "@@tick %d", &number) == 1) {
                while (m_records[at].tick != number)
                    ++at;
                started = true;
            } else if (started) {
                m_records[at].out.push_back(line);
            }
        }
        return m_records;
    }

private:
    const LineConfig* m_table;
    CStdoutCapture m_capture;
    std::vector<TickRecord> m_records;
};

using LinePredicate = std::function<bool(const std::string&)>;

std::vector<int> ticksPrinting(const std::vector<TickRecord>& records, const LinePredicate& match)
{
    std::vector<int> ticks;
    for (const TickRecord& record : records)
        for (const std::string& line : record.out)
            if (match(line)) {
                ticks.push_back(record.tick);
                break;
            }
    return ticks;
}

LinePredicate printed(const std::string& text)
{
    return [text](const std::string& line) { return line == text; };
}

LinePredicate startingWith(const std::string& text)
{
    return [text](const std::string& line) { return startsWith(line, text); };
}

std::vector<int> bursts(const std::vector<TickRecord>& records, int line)
{
    return ticksPrinting(records, printed(burstLine(line)));
}

// Each evaluation here is made to report, so its console line marks it.
std::vector<int> verdicts(const std::vector<TickRecord>& records, int line)
{
    std::string good = verdictLine(line, true);
    std::string trouble = verdictLine(line, false);
    return ticksPrinting(records, [good, trouble](const std::string& text) {
        return text == good || text == trouble;
    });
}

std::vector<int> socketOpens(const std::vector<TickRecord>& records, int line)
{
    return ticksPrinting(records, startingWith("line " + std::to_string(line) + " use port "));
}

std::vector<int> ticksWhere(const std::vector<TickRecord>& records,
                            const std::function<bool(const TickRecord&)>& match)
{
    std::vector<int> ticks;
    for (const TickRecord& record : records)
        if (match(record))
            ticks.push_back(record.tick);
    return ticks;
}

// first, first + period, ... up to last.
std::vector<int> series(int first, int period, int last)
{
    std::vector<int> ticks;
    for (int tick = first; tick <= last; tick += period)
        ticks.push_back(tick);
    return ticks;
}

// The ticks of the series after tick `after`.
std::vector<int> seriesAfter(int after, int first, int period, int last)
{
    std::vector<int> ticks;
    for (int tick : series(first, period, last))
        if (tick > after)
            ticks.push_back(tick);
    return ticks;
}

std::vector<int> joined(std::vector<int> head, const std::vector<int>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

bool runCommand(const std::string& command)
{
    return system(command.c_str()) == 0;
}

class SchedulerTest : public CLineTablesTest {
protected:
    // Any counter past its bound on any tick, as "tick N line L ...".
    static std::vector<std::string> counterOverruns(const std::vector<TickRecord>& records)
    {
        std::vector<std::string> overruns;
        for (const TickRecord& record : records) {
            if (record.clockAfter < 1 || record.clockAfter > TICKS_PER_RENEWAL)
                overruns.push_back("tick " + std::to_string(record.tick) + " g_tickCount " +
                                   std::to_string(record.clockAfter));
            for (int line = 0; line < LINE_COUNT; ++line) {
                const LineState& state = record.after[line];
                if (state.tickCount > TICKS_PER_BURST || state.roundCount > BURSTS_PER_WINDOW)
                    overruns.push_back("tick " + std::to_string(record.tick) + " line " +
                                       std::to_string(line) + " tickCount " +
                                       std::to_string(state.tickCount) + " roundCount " +
                                       std::to_string(state.roundCount));
            }
        }
        return overruns;
    }
};

// --- What a long run of ticks shows ---------------------------------------------

// Ticks 1..last with every evaluation of lines 0 and 1 made to report: before
// each tick the window differs from the verdict last handed over. Adds the
// queries each tick put on the two servers to `queries`.
std::vector<TickRecord> runReportingEveryEvaluation(const LineConfig* table, int last,
                                                    CDnsServer& dns1, CDnsServer& dns2,
                                                    std::vector<Query>& queries)
{
    CTickRun run(table);
    for (int tick = 1; tick <= last; ++tick) {
        for (int line : {0, 1})
            g_lineState[line].replySeen = !g_lineState[line].reportedUp;
        TickRecord& record = run.tick(tick);
        std::vector<Query> first = dns1.take();
        std::vector<Query> second = dns2.take();
        record.datagrams[0] = first.size();
        record.datagrams[1] = second.size();
        queries.insert(queries.end(), first.begin(), first.end());
        queries.insert(queries.end(), second.begin(), second.end());
    }
    return run.stop();
}

// A renewal is a new socket on the next port; nothing else moves the port.
void expectPortMovesOnlyAt(const std::vector<TickRecord>& records, int line,
                           const std::vector<int>& renewals)
{
    EXPECT_EQ(ticksWhere(records,
                         [line](const TickRecord& r) {
                             return r.before[line].sock != -1 &&
                                    r.after[line].port != r.before[line].port;
                         }),
              renewals)
        << "line " << line;
}

// Each burst puts two queries on each server, from the line's own address.
void expectTwoQueriesPerServerPerBurst(const std::vector<TickRecord>& records,
                                       const std::vector<Query>& queries,
                                       const std::vector<int>& burstTicks, uint32_t lineIp)
{
    EXPECT_EQ(ticksWhere(records,
                         [](const TickRecord& r) { return r.datagrams[0] + r.datagrams[1] > 0; }),
              burstTicks);
    for (const TickRecord& record : records)
        if (record.datagrams[0] + record.datagrams[1] > 0) {
            EXPECT_EQ(record.datagrams[0], 2u) << "tick " << record.tick;
            EXPECT_EQ(record.datagrams[1], 2u) << "tick " << record.tick;
        }
    for (const Query& query : queries)
        EXPECT_EQ(ntohl(query.from.sin_addr.s_addr), lineIp);
}

// replySeen is cleared by each evaluation (ticks FIRST_VERDICT + line + WINDOW_TICKS k)
// and left alone by every other tick.
void expectReplySeenClearedOnlyByEvaluations(const std::vector<TickRecord>& records, int line)
{
    for (const TickRecord& record : records) {
        bool evaluated = record.tick >= FIRST_VERDICT + line &&
                         (record.tick - FIRST_VERDICT - line) % WINDOW_TICKS == 0;
        EXPECT_EQ(record.after[line].replySeen, evaluated ? 0 : record.before[line].replySeen)
            << "tick " << record.tick << " line " << line;
    }
}

// Every evaluation of wan0 and wan1 reported, alternating from good; wan1
// evaluates a tick after wan0.
std::vector<std::string> alternatingRequests(int last)
{
    std::vector<std::string> expected;
    for (size_t window = 0; window < series(FIRST_VERDICT, WINDOW_TICKS, last).size(); ++window) {
        std::string state = window % 2 == 0 ? " 1" : " 0";
        expected.push_back("wan0" + state + " accepted");
        if (FIRST_VERDICT + WINDOW_TICKS * int(window) + 1 <= last)
            expected.push_back("wan1" + state + " accepted");
    }
    return expected;
}

// No socket, burst or counter of the line ever moves.
void expectLineUntouched(const std::vector<TickRecord>& records, int line)
{
    EXPECT_EQ(socketOpens(records, line), std::vector<int>{}) << "line " << line;
    EXPECT_EQ(bursts(records, line), std::vector<int>{}) << "line " << line;
    EXPECT_EQ(ticksWhere(records,
                         [line](const TickRecord& r) {
                             const LineState& s = r.after[line];
                             return s.sock != -1 || s.tickCount != 0 || s.roundCount != 0 ||
                                    s.port != PORT_LOWEST;
                         }),
              std::vector<int>{})
        << "line " << line;
}

// Line 0 opened by start-up, line 1 left without socket by start-up (no DNS
// server), line 2 disabled, line 3 PPP: two renewals and a few ticks more.
TEST_F(SchedulerTest, PacesBurstsEvaluationsAndRenewalsPerLine)
{
    CDnsServer dns1("127.0.1.1");
    CDnsServer dns2("127.0.1.2");
    ASSERT_TRUE(dns1.ok() && dns2.ok());
    m_table[0] = makeLine(1, "wan0", "127.0.0.2", "127.0.1.1", "127.0.1.2");
    m_table[1] = makeLine(1, "wan1", "127.0.0.3", "", "");
    m_table[2] = makeLine(0, "wan2", "127.0.0.4", "127.0.1.1", "127.0.1.2");
    m_table[3] = makeLine(1, "ppp0", "127.0.0.5", "127.0.1.1", "127.0.1.2", 1);
    ASSERT_EQ(initUdpSock(0, m_table[0].ip), 1); // as start-up does

    const int last = RENEWAL + TICKS_PER_RENEWAL + 7;
    std::vector<Query> queries;
    std::vector<TickRecord> records =
        runReportingEveryEvaluation(m_table, last, dns1, dns2, queries);

    const std::vector<int> renewals = {RENEWAL, RENEWAL + TICKS_PER_RENEWAL};
    EXPECT_EQ(bursts(records, 0), series(FIRST_BURST, TICKS_PER_BURST, last));
    EXPECT_EQ(verdicts(records, 0), series(FIRST_VERDICT, WINDOW_TICKS, last));
    EXPECT_EQ(socketOpens(records, 0), renewals);
    EXPECT_EQ(bursts(records, 1), series(FIRST_BURST + 1, TICKS_PER_BURST, last));
    EXPECT_EQ(verdicts(records, 1), series(FIRST_VERDICT + 1, WINDOW_TICKS, last));
    EXPECT_EQ(socketOpens(records, 1), joined({1}, renewals));
    for (int line : {0, 1}) {
        expectPortMovesOnlyAt(records, line, renewals);
        expectReplySeenClearedOnlyByEvaluations(records, line);
    }
    // Line 1 has no server to send to.
    expectTwoQueriesPerServerPerBurst(records, queries,
                                      series(FIRST_BURST, TICKS_PER_BURST, last), m_table[0].ip);
    EXPECT_EQ(deviceRequests(), alternatingRequests(last));
    EXPECT_EQ(counterOverruns(records), std::vector<std::string>{});
    for (int line : {2, 3})
        expectLineUntouched(records, line);
}

// Real answers, read by OnReceive between ticks as the event loop would, over five
// windows (closing on ticks 90, 178, 266, 354 and 442; their bursts on 12..89, 100..177,
// 188..265, 276..353 and 364..441).
TEST_F(SchedulerTest, RepliesBetweenTicksDecideTheWindowTheyArriveIn)
{
    CDnsServer dns1("127.0.1.1");
    CDnsServer dns2("127.0.1.2");
    ASSERT_TRUE(dns1.ok() && dns2.ok());
    m_table[0] = makeLine(1, "wan0", "127.0.0.2", "127.0.1.1", "127.0.1.2");
    ASSERT_EQ(initUdpSock(0, m_table[0].ip), 1);

    struct Held {
        CDnsServer* server;
        Query query;
    };
    std::vector<Held> held;
    CTickRun run(m_table);
    for (int tick = 1; tick <= verdictTick(5); ++tick) {
        run.tick(tick);
        if (tick == verdictTick(2)) {
            // The last burst of window 2, answered only after the evaluation.
            for (const Held& late : held)
                late.server->answer(late.query);
            held.clear();
        }
        for (CDnsServer* server : {&dns1, &dns2})
            for (const Query& query : server->take()) {
                bool answerNow =
                    tick == lastBurst(1) || (tick >= firstBurst(4) && tick <= lastBurst(4));
                if (answerNow)
                    server->answer(query);
                else if (tick == lastBurst(2))
                    held.push_back({server, query});
            }
        receivePending(m_table);
    }
    std::vector<TickRecord> records = run.stop();

    // Window 1: only its 8th burst answered, just before the evaluation: good.
    // Window 2: its answers came too late: trouble.
    // Window 3: nothing of its own, but window 2's late answers: good.
    // Window 4: every burst answered: good again, so nothing to report.
    // Window 5: silent; window 4's flag did not carry over: trouble.
    EXPECT_EQ(ticksPrinting(records, printed("line 0 is good!")),
              (std::vector<int>{verdictTick(1), verdictTick(3)}));
    EXPECT_EQ(ticksPrinting(records, printed("line 0 is trouble!!!")),
              (std::vector<int>{verdictTick(2), verdictTick(5)}));
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"wan0 1 accepted", "wan0 0 accepted",
                                                          "wan0 1 accepted", "wan0 0 accepted"}));
    EXPECT_EQ(ticksPrinting(records, printed("Success! line = 0")),
              joined({lastBurst(1), verdictTick(2)},
                     series(firstBurst(4), TICKS_PER_BURST, lastBurst(4))));
}

// An enabled line without address: initUdpSock on every tick, never a burst
// or an evaluation. The debug record of the refused open marks each call.
TEST_F(SchedulerTest, LineWithoutAddressIsRetriedEveryTickAndNeverEvaluated)
{
    ASSERT_TRUE(startTestLog(1));
    m_table[0] = makeLine(1, "wan0", "", "127.0.1.1", "127.0.1.2");
    CTickRun run(m_table);
    std::vector<size_t> refusals;
    for (int tick = 1; tick <= 100; ++tick) {
        run.tick(tick);
        size_t count = 0;
        for (const LogRecord& record : readLogRecords())
            count += record.kind == 'D' && record.text == "initUdpSock :line 0 wan ip = 0";
        refusals.push_back(count);
    }
    std::vector<TickRecord> records = run.stop();

    std::vector<size_t> onePerTick;
    for (size_t tick = 1; tick <= 100; ++tick)
        onePerTick.push_back(tick);
    EXPECT_EQ(refusals, onePerTick);
    EXPECT_EQ(bursts(records, 0), std::vector<int>{});
    EXPECT_EQ(verdicts(records, 0), std::vector<int>{});
    EXPECT_EQ(deviceRequests(), std::vector<std::string>{});
    const LineState& state = records.back().after[0];
    EXPECT_EQ(state.sock, -1);
    EXPECT_EQ(state.tickCount, 0);
    EXPECT_EQ(state.roundCount, 0);
}

// The line's address leaves the host before the renewal on tick RENEWAL (602) and comes
// back three ticks later. A line without DNS server keeps bursts free of pauses.
TEST_F(SchedulerTest, FailedRenewalKeepsTheLineOnItsSchedule)
{
    // A documentation address, put on this namespace's loopback for the test.
    const char* address = "192.0.2.77";
    ASSERT_TRUE(runCommand(std::string("ip addr add ") + address + "/32 dev lo"));
    m_table[0] = makeLine(1, "wan0", address, "", "");

    bool removed = false;
    bool restored = false;
    CTickRun run(m_table);
    const int back = RENEWAL + 3;
    for (int tick = 1; tick <= back + 3 * TICKS_PER_BURST; ++tick) {
        if (tick == RENEWAL)
            removed = runCommand(std::string("ip addr del ") + address + "/32 dev lo");
        if (tick == back)
            restored = runCommand(std::string("ip addr add ") + address + "/32 dev lo");
        g_lineState[0].replySeen = 1; // cleared only by an evaluation
        run.tick(tick);
    }
    std::vector<TickRecord> records = run.stop();
    ASSERT_TRUE(removed && restored);
    auto at = [&records](int tick) -> const TickRecord& { return records[size_t(tick - 1)]; };

    // One bind attempt for each tick without the address.
    const std::vector<int> without = series(RENEWAL, 1, back - 1);
    EXPECT_EQ(socketOpens(records, 0), joined(joined({1}, without), {back}));
    EXPECT_EQ(ticksPrinting(records, startingWith("bind port err :")), without);
    EXPECT_EQ(ticksWhere(records, [](const TickRecord& r) { return r.after[0].sock == -1; }),
              without);
    for (int tick : series(RENEWAL + 1, 1, back))
        EXPECT_EQ(at(tick).after[0].port, at(tick - 1).after[0].port + 1) << "tick " << tick;

    // The ticks without socket count as any other; only the one that opens
    // the socket again stands still.
    for (int tick : without)
        EXPECT_EQ(at(tick).after[0].tickCount, at(tick).before[0].tickCount + 1)
            << "tick " << tick;
    EXPECT_EQ(at(back).after[0].tickCount, at(back - 1).after[0].tickCount);
    EXPECT_EQ(at(back).after[0].roundCount, at(back - 1).after[0].roundCount);

    // Opened on tick 1, so bursts 13 + 11k and evaluations 91 + 88k, until the
    // opening tick pushes both back by one.
    const int last = int(records.size());
    EXPECT_EQ(bursts(records, 0),
              joined(series(FIRST_BURST + 1, TICKS_PER_BURST, RENEWAL - 1),
                     seriesAfter(back, FIRST_BURST + 2, TICKS_PER_BURST, last)));
    EXPECT_EQ(ticksWhere(records, [](const TickRecord& r) { return r.after[0].replySeen == 0; }),
              joined(series(FIRST_VERDICT + 1, WINDOW_TICKS, RENEWAL - 1),
                     seriesAfter(back, FIRST_VERDICT + 2, WINDOW_TICKS, last)));
    EXPECT_EQ(counterOverruns(records), std::vector<std::string>{});
}

// A line whose address is not on the host from the start (its link down at
// boot) is judged on the schedule of a line opened by start-up: bursts that send
// nothing, a window without reply, trouble. Its address comes on tick 100 (in the
// second window); the tick that opens the socket stands still, and the next window,
// answered, is good.
TEST_F(SchedulerTest, LineWithoutItsAddressIsJudgedTroubleUntilProbedAndAnswered)
{
    CDnsServer dns1("127.0.1.1");
    CDnsServer dns2("127.0.1.2");
    ASSERT_TRUE(dns1.ok() && dns2.ok());
    const char* address = "192.0.2.79";
    m_table[0] = makeLine(1, "wan0", address, "127.0.1.1", "127.0.1.2");
    ASSERT_EQ(initUdpSock(0, m_table[0].ip), 0); // as start-up does

    bool added = false;
    std::vector<int> queried;
    CTickRun run(m_table);
    const int addedAt = 100, last = 200;
    for (int tick = 1; tick <= last; ++tick) {
        if (tick == addedAt)
            added = runCommand(std::string("ip addr add ") + address + "/32 dev lo");
        run.tick(tick);
        bool any = false;
        for (CDnsServer* server : {&dns1, &dns2})
            for (const Query& query : server->take()) {
                server->answer(query);
                any = true;
            }
        if (any)
            queried.push_back(tick);
        receivePending(m_table);
    }
    std::vector<TickRecord> records = run.stop();
    runCommand(std::string("ip addr del ") + address + "/32 dev lo");
    ASSERT_TRUE(added);

    // The burst due on tick 100 comes on 101, and with it every later tick of the line.
    const std::vector<int> probed = seriesAfter(addedAt, FIRST_BURST + 1, TICKS_PER_BURST, last);
    EXPECT_EQ(socketOpens(records, 0), series(1, 1, addedAt));
    EXPECT_EQ(ticksPrinting(records, startingWith("bind port err :")),
              series(1, 1, addedAt - 1));
    EXPECT_EQ(bursts(records, 0),
              joined(series(FIRST_BURST, TICKS_PER_BURST, lastBurst(1)), probed));
    EXPECT_EQ(queried, probed);
    EXPECT_EQ(ticksPrinting(records, printed("line 0 is trouble!!!")),
              std::vector<int>{verdictTick(1)});
    EXPECT_EQ(ticksPrinting(records, printed("line 0 is good!")),
              std::vector<int>{verdictTick(2) + 1});
    EXPECT_EQ(deviceRequests(), (std::vector<std::string>{"wan0 0 accepted", "wan0 1 accepted"}));
    EXPECT_EQ(counterOverruns(records), std::vector<std::string>{});
}

// A renewal tick that a line begins without socket: the line was just tried,
// so the tick makes one bind attempt, not a second for the renewal.
TEST_F(SchedulerTest, RenewalTickOfALineWithoutItsAddressTriesOnce)
{
    m_table[0] = makeLine(1, "wan0", "192.0.2.80", "", "");
    g_tickCount = TICKS_PER_RENEWAL;
    CTickRun run(m_table);
    run.tick(RENEWAL);
    std::vector<TickRecord> records = run.stop();
    size_t attempts = 0;
    for (const std::string& line : records[0].out)
        attempts += startsWith(line, "line 0 use port ");
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(records[0].after[0].port, PORT_LOWEST + 1);
    EXPECT_EQ(records[0].after[0].tickCount, 1);
    EXPECT_EQ(records[0].clockAfter, 1);
}

// Tick 6612 of a line opened at start-up is both its 601st burst and the 11th
// renewal. Rather than running 6611 ticks first (about 24 s of bursts), the
// counters are set to the phase that those ticks leave behind: last renewal
// on 6011 (g_tickCount 601), last burst on 6601 (tickCount 11), and the 75th
// evaluation on 6602 (roundCount 0).
TEST_F(SchedulerTest, BurstAndRenewalOnOneTickLoseThatBurstsAnswers)
{
    CDnsServer dns1("127.0.1.1");
    CDnsServer dns2("127.0.1.2");
    ASSERT_TRUE(dns1.ok() && dns2.ok());
    m_table[0] = makeLine(1, "wan0", "127.0.0.2", "127.0.1.1", "127.0.1.2");
    ASSERT_EQ(initUdpSock(0, m_table[0].ip), 1);
    g_tickCount = TICKS_PER_RENEWAL;
    g_lineState[0].tickCount = TICKS_PER_BURST;
    g_lineState[0].roundCount = 0;

    CTickRun run(m_table);
    run.tick(6612);
    std::vector<Query> queries;
    size_t toDns1 = 0;
    for (CDnsServer* server : {&dns1, &dns2})
        for (const Query& query : server->take()) {
            server->answer(query);
            toDns1 += server == &dns1;
            queries.push_back(query);
        }
    receivePending(m_table);
    std::vector<TickRecord> records = run.stop();
    const TickRecord& tick = records.front();

    // Burst first, then the renewal.
    auto firstPrinting = [&tick](const LinePredicate& match) {
        for (size_t i = 0; i < tick.out.size(); ++i)
            if (match(tick.out[i]))
                return long(i);
        return -1L;
    };
    long burst = firstPrinting(printed("beginning send pack line 0..."));
    long renewal = firstPrinting(startingWith("line 0 use port "));
    ASSERT_NE(burst, -1);
    EXPECT_GT(renewal, burst);

    EXPECT_EQ(toDns1, 2u);
    EXPECT_EQ(queries.size(), 4u);
    for (const Query& query : queries)
        EXPECT_EQ(ntohs(query.from.sin_port), tick.before[0].port);
    EXPECT_NE(tick.after[0].sock, -1);
    EXPECT_NE(tick.after[0].port, tick.before[0].port);

    // The answers went to the closed socket's port.
    EXPECT_EQ(g_lineState[0].replySeen, 0);
    EXPECT_EQ(tick.after[0].tickCount, 1);
    EXPECT_EQ(tick.after[0].roundCount, 1);
    EXPECT_EQ(tick.clockAfter, 1);
}

// Another local process holds every port of the cycle but the line's own when its socket
// is renewed (tick 602, the last burst of a window on the same tick): the renewal keeps
// the socket it has, so that burst's answers still come, and the next evaluation finds
// the line good. Once a port is free again, the next renewal takes it.
TEST_F(SchedulerTest, RenewalWithEveryOtherPortTakenKeepsTheLineProbed)
{
    CDnsServer dns1("127.0.1.1");
    ASSERT_TRUE(dns1.ok());
    m_table[0] = makeLine(1, "wan0", "127.0.0.2", "127.0.1.1", "");
    ASSERT_EQ(initUdpSock(0, m_table[0].ip), 1);
    const int sock = g_lineState[0].sock;
    const uint16_t port = g_lineState[0].port;
    std::vector<int> taken;
    for (int p = PORT_LOWEST; p <= PORT_HIGHEST; ++p)
        if (p != port)
            taken.push_back(boundUdpSocket("127.0.0.2", uint16_t(p)));
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll()
        {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
        }
    } closeAll{taken};
    ASSERT_EQ(std::count(taken.begin(), taken.end(), -1), 0);
    g_tickCount = TICKS_PER_RENEWAL;
    g_lineState[0].tickCount = TICKS_PER_BURST;
    g_lineState[0].roundCount = BURSTS_PER_WINDOW - 1;

    CTickRun run(m_table);
    run.tick(602); // burst, then the renewal
    size_t answered = 0;
    for (const Query& query : dns1.take()) {
        dns1.answer(query);
        ++answered;
    }
    receivePending(m_table);
    run.tick(603); // the evaluation
    const uint16_t freed = uint16_t(port + 20); // a port of the cycle comes free
    int& holder = taken[size_t(freed - PORT_LOWEST - 1)]; // the line's own port is left out
    ASSERT_EQ(ntohs(localAddress(holder).sin_port), freed);
    close(holder);
    holder = -1;
    g_tickCount = TICKS_PER_RENEWAL;
    run.tick(1203);
    std::vector<TickRecord> records = run.stop();

    EXPECT_EQ(answered, 4u);
    EXPECT_EQ(records[0].after[0].sock, sock) << "the old socket stays the line's";
    EXPECT_EQ(records[1].after[0].sock, sock);
    EXPECT_EQ(ticksPrinting(records, startingWith("bind port err :")), std::vector<int>{602});
    EXPECT_EQ(ticksPrinting(records, printed("line 0 is good!")), std::vector<int>{603});
    EXPECT_EQ(deviceRequests(), std::vector<std::string>{"wan0 1 accepted"});
    const LineState& renewed = records[2].after[0];
    EXPECT_NE(renewed.sock, -1);
    EXPECT_EQ(ntohs(localAddress(renewed.sock).sin_port), freed);
    EXPECT_TRUE(readSetHas(g_readSet, renewed.sock));
}

// Two lines due for evaluation on the same tick, the tick after their 8th
// burst (counters set to that phase), and no selector device: the first
// failure clears g_running, yet the second line is still evaluated and the
// tick completes.
TEST_F(SchedulerTest, MissingDeviceStopsRunButTickCompletes)
{
    unlink(SELECTOR_DEVICE_PATH);
    m_table[0] = makeLine(1, "wan0", "127.0.0.2", "127.0.1.1", "");
    m_table[1] = makeLine(1, "wan1", "127.0.0.3", "127.0.1.1", "");
    for (int line : {0, 1}) {
        ASSERT_EQ(initUdpSock(line, m_table[line].ip), 1);
        g_lineState[line].tickCount = 1;
        g_lineState[line].roundCount = BURSTS_PER_WINDOW;
    }
    CTickRun run(m_table);
    run.tick(1);
    std::vector<TickRecord> records = run.stop();

    EXPECT_EQ(g_running, 0);
    EXPECT_EQ(recordTexts(),
              (std::vector<std::string>{"2 R201 trouble 0", "3 Failed to open Tovrand driver!",
                                        "2 R201 trouble 1", "3 Failed to open Tovrand driver!"}));
    for (int line : {0, 1}) {
        EXPECT_EQ(records[0].after[line].tickCount, 2) << "line " << line;
        EXPECT_EQ(records[0].after[line].roundCount, 0) << "line " << line;
    }
    EXPECT_EQ(records[0].clockAfter, 1);
}

} // namespace
