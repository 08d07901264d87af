#!/usr/bin/env bash
# One measurement inside test/support/sandbox (private network with only loopback, private
# fixed paths): sets up four lines on loopback addresses with a DNS responder for their eight
# servers, runs one contender and writes its figures as "key value" lines to OUT.
#
# Usage: inside.sh BUILD OUT MODE [ARGS...]
#   footprint NAME SECONDS   NAME: service, ref_c or ref_cpp; CPU, wakeups, memory; the
#                            responder's stamped log of the queries (OUT.queries) and, for
#                            the service, its log records (OUT.records) and the notify
#                            messages it sent a minute (OUT.notify: each stamped)
#   stops COUNT              the service stopped COUNT times by SIGTERM at random phases
#   load FILLER LINES        time from exec to the service's first socket, with a gateway
#                            file of LINES lines (FILLER: mixed or blank); the peak memory
#                            of the load and the memory held a second after
#   failbind SECONDS         the service with line 3 on an address no link holds
#   unaddressed SECONDS      the service with line 3 disabled, then with line 3 on an
#                            address no link holds, SECONDS each
#   heap SECONDS             the service under heaptrack for SECONDS
#   syscalls SECONDS         the service's system calls per burst cycle in steady state
#                            (strace), standard output on /dev/null and on a pipe; the
#                            status file's and the notify messages' calls counted apart
#   callgrind NAME SECONDS [BINARY]
#                            NAME (service or ref_c; BINARY for another build of it) under
#                            callgrind, its counters zeroed
#                            once it is in steady state: user-space instructions per burst
#                            cycle over SECONDS (cycles counted from the responder's log)
#   hot_paths                the Google Benchmark binary (its trace lines go to /dev/null)
#   flood BINARY RATE SECONDS [QUOTA [SENDERS [FROM]]]
#                            BINARY (a service build) with a flood of RATE a second from
#                            each of SENDERS senders (default 1; RATE 0: as fast as each
#                            goes) for SECONDS: from a stranger at line 0's port (FROM
#                            stranger, the default), or from port 53 of line 3's first
#                            DNS server at line 3's port (FROM server: what a reflection
#                            through the line's own resolver looks like, at the line that
#                            bursts last in the tick); with QUOTA (a
#                            percentage of one CPU; 0 for none) the service runs in a
#                            CPU-capped cgroup of its own; CPU, the rate sent, what the
#                            service printed, and line 0's false verdicts
set -euo pipefail
export LC_ALL=C

build='' out=''
responder_pid=
notify_pid=
command=()

die() { echo "inside.sh: $*" >&2; exit 1; }

# The init system's side of the notify protocol, as the shipped unit sets it up: a
# datagram socket (abstract, so private to the sandbox's network namespace) and a watchdog
# of 30 s, so that the service sends WATCHDOG=1 every 15 s and STATUS= at each evaluation
# that changes its summary. The reference loops ignore both.
NOTIFY_NAME=@linedetect-bench-notify
NOTIFY_LOG=/var/tmp/notify.log
export NOTIFY_SOCKET=$NOTIFY_NAME WATCHDOG_USEC=30000000

line_ip() { echo "127.0.0.$(($1 + 2))"; }
line_dns() { echo "127.0.$2.$(($1 + 1))"; } # LINE SERVER(1|2)

# The gateway file: the four line sections, line 3 on ADDRESS3 if given.
write_gateway() # [ADDRESS3]
{
    local i ip
    for i in 0 1 2 3; do
        ip=$(line_ip "$i")
        [ "$i" = 3 ] && [ -n "${1:-}" ] && ip=$1
        printf '[WAN_INTERFACE_%d]\nWan = eth%d\nEnable = 1\nAutoIP = 0\nIP = %s\nDNS1 = %s\nDNS2 = %s\n' \
            $((i + 1)) $((i + 2)) "$ip" "$(line_dns "$i" 1)" "$(line_dns "$i" 2)"
    done >/etc/kalvet/gateway.conf
}

