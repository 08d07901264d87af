#!/usr/bin/env bash
# The gateway itself: runs inside the test sandbox (a private mount namespace where the
# service's fixed paths are fresh), in the lab's gateway network namespace. Lays out the
# appliance's files, takes the DHCP lines' leases with a real DHCP client, then runs the
# unchanged service in the foreground until it is stopped by SIGTERM from lab/run.
#
# Usage: gateway.sh RUN_DIR   (RUN_DIR holds gateway.conf and gateway.env, written by lab/run)
# gateway.env may name LAB_SERVICE_PRELOAD, a library preloaded into the service before the
# driver stand-in (the soak's clock).
#
# Once the files and leases are in place it writes RUN_DIR/gateway.ready and waits for
# RUN_DIR/gateway.go, so that lab/run can check the gateway as the service will find it.
#
# The appliance's start-up script for the service is played by the gateway's own
# /etc/init.d/linedetect: "status" and "restart", as the DHCP hooks call it. A restart ends the
# service with SIGTERM and this script starts it again (starts.log has the wall clock of every
# start); the service's end by lab/run's SIGTERM ends the run.
#
# Prints each request that reaches the driver as it comes (and with LAB_TRACE=1 the trace).
# Writes into RUN_DIR: start.time (wall clock when the service was first started), trace.log
# (each trace line behind the wall clock at which it came), service.rc, service.log (the log
# library's records), driver.log (each request that reached the driver stand-in), and
# files/ (the gateway file, resource file and lease files as the service saw them).
set -u
export LC_ALL=C
# It writes /etc and mounts over /run: only where those are the sandbox's own.
[ "${LINEDETECT_SANDBOX:-}" = 1 ] || { echo "gateway.sh: runs only inside test/support/sandbox" >&2; exit 1; }
run=$1
# shellcheck source=/dev/null
source "$run/gateway.env"
source "$LAB_REPO/lab/lib/common.sh"
service_log=/var/tmp/linedetect.log # where the lab's resource file sends the log

dhcp_pids=()
service_pid="" # the loop that runs the service; the service's own is in RUN_DIR/service.pid
stop_all()
{
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    [ -s "$run/service.pid" ] && kill "$(cat "$run/service.pid")" 2>/dev/null
    [ ${#dhcp_pids[@]} -gt 0 ] && kill "${dhcp_pids[@]}" 2>/dev/null
}
trap 'stop_all; exit 143' TERM INT

mkdir -p "${LAB_GATEWAY_FILE%/*}" "${LAB_SERVICE_RESOURCE%/*}" "${LAB_DEVICE%/*}" \
    "$LAB_LEASE_DIR" "$run/files"
cp "$run/gateway.conf" "$LAB_GATEWAY_FILE"
sed "s|^Output *=.*|Output = $service_log|" "$LAB_RESOURCE_FILE" >"$LAB_SERVICE_RESOURCE"
: >"$LAB_DEVICE"
: >"$LAB_DEVICE.refuse"

# This appliance has no systemd (the hooks must not find the machine's), and its /run is its
# own: the service's status file and the hooks' state go there, never to the machine's.
mount -t tmpfs -o mode=755 lab /run || exit 1
mkdir -p /etc/init.d
cat >/etc/init.d/linedetect <<EOF
#!/bin/sh
# The lab gateway's start-up script for the service (lab/lib/gateway.sh runs the service).
pid=\$(cat "$run/service.pid" 2>/dev/null)
case "\$1" in
status) [ -n "\$pid" ] && kill -0 "\$pid" 2>/dev/null ;;
restart)
    touch "$run/restart.asked"
    [ -n "\$pid" ] && kill -TERM "\$pid" 2>/dev/null
    # Done once the service runs again, as a real restart returns.
    while [ -e "$run/restart.asked" ]; do sleep 0.05; done
    ;;
*) exit 2 ;;
esac
EOF
chmod 755 /etc/init.d/linedetect

