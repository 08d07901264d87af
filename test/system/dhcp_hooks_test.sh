#!/usr/bin/env bash
# The package's DHCP client hooks, inside test/support/sandbox.
#
#   dhcp_hooks_test.sh BUILD_DIR lease
#       The lease part, through each hook run as its client runs it: the lease file of each
#       line that takes its lease from the interface, replacing whatever another user planted
#       at its path (or refusing a directory there), also while that user swaps the path;
#       lease values that are no plain address, or servers that are local, multicast,
#       reserved or this host's, are refused or left out, and none is run; a lease without
#       servers takes the line's own; a lease that keeps changing restarts the service (a
#       stand-in init script) at most once a window, the last change read, each logged.
#   dhcp_hooks_test.sh BUILD_DIR dhclient|dhcpcd|udhcpc
#       The real client (busybox's udhcpc with an appliance's event script that runs the
#       hook) on a veth link to dnsmasq in a network namespace of its own, with the hook where
#       the package puts it and the service run by the package's init script: the first
#       lease restarts the service, which reads it; a renewal that keeps the address writes
#       the same file and restarts nothing; a server that moves the line to another address
#       gets the service restarted on the new one; each restart one record in the system log.
#
# Prints PASS or FAIL per check; exits 0 when all passed, 1 when any failed.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 mode=$2
hooks=$build/packaging/dhcp
# shellcheck source=test/support/checks.sh
source "$repo/test/support/checks.sh"

finish()
{
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

[ "${LINEDETECT_SANDBOX:-}" = 1 ] || { echo "SKIPPED: runs only inside test/support/sandbox"; exit 77; }

lease=/var/tmp/eth2.conf

# gateway: line 0 on eth2 by DHCP, with servers of its own for a lease that names none; line
# 1 static on eth3.
gateway()
{
    cat >/etc/kalvet/gateway.conf <<CONF
# written by the test
[WAN_INTERFACE_1]
  Wan =  eth2
Enable = 1
AutoIP = 1
DNS1 = 192.0.2.53
DNS2 = 192.0.2.54
[WAN_INTERFACE_2]
Wan = eth3
Enable = 1
IP = 192.0.2.10
DNS1 = 192.0.2.53
CONF
}

none_left() { [ ! -e "$1" ]; }
all_exist()
{
    local f
    for f; do [ -e "$f" ] || return 1; done
}
# differs A B: A is set and is not B.
differs() { [ -n "$1" ] && [ "$1" != "$2" ]; }

# file_facts FILE: owner, group, mode, links and type, as "0 0 644 1 regular file".
file_facts() { stat -c '%u %g %a %h %F' "$1" 2>/dev/null; }

# The system log, as a syslog daemon of the sandbox's own receives it (its /dev is private).
syslog_pid=""
start_syslog()
{
    rm -f /dev/log /var/tmp/syslog
    busybox syslogd -n -S -O /var/tmp/syslog &
    syslog_pid=$!
    wait_for "the syslog socket" test -S /dev/log
}
# hook_records: the hooks' records in the system log, one a line.
hook_records() { grep -F 'linedetect-hook' /var/tmp/syslog 2>/dev/null; }
record_count() { [ "$(hook_records | wc -l)" = "$1" ]; }

# --- the lease part -------------------------------------------------------------------------

# hook_event HOOK INTERFACE ADDRESS DNS: the hook on a new lease, run as its client runs it;
# a hook that hangs (on a FIFO) is cut after a minute, and fails.
hook_event()
{
    case $1 in
    udhcpc) timeout 60 env -i PATH=/usr/bin:/bin interface="$2" ip="$3" dns="$4" "$hooks/udhcpc" bound ;;
    dhclient | dhcpcd)
        timeout 60 env -i PATH=/usr/bin:/bin reason=BOUND interface="$2" new_ip_address="$3" \
            new_domain_name_servers="$4" sh -c '. "$1"' sh "$hooks/$1" ;;
    esac
}
udhcpc_event() { hook_event udhcpc "$@" 2>/dev/null; }