# Pads the gateway file to LINES lines: comments, blank lines and items, or blank lines only.
pad_gateway() # FILLER LINES
{
    local have
    have=$(wc -l </etc/kalvet/gateway.conf)
    awk -v from="$have" -v to="$2" -v filler="$1" 'BEGIN {
        for (n = from; n < to; ++n) {
            if (filler == "blank" || n % 3 == 1) print ""
            else if (n % 3 == 0) print "# comment " n
            else print "Key" n " = value " n
        }
    }' >>/etc/kalvet/gateway.conf
}

# The log library's resource file, writing records to a file; the device a plain file, so
# that driver requests fail harmlessly and the service runs as it ships, without preloads.
# The responder stamps every query it gets: the timing comes from the wire, and the
# contenders' standard output can go to /dev/null, as a daemon's does.
# fact KEY: one of the service's facts, from its build (test/support/query_facts.cpp).
fact()
{
    "$build/tools/query_facts" | sed -n "s/^$1=//p"
}

# The verdicts' records keep the service's own wording (no text of the file's own), which
# report.py takes from the service's facts.
make_world()
{
    sed -e 's|^Output = syslog|Output = /var/tmp/linedetect.log|' \
        -e "/^\($(fact RES_LINE_GOOD)\|$(fact RES_LINE_TROUBLE)\) *=/d" \
        "$repo/platform/logc/TarnQuillet.ini" >/app/resource/TarnQuillet.ini
    ln -s /dev/null /dev/kalvet/KalvetTovrand # a character device that takes no request
    local addresses=() i
    for i in 0 1 2 3; do addresses+=("$(line_dns "$i" 1)" "$(line_dns "$i" 2)"); done
    "$build/test/dns_responder" --log /var/tmp/queries.log "${addresses[@]}" \
        >/var/tmp/responder.out &
    responder_pid=$!
    start_notify_reader
    for i in $(seq 50); do
        grep -q ready /var/tmp/responder.out 2>/dev/null && return 0
        sleep 0.1
    done
    die "the DNS responder did not come up"
}

# Reads the notify socket and writes each message, stamped, as one line of NOTIFY_LOG.
start_notify_reader()
{
    python3 -u -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + sys.argv[1][1:])
out = open(sys.argv[2], "w", buffering=1)
print("ready", flush=True)
while True:
    data = s.recv(4096).decode("utf-8", "replace").replace("\n", " | ")
    out.write("%.6f %s\n" % (time.time(), data))
' "$NOTIFY_NAME" "$NOTIFY_LOG" >/var/tmp/notify.out &
    notify_pid=$!
    for _ in $(seq 50); do
        grep -q ready /var/tmp/notify.out 2>/dev/null && return 0
        sleep 0.1
    done
    die "the notify reader did not come up"
}

# Notify messages of each kind (NAME= at the start) in the log so far.
notify_count() { grep -c "^[0-9.]* $1" "$NOTIFY_LOG" 2>/dev/null || true; }

# Sets command to the contender's command line.
set_command() # NAME
{
    local i
    case $1 in
    service) command=("$build/src/linedetect" app) ;;
    ref_c | ref_cpp)
        command=("$build/bench/${1/ref_/ref_loop_}")
        for i in 0 1 2 3; do
            command+=("$(line_ip "$i")" "$(line_dns "$i" 1)" "$(line_dns "$i" 2)")
        done
        ;;
    *) die "no contender $1" ;;
    esac
}

