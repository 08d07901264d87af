// A small DNS responder for the tests: it answers every query on the addresses it is given,
// in a manner chosen by mode, and logs each datagram it receives.
//
// Usage: dns_responder [--mode MODE] [--log FILE] [--mode-file FILE] ADDR[:PORT]...
//
//   ADDR[:PORT]       IPv4 address to bind a UDP socket on; port 53 when not given.
//   --mode MODE       answer (default): a response with the query's id, QR and RA set, RD
//                       copied, the question echoed and one A record, 192.0.2.1, TTL 60;
//                     silent: no reply;
//                     wrong-id: the answer, with the id one higher;
//                     short: the first 11 bytes of the answer;
//                     servfail: header with RCODE 2 and the question, no answer.
//                     A query without a readable question gets a bare header with RCODE 1
//                     (format error) instead, same id rules; one under 12 bytes gets nothing.
//   --log FILE        append a line per datagram received:
//                       SECONDS.MICROS SRC_IP:SRC_PORT DST_IP id=0xHHHH flags=0xHHHH
//                       qdcount=N qname=NAME qtype=N qclass=N len=N
//                     (one line); a datagram that cannot be read whole gets the fields that
//                     could be read, then len=N and "malformed".
//   --mode-file FILE  when FILE exists, its first word is the mode, read at every datagram,
//                     so a test can switch modes while the responder runs.
//
// Replies leave from the address and port the query arrived at. Prints "ready" on stdout
// once every socket is bound; exits 1 when a socket cannot be bound, 2 on a usage error,
// 0 on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

enum class Mode { Answer, Silent, WrongId, Short, ServFail };

struct Options {
    Mode mode = Mode::Answer;
    std::string logPath;
    std::string modePath;
    std::vector<sockaddr_in> addresses;
};

// What could be read of a query. A field is valid when the datagram reached it.
struct Query {
    size_t len = 0;
    bool hasId = false, hasFlags = false, hasQdCount = false;
    uint16_t id = 0, flags = 0, qdCount = 0;
    bool hasQuestion = false; // name, type and class, all read
    bool hasName = false;
    std::string name;       // dotted, for the log
    size_t questionEnd = 0; // offset just past QCLASS
    uint16_t qtype = 0, qclass = 0;
    bool malformed = false;
};

const size_t HEADER_SIZE = 12;
const uint16_t FLAG_QR = 0x8000, FLAG_RD = 0x0100, FLAG_RA = 0x0080;
const uint16_t RCODE_FORMERR = 1, RCODE_SERVFAIL = 2;
const uint8_t ANSWER_ADDRESS[4] = {192, 0, 2, 1};
const uint32_t ANSWER_TTL = 60;

volatile sig_atomic_t g_stop = 0;

void onStopSignal(int)
{
    g_stop = 1;
}

uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

// ---------------------------------------------------------------------------------------
// Command line

bool parseMode(const std::string& word, Mode* mode)
{
    static const struct {
        const char* word;
        Mode mode;
    } modes[] = {{"answer", Mode::Answer},
                 {"silent", Mode::Silent},
                 {"wrong-id", Mode::WrongId},
                 {"short", Mode::Short},
                 {"servfail", Mode::ServFail}};
    for (const auto& m : modes) {
        if (word == m.word) {
            *mode = m.mode;
            return true;
        }
    }
    return false;
}

bool parseAddress(const std::string& text, sockaddr_in* addr)
{
    std::string host = text;
    long port = 53;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        char* end = nullptr;
        port = strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || port < 1 || port > 65535) {
            return false;
        }
    }
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

void usage()
{
    fprintf(stderr, "usage: dns_responder [--mode answer|silent|wrong-id|short|servfail] "
                    "[--log FILE] [--mode-file FILE] ADDR[:PORT] [ADDR[:PORT] ...]\n");
}

bool parseOptions(int argc, char** argv, Options* opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--mode" && hasValue) {
            if (!parseMode(argv[++i], &opts->mode)) {
                fprintf(stderr, "dns_responder: unknown mode %s\n", argv[i]);
                return false;
            }
        } else if (arg == "--log" && hasValue) {
            opts->logPath = argv[++i];
        } else if (arg == "--mode-file" && hasValue) {
            opts->modePath = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            fprintf(stderr, "dns_responder: bad option %s\n", arg.c_str());
            return false;
        } else {
            sockaddr_in addr;
            if (!parseAddress(arg, &addr)) {
                fprintf(stderr, "dns_responder: bad address %s\n", arg.c_str());
                return false;
            }
            opts->addresses.push_back(addr);
        }
    }
    return !opts->addresses.empty();
}

