// The test that accepts a datagram as a line's reply, on any sender, servers and bytes. The
// datagram sits in a buffer of exactly its size, so a read past it is reported. Beyond that,
// what is accepted is exactly what the receive handler is to accept: a whole DNS header, from
// port 53 of one of the line's (non-zero) servers, with the line's id.
#include "probe/dns_probe.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool expected(const std::vector<unsigned char>& datagram, const sockaddr_in& from,
              const LineConfig& config, uint16_t id)
{
    uint32_t source = ntohl(from.sin_addr.s_addr);
    bool server = (config.dns1 != 0 && source == config.dns1) ||
                  (config.dns2 != 0 && source == config.dns2);
    return datagram.size() >= 12 && from.sin_family == AF_INET && ntohs(from.sin_port) == 53 &&
           server && datagram[0] == id >> 8 && datagram[1] == (id & 0xFF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    LineConfig config;
    memset(&config, 0, sizeof config);
    config.enable = 1;
    config.dns1 = input.ConsumeIntegral<uint32_t>();
    config.dns2 = input.ConsumeIntegral<uint32_t>();
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = input.ConsumeBool() ? AF_INET : input.ConsumeIntegral<sa_family_t>();
    from.sin_port = htons(input.ConsumeIntegral<uint16_t>());
    from.sin_addr.s_addr = htonl(input.ConsumeIntegral<uint32_t>());
    uint16_t id = g_queryId[input.ConsumeIntegralInRange(0, LINE_COUNT - 1)];
    std::vector<unsigned char> datagram = input.ConsumeRemainingBytes<unsigned char>();

    bool accepted = isLineReply(datagram.data(), datagram.size(), from, config, id);
    if (accepted != expected(datagram, from, config, id)) {
        fprintf(stderr, "datagram of %zu bytes %s\n", datagram.size(),
                accepted ? "accepted but no reply" : "refused but a reply");
        abort();
    }
    return 0;
}
