#!/usr/bin/env bash
# The package under real init systems, in containers booted with systemd-nspawn from Debian
# 12 roots (test/system/debian_root): first systemd as PID 1, with the device cgroup
# enforced, for the unit and the maintainer scripts; then Debian's sysvinit and busybox init,
# for the init script and the maintainer scripts' sysv-rc side.
# Two WAN lines, eth2 and eth3, are veth pairs whose far ends hold a dnsmasq each; the
# selector device is a real character node, which the preloaded driver stand-in opens
# itself, so that the unit's DeviceAllow= decides whether the service gets it.
#
# Usage (inside test/support/sandbox, as root):
#   test/system/init_system_test.sh ROOT SYSV_ROOT DEB STANDIN_BUILD
# ROOT is the root file system with systemd, SYSV_ROOT the one with sysvinit (both left
# untouched: each container writes to an overlay of its own), DEB the amd64 package,
# STANDIN_BUILD the build whose platform/ holds the stand-ins that serve the installed binary.
# Prints PASS or FAIL per check and the counts; exits 0 when all passed. Every signal it
# sends goes to a process it has named by a positive PID, or through systemctl kill.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
root=$1 sysv_root=$2 deb=$3 standins=$4
# shellcheck source=test/support/checks.sh
source "$repo/test/support/checks.sh"

abort()
{
    echo "FAIL: $*"
    exit 1
}

[ "${LINEDETECT_SANDBOX:-}" = 1 ] || abort "runs only inside test/support/sandbox"

work=$(mktemp -d /var/tmp/init_system.XXXXXX)
# systemd-nspawn keeps its state in /run: a private one, so that none reaches the machine's.
mount -t tmpfs -o mode=755 init_system_run /run || abort "cannot make /run private"

# --- the cgroups ------------------------------------------------------------------------
# Each container starts from a cgroup of its own under the unified hierarchy: nspawn nests
# its payload under the cgroup it starts from, and two containers started from one cgroup
# would share their units' cgroups.
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    cgroup_fs=/sys/fs/cgroup
else
    cgroup_fs=/sys/fs/cgroup/unified
fi
[ "$(stat -fc %T "$cgroup_fs" 2>/dev/null)" = cgroup2fs ] || abort "no unified cgroup hierarchy"
own_cgroup=$cgroup_fs$(sed -n 's/^0:://p' /proc/self/cgroup)
# Named afresh: another run of this test may be going on beside this one.
cgroup_base=$(mktemp -d "${own_cgroup%/}/linedetect-init-system.XXXXXX") ||
    abort "cannot make a cgroup under $own_cgroup"

# The machine's cgroup file system is the one thing outside the namespaces: its
# directories go, innermost first, once their processes have.
remove_cgroups()
{
    find "$cgroup_base" -depth -type d -exec rmdir {} + 2>/dev/null
}

# --- the lines --------------------------------------------------------------------------
# The gateway's network namespace, which both containers join; held by a sleeping process.
unshare --net sleep infinity &
netns_holder=$!
gateway_net=/proc/$netns_holder/ns/net
in_gateway_net() { nsenter --net="$gateway_net" "$@"; }

line_ifs=(eth2 eth3)
line_ips=(198.51.100.10 203.0.113.10)
line_dns=(198.51.100.53 203.0.113.53)
dns_pids=()

