#include "route_check.h"

#include "address_text.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace {

const uint32_t FIRST_LINE_TABLE = 101; // suggested tables: 101 for line 0, 102 for line 1...

bool isSystemTable(uint32_t table)
{
    // Numbers above 255 pass this test as well, so fixRule does not offer such a table for reuse.
    return table == RT_TABLE_UNSPEC || table >= RT_TABLE_DEFAULT; // default, main, local
}

// The interface that table's most specific route to address leaves by; 0 for none.
int tableEgress(const HostRoutes& routes, uint32_t table, uint32_t address)
{
    // Starts below 0 so that a default route, of length 0, can match. Among routes of equal length
    // the first one listed stays.
    int best = -1;
    int oif = 0;
    for (const RouteEntry& r : routes.items) {
        if (r.table == table && r.type == RTN_UNICAST && r.dstLength > best &&
            coversAddress(r.dst, r.dstLength, address)) {
            best = r.dstLength;
            oif = r.oif;
        }
    }
    return oif;
}

// Whether the route the main table gives to address is its default route: the one that a
// failover moves to another line. A route of the line's own subnet, or one to the server
// itself, stays where it is.
bool byMainDefault(const HostRoutes& routes, uint32_t address)
{
    int best = -1;
    for (const RouteEntry& r : routes.items)
        if (r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && r.dstLength > best &&
            coversAddress(r.dst, r.dstLength, address))
            best = r.dstLength;
    return best == 0;
}

bool tableUsed(const HostRoutes& routes, uint32_t table)
{
    for (const RouteEntry& r : routes.items)
        if (r.table == table)
            return true;
    return false;
}

// The route to put into a new table for the line: by a next hop the host already uses on
// the interface, else on-link when the server is in the interface's own subnet.
std::string routeFor(const HostRoutes& host, int wanIndex, const std::string& wan, uint32_t server)
{
    uint32_t gateway = 0;
    bool onLink = false;
    for (const RouteEntry& r : host.items) {
        if (r.oif != wanIndex || r.type != RTN_UNICAST)
            continue;
        // The first next hop found is taken, but one from a default route replaces it. A later
        // route to a narrower network does not displace that again.
        if (r.gateway != 0 && (gateway == 0 || r.dstLength == 0))
            gateway = r.gateway;
        onLink = onLink || (r.gateway == 0 && coversAddress(r.dst, r.dstLength, server));
    }
    if (gateway != 0)
        return "ip route add default via " + dottedQuad(gateway) + " dev " + wan;
    if (onLink)
        return "ip route add " + dottedQuad(server) + " dev " + wan;
    // No next hop is known, so the command keeps a placeholder for the installer to fill in.
    return "ip route add default via <" + wan + "'s next hop> dev " + wan;
}

std::string fixRule(const LineSurvey& line, int wanIndex, const HostRoutes& host, uint32_t server)
{
    std::string wan = line.config.ifName;
    std::string from = "ip rule add from " + dottedQuad(line.config.ip) + " lookup ";
    // An existing table will do if its best route to this server already leaves by the line's
    // interface; then a rule alone is enough.
    for (const RouteEntry& r : host.items)
        if (!isSystemTable(r.table) && tableEgress(host, r.table, server) == wanIndex)
            return from + std::to_string(r.table);
    uint32_t table = FIRST_LINE_TABLE + uint32_t(line.line);
    while (tableUsed(host, table))
        table += LINE_COUNT;
    return routeFor(host, wanIndex, wan, server) + " table " + std::to_string(table) + " && " +
           from + std::to_string(table);
}

std::string interfaceName(int index)
{
    char name[IF_NAMESIZE] = {};
    // Gives an empty name for index 0 and for an interface that has gone since the route was
    // looked up.
    return index > 0 && if_indextoname(unsigned(index), name) ? name : "";
}

void judge(const LineSurvey& line, const ServerRoute& route, const HostRoutes& host, Findings& out)
{
    int wanIndex = int(if_nametoindex(line.config.ifName));
    std::string server = dottedQuad(route.server);
    std::string from = dottedQuad(line.config.ip);
    std::string fix = wanIndex > 0 ? "; fix: " + fixRule(line, wanIndex, host, route.server) : "";
    if (route.answer.error != 0) {
        add(out, Severity::Act, "no-route", line.line, route.key,
            "no route from " + from + " reaches " + server + " (" + strerror(route.answer.error) +
                "): the line never gets a reply" + fix);
    } else if (wanIndex > 0 && route.answer.oif != wanIndex) {
        add(out, Severity::Act, "route-egress", line.line, route.key,
            "queries from " + from + " to " + server + " leave by " + route.egress + ", not " +
                line.config.ifName + ": the verdict would say nothing about " + line.config.ifName +
                fix);
    } else if (route.answer.table == RT_TABLE_MAIN && byMainDefault(host, route.server)) {
        add(out, Severity::Act, "route-main", line.line, route.key,
            "queries from " + from + " to " + server + " follow the main table's default route " +
                "(no rule for " + from + "): a failover that moves the default route to another " +
                "line moves them too, and the verdict then judges that line" + fix);
    }
}

} // namespace

std::vector<ServerRoute> checkRoutes(const std::vector<LineSurvey>& lines, const HostRoutes& host,
                                     Findings& out)
{
    std::vector<ServerRoute> routes;
    for (const LineSurvey& line : lines) {
        // A line that cannot bind its address sends nothing; the address finding says so.
        if (!isProbed(line) || !isLocalAddress(host, line.config.ip))
            continue;
        // Stands outside the server loop, so it is reported once per line. The routes are still
        // looked up afterwards, but judge cannot compare their interface without an index.
        if (line.config.ifName[0] != '\0' && if_nametoindex(line.config.ifName) == 0)
            add(out, Severity::Act, "wan-missing", line.line, "Wan",
                std::string("this host has no interface ") + line.config.ifName +
                    ": the driver cannot switch it; correct Wan");
        for (const AddressField* f : {&line.fields[1], &line.fields[2]}) {
            if (f->value == 0 || f->value == line.config.ip) // the latter has its own finding
                continue;
            ServerRoute route = {line.line, f->key, f->value, routeGet(line.config.ip, f->value),
                                 ""};
            route.egress = route.answer.error == 0 ? interfaceName(route.answer.oif) : "";
            judge(line, route, host, out);
            // Kept even when judge added a finding, so the result lists every server looked up, in
            // the order DNS1, DNS2 within a line.
            routes.push_back(route);
        }
    }
    return routes;
}