// The mode for this datagram: the mode file's first word if the file exists.
Mode currentMode(const Options& opts)
{
    if (opts.modePath.empty()) {
        return opts.mode;
    }
    FILE* f = fopen(opts.modePath.c_str(), "r");
    if (f == nullptr) {
        return opts.mode;
    }
    char word[32] = "";
    int got = fscanf(f, "%31s", word);
    fclose(f);
    Mode mode = opts.mode;
    if (got == 1 && !parseMode(word, &mode)) {
        fprintf(stderr, "dns_responder: unknown mode %s in %s\n", word, opts.modePath.c_str());
    }
    return mode;
}

// ---------------------------------------------------------------------------------------
// Reading a query

// Label bytes as text, so that the name stays one word of the log line.
void appendLabel(std::string& out, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c > ' ' && c < 0x7f && c != '.' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03u", c);
            out += esc;
        }
    }
}

// QNAME as labels only: queries carry no compression pointers.
bool readName(const uint8_t* data, size_t len, size_t* pos, std::string* name)
{
    size_t p = *pos;
    name->clear();
    while (p < len) {
        uint8_t n = data[p++];
        if (n == 0) {
            if (name->empty()) {
                *name = ".";
            }
            *pos = p;
            return true;
        }
        if (n > 63 || p + n > len) {
            return false;
        }
        if (!name->empty()) {
            name->push_back('.');
        }
        appendLabel(*name, data + p, n);
        p += n;
    }
    return false;
}

Query parseQuery(const uint8_t* data, size_t len)
{
    Query q;
    q.len = len;
    if (len >= 2) {
        q.hasId = true;
        q.id = get16(data);
    }
    if (len >= 4) {
        q.hasFlags = true;
        q.flags = get16(data + 2);
    }
    if (len >= 6) {
        q.hasQdCount = true;
        q.qdCount = get16(data + 4);
    }
    if (len < HEADER_SIZE) {
        q.malformed = true;
        return q;
    }
    if (q.qdCount == 0) {
        return q;
    }
    size_t pos = HEADER_SIZE;
    if (!readName(data, len, &pos, &q.name)) {
        q.malformed = true;
        return q;
    }
    q.hasName = true;
    if (pos + 4 > len) {
        q.malformed = true;
        return q;
    }
    q.qtype = get16(data + pos);
    q.qclass = get16(data + pos + 2);
    q.questionEnd = pos + 4;
    q.hasQuestion = true;
    return q;
}

// ---------------------------------------------------------------------------------------
// Log

std::string addressText(const in_addr& addr)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

void logQuery(const std::string& path, const Query& q, const sockaddr_in& src, const in_addr& dst)
{
    if (path.empty()) {
        return;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char part[128];
    snprintf(part, sizeof part, "%lld.%06ld %s:%u %s", static_cast<long long>(now.tv_sec),
             now.tv_nsec / 1000, addressText(src.sin_addr).c_str(), ntohs(src.sin_port),
             addressText(dst).c_str());
    std::string line = part;
    if (q.hasId) {
        snprintf(part, sizeof part, " id=0x%04X", q.id);
        line += part;
    }
    if (q.hasFlags) {
        snprintf(part, sizeof part, " flags=0x%04X", q.flags);
        line += part;
    }
    if (q.hasQdCount) {
        line += " qdcount=" + std::to_string(q.qdCount);
    }
    if (q.hasName) {
        line += " qname=" + q.name;
    }
    if (q.hasQuestion) {
        line += " qtype=" + std::to_string(q.qtype) + " qclass=" + std::to_string(q.qclass);
    }
    line += " len=" + std::to_string(q.len);
    if (q.malformed) {
        line += " malformed";
    }
    line += '\n';

    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "dns_responder: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "dns_responder: cannot write %s: %s\n", path.c_str(), strerror(errno));
    }
    close(fd);
}

// ---------------------------------------------------------------------------------------
// Replies

