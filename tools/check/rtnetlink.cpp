/*
 * Builds IPv4 route requests for the kernel's rtnetlink socket and turns the answers into plain
 * structs. A request starts with requestHeader, which clears it and sets its length; addAttribute
 * then appends at that length, and exchange sends it and passes each answer to a callback.
 * routeGet asks for one route and takes one message, while hostRoutes dumps the tables over as
 * many messages as come. Address lookups then work on the dumped entries alone, without asking the
 * kernel again. Replies share one static buffer, so exchanges must not overlap or nest, and a
 * callback must copy what it keeps.
 */
#include "rtnetlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

const size_t REQUEST_SIZE = 256;
const size_t REPLY_SIZE = 65536; // a dump part: the kernel sends at most 32 KiB at once

// Sent as one block of bytes, so the order of the members is the wire layout: 16 bytes of header,
// 12 of route, then the attributes with no gap.
struct Request {
    nlmsghdr header;
    rtmsg route;
    char attributes[REQUEST_SIZE];
};

// Attributes are in network order as the kernel sends and takes them.
void addAttribute(Request& request, uint16_t type, const void* data, uint16_t length)
{
    // nlmsg_len doubles as the write position, so requestHeader must have set it first. It starts
    // at 28, and the four 8-byte attributes of routeGet bring it to 60.
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                  NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    // The attribute's own length leaves out the padding, but the message grows by the padded size:
    // a 1-byte protocol gives 5 here and adds 8 below.
    attribute->rta_len = uint16_t(RTA_LENGTH(length));
    memcpy(RTA_DATA(attribute), data, length);
    request.header.nlmsg_len =
        uint32_t(NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len));
}

uint32_t attributeAddress(const rtattr* attribute)
{
    uint32_t network = 0;
    memcpy(&network, RTA_DATA(attribute), sizeof network);
    return ntohl(network);
}

uint32_t attributeU32(const rtattr* attribute)
{
    uint32_t value = 0;
    memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value; // netlink's own integers are in host order
}

// Sends the request and hands each answer message to take; 0 or an errno.
int exchange(Request& request, const std::function<void(const nlmsghdr&)>& take)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    // A constant will do, as each exchange has a socket of its own.
    request.header.nlmsg_seq = 1;
    int result = 0;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        result = errno;
        close(fd);
        return result;
    }
    // A dump runs until NLMSG_DONE and may take several receives; a plain request ends at its
    // first answer, since no DONE follows it.
    bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    static char reply[REPLY_SIZE];
    for (bool done = false; !done;) {
        // MSG_TRUNC: the whole length, so that a cut message is an error, not a short dump.
        ssize_t n = recv(fd, reply, sizeof reply, MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || size_t(n) > sizeof reply) {
            result = n < 0 ? errno : n == 0 ? EPROTO : EMSGSIZE;
            break;
        }
        size_t left = size_t(n);
        for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (m->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                // The kernel sends errno values negated; flipping the sign gives the positive
                // errno that callers expect.
                result = -error->error;
                done = true;
                break;
            }
            // Messages of other types get here too, so the callbacks check nlmsg_type themselves.
            take(*m);
            if (!dump) {
                done = true;
                break;
            }
        }
    }
    close(fd);
    return result;
}

// An IPv4 route request.
void requestHeader(Request& request, uint16_t flags)
{
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(rtmsg)));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
    request.route.rtm_family = AF_INET;
}

// Walks the attributes of a route message.
void forAttributes(const nlmsghdr& m, const std::function<void(const rtattr&)>& take)
{
    const rtmsg* body = static_cast<const rtmsg*>(NLMSG_DATA(&m));
    int left = int(m.nlmsg_len) - int(NLMSG_LENGTH(sizeof *body));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) +
                                                           NLMSG_ALIGN(sizeof *body));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        take(*a);
}

RouteEntry routeEntry(const nlmsghdr& m)
{
    const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(&m));
    // rtm_table has only 8 bits, so a table such as 1000 is known only from RTA_TABLE, which
    // overrides it below. A default route carries no RTA_DST and keeps dst 0 with length 0.
    RouteEntry entry = {route->rtm_table, route->rtm_type, 0, route->rtm_dst_len, 0, 0};
    forAttributes(m, [&](const rtattr& a) {
        if (a.rta_type == RTA_TABLE)
            entry.table = attributeU32(&a);
        else if (a.rta_type == RTA_DST)
            entry.dst = attributeAddress(&a);
        else if (a.rta_type == RTA_OIF)
            entry.oif = int(attributeU32(&a));
        else if (a.rta_type == RTA_GATEWAY)
            entry.gateway = attributeAddress(&a);
    });
    return entry;
}

} // namespace

RouteAnswer routeGet(uint32_t from, uint32_t to)
{
    Request request;
    requestHeader(request, 0);
    request.route.rtm_flags = RTM_F_LOOKUP_TABLE; // name the table that gave the route
    // Full lengths, as both ends are single hosts and not prefixes.
    request.route.rtm_dst_len = 32;
    request.route.rtm_src_len = 32;
    uint32_t dst = htonl(to);
    uint32_t src = htonl(from);
    uint8_t protocol = IPPROTO_UDP;
    uint16_t port = htons(53);
    addAttribute(request, RTA_DST, &dst, sizeof dst);
    addAttribute(request, RTA_SRC, &src, sizeof src);
    addAttribute(request, RTA_IP_PROTO, &protocol, sizeof protocol);
    addAttribute(request, RTA_DPORT, &port, sizeof port);
    RouteAnswer answer = {0, 0, 0, 0, 0};
    answer.error = exchange(request, [&](const nlmsghdr& m) {
        if (m.nlmsg_type != RTM_NEWROUTE)
            return;
        RouteEntry entry = routeEntry(m);
        answer.oif = entry.oif;
        answer.gateway = entry.gateway;
        answer.table = entry.table;
        forAttributes(m, [&](const rtattr& a) {
            // The kernel names the source it was given; a preferred one only when it chose.
            if (a.rta_type == RTA_PREFSRC || (a.rta_type == RTA_SRC && answer.source == 0))
                answer.source = attributeAddress(&a);
        });
    });
    return answer;
}

HostRoutes hostRoutes()
{
    Request request;
    requestHeader(request, NLM_F_DUMP);
    HostRoutes result;
    result.error = exchange(request, [&](const nlmsghdr& m) {
        if (m.nlmsg_type == RTM_NEWROUTE)
            result.items.push_back(routeEntry(m));
    });
    return result;
}

bool coversAddress(uint32_t prefix, int length, uint32_t address)
{
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24
    // shifts by 8 and gives 0xFFFFFF00.
    uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
    return (prefix & mask) == (address & mask);
}

bool isLocalAddress(const HostRoutes& host, uint32_t address)
{
    return addressInterface(host, address) >= 0;
}

int addressInterface(const HostRoutes& host, uint32_t address)
{
    // What bind asks: a local route of the local table covers the address; it names the
    // interface that has it.
    for (const RouteEntry& r : host.items)
        if (r.type == RTN_LOCAL && r.table == RT_TABLE_LOCAL &&
            coversAddress(r.dst, r.dstLength, address))
            return r.oif;
    return -1;
}