# line_up INDEX: the veth pair, its addresses and the line's DNS server.
line_up()
{
    local i=$1 isp=isp${line_ifs[$1]#eth}
    local prefix=${line_ips[i]%.*}
    ip link add "$isp" type veth peer name "${line_ifs[i]}" netns "$netns_holder" &&
        ip addr add "${line_dns[i]}/24" dev "$isp" &&
        ip link set "$isp" up &&
        in_gateway_net ip addr add "${line_ips[i]}/24" dev "${line_ifs[i]}" &&
        in_gateway_net ip link set "${line_ifs[i]}" up || return 1
    dnsmasq --keep-in-foreground --port=53 --listen-address="${line_dns[i]}" --bind-interfaces \
        --no-resolv --no-hosts --no-poll --address="/#/$prefix.1" --user=root \
        --pid-file="$work/dns$i.pid" 2>"$work/dns$i.err" &
    dns_pids+=($!)
    until_true 10 test -s "$work/dns$i.pid"
}

# --- the containers ---------------------------------------------------------------------
nspawn_pid=
leader=

# boot NAME LOWER [nspawn arguments...]: a container on a fresh overlay of the root LOWER,
# started from a cgroup of its own, with CAP_BPF and the bpf system call so that its systemd
# can enforce DeviceAllow=. Its console is read by nspawn into NAME/console.log (shown when
# a container does not come up), so that a full console never blocks its PID 1. Sets
# $merged (its root, seen from here) and $leader (its PID 1).
boot()
{
    local name=$1 lower=$2 dir=$work/$1 cg=$cgroup_base/$1
    shift 2
    mkdir -p "$dir/upper" "$dir/work" "$dir/merged" || return 1
    mount -t overlay "$name" -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" \
        "$dir/merged" || return 1
    merged=$dir/merged
    prepare "$merged" "$name" || return 1
    mkdir "$cg" || return 1
    (
        echo "$BASHPID" >"$cg/cgroup.procs" || exit 1
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no \
            --keep-unit --machine="$name" --directory="$merged" --console=read-only \
            --network-namespace-path="$gateway_net" --capability=CAP_BPF \
            --system-call-filter=bpf "$@"
    ) </dev/null >"$dir/console.log" 2>&1 &
    nspawn_pid=$!
    until_true 60 find_leader
}

# signal SIGNAL PID: only to a positive PID, never 0 or -1 (a process group, or every
# process this one may signal, which reach beyond the container). The container's shell
# sends it: the root has no kill program.
signal()
{
    case $1:$2 in
    *[!A-Z:0-9]* | *: | *:0 | *:*[!0-9]*)
        echo "signal: no process to send SIG$1 to (PID '$2')"
        return 1
        ;;
    esac
    quiet_inside sh -c "kill -s $1 $2"
}

# The container's PID 1 is the child of nspawn in a PID namespace of its own (for a moment
# nspawn has another child, in this one).
find_leader()
{
    local pid
    for pid in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
        if [ "$(readlink "/proc/$pid/ns/pid")" != "$(readlink /proc/self/ns/pid)" ]; then
            leader=$pid
            return 0
        fi
    done
    return 1
}

shutdown_container()
{
    [ -n "$nspawn_pid" ] || return 0
    [ "${leader:-0}" -gt 1 ] && kill -KILL "$leader" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
    nspawn_pid='' leader=''
}

# inside COMMAND...: COMMAND in the container's namespaces and root, with a plain
# environment. It stays in this script's cgroup, out of reach of the units' device rules.
inside()
{
    nsenter --target="$leader" --all --root --wd \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
quiet_inside() { inside "$@" >/dev/null 2>&1; }

cleanup()
{
    shutdown_container
    remove_cgroups
    local pid
    for pid in "${dns_pids[@]}" "$netns_holder"; do
        [ "${pid:-0}" -gt 1 ] && kill "$pid" 2>/dev/null
    done
}
trap cleanup EXIT

standin_dir=/usr/local/lib/linedetect
node=/dev/kalvet/KalvetTovrand
device_log=$node.log
# /dev/net/tun's numbers: a device that opens for anyone, and one that DevicePolicy=closed
# does not let through by itself.
node_numbers=(10 200)

# prepare MERGED NAME: what the appliance provides, written into the container's root before
# it boots: the gateway file, the stand-ins and the environment that preloads them, the
# packages (the one under test, and the upgrade made of it).
prepare()
{
    local m=$1 name=$2 i
    mkdir -p "$m/etc/kalvet" "$m$standin_dir" "$m/root" || return 1
    for i in "${!line_ifs[@]}"; do
        printf '[WAN_INTERFACE_%d]\nWan = %s\nEnable = 1\nIP = %s\nDNS1 = %s\n' \
            $((i + 1)) "${line_ifs[i]}" "${line_ips[i]}" "${line_dns[i]}"
    done >"$m/etc/kalvet/gateway.conf" || return 1
    cp "$standins/platform/logc/liblogc.so" \
        "$standins/platform/selector/libselector_standin.so" "$m$standin_dir/" || return 1
    printf 'LD_LIBRARY_PATH=%s\nLD_PRELOAD=%s/libselector_standin.so\n' "$standin_dir" \
        "$standin_dir" >"$m/etc/default/linedetect" || return 1
    case $name in
    # For busybox init: nothing to run at boot; it waits and reaps.
    busybox) echo '::sysinit:/bin/true' >"$m/etc/inittab" || return 1 ;;
    # No terminals in the container for sysvinit's gettys.
    sysvinit) sed -i '/getty/d' "$m/etc/inittab" || return 1 ;;
    esac
    cp "$deb" "$m/opt/linedetect.deb" && cp "$upgrade_deb" "$m/opt/linedetect-upgrade.deb"
}

