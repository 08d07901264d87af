#!/usr/bin/env bash
# linedetect-check as a program, inside test/support/sandbox: in a network namespace whose
# eth2 and eth3 are veth ends with addresses, a gateway whose lines route out of their own
# interfaces gives 0, one whose line 1 reaches its server only through eth2 gives 1 naming
# line 1; a usage or read error gives 2; --json is one JSON document; the loader's trace
# stays out of the output and the program links no log library. Mistakes that drop a line are
# named; --probe tells what responders on loopback addresses sent back. The log library is
# found as the service finds it (in the build tree, the stand-in); without it (its directory
# hidden in this mount namespace), or without the device, there is a finding, and with
# --staging none.
# Usage: check_cli_test.sh PATH-TO-linedetect-check PATH-TO-dns_responder PATH-TO-liblogc.so
set -u
check=$1
responder=$2
logc=$3
failed=0
expect() # NAME CONDITION...
{
    local name=$1
    shift
    if "$@"; then echo "PASS: $name"; else echo "FAIL: $name"; failed=1; fi
}

[ "${LINEDETECT_SANDBOX:-}" = 1 ] || { echo "SKIPPED: runs only inside test/support/sandbox"; exit 77; }
ip link add eth2 type veth peer name isp2 && ip link add eth3 type veth peer name isp3 || exit 1
for l in eth2 isp2 eth3 isp3; do ip link set "$l" up; done
ip addr add 198.51.100.2/24 dev eth2 && ip addr add 203.0.113.2/24 dev eth3 &&
    ip route add default via 198.51.100.1 dev eth2 || exit 1
cp "$(dirname "$0")/../../platform/logc/TarnQuillet.ini" /app/resource/ || exit 1
touch /dev/kalvet/KalvetTovrand
# Where the loader finds the log library for the check's own dlopen, as the appliance's library
# path would: the build's run path is not asked when a sanitizer's runtime (g++'s, a shared
# library) makes the call on the check's behalf.
LD_LIBRARY_PATH=$(dirname "$logc")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH

gateway() # DNS-OF-LINE-1 [DNS-OF-LINE-0]
{
    cat >/etc/kalvet/gateway.conf <<CONF
[WAN_INTERFACE_1]
Wan = eth2
Enable = 1
IP = 198.51.100.2
DNS1 = ${2:-198.51.100.53}
DNS2 = 198.51.100.54
[WAN_INTERFACE_2]
Wan = eth3
Enable = 1
IP = 203.0.113.2
DNS1 = $1
DNS2 = 203.0.113.54
CONF
}

gateway 203.0.113.53
out=$("$check" 2>&1); status=$?
expect "own interfaces: status 0" [ "$status" = 0 ]
expect "own interfaces: says so" grep -q "every enabled line will be probed soundly" <<<"$out"
expect "the loader's trace is not in the output" bash -c '! grep -q "config\.\.\.\|in file" <<<"$1"' _ "$out"

gateway 192.0.2.53
out=$("$check" 2>&1); status=$?
expect "line 1 through eth2: status 1" [ "$status" = 1 ]
expect "line 1 through eth2: the finding names line 1" \
    grep -q "^act   line 1 WAN_INTERFACE_2 DNS1: queries from 203.0.113.2 to 192.0.2.53 leave by eth2, not eth3" <<<"$out"
expect "line 1 through eth2: only line 1 has a finding to act on" [ "$(grep -c '^act' <<<"$out")" = 1 ]

json=$("$check" --json); status=$?
expect "--json: status 1" [ "$status" = 1 ]
expect "--json: one document with the rows, the route and the finding" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["status"] == 1 and len(d["lines"]) == 4, d
q = d["lines"][1]["queries"][0]
assert q == {"key": "DNS1", "server": "192.0.2.53", "egress": "eth2", "source": "203.0.113.2",
             "table": 254, "error": None, "probe": None}, q
f = [f for f in d["findings"] if f["severity"] == "act"]
assert [(f["code"], f["line"], f["key"]) for f in f] == [("route-egress", 1, "DNS1")], f
' "$json"

