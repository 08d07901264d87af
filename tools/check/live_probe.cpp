/*
 * Sends one DNS query per route and sorts what comes back into outcomes and findings. probeServers
 * first sends all queries, then waits for them together, and only then judges them, so findings
 * follow the order of the routes and not of the replies. A Query carries the socket, the send time
 * and the answer through these steps. The sockets are made through the service's global line table
 * but belong to the Query afterwards, and probeServers closes them. The line survey must be
 * complete, as a route's line number is used as an index into it.
 */
#include "live_probe.h"

#include "address_text.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"
#include "quiet_stdout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// While done is false, waitForReplies polls sock, so a Query without a socket must have done set.
struct Query {
    ProbeAnswer answer;
    LineConfig config; // the line's, for the service's reply test
    int sock;
    double sentAt;
    bool done; // an accepted reply came, or nothing was sent
};

// The monotonic clock does not jump when the system time is set, so differences between two calls
// hold. 3 s and 250000000 ns give 3250.0.
double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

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

// On failure sets done and the error text but not the outcome; probeServers does that right after
// the call.
void send(Query& q, const LineConfig& config)
{
    q.config = config;
    q.sock = lineSocket(q.answer.line, config.ip);
    if (q.sock < 0) {
        q.answer.error = "no port of " + std::to_string(PORT_LOWEST) + " to " +
                         std::to_string(PORT_HIGHEST) + " on " + dottedQuad(config.ip) +
                         " could be bound, as the service binds its sockets";
        q.done = true;
        return;
    }
    unsigned char query[DNS_BUFFER_SIZE];
    // Both servers of a line are asked with the same id; the separate sockets keep their replies
    // apart.
    size_t length = buildDnsQuery(query, g_probeHostName, g_queryId[q.answer.line]);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(DNS_PORT);
    to.sin_addr.s_addr = htonl(q.answer.server);
    // Taken before the send, so that a fast reply cannot come ahead of the start time.
    q.sentAt = nowMs();
    if (sendto(q.sock, query, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        ssize_t(length)) {
        q.answer.error = std::string("the query could not be sent: ") + strerror(errno);
        q.done = true;
    }
}

// One datagram: an accepted reply ends the wait; anything else is kept unless a better came.
void readReply(Query& q)
{
    unsigned char data[DNS_BUFFER_SIZE];
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    socklen_t fromLength = sizeof from;
    ssize_t n =
        recvfrom(q.sock, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed read leaves the query open, and the wait goes on until the deadline.
    if (n < 0)
        return;
    ProbeAnswer& a = q.answer;
    uint16_t id = g_queryId[a.line];
    bool header = n >= DNS_HEADER_SIZE;
    // The id is the first two bytes, high byte first: 0x12 0x34 is 0x1234. The header test comes
    // first so that bytes which were never received are not looked at.
    bool ownId = header && uint16_t(data[0] << 8 | data[1]) == id;
    // The service's test decides first. Only a datagram that fails it is sorted by id: with the
    // query's own id it is a reply from elsewhere, otherwise it is unaccepted.
    ProbeOutcome outcome = isLineReply(data, size_t(n), from, q.config, id) ? ProbeOutcome::Answer
                           : ownId ? ProbeOutcome::Elsewhere
                                   : ProbeOutcome::Unaccepted;
    // A reply from elsewhere says more than a stray datagram and is not overwritten by one. In
    // every other case the newer datagram replaces what was kept.
    if (outcome == ProbeOutcome::Unaccepted && a.outcome == ProbeOutcome::Elsewhere)
        return;
    a.outcome = outcome;
    // The response code is the low half of the fourth byte: 0x83 gives 3, NXDOMAIN.
    a.rcode = header ? data[3] & 0x0F : -1;
    a.milliseconds = nowMs() - q.sentAt;
    a.fromAddress = ntohl(from.sin_addr.s_addr);
    a.fromPort = ntohs(from.sin_port);
    char what[64];
    if (!header)
        snprintf(what, sizeof what, "%zd bytes, less than a DNS header", n);
    else
        snprintf(what, sizeof what, "id 0x%04X, not the query's 0x%04X",
                 unsigned(data[0] << 8 | data[1]), unsigned(id));
    // The text fits only this outcome: with a whole header, an unaccepted datagram has an id that
    // differs from the query's.
    a.error = outcome == ProbeOutcome::Unaccepted ? what : "";
    q.done = outcome == ProbeOutcome::Answer;
}

// One deadline covers all queries. Each round polls those still open and takes at most one
// datagram from each ready socket; further ones are found by the next round. Returns early once
// every query is done.
void waitForReplies(std::vector<Query>& queries, int waitMs)
{
    double deadline = nowMs() + waitMs;
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Query*> queriesWaiting;
        for (Query& q : queries)
            if (!q.done) {
                waiting.push_back({q.sock, POLLIN, 0});
                queriesWaiting.push_back(&q);
            }
        double left = deadline - nowMs();
        if (waiting.empty() || left <= 0)
            return;
        // Cutting to int drops the fraction, so 1 is added: with 0.4 ms left the call waits 1 ms
        // instead of returning at once and spinning. After an interruption, ready is -1, nothing
        // is read and the next round works out the time left anew.
        int ready = poll(waiting.data(), waiting.size(), int(left) + 1);
        if (ready < 0 && errno != EINTR)
            return;
        for (size_t i = 0; ready > 0 && i < waiting.size(); ++i)
            if (waiting[i].revents & POLLIN)
                readReply(*queriesWaiting.at(i));
    }
}

std::string seconds(int ms)
{
    char text[32];
    // %g drops needless zeros: 2000 gives "2 s", 1500 gives "1.5 s".
    snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

std::string fromText(const ProbeAnswer& a)
{
    return dottedQuad(a.fromAddress) + ":" + std::to_string(a.fromPort);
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

// Adds at most one finding per server. Only an accepted reply with code 0 adds none; an accepted
// SERVFAIL still does.
void judge(const ProbeAnswer& a, int waitMs, Findings& out)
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
        break;
    case ProbeOutcome::Elsewhere:
        add(out, Severity::Act, "probe-elsewhere", a.line, a.key,
            "the reply to the query to " + server + ":53 came from " + fromText(a) +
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
            "no reply from " + server + " within " + seconds(waitMs) +
                ": this server does not count for the line, which is judged in trouble "
                "unless another of its servers answers; check the path to it and that it "
                "serves the line's address");
        break;
    case ProbeOutcome::Unsent:
        add(out, Severity::Act, "probe-unsent", a.line, a.key,
            "no query to " + server + ": " + a.error);
        break;
    }
}

} // namespace

