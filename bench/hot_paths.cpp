// The service's hot paths under Google Benchmark: building a query, accepting
// a reply, loading the gateway file. The reply case needs port 53 on loopback
// addresses, so it runs inside test/support/sandbox (bench/run does that);
// elsewhere it reports itself skipped. OnReceive writes a trace line per
// reply: run with stdout on /dev/null and --benchmark_out for the results.
#include "config/ini_file.h"
#include "core/line_tables.h"
#include "probe/dns_probe.h"
#include "probe/probe_socket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const uint32_t LINE_IP = 0x7F000002;   // 127.0.0.2
const uint32_t SERVER_IP = 0x7F000035; // 127.0.0.53

sockaddr_in loopback(uint32_t ip, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    return addr;
}

int boundSocket(uint32_t ip, uint16_t port)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(ip, port);
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return sock;
    if (sock >= 0)
        close(sock);
    return -1;
}

// A gateway file: the four line sections, then filler of comments, blank
// lines and items up to the given number of lines.
std::string gatewayText(int lines)
{
    std::string text;
    for (int i = 1; i <= 4; ++i)
        text += "[WAN_INTERFACE_" + std::to_string(i) + "]\nWan = eth" + std::to_string(i + 1) +
                "\nEnable = 1\nAutoIP = 0\nIP = 127.0.0." + std::to_string(i + 1) +
                "\nDNS1 = 127.0.1." + std::to_string(i) + "\nDNS2 = 127.0.2." + std::to_string(i) +
                "\n";
    for (int n = 28; n < lines; ++n) {
        switch (n % 3) {
        case 0:
            text += "# comment " + std::to_string(n) + "\n";
            break;
        case 1:
            text += "\n";
            break;
        default:
            text += "Key" + std::to_string(n) + " = value " + std::to_string(n) + "\n";
        }
    }
    return text;
}

std::string writeGateway(int lines)
{
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/hot_paths.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return "";
    std::string text = gatewayText(lines);
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written ? path : "";
}

void BM_BuildQuery(benchmark::State& state)
{
    unsigned char buf[DNS_BUFFER_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildDnsQuery(buf, g_probeHostName, g_queryId[0]));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildQuery);

// One answer from the line's DNS server per iteration, read by OnReceive.
void BM_AcceptReply(benchmark::State& state)
{
    int line = boundSocket(LINE_IP, PORT_LOWEST);
    int server = boundSocket(SERVER_IP, DNS_PORT);
    if (line < 0 || server < 0) {
        state.SkipWithError("cannot bind the line's and the server's ports (run in the sandbox)");
    } else {
        g_lineConfig[0] = LineConfig{1, 0, "eth2", LINE_IP, SERVER_IP, 0};
        g_lineState[0].sock = line;
        unsigned char reply[DNS_BUFFER_SIZE];
        size_t length = buildDnsQuery(reply, g_probeHostName, g_queryId[0]);
        reply[2] |= 0x80; // QR: an answer
        sockaddr_in to = loopback(LINE_IP, PORT_LOWEST);
        for (auto _ : state) {
            sendto(server, reply, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            OnReceive(g_lineConfig, 0);
        }
        if (g_lineState[0].replySeen != 1)
            state.SkipWithError("the reply was not accepted");
        g_lineState[0].sock = -1;
    }
    if (line >= 0)
        close(line);
    if (server >= 0)
        close(server);
}
BENCHMARK(BM_AcceptReply);

// Loading a gateway file of state.range(0) lines into a fresh document.
void BM_LoadGateway(benchmark::State& state)
{
    std::string path = writeGateway(int(state.range(0)));
    if (path.empty()) {
        state.SkipWithError("cannot write the gateway file");
        return;
    }
    for (auto _ : state) {
        CIniFile ini;
        benchmark::DoNotOptimize(ini.Load(path));
        benchmark::DoNotOptimize(ini.GetValue("WAN_INTERFACE_4", "DNS2"));
    }
    state.SetComplexityN(state.range(0));
    unlink(path.c_str());
}
BENCHMARK(BM_LoadGateway)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadGateway)
    ->Name("BM_LoadGatewayGrowth")
    ->Arg(100)
    ->Arg(10000)
    ->Arg(1000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
