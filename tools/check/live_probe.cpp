#include "live_probe.h"

#include "address_text.h"
#include "core/clock.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "probe/scheduler.h"
#include "quiet_stdout.h"
#include "status_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const int64_t BURST_PERIOD_NS = int64_t(TICKS_PER_BURST) * TICK_US * NS_PER_US;
const int64_t GAP_NS = int64_t(BURST_GAP_US) * NS_PER_US;
const int64_t WINDOW_NS = int64_t(WINDOW_TICKS) * TICK_US * NS_PER_US;
// The reply to a window's last burst counts until the evaluation's tick.
const int64_t END_NS = WINDOW_NS + int64_t(TICK_US) * NS_PER_US;

struct Route {
    ProbeAnswer answer;
    LineConfig config; // the line's, its servers narrowed to this route's one
    int sock;
    int perBurst;           // the service's queries a burst
    int64_t firstSentNs;    // the first query to the server
    int64_t lastSentNs;     // the latest query to the server
    std::vector<double> rtts;
    bool settled; // a reply accepted, or nothing can be sent
};

unsigned char g_query[DNS_BUFFER_SIZE];

// The service's socket for the line, taken from its table so that the next one for the same
// line gets its own (the line's next port).
int lineSocket(int line, uint32_t ip)
{
    if (quietly([&] { return initUdpSock(line, ip); }) != 1)
        return -1;
    int sock = g_lineState[line].sock;
    // From here the descriptor is the caller's. It must leave both the read set and the table,
    // since probeServers closes it and the number may then be given to another file.
    readSetRemove(g_readSet, sock);
    g_lineState[line].sock = -1;
    return sock;
}

void openRoute(Route& r, const LineConfig& line)
{
    r.config = line;
    r.config.dns1 = r.answer.server;
    r.config.dns2 = 0;
    r.perBurst = queriesPerBurst(line);
    r.sock = lineSocket(r.answer.line, line.ip);
    if (r.sock >= 0)
        return;
    r.answer.outcome = ProbeOutcome::Unsent;
    r.answer.error = "no port of " + std::to_string(PORT_LOWEST) + " to " +
                     std::to_string(PORT_HIGHEST) + " on " + dottedQuad(line.ip) +
                     " could be bound, as the service binds its sockets";
    r.settled = true;
}

// The query due next for the route, at the service's pace: bursts of perBurst queries
// BURST_GAP_US apart, one every TICKS_PER_BURST ticks, BURSTS_PER_WINDOW of them.
int64_t nextDue(const Route& r, int64_t start)
{
    int i = r.answer.asked;
    if (r.settled || i >= r.perBurst * BURSTS_PER_WINDOW)
        return INT64_MAX;
    return start + (i / r.perBurst) * BURST_PERIOD_NS + (i % r.perBurst) * GAP_NS;
}

void send(Route& r)
{
    size_t length = buildDnsQuery(g_query, g_probeHostName, g_queryId[r.answer.line]);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(DNS_PORT);
    to.sin_addr.s_addr = htonl(r.answer.server);
    ++r.answer.asked;
    ssize_t sent =
        sendto(r.sock, g_query, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == ssize_t(length)) {
        r.lastSentNs = monotonicNs();
        r.firstSentNs = r.firstSentNs == 0 ? r.lastSentNs : r.firstSentNs;
        if (r.answer.outcome == ProbeOutcome::Unsent) {
            r.answer.outcome = ProbeOutcome::Silent;
            r.answer.error = "";
        }
    } else if (r.lastSentNs == 0) {
        r.answer.outcome = ProbeOutcome::Unsent;
        r.answer.error = std::string("the query could not be sent: ") + strerror(errno);
    }
}

// Whether a datagram repeats the query's question (a reply to it, from whoever sent it).
bool echoesQuestion(const unsigned char* data, size_t n, size_t queryLength)
{
    if (n < queryLength || (data[2] & 0x80) == 0 || data[4] != 0 || data[5] != 1)
        return false;
    for (size_t i = DNS_HEADER_SIZE; i < queryLength; ++i)
        if (tolower(data[i]) != tolower(g_query[i]))
            return false;
    return true;
}

