# The simulated gateway: one gateway namespace, one ISP namespace per line, a veth pair
# between them (with a delay or a loss in it where the scenario says so: impair.sh), and
# the ISPs' DNS and DHCP servers. Sourced by lab/run after common.sh and impair.sh.
# Needs LAB_RUN_DIR, lab_names and lab_read_scenario done.
#
# Every link is made inside the lab's own namespaces (the gateway end in the gateway
# namespace, its peer moved straight into the ISP's), so the machine's own namespace never
# holds a lab interface and no lab packet can leave the lab.
# shellcheck shell=bash

# lab_ns_sysctl NS KEY VALUE: a network sysctl of one lab namespace (/proc/sys/net is the
# namespace's own).
lab_ns_sysctl()
{
    ip netns exec "$1" sh -c "echo $3 > /proc/sys/${2//.//}"
}

lab_ns_new()
{
    ip netns add "$1" || return 1
    LAB_MADE_NS+=("$1")
    ip -n "$1" link set lo up
    # IPv6 would put router solicitations on every link; the counts of the silent lines
    # must see only what the service sends.
    lab_ns_sysctl "$1" net.ipv6.conf.all.disable_ipv6 1
    lab_ns_sysctl "$1" net.ipv6.conf.default.disable_ipv6 1
    lab_ns_sysctl "$1" net.ipv4.conf.all.rp_filter 0
    lab_ns_sysctl "$1" net.ipv4.conf.default.rp_filter 0
}

# lab_route_line LINE ADDR: the line's own routing table in the gateway, chosen by source
# address, with a default route through its ISP. Two lines may then name the same DNS server
# address and each line's probes still leave by its own link. (The DHCP event script does the
# same for the address that it is given.) With "routing by-destination" there is no such
# table: see lab_route_by_destination.
lab_route_line()
{
    local i=$1 addr=$2 table
    if [ "$SCENARIO_ROUTING" = by-destination ]; then
        lab_route_by_destination "$i"
        return
    fi
    table=$(lab_table "$i")
    ip -n "$LAB_GW_NS" rule add priority $((1000 + i)) from "$addr" lookup "$table"
    ip -n "$LAB_GW_NS" route replace "198.51.100.$((16 * i))/28" dev "${LINE_IF[i]}" \
        src "$addr" table "$table"
    ip -n "$LAB_GW_NS" route replace default via "$(lab_isp_addr "$i")" dev "${LINE_IF[i]}" \
        onlink table "$table"
}

# lab_route_by_destination LINE: a gateway without per-line rules, routed by destination
# only, in its main table: a host route through the line's link to each DNS server that the
# line names, unless that address has one already. A server named by two lines is reached
# through the link of the line that was set up first, whichever line's address a probe
# comes from. (The DHCP event script does the same with LAB_ROUTING=by-destination.)
lab_route_by_destination()
{
    local i=$1 n
    for n in 1 2; do
        lab_has_dns "$i" "$n" || continue
        ip -n "$LAB_GW_NS" route add "$(lab_dns_addr "$i" "$n")/32" \
            via "$(lab_isp_addr "$i")" dev "${LINE_IF[i]}" onlink 2>/dev/null
    done
}

lab_topology_up()
{
    local i
    lab_ns_new "$LAB_GW_NS" || return 1
    for i in 0 1 2 3; do
        lab_ns_new "${LAB_ISP_NS[i]}" || return 1
        mkdir -p "$LAB_RUN_DIR/isp$i"
        ip -n "$LAB_GW_NS" link add name "${LINE_IF[i]}" type veth \
            peer name sub netns "${LAB_ISP_NS[i]}" || return 1
        ip -n "${LAB_ISP_NS[i]}" link set sub up
        ip -n "$LAB_GW_NS" link set "${LINE_IF[i]}" up
        if lab_impaired "$i"; then
            lab_impair_up "$i" && lab_impair_neighbours "$i" || return 1
        fi
        ip -n "${LAB_ISP_NS[i]}" addr add "$(lab_isp_addr "$i")/28" dev "$(lab_isp_if "$i")"
        lab_count_link "$i"
        if [ "${LINE_MODE[i]}" != dhcp ] && [ "${LINE_MODE[i]}" != noaddr ]; then
            # PPP and disabled lines get a working link too: if the service wrongly probed
            # them, their packets would show in the link's count.
            ip -n "$LAB_GW_NS" addr add "$(lab_static_addr "$i")/28" dev "${LINE_IF[i]}"
            lab_route_line "$i" "$(lab_static_addr "$i")"
        fi
        lab_dns_up "$i" || return 1
        if [ "${LINE_MODE[i]}" = dhcp ]; then lab_dhcp_up "$i" || return 1; fi
    done
}

# Counts every frame that the gateway puts on a line's link, at the ISP's end, so that a test
# can tell that a line stayed silent.
lab_count_link()
{
    ip netns exec "${LAB_ISP_NS[$1]}" nft -f - <<EOF
table netdev lab_count {
    chain from_gateway {
        type filter hook ingress device "sub" priority -500; policy accept;
        counter name from_gateway
    }
    counter from_gateway { }
}
EOF
}

