#include "rtnetlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace {

const size_t REQUEST_SIZE = 256;
const size_t REPLY_SIZE = 32768; // a dump part; the kernel fills up to a page or so

struct Request {
    nlmsghdr header;
    union {
        rtmsg route;
        ifaddrmsg address;
    };
    char attributes[REQUEST_SIZE];
};

// Attributes are in network order as the kernel sends and takes them.
void addAttribute(Request& request, uint16_t type, const void* data, uint16_t length)
{
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                  NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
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
    request.header.nlmsg_seq = 1;
    int result = 0;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        result = errno;
        close(fd);
        return result;
    }
    bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    static char reply[REPLY_SIZE];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result = n < 0 ? errno : EPROTO;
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
                result = -error->error;
                done = true;
                break;
            }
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

void requestHeader(Request& request, uint16_t type, uint16_t flags, size_t body)
{
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = uint32_t(NLMSG_LENGTH(body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
}

// Walks the attributes of a route or address message.
template <typename Body>
void forAttributes(const nlmsghdr& m, const std::function<void(const rtattr&)>& take)
{
    const Body* body = static_cast<const Body*>(NLMSG_DATA(&m));
    int left = int(m.nlmsg_len) - int(NLMSG_LENGTH(sizeof *body));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) +
                                                           NLMSG_ALIGN(sizeof *body));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        take(*a);
}

RouteEntry routeEntry(const nlmsghdr& m)
{
    const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(&m));
    RouteEntry entry = {route->rtm_table, route->rtm_type, 0, route->rtm_dst_len, 0, 0};
    forAttributes<rtmsg>(m, [&](const rtattr& a) {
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

// Every IPv4 object of one kind (addresses, routes of all tables); take sees each answer.
int dumpIpv4(uint16_t type, size_t body, uint16_t answerType,
             const std::function<void(const nlmsghdr&)>& take)
{
    Request request;
    requestHeader(request, type, NLM_F_DUMP, body);
    request.route.rtm_family = AF_INET; // the family is the first byte of either body
    static_assert(offsetof(rtmsg, rtm_family) == 0 && offsetof(ifaddrmsg, ifa_family) == 0,
                  "both bodies start with their family");
    return exchange(request, [&](const nlmsghdr& m) {
        if (m.nlmsg_type == answerType)
            take(m);
    });
}

} // namespace

RouteAnswer routeGet(uint32_t from, uint32_t to)
{
    Request request;
    requestHeader(request, RTM_GETROUTE, 0, sizeof(rtmsg));
    request.route.rtm_family = AF_INET;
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
        forAttributes<rtmsg>(m, [&](const rtattr& a) {
            // The kernel names the source it was given; a preferred one only when it chose.
            if (a.rta_type == RTA_PREFSRC || (a.rta_type == RTA_SRC && answer.source == 0))
                answer.source = attributeAddress(&a);
        });
    });
    return answer;
}

HostAddresses hostAddresses()
{
    HostAddresses result;
    result.error = dumpIpv4(RTM_GETADDR, sizeof(ifaddrmsg), RTM_NEWADDR, [&](const nlmsghdr& m) {
        const ifaddrmsg* body = static_cast<const ifaddrmsg*>(NLMSG_DATA(&m));
        HostAddress address = {int(body->ifa_index), 0, body->ifa_prefixlen};
        bool found = false;
        forAttributes<ifaddrmsg>(m, [&](const rtattr& a) {
            // IFA_LOCAL is the address itself; IFA_ADDRESS is the peer's on a point-to-point link.
            if (a.rta_type == IFA_LOCAL || (a.rta_type == IFA_ADDRESS && !found)) {
                address.address = attributeAddress(&a);
                found = true;
            }
        });
        if (found)
            result.items.push_back(address);
    });
    return result;
}

HostRoutes hostRoutes()
{
    HostRoutes result;
    result.error = dumpIpv4(RTM_GETROUTE, sizeof(rtmsg), RTM_NEWROUTE,
                            [&](const nlmsghdr& m) { result.items.push_back(routeEntry(m)); });
    return result;
}

bool hasAddress(const HostAddresses& host, uint32_t address)
{
    for (const HostAddress& a : host.items)
        if (a.address == address)
            return true;
    return false;
}