# Prefixes each line with the wall time it arrived.
stamp()
{
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# CPU time in nanoseconds (user and system, from the scheduler) and voluntary switches.
cpu_ns() { read -r ns _ </proc/"$1"/schedstat && echo "$ns"; }
wakeups() { awk '/^voluntary_ctxt_switches/ { print $2 }' /proc/"$1"/status; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/status; }
# Resident pages of the shared libraries' mappings, which other processes share.
libraries_kb()
{
    awk '/^[0-9a-f]+-/ { lib = $6 ~ /\.so/ } lib && $1 == "Rss:" { kb += $2 } END { print kb + 0 }' \
        /proc/"$1"/smaps
}

stop_and_wait() # PID
{
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Steady-state figures over SECONDS, after two seconds of start-up.
measure() # PID SECONDS
{
    local pid=$1 t0 t1 c0 c1 w0 w1 s0 s1 d0 d1
    sleep 2
    t0=$EPOCHREALTIME c0=$(cpu_ns "$pid") w0=$(wakeups "$pid")
    s0=$(notify_count STATUS=) d0=$(notify_count WATCHDOG=)
    sleep "$2"
    t1=$EPOCHREALTIME c1=$(cpu_ns "$pid") w1=$(wakeups "$pid")
    s1=$(notify_count STATUS=) d1=$(notify_count WATCHDOG=)
    awk -v t="$t1" -v s="$t0" -v c="$((c1 - c0))" -v w="$((w1 - w0))" \
        -v st="$((s1 - s0))" -v wd="$((d1 - d0))" 'BEGIN {
            printf "cpu_ms_per_s %.4f\nwakeups_per_s %.3f\n", c / 1e6 / (t - s), w / (t - s)
            printf "notify_status_per_min %.2f\nnotify_watchdog_per_min %.2f\n",
                st * 60 / (t - s), wd * 60 / (t - s) }'
    echo "rss_kb $(status_kb "$pid" VmRSS)"
    echo "peak_kb $(status_kb "$pid" VmHWM)"
    echo "private_kb $(status_kb "$pid" RssAnon)"
    echo "own_kb $(($(status_kb "$pid" VmRSS) - $(libraries_kb "$pid")))"
}

mode_footprint() # NAME SECONDS
{
    local pid
    write_gateway
    make_world
    set_command "$1"
    "${command[@]}" >/dev/null &
    pid=$!
    measure "$pid" "$2" >"$out"
    stop_and_wait "$pid"
    strip -o /var/tmp/stripped "${command[0]}"
    echo "stripped_bytes $(stat -c %s /var/tmp/stripped)" >>"$out"
    keep_logs
}

# The stamped queries and, where there are any, the log records, beside OUT.
keep_logs()
{
    cp /var/tmp/queries.log "$out.queries"
    [ ! -e /var/tmp/linedetect.log ] || cp /var/tmp/linedetect.log "$out.records"
    [ ! -s "$NOTIFY_LOG" ] || cp "$NOTIFY_LOG" "$out.notify"
}

mode_stops() # COUNT
{
    local i pid t0 t1
    write_gateway
    make_world
    set_command service
    : >"$out"
    for ((i = 0; i < $1; ++i)); do
        "${command[@]}" >/dev/null &
        pid=$!
        # Random phases from 1.0 to 3.5 s: before, in and after the bursts.
        sleep "$((1 + RANDOM % 3)).$((RANDOM % 10))$((RANDOM % 10))"
        t0=$EPOCHREALTIME
        kill -TERM "$pid"
        wait "$pid" || true
        t1=$EPOCHREALTIME
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "stop_ms %.2f\n", (b - a) * 1000 }' >>"$out"
    done
}

mode_load() # FILLER LINES
{
    local pid t0 first
    write_gateway
    pad_gateway "$1" "$2"
    make_world
    set_command service
    t0=$EPOCHREALTIME
    # Only the first line is kept; the service must not meet a closed pipe.
    "${command[@]}" > >(grep --line-buffered 'use port' | stamp | sed -u -n 1p >/var/tmp/first) &
    pid=$!
    for _ in $(seq 600); do
        [ -s /var/tmp/first ] && break
        sleep 0.05
    done
    first=$(cut -d' ' -f1 /var/tmp/first)
    [ -n "$first" ] || { stop_and_wait "$pid"; die "no socket within 30 s"; }
    sleep 1 # in the loop by then: what the load left behind
    {
        echo "lines $(wc -l </etc/kalvet/gateway.conf)"
        awk -v a="$t0" -v b="$first" 'BEGIN { printf "first_socket_ms %.1f\n", (b - a) * 1000 }'
        echo "peak_kb $(status_kb "$pid" VmHWM)"
        echo "rss_kb $(status_kb "$pid" VmRSS)"
        echo "private_kb $(status_kb "$pid" RssAnon)"
    } >"$out"
    stop_and_wait "$pid"
}

