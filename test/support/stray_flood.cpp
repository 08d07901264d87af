// A stranger's flood: small junk datagrams at the port where a service's probe socket is
// bound, at a set rate or as fast as one sender goes, until SIGTERM.
//
// Usage: stray_flood [--from ADDR[:PORT]] [--id ID] [--ready FILE] PID ADDRESS PER_SECOND
//
//   PID         the service, whose /proc/PID/net/udp shows the socket bound to ADDRESS;
//               looked up again every 20 ms, since the service renews its sockets
//   PER_SECOND  datagrams a second; 0 for as many as the sender can put out
//   --from      the address to send from (default: any); with a port, datagrams made
//               whole on a raw socket, so that they can carry an address and port that
//               another process holds, such as a DNS server's own
//   --id        a DNS id (0xFA30 or decimal) in the datagrams' first two bytes, network
//               order: with a server's address and port, a forged reply that a socket
//               filter on the source and id lets through, and the service must read
//   --ready     made once the first datagram has gone
//
// On SIGTERM prints "sent N seconds S" on stdout. Exits 2 on a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const double LOOK_UP_EVERY_S = 0.02;
const double SLOT_S = 0.001; // a rated flood is paced in 1 ms slots
const unsigned BATCH = 64;   // datagrams per system call
const char JUNK[] = "stray datagram, not DNS";
char g_payload[sizeof JUNK - 1]; // JUNK, its first two bytes the id when one is given

volatile sig_atomic_t g_stop = 0;

void onTerm(int)
{
    g_stop = 1;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The local port of the UDP socket that PID has bound to address (network order), or 0.
uint16_t boundPort(const std::string& table, uint32_t address)
{
    FILE* f = fopen(table.c_str(), "r");
    if (!f)
        return 0;
    char row[512];
    uint16_t port = 0;
    char wanted[16];
    snprintf(wanted, sizeof wanted, "%08X:", unsigned(address)); // /proc prints it as a u32
    while (fgets(row, sizeof row, f)) {
        char* local = strchr(row, ':');
        if (!local || strncmp(local + 2, wanted, 9) != 0)
            continue;
        port = uint16_t(strtoul(local + 11, nullptr, 16));
        break;
    }
    fclose(f);
    return port;
}

int usage()
{
    fputs("usage: stray_flood [--from ADDR[:PORT]] [--id ID] [--ready FILE] PID ADDRESS "
          "PER_SECOND\n",
          stderr);
    return 2;
}

// A whole datagram, IP header and all, for a raw socket: the kernel fills in the IP
// header's length, id and checksum; a UDP checksum of 0 means none.
struct RawDatagram {
    iphdr ip;
    udphdr udp;
    char payload[sizeof JUNK - 1];
};

RawDatagram rawDatagram(const sockaddr_in& from, in_addr to)
{
    RawDatagram d;
    memset(&d, 0, sizeof d);
    d.ip.version = 4;
    d.ip.ihl = sizeof d.ip / 4;
    d.ip.ttl = 64;
    d.ip.protocol = IPPROTO_UDP;
    d.ip.saddr = from.sin_addr.s_addr;
    d.ip.daddr = to.s_addr;
    d.udp.source = from.sin_port;
    d.udp.len = htons(sizeof d.udp + sizeof d.payload);
    memcpy(d.payload, g_payload, sizeof d.payload);
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    const char* from = nullptr;
    const char* ready = nullptr;
    const char* id = nullptr;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (strcmp(argv[arg], "--from") == 0)
            from = argv[arg + 1];
        else if (strcmp(argv[arg], "--id") == 0)
            id = argv[arg + 1];
        else if (strcmp(argv[arg], "--ready") == 0)
            ready = argv[arg + 1];
        else
            return usage();
    }
    if (argc - arg != 3)
        return usage();
    std::string table = std::string("/proc/") + argv[arg] + "/net/udp";
    in_addr target;
    if (inet_aton(argv[arg + 1], &target) == 0)
        return usage();
    double rate = atof(argv[arg + 2]);
    memcpy(g_payload, JUNK, sizeof g_payload);
    if (id) {
        char* end = nullptr;
        unsigned long value = strtoul(id, &end, 0);
        if (*id == '\0' || *end != '\0' || value > 0xFFFF)
            return usage();
        g_payload[0] = char(value >> 8);
        g_payload[1] = char(value & 0xFF);
    }

    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    std::string fromAddress = from ? from : "";
    size_t colon = fromAddress.find(':');
    bool raw = colon != std::string::npos;
    if (raw) {
        source.sin_port = htons(uint16_t(atoi(fromAddress.c_str() + colon + 1)));
        fromAddress.resize(colon);
    }
    if (from && inet_aton(fromAddress.c_str(), &source.sin_addr) == 0)
        return usage();
    int sock = raw ? socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_RAW)
                   : socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (sock < 0 ||
        (!raw && bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) {
        perror("stray_flood: socket");
        return 1;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    RawDatagram whole = rawDatagram(source, target);
    iovec junk = {g_payload, sizeof g_payload};
    if (raw)
        junk = {&whole, sizeof whole};
    mmsghdr batch[BATCH] = {};
    for (mmsghdr& m : batch) {
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof to;
        m.msg_hdr.msg_iov = &junk;
        m.msg_hdr.msg_iovlen = 1;
    }

    unsigned long long sent = 0;
    double start = now(), lookedUp = -1, owed = 0, slot = start;
    while (!g_stop) {
        double t = now();
        if (t - lookedUp >= LOOK_UP_EVERY_S) {
            to.sin_port = htons(boundPort(table, target.s_addr));
            whole.udp.dest = to.sin_port;
            lookedUp = t;
        }
        unsigned want = BATCH;
        if (rate > 0) {
            if (t < slot + SLOT_S && owed < 1) {
                timespec pause = {0, long((slot + SLOT_S - t) * 1e9)};
                nanosleep(&pause, nullptr);
                continue;
            }
            owed += rate * (t - slot);
            if (owed > rate) // behind by a second: no catching up in a burst
                owed = rate;
            slot = t;
            want = owed < BATCH ? unsigned(owed) : BATCH;
        }
        if (to.sin_port == 0 || want == 0)
            continue;
        int n = sendmmsg(sock, batch, want, 0);
        if (n > 0) {
            if (sent == 0 && ready)
                fclose(fopen(ready, "w"));
            sent += unsigned(n);
            owed -= n;
        }
    }
    printf("sent %llu seconds %.3f\n", sent, now() - start);
    return 0;
}
