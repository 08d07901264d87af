#!/usr/bin/env bash
# The package under real init systems, in containers booted with systemd-nspawn from one
# Debian 12 root (test/system/debian_root): first systemd as PID 1, with the device cgroup
# enforced, for the unit and the maintainer scripts; then busybox init, for the init script.
# Two WAN lines, eth2 and eth3, are veth pairs whose far ends hold a dnsmasq each; the
# selector device is a real character node, which the preloaded driver stand-in opens
# itself, so that the unit's DeviceAllow= decides whether the service gets it.
#
# Usage (inside test/support/sandbox, as root):
#   test/system/init_system_test.sh ROOT DEB STANDIN_BUILD
# ROOT is the root file system (left untouched: each container writes to an overlay of its
# own), DEB the amd64 package, STANDIN_BUILD the build whose platform/ holds the stand-ins
# that serve the installed binary. Prints PASS or FAIL per check; exits 0 when all passed.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
root=$1 deb=$2 standins=$3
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

# boot NAME [nspawn arguments...]: a container on a fresh overlay of the root, started from
# a cgroup of its own, with CAP_BPF and the bpf system call so that its systemd can enforce
# DeviceAllow=. Sets $merged (its root, seen from here) and $leader (its PID 1).
boot()
{
    local name=$1 dir=$work/$1 cg=$cgroup_base/$1
    shift
    mkdir -p "$dir/upper" "$dir/work" "$dir/merged" || return 1
    mount -t overlay "$name" -o "lowerdir=$root,upperdir=$dir/upper,workdir=$dir/work" \
        "$dir/merged" || return 1
    merged=$dir/merged
    prepare "$merged" || return 1
    mkdir "$cg" || return 1
    (
        echo "$BASHPID" >"$cg/cgroup.procs" || exit 1
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no \
            --keep-unit --machine="$name" --directory="$merged" --console=passive \
            --network-namespace-path="$gateway_net" --capability=CAP_BPF \
            --system-call-filter=bpf "$@"
    ) >"$dir/console.log" 2>&1 &
    nspawn_pid=$!
    until_true 60 find_leader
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
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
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
    kill "${dns_pids[@]}" "$netns_holder" 2>/dev/null
}
trap cleanup EXIT

standin_dir=/usr/local/lib/linedetect
node=/dev/kalvet/KalvetTovrand
device_log=$node.log
# /dev/net/tun's numbers: a device that opens for anyone, and one that DevicePolicy=closed
# does not let through by itself.
node_numbers=(10 200)