# The service on the gateway file as it stands: its CPU over SECONDS after two of start-up,
# with the measured stretch's wall clock.
steady_cpu() # SECONDS
{
    local pid t0 t1 c0 c1
    "${command[@]}" >/dev/null &
    pid=$!
    sleep 2
    t0=$EPOCHREALTIME c0=$(cpu_ns "$pid")
    sleep "$1"
    t1=$EPOCHREALTIME c1=$(cpu_ns "$pid")
    stop_and_wait "$pid"
    awk -v t="$t1" -v s="$t0" -v c="$((c1 - c0))" \
        'BEGIN { printf "cpu_ms_per_s %.4f\nfrom %.6f\nto %.6f\n", c / 1e6 / (t - s), s, t }'
}

mode_failbind() # SECONDS
{
    write_gateway 192.0.2.77 # a documentation address: no link in this namespace holds it
    make_world
    set_command service
    steady_cpu "$1" >"$out"
    keep_logs
}

# --- a line without its address, against the same gateway without that line ---------------

# Both in one namespace, one after the other; the queries log is shared, cut by the wall clock.
mode_unaddressed() # SECONDS
{
    make_world
    set_command service
    write_gateway
    sed -i '/^\[WAN_INTERFACE_4\]/,$ s/^Enable = 1$/Enable = 0/' /etc/kalvet/gateway.conf
    steady_cpu "$1" >"$out.without"
    write_gateway 192.0.2.77 # a documentation address: no link in this namespace holds it
    steady_cpu "$1" >"$out.with"
    cp /var/tmp/queries.log "$out.queries"
}

mode_heap() # SECONDS
{
    local tracker pid
    write_gateway
    make_world
    set_command service
    heaptrack -o /var/tmp/heap "${command[@]}" >/dev/null 2>&1 &
    tracker=$!
    for _ in $(seq 50); do
        pid=$(pgrep -P "$tracker" -x linedetect || true)
        [ -n "$pid" ] && break
        sleep 0.1
    done
    [ -n "$pid" ] || die "heaptrack did not start the service"
    sleep "$1"
    kill -TERM "$pid"
    wait "$tracker" || true
    heaptrack_print -f /var/tmp/heap.zst >/var/tmp/heap.txt 2>/dev/null || true
    awk '/^calls to allocation functions:/ { print "allocations", $5 }' /var/tmp/heap.txt >"$out"
    echo "seconds $1" >>"$out"
    cp /var/tmp/heap.txt "$out.txt"
}

# quota_cgroup PERCENT: a cgroup whose tasks get PERCENT of one CPU (CFS bandwidth: cpu.max
# under cgroup v2, cpu.cfs_quota_us where the cpu controller is still on v1); its tasks file.
quota_cgroup()
{
    local v2=/sys/fs/cgroup v1=/sys/fs/cgroup/cpu dir
    local name
    name=linedetect-bench-$(cat /proc/sys/kernel/random/uuid)
    if grep -qw cpu "$v2/cgroup.controllers" 2>/dev/null; then
        dir=$v2/$name
        mkdir "$dir" && echo "$(($1 * 1000)) 100000" >"$dir/cpu.max" || die "no cgroup $dir"
        echo "$dir/cgroup.procs"
    elif [ -e "$v1/cpu.cfs_quota_us" ]; then
        dir=$v1/$name
        mkdir "$dir" && echo 100000 >"$dir/cpu.cfs_period_us" &&
            echo "$(($1 * 1000))" >"$dir/cpu.cfs_quota_us" || die "no cgroup $dir"
        echo "$dir/tasks"
    else
        die "no CPU controller to hold the service to $1 %"
    fi
}