# A stand-in init script: the service "runs", and each restart notes the time since boot and
# the lease's address it would read.
restart_standin()
{
    cat >/etc/init.d/linedetect <<'SCRIPT'
#!/bin/sh
case $1 in
status) exit 0 ;;
restart) echo "$(cut -d' ' -f1 /proc/uptime) $(head -n 1 /var/tmp/eth2.conf)" >>/var/tmp/restarts ;;
esac
SCRIPT
    chmod 755 /etc/init.d/linedetect
}
restarts() { cat /var/tmp/restarts 2>/dev/null; }
restart_count() { [ "$(restarts | wc -l)" = "$1" ]; }

as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

# plant WHAT: another user's object at the lease path, as that user makes it.
plant()
{
    rm -rf "$lease" /var/tmp/user.* /var/tmp/target
    echo keep >/var/tmp/target
    case $1 in
    dir-link) as_user ln -s /etc/kalvet/private "$lease" ;;
    file-link) as_user ln -s /var/tmp/target "$lease" ;;
    fifo) as_user mkfifo -m 666 "$lease" ;;
    hard-link) as_user sh -c 'echo keep >/var/tmp/user.file && ln /var/tmp/user.file "$1"' sh "$lease" ;;
    user-file) as_user sh -c 'printf "203.0.113.66\n" >"$1" && chmod 666 "$1"' sh "$lease" ;;
    dir) as_user mkdir "$lease" ;;
    esac
}

# The user swaps the path between a file and a FIFO for as long as it can: until root's file
# stands there, which the sticky directory keeps from the user.
swapper()
{
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
        sh -c 'while :; do rm -f "$1"; mkfifo "$1"; rm -f "$1"; echo x >"$1"; done' sh "$lease" \
        2>/dev/null &
    swapper_pid=$!
}

lease_planted()
{
    local hook what facts rounds
    mkdir -m 700 /etc/kalvet/private
    for hook in udhcpc dhclient dhcpcd; do
        for what in dir-link file-link fifo hard-link user-file; do
            plant "$what"
            hook_event "$hook" eth2 198.51.100.10 203.0.113.1 2>/dev/null
            facts="$(file_facts "$lease") $(tr '\n' ' ' <"$lease" 2>/dev/null)"
            check "$hook, $what at the path: replaced by root's lease file" \
                [ "$facts" = "0 0 644 1 regular file 198.51.100.10 203.0.113.1 " ]
            check "$hook, $what at the path: nothing written elsewhere" \
                eval '[ -z "$(ls -A /etc/kalvet/private)" ] && [ "$(cat /var/tmp/target)" = keep ] &&
                    none_left /var/tmp/.linedetect-lease.*'
        done
        # A directory cannot be replaced: refused, said, and no change.
        plant dir
        rm -rf /run/linedetect-dhcp /var/tmp/restarts
        : >/var/tmp/syslog
        restart_standin
        hook_event "$hook" eth2 198.51.100.10 203.0.113.1 2>/var/tmp/hook.err
        check "$hook, a directory at the path: refused with a message" \
            eval 'grep -q "not written" /var/tmp/hook.err && [ -d "$lease" ] &&
                none_left /var/tmp/.linedetect-lease.* && [ -z "$(ls -A "$lease")" ]'
        check "$hook, a directory at the path: no restart, no record" \
            eval 'restart_count 0 && record_count 0'
        rm -f /etc/init.d/linedetect
        rmdir "$lease"
        # The path swapped between a FIFO and a file while the hook runs, again and again.
        rounds=0
        for _ in $(seq 10); do
            rm -f "$lease"
            swapper
            hook_event "$hook" eth2 198.51.100.10 203.0.113.1 2>/dev/null &&
                [ "$(file_facts "$lease")" = "0 0 644 1 regular file" ] && rounds=$((rounds + 1))
            kill "$swapper_pid" 2>/dev/null
            wait "$swapper_pid" 2>/dev/null
        done
        check "$hook, the path swapped by another user meanwhile: root's file each time ($rounds of 10)" \
            [ "$rounds" = 10 ]
    done
}

