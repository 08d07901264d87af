# Faults, each begun and ended from outside the gateway, on the ISP's side of a line, as a
# real fault would come: the service under test is never touched. Sourced by lab/run after
# topology.sh.
# shellcheck shell=bash

# lab_service_pid: the service's process id as the machine sees it (the gateway runs in
# its own pid namespace); empty while it is not running.
lab_service_pid()
{
    local pid comm
    comm=$(basename "$LINEDETECT_BIN" | cut -c1-15) # as the kernel keeps a command's name
    for pid in $(ip netns pids "$LAB_GW_NS" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ]; then
            echo "$pid"
            return
        fi
    done
}

# lab_gateway_pid: a process of the gateway inside its sandbox (mount and PID namespaces
# other than the run's, a root that holds the gateway file), as the machine sees it; nothing
# while there is none. The sandbox's unshare shares the mount namespace and root but not the
# PID namespace whose /proc the sandbox shows: it is no process to enter namespaces from.
lab_gateway_pid()
{
    local pid our_mnt our_pid
    our_mnt=$(readlink /proc/self/ns/mnt)
    our_pid=$(readlink /proc/self/ns/pid)
    for pid in $(ip netns pids "$LAB_GW_NS" 2>/dev/null); do
        if [ "$(readlink "/proc/$pid/ns/mnt")" != "$our_mnt" ] &&
            [ "$(readlink "/proc/$pid/ns/pid")" != "$our_pid" ] &&
            [ -e "/proc/$pid/root$LAB_GATEWAY_FILE" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# lab_dhcp_client_pid LINE: the gateway's DHCP client of the line, as the machine sees it.
lab_dhcp_client_pid()
{
    local pid
    for pid in $(ip netns pids "$LAB_GW_NS" 2>/dev/null); do
        if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "udhcpc .*-i ${LINE_IF[$1]} "; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# The driver stand-in's files live beside the device in the gateway's private mount
# namespace; the service's /proc root leads into it.
lab_driver_file()
{
    local pid proc_root
    pid=$(lab_service_pid)
    [ -n "$pid" ] || return 1
    proc_root=/proc/$pid/root
    echo "$proc_root$LAB_DEVICE$1"
}

lab_nft_isp() { ip netns exec "${LAB_ISP_NS[$1]}" nft "${@:2}"; }

# lab_nft_fault LINE TABLE HOOK RULE: a fault as an nftables table of its own in the ISP's
# namespace, so that ending it is deleting the table.
lab_nft_fault()
{
    ip netns exec "${LAB_ISP_NS[$1]}" nft -f - <<EOF
table ip $2 {
    chain c {
        type filter hook $3 priority 0; policy accept;
        $4
    }
}
EOF
}

# A flood from inside the line's ISP, one sender per line under way: from a stranger, or
# with dns1 or dns2 from that DNS server's address and port 53. Each writes what it sent to
# isp<LINE>/flood.count in the run's directory when it ends.
LAB_FLOOD_PIDS=()

lab_flood_start()
{
    local i=$1 from=${2:-} pid addr server=()
    pid=$(lab_service_pid)
    [ -n "$pid" ] || {
        echo "lab: flood: service not running" >&2
        return 1
    }
    addr=$(lab_static_addr "$i")
    [ "${LINE_MODE[i]}" = dhcp ] && addr=$(lab_dhcp_addr "$i")
    [ -n "$from" ] && server=("$(lab_dns_addr "$i" "${from#dns}")")
    mkdir -p "$LAB_RUN_DIR/isp$i"
    ip netns exec "${LAB_ISP_NS[i]}" python3 "$LAB_REPO/lab/lib/flood.py" "$pid" "$addr" \
        "$LAB_RUN_DIR/isp$i/flood.count" "${server[@]}" &
    LAB_FLOOD_PIDS[i]=$!
}

# lab_flood_end [LINE]: the line's flood ends, or every flood still under way.
lab_flood_end()
{
    local i
    for i in "${!LAB_FLOOD_PIDS[@]}"; do
        [ -n "${1:-}" ] && [ "$1" != "$i" ] && continue
        kill "${LAB_FLOOD_PIDS[i]}" 2>/dev/null
        wait "${LAB_FLOOD_PIDS[i]}" 2>/dev/null
        unset "LAB_FLOOD_PIDS[$i]"
    done
}

# lab_fault start|end FAULT LINE [ARG]
lab_fault()
{
    local how=$1 fault=$2 i=$3 arg=${4:-} n file
    case "$how:$fault" in
    start:cut)
        ip -n "${LAB_ISP_NS[i]}" link set sub down
        # unaddressed: the gateway drops the line's address with its carrier, as a network
        # manager does, and puts it back when the carrier returns.
        [ "$arg" = unaddressed ] &&
            ip -n "$LAB_GW_NS" addr del "$(lab_static_addr "$i")/28" dev "${LINE_IF[i]}"
        ;;
    end:cut)
        ip -n "${LAB_ISP_NS[i]}" link set sub up
        if [ "$arg" = unaddressed ]; then
            ip -n "$LAB_GW_NS" addr add "$(lab_static_addr "$i")/28" dev "${LINE_IF[i]}"
            ip -n "$LAB_GW_NS" rule del priority $((1000 + i)) 2>/dev/null
            lab_route_line "$i" "$(lab_static_addr "$i")"
        fi
        ;;
    start:renumber)
        # The ISP's DHCP server hands out another address and refuses the old one; the
        # gateway's client renews at once, as at its renewal time.
        lab_dhcp_down "$i"
        lab_dhcp_up "$i" "$(lab_renumbered_addr "$i")" || return 1
        kill -USR1 "$(lab_dhcp_client_pid "$i")"
        ;;
    start:dns-down | end:dns-down)
        for n in 1 2; do
            [ -n "$arg" ] && [ "$arg" != "dns$n" ] && continue
            if [ "$how" = start ]; then lab_dns_stop "$i" "$n"; else lab_dns_start "$i" "$n"; fi
        done
        ;;
    start:drop)
        # Queries dropped on their way in, or replies on their way out: the link stays up
        # and one direction still carries every packet.
        if [ "$arg" = queries ]; then
            lab_nft_fault "$i" lab_drop prerouting "udp dport 53 drop"
        else
            lab_nft_fault "$i" lab_drop postrouting "udp sport 53 drop"
        fi
        ;;
    end:drop) lab_nft_isp "$i" delete table ip lab_drop ;;
    start:wrong-source)
        lab_nft_fault "$i" lab_wrong_source postrouting \
            "udp sport 53 ip saddr set $LAB_FORGED_SOURCE"
        ;;
    end:wrong-source) lab_nft_isp "$i" delete table ip lab_wrong_source ;;
    start:wrong-id)
        # The DNS id is the first field after the UDP header; the UDP checksum is cleared
        # (allowed for IPv4) because a raw rewrite does not update it.
        lab_nft_fault "$i" lab_wrong_id postrouting \
            "udp sport 53 @th,64,16 set $LAB_FORGED_ID udp checksum set 0"
        ;;
    end:wrong-id) lab_nft_isp "$i" delete table ip lab_wrong_id ;;
    start:flood) lab_flood_start "$i" "$arg" ;;
    end:flood) lab_flood_end "$i" ;;
    start:refuse)
        file=$(lab_driver_file .refuse) || {
            echo "lab: refuse: service not running" >&2
            return 1
        }
        echo "${LINE_IF[i]}" >>"$file"
        ;;
    end:refuse)
        file=$(lab_driver_file .refuse) || return 1
        local kept
        kept=$(grep -vxF "${LINE_IF[i]}" "$file")
        printf '%s' "${kept:+$kept$'\n'}" >"$file"
        ;;
    *) lab_die "no such fault: $how $fault" ;;
    esac
}