# A text with a quote, control characters (the highest, 0x1F, too) and a byte that is not
# UTF-8 still makes JSON; the finding about it, on line 0, names its line.
gateway 192.0.2.53 $'198.51.100.53 "caf\xe9"\x01\x1f'
json=$("$check" --json)
expect "--json: odd bytes in a text still give valid JSON" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["lines"][0]["dns1"]["text"] == "198.51.100.53 \"caf\ufffd\"\x01\x1f", d["lines"][0]["dns1"]
f = [(f["code"], f["line"]) for f in d["findings"] if f["key"] == "DNS1"]
assert ("address-form", 0) in f, f
' "$json"
# Every ill-formed UTF-8 sequence gives U+FFFD, one for each of its bytes, whatever else
# passes: leads that never begin one (C0, F5, FF), overlong forms, a surrogate, a code point
# past U+10FFFF, a sequence cut short; well-formed ones of two, three and four bytes pass.
gateway $'x\xc0\xaf|\xe0\x80\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xf5\x80|\xff|\xe2\x82|\xc3\xa9\xe2\x82\xac\xf0\x90\x8d\x88'
"$check" --json >/var/tmp/check.json
expect "--json: ill-formed UTF-8 becomes U+FFFD, strictly" python3 -c '
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8", errors="strict"))
r = "\ufffd"
want = "x" + "|".join([r * 2, r * 3, r * 3, r * 4, r * 2, r, r * 2, "\u00e9\u20ac\U00010348"])
assert d["lines"][1]["dns1"]["text"] == want, (d["lines"][1]["dns1"]["text"], want)
' /var/tmp/check.json
gateway 192.0.2.53

# A report that cannot be written in full is a failure, in text and in JSON alike.
for args in "" --json; do
    # shellcheck disable=SC2086 # no argument or one
    "$check" $args >/dev/full 2>/dev/null; status=$?
    expect "output on /dev/full${args:+ with $args}: status 2" [ "$status" = 2 ]
    # shellcheck disable=SC2086
    "$check" $args >&- 2>/dev/null; status=$?
    expect "standard output closed${args:+ with $args}: status 2" [ "$status" = 2 ]
done

# A FIFO as the gateway or the resource file is refused, not opened and waited on.
mkfifo /var/tmp/gateway.fifo /var/tmp/resource.fifo
timeout 20 "$check" --gateway /var/tmp/gateway.fifo >/dev/null 2>/var/tmp/check.err; status=$?
expect "FIFO as the gateway file: status 2" [ "$status" = 2 ]
expect "FIFO as the gateway file: says why" grep -q "cannot be read: not a regular file" /var/tmp/check.err
out=$(timeout 20 "$check" --resource /var/tmp/resource.fifo 2>&1); status=$?
expect "FIFO as the resource file: status 1" [ "$status" = 1 ]
expect "FIFO as the resource file: the finding" grep -q "is not a regular file" <<<"$out"

ip route add default via 203.0.113.1 dev eth3 table 102 && ip rule add from 203.0.113.2 lookup 102
"$check" >/dev/null; status=$?
expect "with the per-line rule: status 0" [ "$status" = 0 ]

"$check" --gateway /etc/kalvet/none.conf >/dev/null 2>&1; status=$?
expect "unreadable gateway file: status 2" [ "$status" = 2 ]
"$check" --lease-dir >/dev/null 2>&1; status=$?
expect "option without its value: status 2" [ "$status" = 2 ]
"$check" --verbose >/dev/null 2>&1; status=$?
expect "unknown option: status 2" [ "$status" = 2 ]
json=$("$check" --json --gateway /etc/kalvet/none.conf); status=$?
expect "--json read error: status 2 and the reason" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["status"] == 2 and d["error"] == "No such file or directory" and d["lines"] == [], d
' "$json"

# Mistakes that drop a line: each named, and the same gateway written cleanly passes.
mistake() # NAME SED-EXPRESSION WANTED-FINDING
{
    gateway 203.0.113.53
    sed -i "$2" /etc/kalvet/gateway.conf
    out=$("$check" 2>&1); status=$?
    expect "$1: status 1" [ "$status" = 1 ]
    expect "$1: the finding names it" grep -q "^act   $3" <<<"$out"
}
mistake "section written twice" '$a [WAN_INTERFACE_2]\nEnable = 0' \
    "line 1 WAN_INTERFACE_2: \[WAN_INTERFACE_2\] is written 2 times (lines 7, 13)"
mistake "Enabled for Enable" 's/^Enable = 1/Enabled = 1/' \
    "line 0 WAN_INTERFACE_1 Enabled: the service does not read 'Enabled' (line 3); it reads Enable"
mistake "a fifth line" 's/WAN_INTERFACE_2/WAN_INTERFACE_5/' \
    "\[WAN_INTERFACE_5\]: \[WAN_INTERFACE_5\] (line 7) is never read"
gateway 203.0.113.53
"$check" >/dev/null; status=$?
expect "the same gateway written cleanly: status 0" [ "$status" = 0 ]
expect "--version: the package's version" bash -c '[[ $("$1" --version) =~ ^linedetect-check\ [0-9]+\.[0-9]+\.[0-9]+$ ]]' _ "$check"
"$check" --version --gateway /etc/kalvet/none.conf >/dev/null; status=$?
expect "--version: status 0 whatever the check would find" [ "$status" = 0 ]
# --version answers whatever the gateway holds, and fails where it cannot be written.
sed -i 's/^Enable = 1/Enabled = 1/' /etc/kalvet/gateway.conf
"$check" --version >/dev/null 2>&1; status=$?
expect "--version beside a finding: status 0" [ "$status" = 0 ]
gateway 203.0.113.53
"$check" --version >/dev/full 2>/dev/null; status=$?
expect "--version on /dev/full: status 2" [ "$status" = 2 ]