# A lease that keeps changing restarts the service at most once a window, and the restart
# that ends the window reads the last one.
lease_restarts()
{
    local window
    window=$("$build/tools/linedetect-check" --lease-line eth2 | cut -f5)
    rm -rf /run/linedetect-dhcp /var/tmp/restarts "$lease"
    : >/var/tmp/syslog
    restart_standin
    udhcpc_event eth2 198.51.100.10 203.0.113.1
    check "a first lease: one restart at once" restart_count 1
    udhcpc_event eth2 198.51.100.10 203.0.113.1
    check "the same lease again: none more" restart_count 1
    check "... and one record naming the line, interface and address" \
        eval 'record_count 1 &&
            hook_records | grep -q "line 0 (eth2): new lease, address 198.51.100.10, DNS 203.0.113.1;"'
    udhcpc_event eth2 198.51.100.11 203.0.113.1
    udhcpc_event eth2 198.51.100.12 203.0.113.1
    wait_for "the restart at the window's end" restart_count 2
    check "two changes within the window: the restart at its end reads the last" \
        eval '[ "$(restarts | tail -n 1 | cut -d" " -f2)" = 198.51.100.12 ] &&
            [ ! -e /run/linedetect-dhcp/restart.planned ]'
    check "restarts at least a window ($window s) apart" \
        eval 'restarts | awk -v w="$window" "NR > 1 && \$1 - t < w - 1 { bad = 1 } { t = \$1 } END { exit bad }"'
    check "one record for each change" record_count 3
    rm -f /etc/init.d/linedetect
}

