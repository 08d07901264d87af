#!/usr/bin/env bash
# System tests on the WAN lab: the built service on simulated lines, with real links, real
# DNS and DHCP servers, and faults made on the ISP's side.
#
# Usage: test/system/lab_test.sh CASE     CASE: cut, links, stop, policy or impaired (one lab
#                                         run each)
#        test/system/lab_test.sh all      all of them side by side
# Environment: LINEDETECT_BIN, SELECTOR_STANDIN and LINEDETECT_CHECK (else lab/run builds
# them), QUERY_FACTS (the built test/support/query_facts: the query name and ids to expect),
# LAB_TEST_OUT (where the runs are made, each in a new directory; default $TMPDIR or /tmp).
# A run whose checks all passed is removed; a failed run's files are kept for a look.
# Prints PASS or FAIL per check; exits 0 when all passed, 1 when any failed, 77 when this
# machine cannot run the lab (not root, no namespaces, tools missing) unless CI is set,
# where the lab must run.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
case_name=${1:-}

skip()
{
    if [ "${CI:-}" = true ]; then
        echo "FAIL: the lab cannot run here, and in CI it must: $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    [ -n "${work:-}" ] && rm -rf -- "$work"
    exit 77
}

cases=(cut links stop policy impaired)
if [ "$case_name" = all ]; then
    pids=() status=0
    logs=$(mktemp -d "${TMPDIR:-/tmp}/lab_test.XXXXXX") || exit 1
    for c in "${cases[@]}"; do
        "$0" "$c" >"$logs/$c" 2>&1 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    for c in "${cases[@]}"; do cat "$logs/$c"; done
    rm -rf -- "$logs"
    exit $status
fi
case " ${cases[*]} " in
*" $case_name "*) ;;
*) echo "usage: $0 cut|links|stop|policy|impaired|all" >&2; exit 2 ;;
esac

[ "$(id -u)" -eq 0 ] || skip "the lab needs root for its namespaces"
# The namespaces that lab/run makes, made and dropped at once, with no name on the machine.
unshare --mount --pid --fork --net true 2>/dev/null || skip "namespaces cannot be made here"
if [ "${CI:-}" != true ]; then
    for tool in nft dnsmasq busybox tshark python3; do
        command -v "$tool" >/dev/null || skip "$tool is missing (test/run installs it)"
    done
fi

# This run's own directory: the scenario, lab/run's output, and the run's files in run/.
parent=${LAB_TEST_OUT:-${TMPDIR:-/tmp}}
mkdir -p "$parent" || exit 1
work=$(mktemp -d "$parent/lab-$case_name.XXXXXX") || exit 1
run=$work/run
source "$repo/test/support/checks.sh"
check_prefix="$case_name: "

finish()
{
    echo "$passed passed, $failed failed"
    if [ $failed -eq 0 ]; then
        rm -rf -- "$work"
        exit 0
    fi
    echo "(the run's files: $run)"
    exit 1
}

# lab SCENARIO_TEXT [lab/run options]: runs the lab on a scenario written here.
lab()
{
    printf '%s\n' "$1" >"$work/scenario.scn"
    shift
    "$repo/lab/run" --quiet --no-plot --out "$run" "$@" "$work/scenario.scn" \
        >"$work/lab.out" 2>&1
    local rc=$?
    [ $rc -eq 77 ] && skip "$(cat "$work/lab.out")"
    check "the lab ran and the service exited with status 0" test $rc -eq 0 ||
        sed 's/^/    /' "$work/lab.out"
}

# --- reading the run's files ----------------------------------------------------------------

window() { awk 'NR > 1 && $11 != "-" { print $11; exit }' "$run/outages.tsv"; }

# outage LINE COLUMN: a column of the line's first outage (see timeline.py's outages.tsv).
outage()
{
    awk -v l="$1" -v col="$2" -F'\t' '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
        $1 == l { print $c; exit }' "$run/outages.tsv"
}

# within_windows VALUE N: VALUE is a delay of at most N evaluation windows.
within_windows()
{
    local w
    w=$(window)
    [ -n "$1" ] && [ "$1" != - ] && [ -n "$w" ] &&
        awk -v d="$1" -v n="$2" -v w="$w" 'BEGIN { exit !(d > 0 && d <= n * w) }'
}

# requests LINE: the states the service handed the driver for a line, in order.
requests() { awk -v l="$1" '$1 == l { printf "%s ", $3 }' "$run/requests.tsv"; }

# always_good LINE...: each line was reported good once and never trouble.
always_good()
{
    local line
    for line in "$@"; do
        [ "$(requests "$line")" = "good " ] || return 1
    done
}

# last_line_has FILE TEXT: the file's last line holds TEXT.
last_line_has() { tail -n 1 "$1" | grep -qF -- "$2"; }