# The DHCP lines first: the service reads their lease files once, at start-up.
for entry in $LAB_DHCP_LINES; do
    line=${entry%%:*} ifname=${entry#*:}
    LAB_LINE=$line LAB_UDHCPC_HOOK=$LAB_UDHCPC_HOOK \
        LAB_EVENT_LOG=$run/dhcp-events.log LAB_ROUTING=$LAB_ROUTING \
        $LAB_UDHCPC -f -i "$ifname" -s "$LAB_REPO/lab/lib/dhcp-event" -t 20 -T 1 -A 1 \
        >>"$run/dhcp-client.log" 2>&1 &
    dhcp_pids+=($!)
done
for entry in $LAB_DHCP_LINES; do
    lease=$(lab_lease_file "${entry%%:*}")
    for _ in $(seq 200); do
        [ -s "$lease" ] && break
        sleep 0.1
    done
    [ -s "$lease" ] || echo "gateway: no lease for ${entry#*:} after 20 s" >&2
done
touch "$run/gateway.ready"
while [ ! -e "$run/gateway.go" ]; do sleep 0.05; done

# rel_time T0_US NOW: NOW (seconds.micros) as "[ SSSS.ss]" after T0_US.
rel_time()
{
    local rel=$(((${2/./} - $1) / 10000))
    printf '[%4d.%02d]' $((rel / 100)) $((rel % 100))
}

# Each trace line is stamped with the wall clock as it arrives (the service's stdout is line
# buffered) into trace.log, for the timeline; with LAB_TRACE=1 the terminal shows it too,
# against the start of the run.
stamp()
{
    local t0=$1 line now
    while IFS= read -r line; do
        now=${EPOCHREALTIME}
        echo "$now $line" >>"$run/trace.log"
        [ "${LAB_TRACE:-0}" = 1 ] && echo "$(rel_time "$t0" "$now") $line"
    done
}

# Each request as it reaches the driver stand-in, on the terminal: the line as the service
# numbers it, its section and interface, the verdict, and whether the driver took it.
# Polls the stand-in's log until the service has ended, then reads what is left.
show_verdicts()
{
    local t0=$1 index mode ifname rest stamp ifn state result pending="" last=0
    declare -A name
    if [ -f "$run/lines.tsv" ]; then
        while IFS=$'\t' read -r index mode ifname rest; do
            name[$ifname]="line $index (WAN_INTERFACE_$((index + 1)), $ifname)"
        done <"$run/lines.tsv"
    fi
    exec 4<"$LAB_DEVICE.log"
    while :; do
        [ -e "$run/service.rc" ] && last=1
        while IFS= read -r rest <&4 || { pending+=$rest; false; }; do
            rest=$pending$rest pending=""
            read -r stamp ifn state result <<<"$rest"
            [ "$state" = 1 ] && state=good || state=trouble
            echo "$(rel_time "$t0" "$stamp") driver  ${name[$ifn]:-$ifn}: $state, $result"
        done
        [ $last = 1 ] && break
        sleep 0.1
    done
    exec 4<&-
}

rm -f "$run/trace.fifo"
mkfifo "$run/trace.fifo"
: >"$LAB_DEVICE.log"
start=${EPOCHREALTIME}
echo "$start" >"$run/start.time.new"
stamp "${start/./}" <"$run/trace.fifo" &
stamp_pid=$!
show_verdicts "${start/./}" &
verdicts_pid=$!
# serve: the service, started again after each restart that the start-up script asked for;
# its status once it ends otherwise.
serve()
{
    local pid rc
    while :; do
        # The sanitizer runtime must come first; the soak's clock library before the stand-in.
        LD_PRELOAD=${LINEDETECT_PRELOAD_FIRST:-}${LAB_SERVICE_PRELOAD:+$LAB_SERVICE_PRELOAD:}$SELECTOR_STANDIN \
            "$LINEDETECT_BIN" app &
        pid=$!
        echo "$pid" >"$run/service.pid"
        echo "${EPOCHREALTIME}" >>"$run/starts.log"
        rm -f "$run/restart.asked"
        wait "$pid"
        rc=$?
        [ -e "$run/restart.asked" ] || return "$rc"
    done
}
serve >"$run/trace.fifo" 2>"$run/service.err" &
service_pid=$!
mv "$run/start.time.new" "$run/start.time"
wait "$service_pid"
rc=$?
service_pid=""
echo "${EPOCHREALTIME}" >"$run/end.time"
echo "$rc" >"$run/service.rc"
wait "$stamp_pid" "$verdicts_pid"
rm -f "$run/trace.fifo"

cp "$LAB_DEVICE.log" "$run/driver.log" 2>/dev/null || : >"$run/driver.log"
cp "$service_log" "$run/service.log" 2>/dev/null || : >"$run/service.log"
cp "$LAB_LEASE_DIR"/eth*.conf "$run/files/" 2>/dev/null
cp "$LAB_GATEWAY_FILE" "$LAB_SERVICE_RESOURCE" "$run/files/" 2>/dev/null
stop_all
wait
exit "$rc"