# prepare MERGED: what the appliance provides, written into the container's root before it
# boots: the gateway file, the stand-ins and the environment that preloads them, the package.
prepare()
{
    local m=$1 i
    mkdir -p "$m/etc/kalvet" "$m$standin_dir" "$m/root" || return 1
    for i in "${!line_ifs[@]}"; do
        printf '[WAN_INTERFACE_%d]\nWan = %s\nEnable = 1\nIP = %s\nDNS1 = %s\n' \
            $((i + 1)) "${line_ifs[i]}" "${line_ips[i]}" "${line_dns[i]}"
    done >"$m/etc/kalvet/gateway.conf" || return 1
    cp "$standins/platform/logc/liblogc.so" \
        "$standins/platform/selector/libselector_standin.so" "$m$standin_dir/" || return 1
    printf 'LD_LIBRARY_PATH=%s\nLD_PRELOAD=%s/libselector_standin.so\n' "$standin_dir" \
        "$standin_dir" >"$m/etc/default/linedetect" || return 1
    # For busybox init: nothing to run at boot; it waits and reaps.
    echo '::sysinit:/bin/true' >"$m/etc/inittab" || return 1
    cp "$deb" "$m/opt/linedetect.deb"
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
prop() { inside systemctl show -P "$1" "$unit"; }
prop_is() { [ "$(prop "$1")" = "$2" ]; }
# Active under a main PID other than $1.
running_anew() { prop_is ActiveState active && [ "$(prop MainPID)" != 0 ] && [ "$(prop MainPID)" != "$1" ]; }
# Restarted at least $1 times in all.
restarts_reach() { [ "$(prop NRestarts)" -ge "$1" ]; }
unit_journal() { inside journalctl -q -o cat -u "$unit"; }
journal_has() { unit_journal | grep -qF -- "$1"; }
pid_journal_has() { inside journalctl -q -o cat "_PID=$1" | grep -qF -- "$2"; }

# A oneshot unit that reads the node, under DevicePolicy=closed with the extra directives.
device_probe()
{
    inside sh -c "printf '[Service]\nType=oneshot\nDevicePolicy=closed\n%s\nExecStart=/bin/sh -c \": <$node\"\n' '$1' \
        >/run/systemd/system/device-probe.service && systemctl daemon-reload &&
        systemctl start device-probe.service" >/dev/null 2>&1
}

systemd_checks()
{
    local pid sig resource=/app/resource/TarnQuillet.ini
    check_prefix="systemd: "
    check "the container boots to a running system" \
        until_true 120 eval 'inside systemctl is-system-running --wait 2>/dev/null | grep -qx running' ||
        { tail -n 30 "$work/systemd/console.log"; return 1; }
    make_node
    # Without these, every check of DeviceAllow= below would pass whatever it says.
    check "the device cgroup is enforced: DevicePolicy=closed keeps the node shut" \
        eval '! device_probe ""' || return 1
    check "the device cgroup is enforced: DeviceAllow= of its path opens it" \
        device_probe "DeviceAllow=$node r" || return 1

    check "dpkg -i installs the package" quiet_inside dpkg -i --force-confold /opt/linedetect.deb ||
        return 1
    check "the unit is enabled" eval '[ "$(inside systemctl is-enabled $unit)" = enabled ]'
    check "the unit is started" until_true 30 prop_is ActiveState active
    check "the first verdicts reach the driver through the device cgroup" \
        until_true 60 verdicts_at_driver || unit_journal | tail -n 20
    pid=$(prop MainPID)
    check "the init script hands over to systemctl: no second service" \
        eval 'quiet_inside /etc/init.d/linedetect start && one_service && prop_is MainPID "$pid"'

    for sig in HUP USR1; do
        pid=$(prop MainPID)
        quiet_inside sh -c "kill -s $sig $pid"
        check "after SIG$sig it runs again, under a new PID" until_true 60 running_anew "$pid"
    done

    # No node when the unit starts, so DeviceAllow= has nothing to resolve; the node then
    # appears, as when the driver loads after the service at boot.
    quiet_inside systemctl stop "$unit"
    remove_node
    clear_device_log
    quiet_inside systemctl start "$unit"
    sleep 5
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

    pid=$(prop MainPID)
    quiet_inside systemctl stop "$unit"
    check "systemctl stop: status 0, a clean result" \
        eval 'prop_is ExecMainStatus 0 && prop_is Result success && prop_is ActiveState inactive'
    check "systemctl stop: the end line is in the journal" \
        until_true 30 pid_journal_has "$pid" "Mutiline state detect end."

    quiet_inside systemctl start "$unit"
    until_true 30 prop_is ActiveState active
    pid=$(prop MainPID)
    check "an upgrade (dpkg -i again) restarts it" \
        eval 'quiet_inside dpkg -i --force-confold /opt/linedetect.deb && until_true 30 running_anew "$pid"'
    check "dpkg -r leaves no service running" \
        eval 'quiet_inside dpkg -r linedetect && until_true 30 no_service'
    check "dpkg --purge leaves nothing of the package" \
        eval 'quiet_inside dpkg --purge linedetect && nothing_left'
}

# No file of the package, no enablement for systemd or sysv-rc, no state of either helper.
nothing_left()
{
    local f
    inside sh -c 'ls -d /etc/systemd/system/linedetect.service /etc/systemd/system/*/linedetect.service \
        /etc/rc?.d/[SK]??linedetect /run/linedetect.lock \
        /var/lib/systemd/deb-systemd-helper-*/*linedetect* \
        /var/lib/systemd/deb-systemd-helper-enabled/*/linedetect.service 2>/dev/null' |
        grep . && return 1
    for f in "${package_files[@]}"; do
        quiet_inside test -e "$f" && { echo "left: $f"; return 1; }
    done
    return 0
}

# --- under busybox init -----------------------------------------------------------------

script=/etc/init.d/linedetect
# init_script ACTION: what it printed goes to $work/init.out, shown when a check fails.
init_script() { inside "$script" "$@" >"$work/init.out" 2>&1; }
shown() { "$@" || { cat "$work/init.out"; return 1; }; }

busybox_checks()
{
    local results
    check_prefix="busybox init: "
    check "busybox init runs as PID 1" \
        until_true 30 eval '[[ $(inside readlink /proc/1/exe) == */busybox ]]' || return 1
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
    check "dpkg -r stops it: no service left" \
        eval 'quiet_inside dpkg -r linedetect && no_service'
    check "dpkg --purge leaves nothing of the package" \
        eval 'quiet_inside dpkg --purge linedetect && nothing_left'
}

# --- the run ----------------------------------------------------------------------------

mapfile -t package_files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
for i in "${!line_ifs[@]}"; do
    line_up "$i" || abort "cannot set up line ${line_ifs[i]}"
done
in_gateway_net ip link set lo up

if boot systemd --boot; then
    systemd_checks
else
    check "systemd-nspawn starts the systemd container" false
fi
shutdown_container

if boot busybox /bin/busybox init; then
    busybox_checks
else
    check "systemd-nspawn starts the busybox container" false
fi
check_prefix=
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