std::vector<uint8_t> buildReply(Mode mode, const uint8_t* data, const Query& q)
{
    std::vector<uint8_t> out;
    if (mode == Mode::Silent || q.len < HEADER_SIZE) {
        return out;
    }
    uint16_t id = mode == Mode::WrongId ? static_cast<uint16_t>(q.id + 1) : q.id;
    uint16_t flags = static_cast<uint16_t>(FLAG_QR | (q.flags & FLAG_RD) | FLAG_RA);
    bool answer = q.hasQuestion && mode != Mode::ServFail;
    if (!q.hasQuestion) {
        flags |= RCODE_FORMERR;
    } else if (mode == Mode::ServFail) {
        flags |= RCODE_SERVFAIL;
    }
    put16(out, id);
    put16(out, flags);
    put16(out, q.hasQuestion ? 1 : 0); // QDCOUNT
    put16(out, answer ? 1 : 0);        // ANCOUNT
    put16(out, 0);                     // NSCOUNT
    put16(out, 0);                     // ARCOUNT
    if (q.hasQuestion) {
        out.insert(out.end(), data + HEADER_SIZE, data + q.questionEnd);
    }
    if (answer) {
        put16(out, 0xC00C); // the name: a pointer to the question's
        put16(out, 1);      // TYPE A
        put16(out, 1);      // CLASS IN
        put32(out, ANSWER_TTL);
        put16(out, sizeof ANSWER_ADDRESS);
        out.insert(out.end(), ANSWER_ADDRESS, ANSWER_ADDRESS + sizeof ANSWER_ADDRESS);
    }
    if (mode == Mode::Short) {
        out.resize(11);
    }
    return out;
}

// Sends from `local`, the address the query arrived at, even on a wildcard socket.
void sendReply(int sock, const std::vector<uint8_t>& reply, const sockaddr_in& to,
               const in_addr& local)
{
    iovec iov{const_cast<uint8_t*>(reply.data()), reply.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = IPPROTO_IP;
    cmsg->cmsg_type = IP_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = local;
    memcpy(CMSG_DATA(cmsg), &info, sizeof info);
    if (sendmsg(sock, &msg, 0) < 0) {
        fprintf(stderr, "dns_responder: sendmsg: %s\n", strerror(errno));
    }
}

// ---------------------------------------------------------------------------------------
// Sockets and the loop

struct Listener {
    int sock;
    sockaddr_in bound;
};

bool openListener(const sockaddr_in& addr, Listener* out)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (sock < 0 || setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "dns_responder: cannot bind %s:%u: %s\n",
                addressText(addr.sin_addr).c_str(), ntohs(addr.sin_port), strerror(errno));
        if (sock >= 0) {
            close(sock);
        }
        return false;
    }
    *out = Listener{sock, addr};
    return true;
}

void serveOne(const Options& opts, const Listener& listener)
{
    static uint8_t data[65536];
    sockaddr_in src{};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(listener.sock, &msg, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "dns_responder: recvmsg: %s\n", strerror(errno));
        }
        return;
    }
    in_addr dst = listener.bound.sin_addr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            dst = info.ipi_addr;
        }
    }
    Query q = parseQuery(data, static_cast<size_t>(n));
    logQuery(opts.logPath, q, src, dst);
    std::vector<uint8_t> reply = buildReply(currentMode(opts), data, q);
    if (!reply.empty()) {
        sendReply(listener.sock, reply, src, dst);
    }
}

int serve(const Options& opts, const std::vector<Listener>& listeners)
{
    // The stop signals are let through only while waiting, so none is lost between the
    // check and the wait.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    printf("ready\n");
    fflush(stdout);

    while (!g_stop) {
        fd_set readable;
        FD_ZERO(&readable);
        int maxFd = -1;
        for (const Listener& l : listeners) {
            FD_SET(l.sock, &readable);
            maxFd = l.sock > maxFd ? l.sock : maxFd;
        }
        int ready = pselect(maxFd + 1, &readable, nullptr, nullptr, nullptr, &waiting);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "dns_responder: select: %s\n", strerror(errno));
            return 1;
        }
        for (const Listener& l : listeners) {
            if (FD_ISSET(l.sock, &readable)) {
                serveOne(opts, l);
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options opts;
    if (!parseOptions(argc, argv, &opts)) {
        usage();
        return 2;
    }
    std::vector<Listener> listeners;
    for (const sockaddr_in& addr : opts.addresses) {
        Listener l;
        if (!openListener(addr, &l)) {
            return 1;
        }
        if (l.sock >= FD_SETSIZE) {
            fprintf(stderr, "dns_responder: too many sockets\n");
            return 1;
        }
        listeners.push_back(l);
    }
    return serve(opts, listeners);
}