lease_cases()
{
    local name iface addr dns want got
    # The hooks' own state and the system log, of this sandbox alone.
    mount -t tmpfs lease /run || { echo "FAIL: a private /run"; exit 1; }
    start_syslog || finish
    gateway
    ip addr add 192.0.2.99/32 dev lo # an address of this host's own
    # name | interface | address | DNS servers | the lease file after, "-" for none
    while IFS='|' read -r name iface addr dns want; do
        [ -n "$name" ] || continue
        rm -f "$lease" /var/tmp/eth3.conf /var/tmp/ran
        (cd /var/tmp && touch a.conf b.conf) # a pattern would match these
        udhcpc_event "$iface" "$addr" "$dns"
        got=$(tr '\n' ' ' 2>/dev/null <"$lease")
        [ -e "$lease" ] || got=-
        check "$name: lease file '$want'" [ "$got" = "$want" ]
        check "$name: nothing run" [ ! -e /var/tmp/ran ]
    done <<'CASES'
two servers|eth2|198.51.100.10|203.0.113.1 203.0.113.2|198.51.100.10 203.0.113.1 203.0.113.2 
third server left out|eth2|198.51.100.10|203.0.113.1 203.0.113.2 203.0.113.3|198.51.100.10 203.0.113.1 203.0.113.2 
one server: two lines|eth2|198.51.100.10|203.0.113.1|198.51.100.10 203.0.113.1 
no server: the line's own from the gateway file|eth2|198.51.100.10||198.51.100.10 192.0.2.53 192.0.2.54 
bad servers left out, none run|eth2|198.51.100.10|$(touch /var/tmp/ran) *.conf 203.0.113.1 `touch /var/tmp/ran` 1.2.3.04 203.0.113.2|198.51.100.10 203.0.113.1 203.0.113.2 
local, multicast, reserved and own servers left out|eth2|198.51.100.10|127.0.0.1 224.0.0.251 0.1.2.3 240.0.0.1 239.255.255.250 192.0.2.99 203.0.113.2|198.51.100.10 203.0.113.2 
only unusable servers: the line's own|eth2|198.51.100.10|127.0.0.53 224.0.0.251|198.51.100.10 192.0.2.53 192.0.2.54 
command in the address|eth2|198.51.100.10;touch /var/tmp/ran||-
substitution as the address|eth2|$(touch /var/tmp/ran)||-
leading zero (octal to the service)|eth2|198.051.100.10||-
part above 255|eth2|198.51.100.256||-
three parts|eth2|198.51.100||-
trailing dot|eth2|198.51.100.10.||-
all zeros|eth2|0.0.0.0||-
all ones|eth2|255.255.255.255||-
empty address|eth2|||-
interface no line names|eth9|198.51.100.10||-
a static line's interface|eth3|198.51.100.10||-
interface with a command|eth2;touch /var/tmp/ran|198.51.100.10||-
CASES
    check "no other line's lease written" [ ! -e /var/tmp/eth3.conf ]

    lease_planted

    # The last Wan of a section counts, as for the service; a second line on the same
    # interface gets its lease file too; the fourth line's is eth5.conf.
    cat >>/etc/kalvet/gateway.conf <<CONF
[WAN_INTERFACE_3]
Wan = eth4
Wan = eth2
Enable = 1
AutoIP = 1
[WAN_INTERFACE_4]
Wan = eth2x
Enable = 1
AutoIP = 1
CONF
    rm -f /var/tmp/eth*.conf
    udhcpc_event eth2 198.51.100.10 ""
    check "two lines on the interface: both lease files" all_exist "$lease" /var/tmp/eth4.conf
    check "a longer name is another interface" [ ! -e /var/tmp/eth5.conf ]
    udhcpc_event eth2x 198.51.100.20 203.0.113.1
    check "the fourth line's lease file" \
        [ "$(tr '\n' ' ' 2>/dev/null </var/tmp/eth5.conf)" = "198.51.100.20 203.0.113.1 " ]
    rm -f /var/tmp/eth*.conf
    udhcpc_event eth4 198.51.100.10 ""
    check "a Wan given again replaces the first" [ ! -e /var/tmp/eth4.conf ]
    # The third line's Enable 2: it reads no lease, so none is written for it.
    sed -i '/^\[WAN_INTERFACE_3\]$/,/^\[/s/^Enable = 1$/Enable = 2/' /etc/kalvet/gateway.conf
    udhcpc_event eth2 198.51.100.10 ""
    check "a line whose Enable is not 1: no lease written for it" \
        eval '[ -e "$lease" ] && [ ! -e /var/tmp/eth4.conf ]'
    gateway
    # Events that bring no lease leave the file alone.
    udhcpc_event eth2 198.51.100.10 "" # bound
    for event in deconfig leasefail nak; do
        env -i PATH=/usr/bin:/bin interface=eth2 ip=198.51.100.99 "$hooks/udhcpc" "$event"
    done
    check "deconfig, leasefail, nak: the lease file kept" [ "$(head -n 1 "$lease")" = 198.51.100.10 ]

    lease_restarts
}

# --- a real client ---------------------------------------------------------------------------

server_pid="" # a process holding the server's network namespace
dnsmasq_pid=""
udhcpc_pid=""