# The live probe: line 0's DNS1 answers and its DNS2 refuses; line 1's only server is silent.
start_responder() # MODE ADDRESS
{
    "$responder" --mode "$1" "$2" >"$TMPDIR/responder-$1" & responders+=($!)
    until grep -q ready "$TMPDIR/responder-$1"; do
        kill -0 "${responders[-1]}" 2>/dev/null || { echo "FAIL: responder $1 did not start"; exit 1; }
        sleep 0.05
    done
}
responders=()
trap 'kill "${responders[@]}" 2>/dev/null' EXIT
start_responder answer 127.0.0.53
start_responder refused 127.0.0.54
start_responder silent 127.0.0.55
cat >/etc/kalvet/gateway.conf <<CONF
[WAN_INTERFACE_1]
Wan = lo
Enable = 1
IP = 127.0.0.2
DNS1 = 127.0.0.53
DNS2 = 127.0.0.54
[WAN_INTERFACE_2]
Wan = lo
Enable = 1
IP = 127.0.0.3
DNS1 = 127.0.0.55
CONF
out=$("$check" --probe 2>&1); status=$?
expect "--probe: status 1" [ "$status" = 1 ]
expect "--probe: the detail names NOERROR and REFUSED" \
    bash -c 'grep -q "^    DNS1 127.0.0.53: queries leave by lo; probe: NOERROR 1/1 [0-9.]* ms$" <<<"$1" &&
             grep -q "^    DNS2 127.0.0.54: queries leave by lo; probe: REFUSED 1/1 [0-9.]* ms$" <<<"$1"' _ "$out"
expect "--probe: the silent server asked for a whole window" \
    grep -Eq "^1 +DNS1 +127.0.0.55 +0/32 +silent" <<<"$out"
expect "--probe: line 0 good as the service would judge it" \
    grep -q "^line 0: good as the service would judge it$" <<<"$out"
expect "--probe: line 1 in trouble as the service would judge it" \
    grep -q "^line 1: trouble as the service would judge it$" <<<"$out"
expect "--probe: a finding for the refusing server" \
    grep -q "^act   line 0 WAN_INTERFACE_1 DNS2: 127.0.0.54 answered REFUSED" <<<"$out"
expect "--probe: a finding for the silent server" \
    grep -q "^act   line 1 WAN_INTERFACE_2 DNS1: no reply from 127.0.0.55" <<<"$out"
expect "--probe: none for the answering one, nor any other" \
    [ "$(grep '^act' <<<"$out" | cut -c7-30 | tr '\n' ,)" = "line 0 WAN_INTERFACE_1 D,line 1 WAN_INTERFACE_2 D,line 1 WAN_INTERFACE_2: ," ]
json=$("$check" --probe --json)
expect "--probe --json: what came back, per query" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
p = [(q["server"], q["probe"]["outcome"], q["probe"]["rcode"]) for l in d["lines"] for q in l["queries"]]
assert p == [("127.0.0.53", "answer", "NOERROR"), ("127.0.0.54", "answer", "REFUSED"),
             ("127.0.0.55", "silent", None)], p
q = d["lines"][0]["queries"][0]["probe"]
assert q["milliseconds"] >= 0 and q["asked"] == 1 and q["answered"] == 1, q
assert q["rtt_min_ms"] <= q["rtt_median_ms"] <= q["rtt_max_ms"] and q["tc"] is False, q
s = d["lines"][1]["queries"][0]["probe"]
assert (s["asked"], s["answered"], s["rtt_median_ms"]) == (32, 0, None), s
assert [(l["probe_verdict"], l["service"]) for l in d["lines"][:2]] == [("good", None), ("trouble", None)], d
' "$json"

# The service's status file, as doc/status.md gives it, written by this shell ($$ alive) on
# the monotonic clock; lines 0 and 1 probed with the verdicts given.
status_file() # VERDICT-0 VERDICT-1 AGE-MS [PID]
{
    python3 - "$@" $$ >/var/tmp/status.json <<'PY'
import json, sys, time
v0, v1, age, pid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[-1])
now = int(time.monotonic() * 1000)
def line(i, verdict, probed=True):
    return {"line": i, "section": "WAN_INTERFACE_%d" % (i + 1), "interface": "lo",
            "address": "127.0.0.%d" % (i + 2), "servers": [], "probed": probed,
            "not_probed": None if probed else "disabled", "problem": None, "verdict": verdict,
            "since_ms": now - 5000, "since_wall": "2027-01-05T03:12:04Z",
            "socket": {"state": "bound", "port": 3500}, "window": {"queries": 16, "replies": 9,
            "strays": 0, "per_server": [{"server": "127.0.0.53", "queries": 16, "replies": 9,
            "rtt_min_ms": 0.2, "rtt_mean_ms": 0.3, "rtt_max_ms": 0.5}]}, "last_reply": None,
            "changes": []}