std::vector<ProbeAnswer> probeServers(const std::vector<LineSurvey>& lines,
                                      const std::vector<ServerRoute>& routes, Findings& out,
                                      int waitMs)
{
    std::vector<Query> queries;
    for (const ServerRoute& r : routes) {
        // Silent is the starting outcome, so a query for which nothing is ever read needs no
        // further step. The socket starts at -1, which the closing loop skips.
        Query q = {
            {r.line, r.key, r.server, ProbeOutcome::Silent, -1, 0, 0, 0, ""}, {}, -1, 0, false};
        send(q, lines[size_t(r.line)].config);
        // At this point done can only mean that the send failed; after the wait it also stands for
        // an accepted reply, so the test cannot move below.
        if (q.done)
            q.answer.outcome = ProbeOutcome::Unsent;
        queries.push_back(q);
    }
    // Sending comes before any waiting, so the servers share one wait: six silent ones cost 2000
    // ms, not 12000.
    waitForReplies(queries, waitMs);
    std::vector<ProbeAnswer> answers;
    for (Query& q : queries) {
        if (q.sock >= 0)
            close(q.sock);
        judge(q.answer, waitMs, out);
        answers.push_back(q.answer);
    }
    return answers;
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
    char ms[32];
    snprintf(ms, sizeof ms, "%.1f ms", a.milliseconds);
    switch (a.outcome) {
    case ProbeOutcome::Answer:
        return rcodeName(a.rcode) + " " + ms;
    case ProbeOutcome::Elsewhere:
        return (a.rcode >= 0 ? rcodeName(a.rcode) + " " : "") + "from " + fromText(a) + ", refused";
    case ProbeOutcome::Unaccepted:
        return "refused datagram";
    case ProbeOutcome::Silent:
        return "silent";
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