cleanup()
{
    [ -n "$udhcpc_pid" ] && kill "$udhcpc_pid" 2>/dev/null
    [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$syslog_pid" ] && kill "$syslog_pid" 2>/dev/null
}
trap cleanup EXIT

in_server() { nsenter -t "$server_pid" -n "$@"; }

# serve ADDRESS: dnsmasq handing out ADDRESS alone, refusing any other; its leases forgotten.
serve()
{
    if [ -n "$dnsmasq_pid" ]; then
        kill "$dnsmasq_pid"
        while kill -0 "$dnsmasq_pid" 2>/dev/null; do sleep 0.05; done
    fi
    rm -f /var/tmp/dnsmasq.leases /var/tmp/dnsmasq.pid
    nsenter -t "$server_pid" -n dnsmasq --conf-file=/dev/null --keep-in-foreground --port=0 --user=root \
        --interface=isp --bind-interfaces --dhcp-authoritative \
        --dhcp-range="$1,$1,255.255.255.240,1h" --dhcp-option=option:router,198.51.100.1 \
        --dhcp-option=option:dns-server,203.0.113.1,203.0.113.2 \
        --dhcp-leasefile=/var/tmp/dnsmasq.leases --pid-file=/var/tmp/dnsmasq.pid \
        --log-dhcp --log-facility=/var/tmp/dnsmasq.log \
        2>>/var/tmp/dnsmasq.err &
    dnsmasq_pid=$!
    wait_for "the DHCP server" test -s /var/tmp/dnsmasq.pid
}

# wait_for WHAT COMMAND...: until COMMAND succeeds; gives up after a minute of trying.
wait_for()
{
    local what=$1
    shift
    for _ in $(seq 600); do
        "$@" && return 0
        sleep 0.1
    done
    echo "gave up waiting for $what"
    return 1
}

service_pid() { pgrep -x -f "$build/src/linedetect" | head -n 1; }
records() { cat /var/tmp/linedetect.log 2>/dev/null; }
read_address() { records | grep -qF "in dhcp file, ip = $1"; }
inode() { stat -c %i "$lease" 2>/dev/null; }
inode_not() { [ "$(inode)" != "$1" ]; }
client_has() { ip -o -4 addr show dev eth2 | grep -qF " inet $1/"; }
client_lacks() { ! client_has "$1"; }

server_apart() { [ "$(readlink "/proc/$server_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }

setup_links()
{
    # The server's namespace, held by a process rather than a name under /run/netns.
    unshare -n sleep infinity &
    server_pid=$!
    wait_for "the server's namespace" server_apart
    ip link add eth2 type veth peer name isp netns "$server_pid" || return 1
    in_server ip link set lo up
    in_server ip addr add 198.51.100.1/28 dev isp
    in_server ip link set isp up
    ip link set eth2 up
    ip link add eth3 type veth peer name eth3-peer && ip addr add 192.0.2.10/24 dev eth3 &&
        ip link set eth3-peer up && ip link set eth3 up
}

# The package's files where the package puts them: /etc is the sandbox's own, the rest is
# made private here (fresh /run, where no init system runs; the clients' lease databases).
install_package_files()
{
    local dir upper
    mount -t tmpfs hooks /run || return 1
    for dir in /var/lib/dhcp /var/lib/dhcpcd; do
        [ -d "$dir" ] && { mount -t tmpfs hooks "$dir" || return 1; }
    done
    mkdir -p /etc/dhcp/dhclient-exit-hooks.d
    cp "$hooks/dhclient" /etc/dhcp/dhclient-exit-hooks.d/linedetect
    if [ -d /usr/lib/dhcpcd/dhcpcd-hooks ]; then
        upper=$(mktemp -d /var/tmp/hooks.XXXXXX)
        cp -a /usr/lib/dhcpcd/dhcpcd-hooks/. "$upper/"
        cp "$hooks/dhcpcd" "$upper/90-linedetect"
        mount --bind "$upper" /usr/lib/dhcpcd/dhcpcd-hooks || return 1
    fi
    sed "s|@LINEDETECT_DAEMON@|$build/src/linedetect|" "$repo/packaging/linedetect.init.in" \
        >/etc/init.d/linedetect && chmod 755 /etc/init.d/linedetect
    sed "s|^Output *=.*|Output = /var/tmp/linedetect.log|" "$repo/platform/logc/TarnQuillet.ini" \
        >/app/resource/TarnQuillet.ini
    : >/dev/kalvet/KalvetTovrand
}

# busybox udhcpc's event script as an appliance's would be: it configures the address, then
# hands the event to the package's hook.
udhcpc_script()
{
    cat >/var/tmp/udhcpc-event <<SCRIPT
#!/bin/sh
case \$1 in
deconfig) ip addr flush dev "\$interface" ;;
bound | renew)
    ip -o -4 addr show dev "\$interface" | grep -qF " inet \$ip/" ||
        { ip addr flush dev "\$interface"; ip addr add "\$ip/\${mask:-28}" dev "\$interface"; }
    "$hooks/udhcpc" "\$@"
    ;;
esac
SCRIPT
    chmod 755 /var/tmp/udhcpc-event
}

