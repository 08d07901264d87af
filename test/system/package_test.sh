#!/usr/bin/env bash
# The amd64 package as an operator uses it: built by packaging/deb, installed with dpkg -i,
# the service started, checked and stopped by the init script (under sh with Debian's
# start-stop-daemon, and under busybox sh with busybox's), then purged.
#
# Usage (inside test/support/sandbox, as root):
#   test/system/package_test.sh BUILD_DIR DNS_RESPONDER
# BUILD_DIR is a configured build, installed with DESTDIR first as a packager would. The
# stand-ins that serve the installed service come from packaging/deb's own build, as its
# binary does: the stand-in liblogc.so, which the package does not ship, and the preloaded
# driver stand-in (a sanitized build's could not be loaded into that plain binary). /usr,
# /var/lib and the rest that dpkg writes are made private overlays first, and /run empty, so
# the install and its maintainer scripts touch nothing of the machine's. Prints PASS or FAIL
# per check; exits 0 when all passed, 1 when any failed.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$1 responder=$2
# Where packaging/deb builds the amd64 package.
package_build=$repo/build/deb-amd64
logc_dir=$package_build/platform/logc
standin=$package_build/platform/selector/libselector_standin.so
source "$repo/test/support/checks.sh"

finish()
{
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

quietly() { "$@" >/dev/null 2>&1; }

# Stops here: what follows would act on the machine's own files.
abort()
{
    echo "FAIL: $*"
    exit 1
}

[ "${LINEDETECT_SANDBOX:-}" = 1 ] || abort "runs only inside test/support/sandbox"

# Each directory that dpkg and the maintainer scripts write becomes an overlay whose changes
# stay in this namespace (/var/lib: dpkg's state and the systemd helper's). /run becomes
# empty: the maintainer scripts must find no init system there to ask, even on a machine
# that runs systemd.
private_overlays()
{
    local dir name work
    mount -t tmpfs -o mode=755 package_test /run || return 1
    work=$(mktemp -d /var/tmp/package_test.XXXXXX) || return 1
    for dir in /usr /var/lib /var/log /var/cache; do
        name=${dir//\//_}
        mkdir "$work/$name.upper" "$work/$name.work" || return 1
        mount -t overlay package_test \
            -o "lowerdir=$dir,upperdir=$work/$name.upper,workdir=$work/$name.work" "$dir" ||
            return 1
    done
}

# --- the service through the init script ----------------------------------------------------

script=/etc/init.d/linedetect
bin=/usr/sbin/linedetect
device_log=/dev/kalvet/KalvetTovrand.log
record_log=/var/tmp/linedetect.log

# init ACTION: the init script's action under the shell in $shell, with the stand-ins.
init()
{
    LD_LIBRARY_PATH=$logc_dir LD_PRELOAD=$standin "${shell[@]}" "$script" "$@" >/dev/null 2>&1
}

# The processes running the installed binary.
service_pids()
{
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$bin" ] && echo "${p#/proc/}"
    done
}

status_is() { init status; [ $? -eq "$1" ]; }
# One service, detached: the intermediate process that led its session has gone.
one_service()
{
    local pids stat
    pids=$(service_pids)
    [ -n "$pids" ] && [ "$(echo "$pids" | wc -l)" -eq 1 ] || return 1
    stat=$(cat "/proc/$pids/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -- $stat
    [ "$4" != "$pids" ] # the session id (field 6 of stat)
}
no_service() { [ -z "$(service_pids)" ]; }

first_verdict() { grep -q '^[0-9.]* eth2 1 accepted$' "$device_log" 2>/dev/null; }
orderly_end() { tail -n 1 "$record_log" 2>/dev/null | grep -q 'Mutiline state detect end\.$'; }

# run_script LABEL: start, status, a second start, restart and stop, with $shell.
run_script()
{
    local label=$1 before
    : >"$device_log"
    : >"$record_log"
    check "$label: start succeeds" init start
    check "$label: one service runs, detached" until_true 5 one_service
    check "$label: status says running (0)" status_is 0
    check "$label: a second start succeeds and starts no second service" \
        eval 'init start && until_true 5 one_service'
    check "$label: the first verdict reached the selector stand-in" until_true 30 first_verdict ||
        cat "$device_log" "$record_log"
    # shellcheck disable=SC2034 # read by the eval below
    before=$(service_pids)
    check "$label: restart succeeds with a new service" \
        eval 'init restart && until_true 5 one_service && [ "$(service_pids)" != "$before" ]'
    check "$label: stop succeeds" init stop
    check "$label: the service is gone once stop returns" no_service
    check "$label: it stopped in order" orderly_end
    check "$label: status says not running (3)" status_is 3
    check "$label: a second stop succeeds" init stop
}

# --- the run --------------------------------------------------------------------------------

# The package's files, sorted, one line; then the same from cmake --install.
package_files="/app/resource/TarnQuillet.ini /etc/default/linedetect \
/etc/dhcp/dhclient-exit-hooks.d/linedetect /etc/init.d/linedetect \
/usr/lib/dhcpcd/dhcpcd-hooks/90-linedetect /usr/lib/systemd/system/linedetect.path \
/usr/lib/systemd/system/linedetect.service $bin $bin-check \
/usr/share/doc/linedetect/changelog.gz /usr/share/doc/linedetect/copyright \
/usr/share/doc/linedetect/examples/gateway.conf /usr/share/doc/linedetect/examples/udhcpc-event \
/usr/share/doc/linedetect/examples/user.conf /usr/share/doc/linedetect/guide.md \
/usr/share/doc/linedetect/messages.md /usr/share/doc/linedetect/status.md /usr/share/linedetect/udhcpc.script \
/usr/share/man/man5/gateway.conf.5.gz /usr/share/man/man8/linedetect-check.8.gz /usr/share/man/man8/linedetect.8.gz "
destdir=$(mktemp -d /var/tmp/destdir.XXXXXX)
check "cmake --install --prefix /usr with DESTDIR" \
    quietly env DESTDIR="$destdir" cmake --install "$build_dir" --prefix /usr
check "it installs the package's files, the stand-in liblogc.so not among them" \
    test "$(cd "$destdir" && find . ! -type d | sed 's/^\.//' | sort | tr '\n' ' ')" = "$package_files"
check "the init script and the unit name the binary under that prefix" \
    eval 'grep -qx "DAEMON=$bin" "$destdir/etc/init.d/linedetect" &&
        grep -qx "ExecStart=$bin app" "$destdir/usr/lib/systemd/system/linedetect.service"'

deb=$("$repo/packaging/deb" amd64 2>&1 | tail -n 1)
check "packaging/deb builds the amd64 package" test -f "$repo/$deb" || finish
check "its build has the stand-ins that serve the service" \
    test -f "$logc_dir/liblogc.so" -a -f "$standin" || finish
deb=$repo/$deb
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
check "the package holds the binaries, the resource file, the start-up files, the DHCP hooks, the manual pages and the docs" \
    test "$(printf '%s\n' "${files[@]}" | sort | tr '\n' ' ')" = "$package_files"

source "$repo/packaging/budget.sh"
size=$(dpkg-deb -c "$deb" | awk -v f="./usr/sbin/linedetect" '$6 == f { print $3 }')
check "its service binary, ${size:-?} bytes, is within the budget of $service_budget_bytes" \
    test "${size:-0}" -gt 0 -a "${size:-0}" -le "$service_budget_bytes"
# A budget that is more than twice the binary would let it double unnoticed: one raised far
# beyond the flash's share no longer guards it.
check "the budget keeps the binary to at least half of it" \
    test $((${size:-0} * 2)) -ge "$service_budget_bytes"

private_overlays || abort "cannot make /usr and dpkg's state private"
check "dpkg -i installs it" quietly dpkg -i "$deb" || finish
check "systemd-analyze verify accepts the installed units" \
    systemd-analyze verify /usr/lib/systemd/system/linedetect.service \
    /usr/lib/systemd/system/linedetect.path

# Two lines, since a single one is not worth probing: the first answered, the second silent.
cat >/etc/kalvet/gateway.conf <<'CONF'
[WAN_INTERFACE_1]
Wan = eth2
Enable = 1
IP = 127.0.0.2
DNS1 = 127.0.0.53
[WAN_INTERFACE_2]
Wan = eth3
Enable = 1
IP = 127.0.0.3
DNS1 = 127.0.0.54
CONF
sed -i "s|^Output = .*|Output = $record_log|" /app/resource/TarnQuillet.ini
touch /dev/kalvet/KalvetTovrand
"$responder" 127.0.0.53 >/dev/null &
responder_pid=$!
# Status 1: this sandbox has neither eth2 nor eth3, so the route check finds both lines
# leaving by another interface; 2 would be a file it could not read.
check "the installed preflight check reads the installed files" \
    eval '"$bin-check" >/var/tmp/check.txt; [ $? = 1 ] &&
        grep -q "^0 *eth2 *static *127.0.0.2 " /var/tmp/check.txt'

shell=(sh)
run_script "sh, Debian's start-stop-daemon"
# busybox's applets first on the path: its start-stop-daemon, sleep and the rest.
applets=$(mktemp -d /var/tmp/applets.XXXXXX)
busybox --install -s "$applets"
shell=(env "PATH=$applets:$PATH" busybox sh)
run_script "busybox sh, busybox's start-stop-daemon"

kill "$responder_pid"
check "dpkg --purge removes it" quietly dpkg --purge linedetect
left=()
for f in "${files[@]}"; do
    [ -e "$f" ] && left+=("$f")
done
check "none of its files is left behind (${left[*]:-none})" test ${#left[@]} -eq 0
check "dpkg no longer knows it" eval '! dpkg -s linedetect >/dev/null 2>&1'
finish