link_frames() { awk -v l="$1" '$1 == l { print $2 }' "$run/link-counts.tsv"; }

# dns_fields LINE: every DNS message on the line's link as tshark's dissector reads it.
dns_fields()
{
    tshark -r "$run/isp$1/link.pcapng" -Y dns -T fields -E separator=/t \
        -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e dns.id -e dns.flags.response \
        -e dns.flags.opcode -e dns.flags.recdesired -e dns.count.queries -e dns.qry.type \
        -e dns.qry.class -e dns.flags.rcode -e dns.a 2>/dev/null
}

# flagged_frames LINE: the frames of the line's link that the dissector finds malformed or
# warns about, with its words. Its marks of a DNS retransmission are left out: each burst
# asks each server twice, 20 ms apart, with the same id, and a server that answers the first
# later than that (a busy machine) makes the second look like a retransmission, whatever
# the messages hold.
flagged_frames()
{
    tshark -r "$run/isp$1/link.pcapng" \
        -Y '_ws.malformed || (_ws.expert.severity >= warning && !dns.retransmission)' \
        -T fields -e frame.number -e frame.time_relative -e _ws.col.Info -e _ws.expert.message \
        2>/dev/null
}

# --- the cases ------------------------------------------------------------------------------

case_cut()
{
    lab "
duration 60
line 0 static
line 1 static
line 2 dhcp
line 3 static
at 14 start cut 0
at 36 end   cut 0
at 14 start dns-down 1"
    check "the cut line was reported good before the cut" \
        test "$(requests 0 | cut -d' ' -f1)" = good
    check "the cut line was reported trouble within two windows of the cut" \
        within_windows "$(outage 0 detection_delay)" 2
    check "the cut line was reported good within two windows of its return" \
        within_windows "$(outage 0 recovery_delay)" 2
    check "the line whose DNS servers stopped, link up, was reported trouble within two windows" \
        within_windows "$(outage 1 detection_delay)" 2
    check "the lines without faults were reported good once and never trouble" \
        always_good 2 3
}

