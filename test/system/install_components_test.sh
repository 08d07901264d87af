#!/usr/bin/env bash
# Each install component of a configured build, installed alone into a DESTDIR, as a
# firmware image's build takes them: what lands, and that the start-up files and hooks name
# the programs under the prefix given.
#
# Usage (inside test/support/sandbox): test/system/install_components_test.sh BUILD_DIR
# Prints PASS or FAIL per check; exits 0 when all passed, 1 when any failed.
set -u
export LC_ALL=C
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
# shellcheck source=test/support/checks.sh
source "$repo/test/support/checks.sh"

[ "${LINEDETECT_SANDBOX:-}" = 1 ] || { echo "SKIPPED: runs only inside test/support/sandbox"; exit 77; }

scratch=$(mktemp -d /var/tmp/components.XXXXXX)

# landed COMPONENT: the files that component installs under --prefix /usr, sorted, one line.
landed()
{
    rm -rf "$scratch/image"
    DESTDIR=$scratch/image cmake --install "$build" --prefix /usr ${1:+--component "$1"} >/dev/null 2>&1 ||
        return 1
    (cd "$scratch/image" && find . ! -type d | sed 's/^\.//' | sort | tr '\n' ' ')
}

all=""
# component | the files it installs
while IFS='|' read -r component files; do
    [ -n "$component" ] || continue
    got=$(landed "$component")
    check "component $component: $files" [ "$got" = "$files" ]
    all="$all$files"
done <<'TABLE'
service|/app/resource/TarnQuillet.ini /usr/sbin/linedetect 
check|/usr/sbin/linedetect-check 
init|/etc/default/linedetect /etc/init.d/linedetect 
systemd|/etc/default/linedetect /usr/lib/systemd/system/linedetect.path /usr/lib/systemd/system/linedetect.service 
dhcp-udhcpc|/usr/share/linedetect/udhcpc.script 
dhcp-dhclient|/etc/dhcp/dhclient-exit-hooks.d/linedetect 
dhcp-dhcpcd|/usr/lib/dhcpcd/dhcpcd-hooks/90-linedetect 
docs|/usr/share/doc/linedetect/changelog.gz /usr/share/doc/linedetect/copyright /usr/share/doc/linedetect/examples/gateway.conf /usr/share/doc/linedetect/examples/udhcpc-event /usr/share/doc/linedetect/examples/user.conf /usr/share/doc/linedetect/guide.md /usr/share/doc/linedetect/messages.md /usr/share/doc/linedetect/status.md /usr/share/man/man5/gateway.conf.5.gz /usr/share/man/man8/linedetect-check.8.gz /usr/share/man/man8/linedetect.8.gz 
TABLE
everything=$(printf '%s' "$all" | tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
check "the whole install is the components together" [ "$(landed "")" = "$everything" ]

# Each start-up file and hook, installed alone, names the program under this prefix.
for entry in init:etc/init.d/linedetect:DAEMON=/usr/sbin/linedetect \
    systemd:usr/lib/systemd/system/linedetect.service:"ExecStart=/usr/sbin/linedetect app" \
    dhcp-udhcpc:usr/share/linedetect/udhcpc.script:linedetect_check=/usr/sbin/linedetect-check \
    dhcp-dhclient:etc/dhcp/dhclient-exit-hooks.d/linedetect:linedetect_check=/usr/sbin/linedetect-check \
    dhcp-dhcpcd:usr/lib/dhcpcd/dhcpcd-hooks/90-linedetect:linedetect_check=/usr/sbin/linedetect-check; do
    IFS=: read -r component file line <<<"$entry"
    landed "$component" >/dev/null
    check "component $component alone: $file has '$line'" grep -qxF "$line" "$scratch/image/$file"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
