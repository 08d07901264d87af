// A small DNS responder for the tests: it replies to every query on the addresses it is given,
// in a manner chosen by mode, and logs each datagram it receives.
//
// Usage: dns_responder [--mode MODE] [--delay-ms MS] [--log FILE] [--mode-file FILE] ADDR...
//
//   ADDR              IPv4 address to bind UDP port 53 on.
//   --mode MODE       answer (default): a response with the query's id, QR and RA set, RD
//                       copied, the question echoed and one A record, 192.0.2.1, TTL 60;
//                     silent: no reply;
//                     wrong-id: the answer, with the id one higher;
//                     short: the first 11 bytes of the answer, less than a header;
//                     servfail: header with RCODE 2 and the question, no answer;
//                     refused: the same with RCODE 5;
//                     other-port: the answer, sent from another port of the same address;
//                     delayed: the answer, sent --delay-ms after the query came;
//                     lossy: the answer to every second query of each address, the first
//                       dropped (50 % loss, the same on every run);
//                     truncated: the answer with TC set.
//                     A datagram without a readable question gets no reply in any mode.
//   --log FILE        append a line per datagram received:
//                       SRC_IP:SRC_PORT DST_IP id=0xHHHH at=SECONDS.MICROS
//                     (id=- when the datagram is shorter than an id; at= the wall time of
//                     its arrival, for the benchmark's timing).
//   --delay-ms MS     the delay of mode delayed (default 3000).
//   --mode-file FILE  when FILE exists, its first word is the mode, read at every datagram,
//                     so a test can switch modes while the responder runs.
//
// Replies leave from the address the query arrived at. Prints "ready" on stdout once every
// socket is bound; exits 1 when a socket cannot be bound, 2 on a usage error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Mode { Answer, Silent, WrongId, Short, ServFail, Refused, OtherPort, Delayed, Lossy, Truncated };

struct Options {
    Mode mode = Mode::Answer;
    std::string logPath;
    std::string modePath;
    long delayMs = 3000;
    std::vector<in_addr> addresses;
};

struct Listener {
    int sock;
    std::string address;
    unsigned long queries = 0; // for lossy
};

// A delayed reply, sent once its time comes.
struct Pending {
    timespec due;
    int sock;
    sockaddr_in to;
    std::vector<uint8_t> reply;
};

const uint16_t DNS_PORT = 53;
const size_t HEADER_SIZE = 12;
const size_t SHORT_SIZE = 11;
const uint16_t FLAG_QR = 0x8000, FLAG_TC = 0x0200, FLAG_RD = 0x0100, FLAG_RA = 0x0080;
const uint16_t RCODE_SERVFAIL = 2;
const uint16_t RCODE_REFUSED = 5;
const uint8_t ANSWER_ADDRESS[4] = {192, 0, 2, 1};
const uint32_t ANSWER_TTL = 60;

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
                 {"servfail", Mode::ServFail},
                 {"refused", Mode::Refused},
                 {"other-port", Mode::OtherPort},
                 {"delayed", Mode::Delayed},
                 {"lossy", Mode::Lossy},
                 {"truncated", Mode::Truncated}};
    for (const auto& m : modes) {
        if (word == m.word) {
            *mode = m.mode;
            return true;
        }
    }
    return false;
}