case_links()
{
    # What the service's code puts in every query: the name, and an id per line.
    local query_name query_ids
    [ -x "${QUERY_FACTS:-}" ] || skip "QUERY_FACTS names no built query_facts (ctest sets it)"
    query_name=$("$QUERY_FACTS" | sed -n 's/^PROBE_HOST_NAME=//p')
    read -r -a query_ids < <("$QUERY_FACTS" | sed -n 's/^QUERY_IDS=//p')
    lab "
duration 25
line 0 static
line 1 dhcp
line 2 ppp
line 3 disabled" --capture
    local lease leased sources
    lease=$(cat "$run/files/eth3.conf" 2>/dev/null)
    leased=$(awk '{ print $3; exit }' "$run/isp1/dhcp.leases")
    check "the DHCP client wrote the lease file in three lines: address, DNS1, DNS2" \
        test "$lease" = "$leased"$'\n'203.0.113.17$'\n'203.0.113.18
    sources=$(dns_fields 1 | awk -F'\t' '$6 == 0 { print $1 }' | sort -u)
    check "the DHCP line was probed from the address that the DHCP server gave ($leased)" \
        test -n "$leased" -a "$sources" = "$leased"
    check "the DHCP line was reported good" always_good 1
    check "the PPP line never put a frame on its link" test "$(link_frames 2)" -eq 0
    check "the disabled line never put a frame on its link" test "$(link_frames 3)" -eq 0
    check "the frames of a probed line are counted" test "$(link_frames 0)" -gt 0

    local line id queries answers dnsmasq_answers flagged
    for line in 0 1; do
        id=${query_ids[line]}
        queries=$(dns_fields "$line" | awk -F'\t' '$6 == 0' | wc -l)
        check "line $line: queries reached its DNS servers" test "$queries" -gt 0
        check "line $line: every query is a standard A query, id $id, RD set, one question" \
            test "$(dns_fields "$line" | awk -F'\t' -v id="$id" '$6 == 0 &&
                !($4 == 53 && $5 == id && $7 == 0 && $8 == 1 && $9 == 1 && $10 == 1 &&
                  $11 == "0x0001")' | wc -l)" -eq 0
        flagged=$(flagged_frames "$line")
        check "line $line: no message is malformed or draws a dissector warning" \
            test -z "$flagged" || printf '    %s\n' "$flagged" "(in $run/isp$line/link.pcapng)"
        answers=$(dns_fields "$line" | awk -F'\t' -v id="$id" '$6 == 1 && $3 == 53 &&
            $5 == id && $12 == 0 && $13 == "192.0.2.80"' | wc -l)
        check "line $line: every query was answered ($queries queries, $answers answers)" \
            test "$answers" -eq "$queries"
        dnsmasq_answers=$(cat "$run/isp$line"/dns*.log | grep -cF "config $query_name is")
        check "line $line: dnsmasq answered each query that reached it" \
            test "$dnsmasq_answers" -eq "$queries"
    done
}

case_stop()
{
    lab "
duration 30
line 0 static
line 1 static
line 2 dhcp
line 3 static
at 5 start cut 0
at 5 start dns-down 1
at 5 start drop 2 replies
at 5 start wrong-id 3
at 16.3 stop"
    check "the faults were still under way at the stop" \
        test "$(grep -c ' end ' "$run/faults.log")" -eq 0
    check "the trace ends with the end line" \
        test "$(tail -n 1 "$run/trace.log" | cut -d' ' -f2-)" = "end------------------"
    check "the log ends with the end record" \
        last_line_has "$run/service.log" "Mutiline state detect end."
    check "the service exited with status 0 after SIGTERM" test "$(cat "$run/service.rc")" = 0
}

# Without a routing table per line, two lines that name one DNS server probe through one
# link: the preflight says so, the other line's link carries the probes, and a cut of the
# misrouted line brings no verdict.
case_policy()
{
    lab "
duration 30
routing by-destination
line 0 static resolver=public
line 1 static resolver=public
at 12 start cut 1"
    check "linedetect-check exited 1 before the service started" \
        test "$(cat "$run/check.rc")" = 1
    check "its findings name line 1's misrouted queries (route-egress), and no other line's" \
        test "$(preflight_findings route-egress)" = "1 DNS1 eth2"$'\n'"1 DNS2 eth2"
    check "line 1's own link carried not one frame" test "$(link_frames 1)" -eq 0
    check "line 1's queries, from its own address, reached line 0's DNS server" \
        grep -q "query.* from 198.51.100.18" "$run/isp0/dns1.log"
    check "line 1 was reported trouble once, link up, and its cut brought nothing more" \
        test "$(requests 1)" = "trouble "
    check "line 0 was reported good once and never trouble" always_good 0
}

# A real delay and real loss in three lines' paths (a hub and wirefilter on the ISP's side):
# the lab measures what it made, the lines stay good, and the status that every run ends with
# shows each line's loss and a verdict that follows its windows' replies (the expectations,
# which the lab run must meet).
case_impaired()
{
    command -v wirefilter >/dev/null && command -v vde_switch >/dev/null ||
        [ "${CI:-}" = true ] || skip "vde_switch or wirefilter is missing (lab/run installs them)"
    lab "
duration 60
line 0 static delay=1500+100
line 1 static loss=50
line 2 static loss=80
line 3 static
expect untouched 0 1 3
expect loss 1 60 90
expect loss 2 88 100
expect consistent 0 1 2 3"
    local rtt
    rtt=$(awk '$1 == 0 { print $5 }' "$run/wire-probe.tsv")
    check "the lab measured line 0's round trip at 3 s, give or take 0.3 s (median $rtt ms)" \
        test "${rtt:-0}" -ge 2700 -a "${rtt:-0}" -le 3300
    # Four standard deviations either way, on a minute's frames (fewer come back than go).
    check "line 1's wirefilter dropped about half of the frames to the ISP" \
        wire_loss_between 1 out 40 60
    check "and about half of those back" wire_loss_between 1 back 35 65
    check "line 2's wirefilter dropped about 80 % of the frames to the ISP" \
        wire_loss_between 2 out 70 90
    check "and about 80 % of those back" wire_loss_between 2 back 55 98
    check "the run ended with the status table, a row for each line (line 2 may be in trouble)" \
        test "$(grep -cE '^[0-3] +eth[2-5] +(good|trouble) ' "$run/status.txt")" -eq 4
    check "and with the status as JSON, four lines" \
        python3 -c 'import json, sys; assert len(json.load(open(sys.argv[1]))["service"]["lines"]) == 4' \
        "$run/status.json"
}

# wire_loss_between LINE out|back LO HI: the line's wirefilter dropped from LO to HI % of
# the frames that went to the ISP (out) or came back from it (wire.tsv).
wire_loss_between()
{
    awk -v l="$1" -v way="$2" -v lo="$3" -v hi="$4" '$1 == l {
        sent = way == "out" ? $2 : $4; came = way == "out" ? $3 : $5; found = sent > 0
        lost = found ? 100 * (sent - came) / sent : -1 }
        END { exit !(found && lost >= lo && lost <= hi) }' "$run/wire.tsv"
}

# preflight_findings CODE: "LINE KEY EGRESS" for each finding of the run's preflight check
# with that code, the egress being the interface that its text names.
preflight_findings()
{
    python3 - "$run/check.json" "$1" <<'PY'
import json, re, sys
for f in json.load(open(sys.argv[1]))["findings"]:
    if f["code"] == sys.argv[2]:
        m = re.search(r"leave by (\S+),", f["text"])
        print(f["line"], f["key"], m.group(1) if m else "-")
PY
}

"case_$case_name"
finish
