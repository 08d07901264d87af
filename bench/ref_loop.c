/* The least loop that does the service's wire work, as the yardstick of its
 * footprint: one non-blocking UDP socket bound to each line's address, 100 ms
 * select waits, a burst every 11 quiet waits (one A query to each DNS server,
 * twice, 20 ms after each round), replies read and dropped, nothing logged.
 * SIGTERM ends it. Plain C that also compiles as C++ (ref_loop.cpp), so both
 * contenders run the same loop.
 *
 * Usage: ref_loop IP DNS1 DNS2 [IP DNS1 DNS2]...   (up to four lines)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_LINES = 4, QUERY_ROUNDS = 2, BURST_AFTER_TICKS = 10, FIRST_PORT = 3500 };
static const unsigned TICK_US = 100000, GAP_US = 20000;

struct Line {
    int sock;
    int ticks;
    struct sockaddr_in servers[2];
};

static volatile sig_atomic_t g_run = 1;
static unsigned char g_query[64];
static size_t g_queryLength;
static unsigned char g_reply[4096];

static void onTerm(int sig)
{
    (void)sig;
    g_run = 0;
}

/* The service's query: id, RD, one question "www.example.com" A IN. */
static size_t buildQuery(unsigned char* buf, uint16_t id)
{
    static const unsigned char question[] = "\3www\7example\3com\0\0\1\0\1";
    memset(buf, 0, 12);
    buf[0] = (unsigned char)(id >> 8);
    buf[1] = (unsigned char)id;
    buf[2] = 0x01;
    buf[5] = 1;
    memcpy(buf + 12, question, sizeof question - 1);
    return 12 + sizeof question - 1;
}

static struct sockaddr_in address(const char* text, uint16_t port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(text);
    return addr;
}

static int openLine(struct Line* line, const char* ip, int index)
{
    struct sockaddr_in local = address(ip, (uint16_t)(FIRST_PORT + index));
    int on = 1;
    line->sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (line->sock < 0 || bind(line->sock, (struct sockaddr*)&local, sizeof local) != 0 ||
        ioctl(line->sock, FIONBIO, &on) != 0) {
        perror("ref_loop: socket");
        return 0;
    }
    return 1;
}

static void burst(const struct Line* line, uint16_t id)
{
    g_queryLength = buildQuery(g_query, id);
    for (int round = 0; round < QUERY_ROUNDS; ++round) {
        for (int s = 0; s < 2; ++s)
            sendto(line->sock, g_query, g_queryLength, 0, (const struct sockaddr*)&line->servers[s],
                   sizeof line->servers[s]);
        usleep(GAP_US);
    }
}

static void tick(struct Line* lines, int count)
{
    for (int i = 0; i < count; ++i) {
        if (lines[i].ticks > BURST_AFTER_TICKS) {
            lines[i].ticks = 0;
            burst(&lines[i], (uint16_t)(0xFA30 + i));
        }
        ++lines[i].ticks;
    }
}

static void receive(const struct Line* lines, int count, const fd_set* ready)
{
    for (int i = 0; i < count; ++i)
        if (FD_ISSET(lines[i].sock, ready))
            recv(lines[i].sock, g_reply, sizeof g_reply, 0);
}

int main(int argc, char** argv)
{
    struct Line lines[MAX_LINES];
    int count = (argc - 1) / 3;
    int maxFd = 0;
    if (count < 1 || count > MAX_LINES || (argc - 1) % 3 != 0) {
        fprintf(stderr, "usage: ref_loop IP DNS1 DNS2 [IP DNS1 DNS2]...\n");
        return 2;
    }
    signal(SIGTERM, onTerm);
    for (int i = 0; i < count; ++i) {
        memset(&lines[i], 0, sizeof lines[i]);
        if (!openLine(&lines[i], argv[1 + 3 * i], i))
            return 1;
        lines[i].servers[0] = address(argv[2 + 3 * i], 53);
        lines[i].servers[1] = address(argv[3 + 3 * i], 53);
        if (lines[i].sock > maxFd)
            maxFd = lines[i].sock;
    }
    while (g_run) {
        fd_set ready;
        struct timeval timeout = {0, TICK_US};
        FD_ZERO(&ready);
        for (int i = 0; i < count; ++i)
            FD_SET(lines[i].sock, &ready);
        int n = select(maxFd + 1, &ready, NULL, NULL, &timeout);
        if (n == 0)
            tick(lines, count);
        else if (n > 0)
            receive(lines, count, &ready);
    }
    return 0;
}
