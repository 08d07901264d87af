# Shared by the lab's scripts: the address plan, the names of a run's namespaces and the
# scenario reader. Sourced, never run.
#
# Address plan (documentation ranges only, so nothing here can reach a real network):
#   line i link        198.51.100.(16i)/28, ISP end .16i+1, gateway end .16i+2,
#                      DHCP pool .16i+10 (one address, so a DHCP line's address is known),
#                      .16i+11 once the renumber fault has moved the line
#   line i DNS servers 203.0.113.(16i+1) and .(16i+2), on the ISP's loopback
#   "public" resolver  192.0.2.53 and 192.0.2.54: the same addresses in every ISP that
#                      hands them out, as when two ISPs name the same public resolver
#   every A answer     192.0.2.80
#   forged source      192.0.2.99 (the wrong-source fault rewrites replies to come from it)
# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it

LAB_REPO=${LAB_REPO:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
LAB_ANSWER=192.0.2.80
# The service's fixed paths, as it finds them inside the gateway's mount namespace.
LAB_GATEWAY_FILE=/etc/kalvet/gateway.conf
LAB_LEASE_DIR=/var/tmp
LAB_SERVICE_RESOURCE=/app/resource/TarnQuillet.ini
LAB_DEVICE=/dev/kalvet/KalvetTovrand
LAB_STATUS_FILE=/run/linedetect/status.json
LAB_WIRE_QUERIES=40 # the lab's own queries on each impaired line before the service starts
LAB_FORGED_SOURCE=192.0.2.99
LAB_FORGED_ID=0x5a5a
LAB_PUBLIC_DNS1=192.0.2.53
LAB_PUBLIC_DNS2=192.0.2.54

lab_isp_addr() { echo "198.51.100.$((16 * $1 + 1))"; }
lab_static_addr() { echo "198.51.100.$((16 * $1 + 2))"; }
lab_dhcp_addr() { echo "198.51.100.$((16 * $1 + 10))"; }
lab_renumbered_addr() { echo "198.51.100.$((16 * $1 + 11))"; } # after the renumber fault
lab_table() { echo $((100 + $1)); }
lab_lease_file() { echo "$LAB_LEASE_DIR/eth$(($1 + 2)).conf"; }

# lab_dns_addr LINE N: the address of the line's DNS server N (1 or 2), whether or not the
# line's configuration names it.
lab_dns_addr()
{
    if [ "${LINE_RESOLVER[$1]}" = public ]; then
        [ "$2" = 1 ] && echo "$LAB_PUBLIC_DNS1" || echo "$LAB_PUBLIC_DNS2"
    else
        echo "203.0.113.$((16 * $1 + $2))"
    fi
}

# lab_has_dns LINE N: true when the line's configuration names DNS server N.
lab_has_dns()
{
    case "${LINE_DNS[$1]}" in
    both) return 0 ;;
    dns1) [ "$2" = 1 ] ;;
    dns2) [ "$2" = 2 ] ;;
    *) return 1 ;;
    esac
}

# Names of one run. They live in the run's private /run/netns (see lab/run), so runs side by
# side (ctest -j) never meet; the run id tells them apart in a look from inside.
lab_names()
{
    LAB_RUN_ID=${LAB_RUN_ID:-$(printf '%x%04x' $$ $RANDOM)}
    LAB_GW_NS="ldlab-$LAB_RUN_ID-gw"
    LAB_ISP_NS=()
    local i
    for i in 0 1 2 3; do LAB_ISP_NS[i]="ldlab-$LAB_RUN_ID-isp$i"; done
}

# lab_write_gateway_env NAME=VALUE...: RUN_DIR/gateway.env, which gateway.sh sources as
# root: the service and driver stand-in to run and the settings given, every value quoted
# for the shell whatever it holds.
lab_write_gateway_env()
{
    local setting
    {
        printf 'LAB_REPO=%q\n' "$LAB_REPO"
        printf 'LINEDETECT_BIN=%q\n' "$LINEDETECT_BIN"
        printf 'SELECTOR_STANDIN=%q\n' "$SELECTOR_STANDIN"
        for setting in "$@"; do printf '%s=%q\n' "${setting%%=*}" "${setting#*=}"; done
    } >"$LAB_RUN_DIR/gateway.env"
}

lab_die()
{
    echo "lab: $*" >&2
    exit 1
}

# lab_line_name LINE: a line as the service counts it (0 to 3), with the section of the
# gateway file that it comes from (WAN_INTERFACE_1 to _4) and its interface.
lab_line_name()
{
    echo "line $1 (WAN_INTERFACE_$(($1 + 1)), ${LINE_IF[$1]})"
}