# lab_link_count LINE: frames the gateway has put on the line's link so far.
lab_link_count()
{
    ip netns exec "${LAB_ISP_NS[$1]}" nft list counter netdev lab_count from_gateway |
        sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# One dnsmasq per DNS server address, so that one server of a line can be stopped alone.
# Each answers every A query with LAB_ANSWER and knows nothing of the machine's resolver.
# It logs every query unless LAB_DNS_LOG_QUERIES is 0 (a long run would fill the disk).
lab_dns_conf()
{
    local i=$1 n=$2 dir="$LAB_RUN_DIR/isp$1"
    cat >"$dir/dns$n.conf" <<EOF
# DNS server $n of line $i's ISP
port=53
listen-address=$(lab_dns_addr "$i" "$n")
bind-interfaces
no-resolv
no-hosts
no-poll
address=/#/$LAB_ANSWER
pid-file=$dir/dns$n.pid
$([ "${LAB_DNS_LOG_QUERIES:-1}" = 1 ] && echo log-queries)
log-facility=$dir/dns$n.log
user=root
EOF
}

lab_dns_up()
{
    local i=$1 n
    for n in 1 2; do
        ip -n "${LAB_ISP_NS[i]}" addr add "$(lab_dns_addr "$i" "$n")/32" dev lo
        lab_dns_conf "$i" "$n"
        lab_dns_start "$i" "$n" || return 1
    done
}

# lab_dnsmasq_start LINE NAME WHAT: the line's ISP runs dnsmasq with NAME.conf (pid, errors in
# NAME.pid, NAME.err); waits until it is up. Start and stop wait in short steps: under the
# soak's fast clock 0.1 s is 10 s of the service's time.
lab_dnsmasq_start()
{
    local i=$1 dir="$LAB_RUN_DIR/isp$1" name=$2
    rm -f "$dir/$name.pid"
    ip netns exec "${LAB_ISP_NS[i]}" dnsmasq --conf-file="$dir/$name.conf" --keep-in-foreground \
        2>>"$dir/$name.err" &
    local server=$!
    # However long a busy machine takes: the server either writes its pid file or ends.
    while kill -0 "$server" 2>/dev/null; do
        [ -s "$dir/$name.pid" ] && return 0
        sleep 0.01
    done
    echo "lab: $3 of line $i did not start:" >&2
    cat "$dir/$name.err" >&2
    return 1
}

# lab_dnsmasq_stop LINE NAME: that dnsmasq stopped, and gone once this returns.
lab_dnsmasq_stop()
{
    local pidfile="$LAB_RUN_DIR/isp$1/$2.pid" pid
    [ -s "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    rm -f "$pidfile"
}

# lab_dns_start LINE N, lab_dns_stop LINE N: server N of the line.
lab_dns_start() { lab_dnsmasq_start "$1" "dns$2" "DNS server $2"; }
lab_dns_stop() { lab_dnsmasq_stop "$1" "dns$2"; }

# The ISP's DHCP server for a DHCP line: a separate dnsmasq without DNS, so that stopping the
# line's DNS servers leaves its lease alone. lab_dhcp_up LINE [ADDRESS]: the one address it
# hands out, the line's usual one unless given; being authoritative, it refuses any other.
lab_dhcp_up()
{
    local i=$1 addr=${2:-$(lab_dhcp_addr "$1")} dir="$LAB_RUN_DIR/isp$1" servers=()
    lab_has_dns "$i" 1 && servers+=("$(lab_dns_addr "$i" 1)")
    lab_has_dns "$i" 2 && servers+=("$(lab_dns_addr "$i" 2)")
    local list
    list=$(IFS=,; echo "${servers[*]}")
    cat >"$dir/dhcp.conf" <<EOF
# DHCP server of line $i's ISP: one address to hand out, and the line's DNS servers
port=0
interface=$(lab_isp_if "$i")
bind-interfaces
no-resolv
no-hosts
dhcp-authoritative
dhcp-range=$addr,$addr,255.255.255.240,1h
dhcp-option=option:router,$(lab_isp_addr "$i")
dhcp-option=option:dns-server${list:+,$list}
dhcp-leasefile=$dir/dhcp.leases
pid-file=$dir/dhcp.pid
log-dhcp
log-facility=$dir/dhcp.log
user=root
EOF
    lab_dnsmasq_start "$i" dhcp "the DHCP server"
}

# lab_dhcp_down LINE: the DHCP server stopped, its leases forgotten.
lab_dhcp_down()
{
    lab_dnsmasq_stop "$1" dhcp
    rm -f "$LAB_RUN_DIR/isp$1/dhcp.leases"
}

# Ends every process left in the lab's namespaces (all started by this run), then removes
# the namespaces. Safe to call more than once and from a trap.
lab_topology_down()
{
    local ns pids round
    for round in TERM TERM TERM KILL; do
        pids=()
        for ns in "${LAB_MADE_NS[@]}"; do
            mapfile -t -O ${#pids[@]} pids < <(ip netns pids "$ns" 2>/dev/null)
        done
        [ ${#pids[@]} -eq 0 ] && break
        kill -s "$round" "${pids[@]}" 2>/dev/null
        sleep 0.5
    done
    for ns in "${LAB_MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    LAB_MADE_NS=()
}