mode_flood() # BINARY RATE SECONDS [QUOTA [SENDERS]]
{
    local binary=$1 rate=$2 seconds=$3 quota=${4:-0} senders=${5:-1} from=${6:-stranger}
    local tasks="" pid t0 t1 c0 c1 n source floods=()
    write_gateway
    make_world
    [ "$quota" = 0 ] || tasks=$(quota_cgroup "$quota") || exit 1
    # Standard output to a file: a slow reader must not be what is measured.
    sh -c '[ -z "$1" ] || echo $$ >"$1"; shift; exec "$@"' flood "$tasks" "$binary" app \
        >/var/tmp/trace.out &
    pid=$!
    sleep 3 # its sockets bound, a first burst answered
    local line=0
    [ "$from" = stranger ] || line=3
    for ((n = 1; n <= senders; ++n)); do
        source=127.0.9.$n
        [ "$from" = stranger ] || source=$(line_dns "$line" 1):53
        "$build/test/stray_flood" --from "$source" "$pid" "$(line_ip "$line")" "$rate" \
            >"/var/tmp/flood.$n.out" &
        floods+=($!)
    done
    t0=$EPOCHREALTIME c0=$(cpu_ns "$pid")
    sleep "$seconds"
    t1=$EPOCHREALTIME c1=$(cpu_ns "$pid")
    for n in "${floods[@]}"; do stop_and_wait "$n"; done
    stop_and_wait "$pid"
    [ -z "$tasks" ] || rmdir "${tasks%/*}"
    awk -v t="$t1" -v s="$t0" -v c="$((c1 - c0))" -v r="$rate" -v q="$quota" -v n="$senders" \
        -v f="$from" 'BEGIN { printf "rate %s\nsenders %s\nfrom %s\nquota_percent %s\ncpu_ms_per_s %.2f\n",
                 r, n, f, q, c / 1e6 / (t - s) }' >"$out"
    local counts=()
    for ((n = 1; n <= senders; ++n)); do counts+=("/var/tmp/flood.$n.out"); done
    awk '{ sent += $2 / $4 } END { printf "sent_per_s %.0f\n", sent }' /dev/null "${counts[@]}" \
        >>"$out"
    # grep -c counts 0 with status 1.
    awk -v s="$seconds" -v stray="$(fact STRAY_TEXT)" '$0 == stray { n++ }
        END { printf "stray_lines_per_s %.0f\n", n / s }' /var/tmp/trace.out >>"$out"
    local trouble others=0 lines
    trouble=$(fact VERDICT_TROUBLE_TEXT) lines=$(fact LINE_COUNT)
    echo "flooded_line $line" >>"$out"
    echo "trouble_flooded $(grep -cxF "${trouble//%d/$line}" /var/tmp/trace.out || true)" >>"$out"
    echo "trouble_0 $(grep -cxF "${trouble//%d/0}" /var/tmp/trace.out || true)" >>"$out"
    for ((n = 1; n < lines; ++n)); do
        others=$((others + $(grep -cxF "${trouble//%d/$n}" /var/tmp/trace.out || true)))
    done
    echo "trouble_others $others" >>"$out"
}

mode_syscalls() # SECONDS
{
    local pid tracer target per_cycle
    # A burst cycle sends each line's queries (as many as with two servers) to both servers.
    per_cycle=$(($(fact LINE_COUNT) * $(fact QUERIES_PER_BURST_TWO_SERVERS) * 2))
    write_gateway
    make_world
    set_command service
    : >"$out"
    for target in null pipe; do
        if [ "$target" = null ]; then
            "${command[@]}" >/dev/null &
        else
            "${command[@]}" > >(cat >/dev/null) &
        fi
        pid=$!
        sleep 2
        strace -s 12 -o /var/tmp/strace -p "$pid" 2>/dev/null &
        tracer=$!
        sleep "$1"
        kill -INT "$tracer"
        wait "$tracer" || true
        stop_and_wait "$pid"
        # Each call is one line: NAME(ARGS) = RESULT. The status file's calls (its temporary
        # file's open, writes and close, the rename) and the notify messages' sendto are
        # counted apart from the loop's own.
        awk -v t="$target" -v per="$per_cycle" '
            match($0, /^[a-z_0-9]+\(/) {
                name = substr($0, 1, RLENGTH - 1)
                fd = $0; sub(/^[a-z_0-9]+\(/, "", fd); sub(/[,)].*/, "", fd)
                if (name == "openat" && $0 ~ /\/run\/linedetect\//) {
                    name = "openat[status]"; status_fd = $NF
                } else if (name == "rename" && $0 ~ /\/run\/linedetect\//) {
                    name = "rename[status]"
                } else if ((name == "write" || name == "close") && fd == status_fd) {
                    name = name "[status]"
                    if (name == "close[status]") status_fd = ""
                } else if (name == "sendto" && $0 ~ /"(STATUS|WATCHDOG|READY|STOPPING)=/) {
                    name = "sendto[notify]"
                }
                calls[name]++
            }
            END {
                cycles = calls["sendto"] / per
                for (s in calls) printf "%s.%s %.3f\n", t, s, calls[s] / cycles
                printf "%s.cycles %d\n", t, cycles
            }' /var/tmp/strace >>"$out"
    done
}

queries_logged() { wc -l </var/tmp/queries.log; }

mode_callgrind() # NAME SECONDS [BINARY]
{
    local pid q0 q1
    write_gateway
    make_world
    set_command "$1"
    [ -z "${3:-}" ] || command[0]=$3
    valgrind --tool=callgrind --callgrind-out-file=/var/tmp/callgrind.out \
        "${command[@]}" >/dev/null 2>/var/tmp/callgrind.err &
    pid=$!
    sleep 13 # start-up under the tool and the first verdicts (about 10.3 s) gone
    callgrind_control -z "$pid" >/dev/null 2>&1
    q0=$(queries_logged)
    sleep "$2"
    callgrind_control -d "$pid" >/dev/null 2>&1
    q1=$(queries_logged)
    stop_and_wait "$pid"
    # The dump made on request, not the one at exit; its summary line is the instructions.
    local dump
    dump=$(find /var/tmp -maxdepth 1 -name 'callgrind.out.*' | sort | head -1)
    [ -n "$dump" ] || die "callgrind made no dump"
    cp "$dump" "$out.dump"
    awk -v sends="$((q1 - q0))" -v per="$(($(fact LINE_COUNT) * $(fact QUERIES_PER_BURST_TWO_SERVERS) * 2))" '
        /^summary:/ { ir = $2 }
        END { printf "instructions %d\ncycles %.2f\ninstructions_per_cycle %.0f\n",
              ir, sends / per, ir / (sends / per) }' "$dump" >"$out"
}

mode_hot_paths()
{
    "$build/bench/hot_paths" --benchmark_out="$out" --benchmark_out_format=console \
        >/dev/null 2>"$out.stderr"
}

main()
{
    [ $# -ge 3 ] || die "usage: inside.sh BUILD OUT MODE [ARGS...]"
    [ "${LINEDETECT_SANDBOX:-}" = 1 ] || die "runs only inside test/support/sandbox"
    build=$1 out=$2
    local mode=$3
    shift 3
    repo=$(cd "$(dirname "$0")/../.." && pwd)
    "mode_$mode" "$@"
    [ -z "$responder_pid" ] || stop_and_wait "$responder_pid"
    [ -z "$notify_pid" ] || stop_and_wait "$notify_pid"
}

main "$@"