# The device node, made from outside the units, and the record of the stand-in.
make_node() { quiet_inside sh -c "mkdir -p /dev/kalvet && mknod $node c ${node_numbers[*]}"; }
remove_node() { quiet_inside rm -f "$node"; }
clear_device_log() { quiet_inside sh -c ": >$device_log"; }
# Every line's good verdict accepted by the driver stand-in.
verdicts_at_driver()
{
    local ifname
    for ifname in "${line_ifs[@]}"; do
        quiet_inside grep -q "^[0-9.]* $ifname 1 accepted\$" "$device_log" || return 1
    done
}

# The processes running the installed binary, in the container.
service_pids()
{
    inside sh -c 'for p in /proc/[0-9]*; do
        case $(readlink "$p/exe" 2>/dev/null) in
        /usr/sbin/linedetect | "/usr/sbin/linedetect (deleted)") echo "${p#/proc/}" ;;
        esac
    done'
}
no_service() { [ -z "$(service_pids)" ]; }
one_service() { [ "$(service_pids | wc -l)" -eq 1 ]; }

# --- under systemd ----------------------------------------------------------------------

unit=linedetect.service
path_unit=linedetect.path
prop() { inside systemctl show -P "$1" "$unit"; }
prop_is() { [ "$(prop "$1")" = "$2" ]; }
# Active under a main PID other than $1.
running_anew() { prop_is ActiveState active && [ "$(prop MainPID)" != 0 ] && [ "$(prop MainPID)" != "$1" ]; }
# Restarted at least $1 times in all.
restarts_reach() { [ "$(prop NRestarts)" -ge "$1" ]; }
unit_journal() { inside journalctl -q -o cat -u "$unit"; }
is_active() { [ "$(inside systemctl is-active "$1")" = active ]; }
journal_has() { unit_journal | grep -qF -- "$1"; }
pid_journal_has() { inside journalctl -q -o cat "_PID=$1" | grep -qF -- "$2"; }
# systemctl kill: the signal goes to the unit's main process, or nowhere when it has none.
kill_main() { quiet_inside systemctl kill --kill-who=main --signal="$1" "$unit"; }
# The drop-in NAME with the [Service] lines given, or none when no lines are given.
drop_in() # NAME [LINE...]
{
    local name=$1 dir=/run/systemd/system/$unit.d
    shift
    if [ $# -gt 0 ]; then
        inside sh -c "mkdir -p $dir && printf '[Service]\n' >$dir/$name.conf" &&
            for line in "$@"; do inside sh -c "echo '$line' >>$dir/$name.conf"; done
    else
        quiet_inside rm -f "$dir/$name.conf"
    fi
    quiet_inside systemctl daemon-reload
}

# A oneshot unit that reads the node, under DevicePolicy=closed with the extra directives:
# whether this systemd enforces the device policy at all.
device_probe()
{
    inside sh -c "printf '[Service]\nType=oneshot\nDevicePolicy=closed\n%s\nExecStart=/bin/sh -c \": <$node\"\n' '$1' \
        >/run/systemd/system/device-probe.service && systemctl daemon-reload &&
        systemctl start device-probe.service" >/dev/null 2>&1
}

# in_unit_cgroup COMMAND: a shell command run in linedetect.service's own cgroup, so under
# the device program that systemd made of the unit's DevicePolicy= and DeviceAllow=.
in_unit_cgroup()
{
    local cg
    cg=$(prop ControlGroup)
    [ -n "$cg" ] && quiet_inside sh -c "echo \$\$ >/sys/fs/cgroup$cg/cgroup.procs && $1"
}

# FIELD of the main process's /proc status is VALUE.
main_status_is() # FIELD VALUE
{
    local pid
    pid=$(prop MainPID)
    [ "${pid:-0}" -gt 1 ] &&
        inside cat "/proc/$pid/status" | awk -v f="$1:" -v v="$2" '$1 == f { ok = ($2 == v) } END { exit !ok }'
}

main_environment_has() # NAME=VALUE
{
    local pid
    pid=$(prop MainPID)
    [ "${pid:-0}" -gt 1 ] && inside cat "/proc/$pid/environ" | tr '\0' '\n' | grep -qxF "$1"
}

# The unit's exposure as systemd-analyze security scores it.
exposure() { inside systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
max_exposure=2.0
exposure_low()
{
    local score
    score=$(exposure)
    echo "exposure of $unit: ${score:-none} (at most $max_exposure)"
    awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s != "" && s + 0 <= m + 0) }'
}