# lab_scenario_purpose FILE: the scenario's one-line purpose, from its first line
# ("# NAME: PURPOSE").
lab_scenario_purpose()
{
    sed -n '1s/^# *[^:]*: *//p' "$1"
}

# Scenario file: one statement a line, '#' starts a comment.
#   duration SECONDS
#   routing per-line|by-destination
#   line INDEX static|dhcp|ppp|disabled|noaddr [dns=both|dns1|dns2|none] [resolver=own|public]
#        [delay=MS[+JITTER]] [loss=PERCENT]
#   at SECONDS start|end FAULT LINE [ARG]
#   at SECONDS probe
#   at SECONDS stop
#   expect detected|recovered LINE within WINDOWS
#   expect untouched|silent LINE...
#   expect held LINE
#   expect unreported|bypassed|misreported LINE...
#   expect preflight CODE|clean LINE...
#   expect loss|round-trip LINE FROM TO
#   expect consistent|probe-agrees LINE...
# Faults: cut, dns-down [dns1|dns2], drop queries|replies, wrong-source, wrong-id, refuse,
# flood [dns1|dns2].
# Lines not named are disabled. Fills LINE_MODE, LINE_DNS, LINE_RESOLVER, LINE_DELAY,
# LINE_LOSS, LINE_IF,
# SCENARIO_DURATION, SCENARIO_ROUTING, SCENARIO_EVENTS (one "SECONDS WHAT..." per event, in file order),
# SCENARIO_EXPECTS (one "WHAT LINE [WINDOWS]" per line that an expectation names) and
# SCENARIO_ABOUT (the comment lines at the top).
lab_read_scenario()
{
    local file=$1 lineno=0 raw words i ppp=0
    SCENARIO_DURATION=60
    SCENARIO_ROUTING=per-line
    SCENARIO_EVENTS=()
    SCENARIO_EXPECTS=()
    SCENARIO_ABOUT=""
    local in_header=1
    for i in 0 1 2 3; do
        LINE_MODE[i]=disabled
        LINE_DNS[i]=both
        LINE_RESOLVER[i]=own
        LINE_DELAY[i]=""
        LINE_LOSS[i]=""
    done
    while IFS= read -r raw || [ -n "$raw" ]; do
        lineno=$((lineno + 1))
        if [ $in_header = 1 ] && [[ "$raw" == '#'* ]]; then
            SCENARIO_ABOUT+="${raw#\#}"$'\n'
            continue
        fi
        in_header=0
        raw=${raw%%#*}
        read -r -a words <<<"$raw"
        [ ${#words[@]} -eq 0 ] && continue
        case "${words[0]}" in
        duration)
            [[ "${words[1]:-}" =~ ^[0-9]+$ ]] ||
                lab_die "$file:$lineno: duration needs whole seconds"
            SCENARIO_DURATION=${words[1]}
            ;;
        routing)
            [[ "${words[1]:-}" =~ ^(per-line|by-destination)$ ]] && [ ${#words[@]} -eq 2 ] ||
                lab_die "$file:$lineno: expected 'routing per-line' or 'routing by-destination'"
            SCENARIO_ROUTING=${words[1]}
            ;;
        line) lab_read_line_statement "$file:$lineno" "${words[@]:1}" ;;
        at) lab_read_event "$file:$lineno" "${words[@]:1}" ;;
        expect) lab_read_expect "$file:$lineno" "${words[@]:1}" ;;
        *) lab_die "$file:$lineno: unknown statement '${words[0]}'" ;;
        esac
    done <"$file"
    for i in 0 1 2 3; do
        case "${LINE_MODE[i]}" in
        ppp) LINE_IF[i]="ppp$ppp"; ppp=$((ppp + 1)) ;;
        *) LINE_IF[i]="eth$((i + 2))" ;;
        esac
    done
}