void accept(Route& r, const unsigned char* data)
{
    ProbeAnswer& a = r.answer;
    int64_t now = monotonicNs();
    r.rtts.push_back(double(now - r.lastSentNs) / double(NS_PER_MS));
    if (a.answered == 0)
        a.firstReplyMs = double(now - r.firstSentNs) / double(NS_PER_MS);
    ++a.answered;
    a.outcome = ProbeOutcome::Answer;
    a.rcode = data[3] & 0x0F;
    a.tc = (data[2] & 0x02) != 0;
    a.error = "";
    r.settled = true;
}

void classify(Route& r, const unsigned char* data, size_t n, const sockaddr_in& from,
              size_t queryLength)
{
    ProbeAnswer& a = r.answer;
    uint16_t id = g_queryId[a.line];
    if (isLineReply(data, n, from, r.config, id))
        return accept(r, data);
    uint32_t sender = ntohl(from.sin_addr.s_addr);
    uint16_t port = ntohs(from.sin_port);
    bool header = n >= size_t(DNS_HEADER_SIZE);
    bool ownId = header && uint16_t(data[0] << 8 | data[1]) == id;
    bool fromServer = sender == a.server && port == DNS_PORT;
    double ms = double(monotonicNs() - r.lastSentNs) / double(NS_PER_MS);
    if (fromServer) {
        char what[64];
        if (!header)
            snprintf(what, sizeof what, "%zu bytes, less than a DNS header", n);
        else
            snprintf(what, sizeof what, "id 0x%04X, not the query's 0x%04X",
                     unsigned(data[0] << 8 | data[1]), unsigned(id));
        a.outcome = ProbeOutcome::Unaccepted;
        a.rcode = header ? data[3] & 0x0F : -1;
        a.milliseconds = ms;
        a.fromAddress = sender;
        a.fromPort = port;
        a.error = what;
    } else if (ownId && echoesQuestion(data, n, queryLength)) {
        a.outcome = ProbeOutcome::Elsewhere;
        a.rcode = data[3] & 0x0F;
        a.milliseconds = ms;
        a.fromAddress = sender;
        a.fromPort = port;
        a.error = "";
    } else {
        if (a.strays.size() < size_t(PROBE_STRAYS_KEPT))
            a.strays.push_back({sender, port, n, ownId});
        ++a.strayCount;
    }
}