client_start()
{
    case $mode in
    udhcpc)
        udhcpc_script
        busybox udhcpc -f -i eth2 -s /var/tmp/udhcpc-event -t 20 -T 1 -A 1 \
            >>/var/tmp/client.log 2>&1 &
        udhcpc_pid=$!
        ;;
    dhclient) dhclient -4 -pf /var/tmp/dhclient.pid -lf /var/tmp/dhclient.leases eth2 \
        >>/var/tmp/client.log 2>&1 ;;
    dhcpcd) dhcpcd -4 --noipv4ll eth2 >>/var/tmp/client.log 2>&1 ;;
    esac
}

# client_again: asks the server for the lease it holds, as after a reboot or at a rebind.
client_again()
{
    case $mode in
    dhclient)
        dhclient -x -pf /var/tmp/dhclient.pid >>/var/tmp/client.log 2>&1
        client_start
        ;;
    dhcpcd) dhcpcd -4 -n eth2 >>/var/tmp/client.log 2>&1 ;;
    udhcpc) kill -USR1 "$udhcpc_pid" ;; # renew
    esac
}

client_case()
{
    local first second before
    if [ "$mode" = udhcpc ]; then
        busybox udhcpc --help >/dev/null 2>&1 || { echo "FAIL: busybox has no udhcpc"; exit 1; }
    else
        command -v "$mode" >/dev/null || { echo "FAIL: $mode is not installed"; exit 1; }
    fi
    setup_links || { echo "FAIL: links"; exit 1; }
    install_package_files || { echo "FAIL: package files"; exit 1; }
    start_syslog || finish
    gateway
    serve 198.51.100.10 || finish

    # The service first, with no lease file: the client is slower at boot.
    /etc/init.d/linedetect start >/dev/null
    first=$(service_pid)
    check "the service runs without the lease" [ -n "$first" ]
    client_start
    wait_for "the lease" test -s "$lease"
    check "first lease: the lease file" [ "$(tr '\n' ' ' <"$lease")" = "198.51.100.10 203.0.113.1 203.0.113.2 " ]
    check "first lease: root's, 0644, one link" [ "$(file_facts "$lease")" = "0 0 644 1 regular file" ]
    wait_for "the restart" read_address 198.51.100.10
    second=$(service_pid)
    check "first lease: the service restarted and read it" differs "$second" "$first"
    check "first lease: one record of it in the system log" eval 'record_count 1 &&
        hook_records | grep -q "line 0 (eth2): new lease, address 198.51.100.10, DNS 203.0.113.1 203.0.113.2;"'

    # The same lease again: the file is written anew, the service left alone.
    before=$(inode)
    client_again
    wait_for "the lease written again" inode_not "$before"
    check "same lease: the same file" [ "$(head -n 1 "$lease")" = 198.51.100.10 ]
    check "same lease: the service not restarted" [ "$(service_pid)" = "$second" ]
    check "same lease: no record" record_count 1

    # The server moves the line to another address.
    serve 198.51.100.11 || finish
    client_again
    wait_for "the new lease" grep -qx 198.51.100.11 "$lease"
    wait_for "the interface's new address" client_has 198.51.100.11
    check "new address: the interface holds it alone" client_lacks 198.51.100.10
    wait_for "the restart on the new address" read_address 198.51.100.11
    check "new address: the service restarted and read it" differs "$(service_pid)" "$second"
    check "new address: one service" [ "$(pgrep -c -x -f "$build/src/linedetect")" = 1 ]
    check "new address: one record more" eval 'record_count 2 &&
        hook_records | grep -q "line 0 (eth2): new lease, address 198.51.100.11,"'
    /etc/init.d/linedetect stop >/dev/null
    [ "$failed" = 0 ] || tail -n 30 /var/tmp/client.log /var/tmp/dnsmasq.err /var/tmp/dnsmasq.log
}

case $mode in
lease) lease_cases ;;
dhclient | dhcpcd | udhcpc) client_case ;;
*) echo "usage: dhcp_hooks_test.sh BUILD_DIR lease|dhclient|dhcpcd|udhcpc" >&2; exit 2 ;;
esac
finish