print(json.dumps({"version": 1, "pid": pid, "written_ms": now - age,
                  "written_wall": "2027-01-05T03:12:09Z", "started_ms": now - 9000,
                  "started_wall": "2027-01-05T03:12:00Z", "mode": "probing", "idle_reason": None,
                  "lines": [line(0, v0), line(1, v1), line(2, "not judged", False),
                            line(3, "not judged", False)]}))
PY
}
status_file good good 1000
out=$("$check" --status --status-file /var/tmp/status.json); status=$?
expect "--status: every probed line good: status 0" [ "$status" = 0 ]
expect "--status: the table" grep -Eq "^0 +lo +good +03:12:04 +9/16 +0.3 ms +- *$" <<<"$out"
expect "--status: the table within 80 columns" [ "$(wc -L <<<"$out" | tr -d ' ')" -le 80 ]
json=$("$check" --status --json --status-file /var/tmp/status.json); status=$?
expect "--status --json: status 0 and the document as read" python3 -c '
import json, sys
d = json.loads(sys.argv[1]); f = json.load(open("/var/tmp/status.json"))
assert d["status"] == 0 and d["error"] is None and d["service"] == f, d
' "$json"
"$check" --status --prometheus --status-file /var/tmp/status.json >/var/tmp/metrics.prom
expect "--status --prometheus: each line's verdict" grep -q '^linedetect_line_verdict{line="1",interface="lo"} 1$' /var/tmp/metrics.prom
status_file good trouble 1000
"$check" --status --status-file /var/tmp/status.json >/dev/null; status=$?
expect "--status: a line in trouble: status 1" [ "$status" = 1 ]
status_file good good 60000
"$check" --status --status-file /var/tmp/status.json >/dev/null 2>/var/tmp/status.err; status=$?
expect "--status: a status a minute old: status 2" [ "$status" = 2 ]
expect "--status: a status a minute old: says why" grep -q "stopped or hung" /var/tmp/status.err
"$check" --status --status-file /var/tmp/none.json >/dev/null 2>&1; status=$?
expect "--status: no status file: status 2" [ "$status" = 2 ]
for args in "--prometheus" "--status --json --prometheus" "--status --probe"; do
    # shellcheck disable=SC2086 # the words are the options
    "$check" $args >/dev/null 2>&1; status=$?
    expect "$args: a usage error, status 2" [ "$status" = 2 ]
done

# With the service running, the probe says that its queries share the lines' addresses
# with the service's, and shows the service's own verdict beside its own.
status_file good good 1000
out=$("$check" --probe --status-file /var/tmp/status.json 2>&1)
expect "--probe beside the service: says the queries share the address" \
    grep -q "^info  the service runs (pid $$): the probe's queries left from each line's address" <<<"$out"
expect "--probe beside the service: the service's verdict beside the probe's" \
    grep -q "^line 1: trouble as the service would judge it; the service: good since 2027-01-05T03:12:04Z$" <<<"$out"

expect "links no log library" bash -c '! readelf -d "$1" | grep -q liblogc' _ "$check"

# Off the appliance: no log library where the loader looks, no device node.
gateway 203.0.113.53
mkdir "$TMPDIR/no-logc" && mount --bind "$TMPDIR/no-logc" "$(dirname "$logc")" || exit 1
out=$("$check" 2>&1); status=$?
expect "no log library: status 1" [ "$status" = 1 ]
expect "no log library: the finding says what the loader said" \
    grep -q "^act   liblogc.so cannot be loaded (liblogc.so: cannot open shared object file: No such file or directory): the service does not start (exit status 127" <<<"$out"
rm /dev/kalvet/KalvetTovrand
out=$("$check" --staging 2>&1); status=$?
expect "--staging without the device and the log library: status 0" [ "$status" = 0 ]
expect "--staging: both told" bash -c 'grep -q "^info  liblogc.so cannot be loaded" <<<"$1" &&
    grep -q "^info  selector device /dev/kalvet/KalvetTovrand is missing" <<<"$1"' _ "$out"
"$check" >/dev/null 2>&1; status=$?
expect "no device, not staging: status 1" [ "$status" = 1 ]
exit $failed