void usage()
{
    fprintf(stderr, "usage: dns_responder [--mode answer|silent|wrong-id|short|servfail|refused|"
                    "other-port|delayed|lossy|truncated] [--delay-ms MS] "
                    "[--log FILE] [--mode-file FILE] ADDR [ADDR ...]\n");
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
        } else if (arg == "--delay-ms" && hasValue) {
            opts->delayMs = atol(argv[++i]);
        } else if (arg == "--log" && hasValue) {
            opts->logPath = argv[++i];
        } else if (arg == "--mode-file" && hasValue) {
            opts->modePath = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            fprintf(stderr, "dns_responder: bad option %s\n", arg.c_str());
            return false;
        } else {
            in_addr address;
            if (inet_pton(AF_INET, arg.c_str(), &address) != 1) {
                fprintf(stderr, "dns_responder: bad address %s\n", arg.c_str());
                return false;
            }
            opts->addresses.push_back(address);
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
// Queries and replies

// The offset just past the first question's QCLASS; 0 when there is no whole question.
// QNAME as labels only: queries carry no compression pointers.
size_t questionEnd(const uint8_t* data, size_t len)
{
    if (len < HEADER_SIZE || get16(data + 4) == 0) {
        return 0;
    }
    size_t p = HEADER_SIZE;
    while (p < len && data[p] != 0) {
        if (data[p] > 63) {
            return 0;
        }
        p += 1 + data[p];
    }
    p += 1 + 4; // the root label, QTYPE and QCLASS
    return p <= len ? p : 0;
}

std::vector<uint8_t> buildReply(Mode mode, const uint8_t* data, size_t len)
{
    std::vector<uint8_t> out;
    size_t end = questionEnd(data, len);
    if (mode == Mode::Silent || end == 0) {
        return out;
    }
    uint16_t id = get16(data);
    if (mode == Mode::WrongId) {
        id = static_cast<uint16_t>(id + 1);
    }
    uint16_t flags = static_cast<uint16_t>(FLAG_QR | (get16(data + 2) & FLAG_RD) | FLAG_RA |
                                           (mode == Mode::Truncated ? FLAG_TC : 0));
    bool answer = mode != Mode::ServFail && mode != Mode::Refused;
    if (!answer) {
        flags |= mode == Mode::Refused ? RCODE_REFUSED : RCODE_SERVFAIL;
    }
    put16(out, id);
    put16(out, flags);
    put16(out, 1);              // QDCOUNT
    put16(out, answer ? 1 : 0); // ANCOUNT
    put16(out, 0);              // NSCOUNT
    put16(out, 0);              // ARCOUNT
    out.insert(out.end(), data + HEADER_SIZE, data + end);
    if (answer) {
        put16(out, 0xC00C); // the name: a pointer to the question's
        put16(out, 1);      // TYPE A
        put16(out, 1);      // CLASS IN
        put32(out, ANSWER_TTL);
        put16(out, sizeof ANSWER_ADDRESS);
        out.insert(out.end(), ANSWER_ADDRESS, ANSWER_ADDRESS + sizeof ANSWER_ADDRESS);
    }
    if (mode == Mode::Short) {
        out.resize(SHORT_SIZE);
    }
    return out;
}

std::string addressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

void logQuery(const std::string& path, const uint8_t* data, size_t len, const sockaddr_in& src,
              const std::string& dst)
{
    if (path.empty()) {
        return;
    }
    char id[8] = "-";
    if (len >= 2) {
        snprintf(id, sizeof id, "0x%04X", get16(data));
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[160];
    int n = snprintf(line, sizeof line, "%s:%u %s id=%s at=%lld.%06ld\n",
                     addressText(src.sin_addr).c_str(), ntohs(src.sin_port), dst.c_str(), id,
                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);

    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "dns_responder: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    if (write(fd, line, size_t(n)) != n) {
        fprintf(stderr, "dns_responder: cannot write %s: %s\n", path.c_str(), strerror(errno));
    }
    close(fd);
}

// ---------------------------------------------------------------------------------------
// Sockets and the loop

bool openListener(const in_addr& address, Listener* out)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DNS_PORT);
    addr.sin_addr = address;
    std::string text = addressText(address);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "dns_responder: cannot bind %s:%u: %s\n", text.c_str(), DNS_PORT,
                strerror(errno));
        if (sock >= 0) {
            close(sock);
        }
        return false;
    }
    *out = Listener{sock, text};
    return true;
}

// A socket on the listener's address and a port the kernel picks.
int otherPortSocket(const Listener& listener)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, listener.address.c_str(), &addr.sin_addr);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0 && bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "dns_responder: cannot bind another port: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// The socket is bound to one address, so its replies leave from it.
void serveOne(const Options& opts, Listener& listener, std::vector<Pending>& pending)
{
    static uint8_t data[65536];
    sockaddr_in src{};
    socklen_t srcLength = sizeof src;
    ssize_t n = recvfrom(listener.sock, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&src),
                         &srcLength);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "dns_responder: recvfrom: %s\n", strerror(errno));
        }
        return;
    }
    size_t len = static_cast<size_t>(n);
    logQuery(opts.logPath, data, len, src, listener.address);
    Mode mode = currentMode(opts);
    std::vector<uint8_t> reply = buildReply(mode, data, len);
    if (mode == Mode::Lossy && listener.queries++ % 2 == 0) {
        return;
    }
    if (mode == Mode::Delayed && !reply.empty()) {
        Pending p{{}, listener.sock, src, reply};
        clock_gettime(CLOCK_MONOTONIC, &p.due);
        long ns = p.due.tv_nsec + (opts.delayMs % 1000) * 1000000L;
        p.due.tv_sec += opts.delayMs / 1000 + ns / 1000000000L;
        p.due.tv_nsec = ns % 1000000000L;
        pending.push_back(p);
        return;
    }
    int from = mode == Mode::OtherPort ? otherPortSocket(listener) : listener.sock;
    if (!reply.empty() && sendto(from, reply.data(), reply.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&src), srcLength) < 0) {
        fprintf(stderr, "dns_responder: sendto: %s\n", strerror(errno));
    }
    if (from != listener.sock && from >= 0) {
        close(from);
    }
}

// Milliseconds until the earliest delayed reply is due (-1: none waits); sends those due.
int sendDue(std::vector<Pending>& pending)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long nowMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    long long next = -1;
    for (size_t i = 0; i < pending.size();) {
        const Pending& p = pending[i];
        long long dueMs = p.due.tv_sec * 1000LL + p.due.tv_nsec / 1000000;
        if (dueMs > nowMs) {
            next = next < 0 ? dueMs - nowMs : std::min(next, dueMs - nowMs);
            ++i;
            continue;
        }
        if (sendto(p.sock, p.reply.data(), p.reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) < 0) {
            fprintf(stderr, "dns_responder: sendto: %s\n", strerror(errno));
        }
        pending.erase(pending.begin() + long(i));
    }
    return int(next);
}

int serve(const Options& opts, std::vector<Listener>& listeners)
{
    std::vector<Pending> pending;
    std::vector<pollfd> waiting;
    for (const Listener& l : listeners) {
        waiting.push_back({l.sock, POLLIN, 0});
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        if (poll(waiting.data(), waiting.size(), sendDue(pending)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "dns_responder: poll: %s\n", strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents & POLLIN) {
                serveOne(opts, listeners[i], pending);
            }
        }
    }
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
    for (const in_addr& address : opts.addresses) {
        Listener l;
        if (!openListener(address, &l)) {
            return 1;
        }
        listeners.push_back(l);
    }
    return serve(opts, listeners);
}