# The sandbox of the running service: its process's own attributes, and the unit's settings
# that no process attribute shows.
sandbox_checks()
{
    local row field value
    for row in CapBnd:0000000000000000 CapEff:0000000000000000 CapPrm:0000000000000000 \
        CapAmb:0000000000000000 NoNewPrivs:1 Seccomp:2; do
        field=${row%%:*} value=${row#*:}
        check "its process: $field $value" main_status_is "$field" "$value"
    done
    # char-rtc comes with ProtectClock=.
    check "its own device policy: the node read-only, nothing else" \
        eval 'prop_is DevicePolicy closed &&
            [ "$(prop DeviceAllow | LC_ALL=C sort | tr "\n" ";")" = "$node r;char-rtc r;" ]' ||
        echo "DevicePolicy=$(prop DevicePolicy) DeviceAllow=$(prop DeviceAllow | tr '\n' ';')"
    check "in its cgroup the node opens for reading" in_unit_cgroup ": <$node"
    check "in its cgroup the node does not open for writing" eval '! in_unit_cgroup ": >>$node"'
    check "systemd-analyze security scores the unit's exposure low" exposure_low
}

# Six restarts in a row, as the DHCP hooks ask for when leases change: each one starts it.
restart_burst()
{
    local n
    for n in 1 2 3 4 5 6; do
        quiet_inside systemctl restart "$unit" || { echo "restart $n failed"; return 1; }
    done
    prop_is ActiveState active
}

# A start job for network-online.target that never ends, as while a line has no carrier and
# a wait-online service waits for it; undone with "stop".
online_blocked() # start|stop
{
    if [ "$1" = start ]; then
        inside sh -c "printf '[Unit]\nBefore=network-online.target\n[Service]\nType=oneshot\nExecStart=/bin/sleep infinity\nTimeoutStartSec=infinity\n' \
            >/run/systemd/system/online-blocker.service && systemctl daemon-reload &&
            systemctl stop network-online.target &&
            systemctl start --no-block online-blocker.service network-online.target" >/dev/null 2>&1
    else
        quiet_inside systemctl stop online-blocker.service network-online.target
    fi
}

# Lines of the unit's journal.
journal_lines() { unit_journal | wc -l; }

# An unreadable gateway file: failed, quiet, and started again by the path unit once the
# file is back.
gateway_checks()
{
    local before lines
    quiet_inside mv /etc/kalvet/gateway.conf /etc/kalvet/away
    before=$(journal_lines)
    # The start job waits for READY=1, which a service that ends first never sends.
    check "no gateway file: systemctl restart reports the failed start" \
        eval '! quiet_inside systemctl restart "$unit"'
    check "no gateway file: the unit is failed, not restarted" until_true 30 prop_is ActiveState failed
    check "no gateway file: systemctl --failed lists it" \
        eval 'inside systemctl --failed --plain --no-legend | grep -q "$unit"'
    # The path unit is what brings it back: it must be waiting.
    check "no gateway file: the path unit waits for it" is_active "$path_unit"
    lines=$(($(journal_lines) - before))
    check "no gateway file: the journal stays quiet ($lines lines)" eval '[ "$lines" -le 15 ] && prop_is ActiveState failed'
    clear_device_log
    quiet_inside mv /etc/kalvet/away /etc/kalvet/gateway.conf
    check "the gateway file back: the service starts by itself" until_true 60 prop_is ActiveState active
    check "the gateway file back: verdicts reach the driver" until_true 60 verdicts_at_driver
}

# The watchdog: a loop that no longer runs (SIGSTOP) is ended and the unit restarted. A
# short period for the test, the rest as shipped.
watchdog_checks()
{
    local pid
    drop_in watchdog WatchdogSec=2
    quiet_inside systemctl restart "$unit"
    until_true 30 prop_is ActiveState active
    pid=$(prop MainPID)
    kill_main STOP
    check "a stopped loop: the watchdog ends it and the unit runs again" until_true 60 running_anew "$pid"
    check "a stopped loop: the journal names the watchdog" journal_has "Watchdog timeout"
    drop_in watchdog
    quiet_inside systemctl restart "$unit"
}

# The example drop-in: the service as a user of its own, the node readable by its group.
user_checks()
{
    local uid
    quiet_inside groupadd --system kalvet
    quiet_inside useradd --system --user-group --no-create-home --shell /usr/sbin/nologin linedetect
    uid=$(inside id -u linedetect)
    quiet_inside sh -c "chgrp kalvet $node && chmod 0640 $node && : >$device_log && chown linedetect $device_log"
    quiet_inside sh -c "mkdir -p /etc/systemd/system/$unit.d &&
        cp /usr/share/doc/linedetect/examples/user.conf /etc/systemd/system/$unit.d/user.conf &&
        systemctl daemon-reload && systemctl restart $unit"
    check "the user drop-in: it runs as that user" main_status_is Uid "$uid"
    check "the user drop-in: /run/linedetect is that user's" \
        eval '[ "$(inside stat -c %u /run/linedetect)" = "$uid" ]'
    check "the user drop-in: verdicts reach the driver" until_true 60 verdicts_at_driver ||
        unit_journal | tail -n 20
    quiet_inside sh -c "rm -r /etc/systemd/system/$unit.d && chgrp root $node && chmod 0600 $node &&
        chown root $device_log && systemctl daemon-reload && systemctl restart $unit"
}

systemd_checks()
{
    local pid sig resource=/app/resource/TarnQuillet.ini
    check_prefix="systemd: "
    check "the container boots to a running system" \
        until_true 120 eval 'inside systemctl is-system-running --wait 2>/dev/null | grep -qx running' ||
        { tail -n 30 "$work/systemd/console.log"; return 1; }
    make_node
    # Without these, every check of the device policy below would pass whatever it says.
    check "the device cgroup is enforced: DevicePolicy=closed keeps the node shut" \
        eval '! device_probe ""' || return 1
    check "the device cgroup is enforced: DeviceAllow= of its path opens it" \
        device_probe "DeviceAllow=$node r" || return 1

    check "dpkg -i installs the package" quiet_inside dpkg -i --force-confold /opt/linedetect.deb ||
        return 1
    check "the unit and its path unit are enabled" \
        eval '[ "$(inside systemctl is-enabled $unit $path_unit | sort -u)" = enabled ]'
    check "the unit is started" until_true 30 prop_is ActiveState active
    check "the first verdicts reach the driver through the device cgroup" \
        until_true 60 verdicts_at_driver || unit_journal | tail -n 20
    check "systemctl status shows the service's summary" \
        eval 'inside systemctl status --no-pager $unit | grep -q "Status: \""'
    pid=$(prop MainPID)
    check "the init script hands over to systemctl: no second service" \
        eval 'quiet_inside /etc/init.d/linedetect start && one_service && prop_is MainPID "$pid"'
    sandbox_checks

    for sig in HUP USR1 TERM; do
        pid=$(prop MainPID)
        kill_main "$sig"
        check "after SIG$sig from outside it runs again, under a new PID" until_true 60 running_anew "$pid"
    done
    check "six restarts in a row all start it" restart_burst
    quiet_inside systemctl reset-failed "$unit"
    quiet_inside systemctl start "$unit"

    online_blocked start
    quiet_inside systemctl stop "$unit"
    quiet_inside systemctl start --no-block "$unit"
    check "it starts while network-online.target waits for a line" until_true 30 prop_is ActiveState active
    online_blocked stop

    watchdog_checks
    gateway_checks

    # No node when the unit starts, so DeviceAllow= has nothing to resolve; the node then
    # appears, as when the driver loads after the service at boot.
    quiet_inside systemctl stop "$unit"
    remove_node
    clear_device_log
    quiet_inside systemctl start "$unit"
    until_true 30 prop_is ActiveState active
    make_node
    check "a node that appears after the start: verdicts reach the driver" \
        until_true 120 verdicts_at_driver || unit_journal | tail -n 20

    # Output to a file that the read-only file system of the unit keeps it from opening.
    quiet_inside sed -i.good 's|^Output = .*|Output = /var/log/linedetect.log|' "$resource"
    quiet_inside systemctl restart "$unit"
    check "a resource file the log library cannot use: its reason is in the journal" \
        until_true 60 journal_has "logc: Init failed: resource file $resource: line"
    # The count starts afresh with the restart asked for.
    check "the failed start is restarted, again and again" until_true 60 restarts_reach 2
    quiet_inside mv "$resource.good" "$resource"
    clear_device_log
    check "once the resource file is mended, verdicts reach the driver" \
        until_true 60 verdicts_at_driver

    user_checks

    pid=$(prop MainPID)
    quiet_inside systemctl stop "$unit"
    check "systemctl stop: status 0, a clean result" \
        eval 'prop_is ExecMainStatus 0 && prop_is Result success && prop_is ActiveState inactive'
    check "systemctl stop: the end line is in the journal" \
        until_true 30 pid_journal_has "$pid" "Mutiline state detect end."

    quiet_inside systemctl start "$unit"
    until_true 30 prop_is ActiveState active
    pid=$(prop MainPID)
    check "an upgrade whose unit changed (dpkg -i): it runs anew, under the new unit" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect-upgrade.deb &&
            until_true 30 running_anew "$pid" && main_environment_has "$upgrade_variable"'
    check "dpkg -r leaves no service running" \
        eval 'quiet_inside dpkg -r linedetect && until_true 30 no_service'
    check "dpkg --purge leaves nothing of the package" \
        eval 'quiet_inside dpkg --purge linedetect && nothing_left'
}

# No file of the package, no enablement for systemd or sysv-rc, no state of either helper.
nothing_left()
{
    local f
    inside sh -c 'ls -d /etc/systemd/system/linedetect.* /etc/systemd/system/*/linedetect.* \
        /etc/rc?.d/[SK]??linedetect /run/linedetect.lock \
        /var/lib/systemd/deb-systemd-helper-*/*linedetect* \
        /var/lib/systemd/deb-systemd-helper-enabled/*/linedetect.* 2>/dev/null' |
        grep . && return 1
    for f in "${package_files[@]}"; do
        quiet_inside test -e "$f" && { echo "left: $f"; return 1; }
    done
    return 0
}

# --- under sysvinit and busybox init ----------------------------------------------------

script=/etc/init.d/linedetect
# init_script ACTION: what it printed goes to $work/init.out, shown when a check fails.
init_script() { inside "$script" "$@" >"$work/init.out" 2>&1; }
shown() { "$@" || { cat "$work/init.out"; return 1; }; }
# status_is STATUS: the init script's status action exits with STATUS.
status_is()
{
    local status=0
    init_script status || status=$?
    [ "$status" -eq "$1" ] || { echo "status exited $status"; cat "$work/init.out"; return 1; }
}
# The daemon's process runs a binary that is still on disk (not one an upgrade replaced).
current_binary()
{
    local pid
    pid=$(service_pids | head -n 1)
    [ -n "$pid" ] && [ "$(inside readlink "/proc/$pid/exe")" = /usr/sbin/linedetect ]
}

# stop waits for the daemon's end: with the daemon stopped (SIGSTOP), so that the SIGTERM
# cannot end it, stop must not report success; once the daemon goes on, it ends.
stop_waits()
{
    local pid status=0
    pid=$(service_pids | head -n 1)
    signal STOP "$pid" || return 1
    init_script stop || status=$?
    signal CONT "$pid"
    [ "$status" -ne 0 ] || { echo "stop said it stopped a daemon that still ran"; cat "$work/init.out"; return 1; }
    until_true 30 no_service
}

# The user's process of the daemon's binary: it is no daemon of the init script's. It
# is stopped at once, so that it takes no probe port.
decoy_pid=
decoy_start()
{
    inside sh -c "LD_LIBRARY_PATH=$standin_dir setpriv --reuid=65534 --regid=65534 --clear-groups \
        /usr/sbin/linedetect x >/dev/null 2>&1 & echo \$!" >"$work/decoy.pid"
    decoy_pid=$(cat "$work/decoy.pid")
    signal STOP "$decoy_pid"
}
decoy_runs() { [ -n "$decoy_pid" ] && quiet_inside test -d "/proc/$decoy_pid"; }
root_daemons() { [ "$(service_pids | grep -cvx "$decoy_pid")" -eq "$1" ]; }

# The init script's own actions, under either init, with a daemon that it started running.
script_checks()
{
    local pid
    check "status while it runs: 0" status_is 0
    check "stop waits until the daemon has ended" stop_waits
    check "status once it is stopped: 3" status_is 3

    decoy_start
    check "another user's process of the binary: start starts root's daemon" \
        eval 'shown init_script start && decoy_runs && root_daemons 1'
    pid=$(service_pids | grep -vx "$decoy_pid" | head -n 1)
    check "another user's process of the binary: restart leaves one root daemon, a new one" \
        eval 'shown init_script restart && decoy_runs && root_daemons 1 &&
            ! service_pids | grep -qx "$pid"'
    check "another user's process of the binary: stop leaves it alone" \
        eval 'shown init_script stop && decoy_runs && root_daemons 0'
    signal KILL "$decoy_pid"
    decoy_pid=

    quiet_inside sh -c 'rm -rf /run/linedetect && ln -s /etc /run/linedetect'
    check "a link in place of /run/linedetect: start refuses it and starts nothing" \
        eval '! init_script start && no_service && [ "$(inside stat -c %a /etc)" = 755 ]'
    quiet_inside rm /run/linedetect
    check "start after that succeeds" eval 'shown init_script start && one_service'
}

sysvinit_checks()
{
    local pid
    check_prefix="sysvinit: "
    check "sysvinit reaches runlevel 2" \
        until_true 120 eval '[ "$(inside runlevel 2>/dev/null)" = "N 2" ]' ||
        { tail -n 30 "$work/sysvinit/console.log"; return 1; }
    make_node
    check "dpkg -i installs the package and starts it (sysv-rc)" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect.deb && until_true 30 one_service'
    check "its first verdicts reach the driver" until_true 60 verdicts_at_driver
    pid=$(service_pids)
    check "an upgrade (dpkg -i) restarts it on the new binary" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect-upgrade.deb && one_service &&
            [ "$(service_pids)" != "$pid" ] && current_binary'
    script_checks
    check "dpkg -r stops it: no service left" \
        eval 'quiet_inside dpkg -r linedetect && no_service'
    check "dpkg --purge leaves nothing of the package" \
        eval 'quiet_inside dpkg --purge linedetect && nothing_left'
}

busybox_checks()
{
    local results pid
    check_prefix="busybox init: "
    check "busybox init runs as PID 1" \
        until_true 30 eval '[[ $(inside readlink /proc/1/exe) == */busybox ]]' ||
        { tail -n 30 "$work/busybox/console.log"; return 1; }
    make_node
    check "dpkg -i installs the package, starting nothing without an init system to ask" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect.deb && no_service'
    check "update-rc.d enabled it for the runlevels" \
        quiet_inside sh -c 'ls /etc/rc2.d/S??linedetect && ls /etc/rc0.d/K??linedetect'

    results=$(inside sh -c "$script start & a=\$!; $script start & b=\$!
        wait \$a; status=\$?; wait \$b; echo \$status \$?" 2>&1)
    check "two starts at once both succeed" test "$(echo "$results" | tail -n 1)" = "0 0" ||
        echo "$results"
    check "two starts at once leave one service" one_service
    check "its first verdicts reach the driver" until_true 60 verdicts_at_driver
    check "a third start starts no other" eval 'shown init_script start && one_service'

    pid=$(service_pids)
    check "an upgrade (dpkg -i) restarts it on the new binary" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect-upgrade.deb && one_service &&
            [ "$(service_pids)" != "$pid" ] && current_binary'

    # Removed, as dpkg removes it: the process then runs a deleted file.
    quiet_inside sh -c 'cp -p /usr/sbin/linedetect /opt/linedetect.bin && rm /usr/sbin/linedetect'
    check "stop succeeds once the binary is gone" shown init_script stop
    check "and no service is left" no_service
    quiet_inside mv /opt/linedetect.bin /usr/sbin/linedetect

    # A start whose service dies: WHAT, what breaks it, what mends it.
    local -a dying=(
        "no gateway file (exit 1 at once)|mv /etc/kalvet/gateway.conf /etc/kalvet/away|mv /etc/kalvet/away /etc/kalvet/gateway.conf"
        "no resource file (exit 255 after the log library's retries)|mv /app/resource/TarnQuillet.ini /app/resource/away|mv /app/resource/away /app/resource/TarnQuillet.ini"
    )
    local row what break mend
    for row in "${dying[@]}"; do
        IFS='|' read -r what break mend <<<"$row"
        quiet_inside sh -c "$break"
        check "start reports the failure: $what" eval '! init_script start'
        check "and no service is left: $what" no_service || { cat "$work/init.out"; service_pids; }
        quiet_inside sh -c "$mend"
    done

    check "start after the mends succeeds" eval 'shown init_script start && one_service'
    script_checks
    check "dpkg -r stops it: no service left" \
        eval 'quiet_inside dpkg -r linedetect && no_service'
    check "dpkg --purge leaves nothing of the package" \
        eval 'quiet_inside dpkg --purge linedetect && nothing_left'
}

# --- the run ----------------------------------------------------------------------------

# The upgrade: the same package under a later version, its unit with one more variable in
# the service's environment, so that a service restarted under the unit that systemd had
# loaded before lacks it. (systemd's own trigger reloads the units after dpkg is done, too
# late for the restart.)
upgrade_variable=LINEDETECT_UPGRADED=1
make_upgrade()
{
    local dir=$work/upgrade
    dpkg-deb -R "$deb" "$dir" &&
        sed -i 's/^\(Version: .*\)$/\1+upgrade/' "$dir/DEBIAN/control" &&
        sed -i "s/^\[Service\]\$/[Service]\nEnvironment=$upgrade_variable/" \
            "$dir/usr/lib/systemd/system/linedetect.service" &&
        dpkg-deb -b "$dir" "$work/linedetect-upgrade.deb" >/dev/null &&
        upgrade_deb=$work/linedetect-upgrade.deb
}
make_upgrade || abort "cannot make the upgrade package"

mapfile -t package_files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
for i in "${!line_ifs[@]}"; do
    line_up "$i" || abort "cannot set up line ${line_ifs[i]}"
done
in_gateway_net ip link set lo up

if boot systemd "$root" --boot; then
    systemd_checks
else
    check "systemd-nspawn starts the systemd container" false
fi
shutdown_container

if boot sysvinit "$sysv_root" --boot; then
    sysvinit_checks
else
    check "systemd-nspawn starts the sysvinit container" false
fi
shutdown_container

if boot busybox "$root" /bin/busybox init; then
    busybox_checks
else
    check "systemd-nspawn starts the busybox container" false
fi
check_prefix=
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