lab_read_line_statement()
{
    local where=$1 index=${2:-} mode=${3:-} opt
    [[ "$index" =~ ^[0-3]$ ]] || lab_die "$where: line index must be 0 to 3"
    case "$mode" in
    static | dhcp | ppp | disabled | noaddr) LINE_MODE[index]=$mode ;;
    *) lab_die "$where: line mode must be static, dhcp, ppp, disabled or noaddr" ;;
    esac
    shift 3
    for opt in "$@"; do
        case "$opt" in
        dns=both | dns=dns1 | dns=dns2 | dns=none) LINE_DNS[index]=${opt#dns=} ;;
        resolver=own | resolver=public) LINE_RESOLVER[index]=${opt#resolver=} ;;
        delay=*)
            # each way, in wirefilter's terms: MS, or MS+JITTER for MS-JITTER to MS+JITTER
            [[ "${opt#delay=}" =~ ^[0-9]+(\+[0-9]+)?$ ]] ||
                lab_die "$where: expected delay=MS or delay=MS+JITTER (milliseconds each way)"
            LINE_DELAY[index]=${opt#delay=}
            ;;
        loss=*)
            [[ "${opt#loss=}" =~ ^[0-9]+$ ]] && [ "${opt#loss=}" -le 100 ] ||
                lab_die "$where: expected loss=PERCENT (0 to 100, each way)"
            LINE_LOSS[index]=${opt#loss=}
            ;;
        *) lab_die "$where: unknown line option '$opt'" ;;
        esac
    done
    # A DHCP server hands out a list: it cannot name a second server without a first.
    if [ "$mode" = dhcp ] && [ "${LINE_DNS[index]}" = dns2 ]; then
        lab_die "$where: a DHCP line cannot have DNS2 without DNS1"
    fi
}

lab_read_event()
{
    local where=$1 at=${2:-} what=${3:-}
    [[ "$at" =~ ^[0-9]+(\.[0-9]+)?$ ]] || lab_die "$where: 'at' needs a time in seconds"
    if [ "$what" = stop ] || [ "$what" = probe ]; then
        SCENARIO_EVENTS+=("$at $what")
        return
    fi
    local fault=${4:-} line=${5:-} arg=${6:-}
    case "$what" in start | end) ;; *) lab_die "$where: expected 'start', 'end', 'probe' or 'stop'" ;; esac
    [[ "$line" =~ ^[0-3]$ ]] || lab_die "$where: fault needs a line index 0 to 3"
    case "$fault:$arg" in
    cut: | cut:unaddressed | wrong-source: | wrong-id: | refuse: | flood: | flood:dns1 | flood:dns2 | dns-down: | dns-down:dns1 | dns-down:dns2) ;;
    renumber:)
        [ "$what" = start ] || lab_die "$where: a renumber has no end"
        ;;
    drop:queries | drop:replies) ;;
    *) lab_die "$where: unknown fault '$fault${arg:+ $arg}'" ;;
    esac
    SCENARIO_EVENTS+=("$at $what $fault $line${arg:+ $arg}")
}

# What the run must show, judged by timeline.py once it is over (see lab/scenarios/README.md).
lab_read_expect()
{
    local where=$1 what=${2:-} line
    shift 2
    case "$what" in
    detected | recovered | renumbered)
        [[ "${1:-}" =~ ^[0-3]$ ]] && [ "${2:-}" = within ] && [[ "${3:-}" =~ ^[0-9]+(\.[0-9]+)?$ ]] &&
            [ $# -eq 3 ] || lab_die "$where: expected 'expect $what LINE within WINDOWS'"
        SCENARIO_EXPECTS+=("$what $1 $3")
        ;;
    loss | round-trip)
        # loss in percent of the queries, round trip in milliseconds, as the status shows them
        [[ "${1:-}" =~ ^[0-3]$ ]] && [[ "${2:-}" =~ ^[0-9]+(\.[0-9]+)?$ ]] &&
            [[ "${3:-}" =~ ^[0-9]+(\.[0-9]+)?$ ]] && [ $# -eq 3 ] ||
            lab_die "$where: expected 'expect $what LINE FROM TO'"
        SCENARIO_EXPECTS+=("$what $1 $2 $3")
        ;;
    untouched | silent | held | unreported | bypassed | misreported | consistent | probe-agrees)
        [ $# -gt 0 ] || lab_die "$where: 'expect $what' needs a line index"
        for line in "$@"; do
            [[ "$line" =~ ^[0-3]$ ]] || lab_die "$where: line index must be 0 to 3"
            SCENARIO_EXPECTS+=("$what $line")
        done
        ;;
    preflight)
        # A finding code of linedetect-check (route-egress, no-route...), or clean: none to
        # act on for the line.
        [[ "${1:-}" =~ ^[a-z][a-z0-9-]*$ ]] && [ $# -gt 1 ] ||
            lab_die "$where: expected 'expect preflight CODE|clean LINE...'"
        local code=$1
        shift
        for line in "$@"; do
            [[ "$line" =~ ^[0-3]$ ]] || lab_die "$where: line index must be 0 to 3"
            SCENARIO_EXPECTS+=("preflight $line $code")
        done
        ;;
    *) lab_die "$where: unknown expectation '$what' (detected, recovered, renumbered, untouched, silent, held, unreported, bypassed, misreported, loss, round-trip, consistent, probe-agrees, preflight)" ;;
    esac
}