// Every datagram waiting on the route's socket; a stray does not end the drain.
void drain(Route& r, size_t queryLength)
{
    unsigned char data[DNS_BUFFER_SIZE];
    for (;;) {
        sockaddr_in from;
        memset(&from, 0, sizeof from);
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(r.sock, data, sizeof data, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        classify(r, data, size_t(n), from, queryLength);
    }
}

void run(std::vector<Route>& routes, size_t queryLength)
{
    int64_t start = monotonicNs();
    for (;;) {
        int64_t now = monotonicNs();
        int64_t due = start + END_NS;
        for (Route& r : routes) {
            while (nextDue(r, start) <= now)
                send(r);
            due = std::min(due, nextDue(r, start));
        }
        std::vector<pollfd> waiting;
        std::vector<Route*> owners;
        for (Route& r : routes)
            if (!r.settled && r.sock >= 0) {
                waiting.push_back({r.sock, POLLIN, 0});
                owners.push_back(&r);
            }
        if (waiting.empty() || now >= start + END_NS)
            return;
        int ms = int((due - now + NS_PER_MS - 1) / NS_PER_MS);
        if (poll(waiting.data(), waiting.size(), ms) < 0 && errno != EINTR)
            return;
        for (size_t i = 0; i < waiting.size(); ++i)
            if (waiting[i].revents & POLLIN)
                drain(*owners[i], queryLength);
    }
}

void summarise(Route& r)
{
    ProbeAnswer& a = r.answer;
    if (r.rtts.empty())
        return;
    std::sort(r.rtts.begin(), r.rtts.end());
    size_t n = r.rtts.size();
    a.rttMin = r.rtts.front();
    a.rttMax = r.rtts.back();
    a.rttMedian = n % 2 ? r.rtts[n / 2] : (r.rtts[n / 2 - 1] + r.rtts[n / 2]) / 2;
    a.milliseconds = a.rttMedian;
}

std::string fromText(uint32_t address, uint16_t port)
{
    return dottedQuad(address) + ":" + std::to_string(port);
}

std::string seconds(double ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// What an error code says about the server, and what to do.
const char* rcodeAdvice(int rcode)
{
    switch (rcode) {
    case 2:
        return "it cannot resolve (it may have lost its own upstream); have its operator mend it "
               "or name another server";
    case 3:
        return "it says the probe's name does not exist, so it filters or does not resolve "
               "names; name a resolving server";
    case 5:
        return "it serves no queries from this address; allow the line's address on it or "
               "name a server that does";
    default:
        return "it does not resolve for this line; name a server that does";
    }
}

void judge(const ProbeAnswer& a, Findings& out)
{
    std::string server = dottedQuad(a.server);
    switch (a.outcome) {
    case ProbeOutcome::Answer:
        if (a.rcode != 0)
            add(out, Severity::Act, "probe-error-answer", a.line, a.key,
                server + " answered " + rcodeName(a.rcode) +
                    ": the service counts every reply with its id, so this server keeps the "
                    "line good although no name can be looked up through it; " +
                    rcodeAdvice(a.rcode));
        if (a.tc)
            add(out, Severity::Info, "probe-truncated", a.line, a.key,
                server + "'s reply has TC (truncated) set: the service counts it all the same");
        break;
    case ProbeOutcome::Elsewhere:
        add(out, Severity::Act, "probe-elsewhere", a.line, a.key,
            "the reply to the query to " + server + ":53 came from " +
                fromText(a.fromAddress, a.fromPort) +
                ": the service refuses it (\"recvfrom bad data!\"), so this server never keeps "
                "the line good; " +
                (a.fromAddress == a.server
                     ? "the server, or a translation on the way, must answer from port 53"
                     : "have the server answer from the address it is asked at (its option for "
                       "that, when it listens on the wildcard address), or name the address it "
                       "answers from"));
        break;
    case ProbeOutcome::Unaccepted:
        add(out, Severity::Act, "probe-unaccepted", a.line, a.key,
            server + " sent " + a.error +
                ": the service refuses it (\"recvfrom bad data!\"), "
                "so this server never keeps the line good");
        break;
    case ProbeOutcome::Silent:
        add(out, Severity::Act, "probe-silent", a.line, a.key,
            "no reply from " + server + " to " + std::to_string(a.asked) +
                " queries in one evaluation window (" + seconds(probeWindowMs()) +
                "): this server does not count for the line; check the path to it and that it "
                "serves the line's address");
        break;
    case ProbeOutcome::Unsent:
        add(out, Severity::Act, "probe-unsent", a.line, a.key,
            "no query to " + server + ": " + a.error);
        break;
    }
    if (a.strayCount > 0) {
        const StrayDatagram& s = a.strays[0];
        add(out, Severity::Info, "probe-stray", a.line, a.key,
            std::to_string(a.strayCount) + " datagram" + (a.strayCount == 1 ? "" : "s") +
                " came to the probe's socket for " + server + " from elsewhere (first " +
                std::to_string(s.bytes) + " bytes from " + fromText(s.fromAddress, s.fromPort) +
                (s.lineId ? ", with the line's id" : "") +
                "): not from the server, so the service drops them as strays");
    }
}

// The service's own account of the line, for beside the probe's.
std::string serviceText(const LineStatus& l)
{
    std::string text = "the service holds it " + l.verdict;
    if (l.hasSince)
        text += " since " + l.sinceWall;
    if (l.hasWindow)
        text += ", " + std::to_string(long(l.replies)) + " of " + std::to_string(long(l.queries)) +
                " queries answered in its last window";
    return text;
}

void judgeLine(const ProbeLine& p, const LineSurvey& line, Findings& out)
{
    std::string beside = p.service ? "; " + serviceText(p.serviceLine) : "";
    if (p.good)
        add(out, Severity::Info, "probe-line-good", p.line, "",
            "a reply came within one window: the service would judge the line good" + beside);
    else
        add(out, Severity::Act, "probe-line-trouble", p.line, "",
            "no server of the line answered within one evaluation window (" +
                seconds(probeWindowMs()) + "): the service would judge " +
                dottedQuad(line.config.ip) + "'s line in trouble" + beside);
}

} // namespace

double probeWindowMs()
{
    return double(WINDOW_NS) / double(NS_PER_MS);
}

ProbeRun probeServers(const std::vector<LineSurvey>& lines, const std::vector<ServerRoute>& routes,
                      const ServiceStatus& status, Findings& out)
{
    ProbeRun result = {{}, {}, serviceRuns(status), probeWindowMs()};
    std::vector<Route> probing;
    for (const ServerRoute& sr : routes) {
        Route r = {{sr.line, sr.key, sr.server, ProbeOutcome::Unsent, 0, 0, -1, false, 0, 0, 0, 0,
                    0, 0, 0, "", {}, 0},
                   {}, -1, 0, 0, 0, {}, false};
        openRoute(r, lines[size_t(sr.line)].config);
        probing.push_back(r);
    }
    // Every line's query is the same bytes but for the id: its length and question, for
    // telling a reply to it, are any line's.
    run(probing, buildDnsQuery(g_query, g_probeHostName, g_queryId[0]));
    for (Route& r : probing) {
        if (r.sock >= 0)
            close(r.sock);
        summarise(r);
        judge(r.answer, out);
        result.answers.push_back(r.answer);
    }
    for (const LineSurvey& l : lines) {
        ProbeLine p = {l.line, false, false, {}};
        bool any = false;
        for (const ProbeAnswer& a : result.answers)
            if (a.line == l.line) {
                any = true;
                p.good = p.good || a.answered > 0;
            }
        if (!any)
            continue;
        if (result.serviceRuns && size_t(l.line) < status.lines.size()) {
            p.service = true;
            p.serviceLine = status.lines[size_t(l.line)];
        }
        judgeLine(p, l, out);
        result.lines.push_back(p);
    }
    if (result.serviceRuns)
        add(out, Severity::Info, "probe-beside-service", -1, "",
            "the service runs (pid " + std::to_string(long(status.pid)) +
                "): the probe's queries left from each line's address as the service's do, so a "
                "resolver that limits its rate per client counted both");
    return result;
}

std::string rcodeName(int rcode)
{
    // The position is the code, so the order matters: 3 is NXDOMAIN, and 6, past the end, becomes
    // "RCODE 6".
    static const char* const NAMES[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                        "NXDOMAIN", "NOTIMP",  "REFUSED"};
    if (rcode >= 0 && rcode < int(sizeof NAMES / sizeof NAMES[0]))
        return NAMES[rcode];
    return "RCODE " + std::to_string(rcode);
}

std::string probeText(const ProbeAnswer& a)
{
    std::string count = std::to_string(a.answered) + "/" + std::to_string(a.asked);
    switch (a.outcome) {
    case ProbeOutcome::Answer:
        return rcodeName(a.rcode) + (a.tc ? " TC " : " ") + count + " " + msText(a.rttMedian);
    case ProbeOutcome::Elsewhere:
        return (a.rcode >= 0 ? rcodeName(a.rcode) + " " : "") + "from " +
               fromText(a.fromAddress, a.fromPort) + ", refused";
    case ProbeOutcome::Unaccepted:
        return "refused datagram";
    case ProbeOutcome::Silent:
        return "silent " + count;
    case ProbeOutcome::Unsent:
        return "not sent";
    }
    return "";
}

const char* outcomeName(ProbeOutcome outcome)
{
    switch (outcome) {
    case ProbeOutcome::Answer:
        return "answer";
    case ProbeOutcome::Elsewhere:
        return "elsewhere";
    case ProbeOutcome::Unaccepted:
        return "unaccepted";
    case ProbeOutcome::Silent:
        return "silent";
    case ProbeOutcome::Unsent:
        break;
    }
    return "unsent";
}
