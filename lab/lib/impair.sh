# Real link impairment: a delay or a loss in a line's path, made by wirefilter between a
# hub and the ISP, on the ISP's side of the line. Sourced by lab/run and the soak before
# topology.sh, which asks it which lines are impaired.
# shellcheck shell=bash
#
# On an impaired line the ISP's namespace holds, besides the link's end "sub":
#   bridge "wire"  sub and the tap "hub": what the gateway sends goes into the hub
#   vde_switch     a hub on the tap "hub", its sockets in RUN_DIR/isp<LINE>/wire/
#   wirefilter     between the hub and the tap "isp", delaying and dropping frames each way
#   tap "isp"      the ISP's own interface, with its address, where "sub" has it otherwise
# so the frames on "sub" (its counter, its capture) are those the gateway sends and gets.
# The kernel here has no queueing discipline for delay or loss: this is done in user space.
# The gateway and the ISP know each other's link address for good, so that the impairment
# falls on the line's datagrams alone: lost neighbour lookups would make a lost line of a
# lossy one, which is not what the scenario asks.

# lab_impaired LINE: true when the scenario gives the line a delay or a loss.
lab_impaired() { [ -n "${LINE_DELAY[$1]}${LINE_LOSS[$1]}" ]; }

# lab_isp_if LINE: the ISP's interface that holds its address.
lab_isp_if() { if lab_impaired "$1"; then echo isp; else echo sub; fi; }

# lab_wire_text LINE: the line's impairment in a few words, or nothing.
lab_wire_text()
{
    local i=$1 words=()
    [ -n "${LINE_DELAY[i]}" ] && words+=("delay ${LINE_DELAY[i]} ms each way")
    [ -n "${LINE_LOSS[i]}" ] && words+=("loss ${LINE_LOSS[i]} % each way")
    (IFS=,; echo "${words[*]}" | sed 's/,/, /g')
}

# lab_delay_most LINE: the longest delay of the line's path one way, in milliseconds.
lab_delay_most()
{
    local delay=${LINE_DELAY[$1]:-0} jitter=0
    [[ "$delay" == *+* ]] && jitter=${delay#*+}
    echo $((${delay%%+*} + jitter))
}

# lab_impair_up LINE: puts the hub and the wirefilter in the line's path (after
# lab_topology_up has made the link, with the ISP's address not yet given).
lab_impair_up()
{
    local i=$1 ns=${LAB_ISP_NS[$1]} dir="$LAB_RUN_DIR/isp$1/wire" dev filter=()
    mkdir -p "$dir"
    ip -n "$ns" tuntap add dev hub mode tap &&
        ip -n "$ns" tuntap add dev isp mode tap &&
        ip -n "$ns" link add wire type bridge &&
        ip -n "$ns" link set sub master wire &&
        ip -n "$ns" link set hub master wire || return 1
    for dev in hub isp wire; do ip -n "$ns" link set "$dev" up || return 1; done
    ip netns exec "$ns" vde_switch --daemon --hub --tap hub --sock "$dir/switch" \
        </dev/null >"$dir/switch.log" 2>&1 || return 1
    for _ in $(seq 100); do
        [ -S "$dir/switch/ctl" ] && break
        sleep 0.05
    done
    [ -S "$dir/switch/ctl" ] || { echo "lab: the hub of line $i did not start" >&2; return 1; }
    [ -n "${LINE_DELAY[i]}" ] && filter+=(-d "${LINE_DELAY[i]}")
    [ -n "${LINE_LOSS[i]}" ] && filter+=(-l "${LINE_LOSS[i]}")
    # wirefilter ends when its standard input does: a sleep that never ends holds it open.
    ip netns exec "$ns" setsid -f sh -c \
        "sleep infinity | exec wirefilter -v '$dir/switch:tap://isp' ${filter[*]}" \
        </dev/null >"$dir/wirefilter.log" 2>&1 || return 1
    for _ in $(seq 100); do
        grep -q starting "$dir/wirefilter.log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q starting "$dir/wirefilter.log" ||
        { echo "lab: the wirefilter of line $i did not start" >&2; return 1; }
}

# lab_impair_neighbours LINE: the gateway's end and the ISP's know each other's link
# address for good (every address the line may hold: static, leased, renumbered).
lab_impair_neighbours()
{
    local i=$1 ns=${LAB_ISP_NS[$1]} gw_mac isp_mac addr
    gw_mac=$(ip netns exec "$LAB_GW_NS" cat "/sys/class/net/${LINE_IF[i]}/address") &&
        isp_mac=$(ip netns exec "$ns" cat /sys/class/net/isp/address) || return 1
    ip -n "$LAB_GW_NS" neigh replace "$(lab_isp_addr "$i")" lladdr "$isp_mac" \
        dev "${LINE_IF[i]}" nud permanent || return 1
    for addr in "$(lab_static_addr "$i")" "$(lab_dhcp_addr "$i")" "$(lab_renumbered_addr "$i")"; do
        ip -n "$ns" neigh replace "$addr" lladdr "$gw_mac" dev isp nud permanent || return 1
    done
}

# lab_impair_counts: RUN_DIR/wire.tsv, what crossed each impaired line's wirefilter each
# way: LINE, frames the gateway sent, frames that reached the ISP, frames the ISP sent,
# frames that reached the gateway.
lab_impair_counts()
{
    local i most=-1
    for i in 0 1 2 3; do
        lab_impaired "$i" || continue
        [ "$(lab_delay_most "$i")" -gt "$most" ] && most=$(lab_delay_most "$i")
    done
    [ "$most" -ge 0 ] || return 0
    # Frames still under way when the service stopped reach the far end meanwhile.
    sleep "$((most / 1000 + 1))"
    for i in 0 1 2 3; do
        lab_impaired "$i" || continue
        printf '%d\t%s\t%s\t%s\t%s\n' "$i" \
            "$(lab_isp_stat "$i" sub rx)" "$(lab_isp_stat "$i" isp rx)" \
            "$(lab_isp_stat "$i" isp tx)" "$(lab_isp_stat "$i" sub tx)"
    done >"$LAB_RUN_DIR/wire.tsv"
}

# lab_isp_stat LINE DEVICE rx|tx: frames through an interface of the line's ISP.
lab_isp_stat()
{
    ip netns exec "${LAB_ISP_NS[$1]}" cat "/sys/class/net/$2/statistics/$3_packets"
}
