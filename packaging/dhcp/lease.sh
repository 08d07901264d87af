# The lease part shared by the DHCP client hooks; each hook runs it in a subshell of its own,
# after `set -- INTERFACE ADDRESS "DNS SERVERS"`, so nothing of it stays in the client's script.
#
# Writes the lease file of every line whose Wan (in the gateway file) is INTERFACE: the address,
# then up to two DNS servers, one a line, as the service reads them at start-up. The file is
# replaced by a rename (readers see the old file or the new one, never a part), owned by root,
# mode 0644, one link. When the content changed, the service is restarted if it runs, since it
# reads the lease files only when it starts. Lease values come from the network: each must be
# a plain dotted quad, or nothing is written; none is ever evaluated.
# shellcheck shell=sh

IFS=' 	
'
set -f # the server list is split on blanks, never expanded as a pattern
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin

linedetect_gateway=/etc/kalvet/gateway.conf
linedetect_lease_dir=/var/tmp

linedetect_say()
{
    echo "linedetect hook: $*" >&2
}

# A dotted quad of decimal parts 0..255 without leading zeros (the service's reader would take
# 010 as octal); not 0.0.0.0 nor 255.255.255.255, which it reads as no address.
linedetect_is_address()
{
    case $1 in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
    0.0.0.0 | 255.255.255.255) return 1 ;;
    esac
    IFS=.
    # shellcheck disable=SC2086 # split on the dots, with globbing off
    set -- $1
    IFS=' 	
'
    [ $# -eq 4 ] || return 1
    for part; do
        case $part in 0?* | ????*) return 1 ;; esac
        [ "$part" -le 255 ] || return 1
    done
    return 0
}

# The section numbers (1..4) of the lines whose Wan is the interface, read as the service reads
# its gateway file: trimmed lines, comments (; # //) and lines of one or two characters skipped,
# [NAME] opens a section, KEY = VALUE split at the first '=', the last value of a key wins.
linedetect_sections()
{
    [ -r "$linedetect_gateway" ] || return 0
    LINEDETECT_IFACE=$1 awk '
        function trim(s) { sub(/^[ \t\r\n]+/, "", s); sub(/[ \t\r\n]+$/, "", s); return s }
        BEGIN { section = "__g_header__" }
        {
            t = trim($0); n = length(t)
            if (n == 0 || substr(t, 1, 1) == ";" || substr(t, 1, 1) == "#" ||
                substr(t, 1, 2) == "//" || n <= 2)
                next
            if (substr(t, 1, 1) == "[" && substr(t, n, 1) == "]") {
                section = trim(substr(t, 2, n - 2))
                next
            }
            eq = index(t, "=")
            if (eq > 0 && trim(substr(t, 1, eq - 1)) == "Wan")
                wan[section] = trim(substr(t, eq + 1))
        }
        END {
            for (k = 1; k <= 4; k++)
                if (("WAN_INTERFACE_" k) in wan && wan["WAN_INTERFACE_" k] == ENVIRON["LINEDETECT_IFACE"])
                    print k
        }' "$linedetect_gateway"
}

# linedetect_write FILE CONTENT: 0 when the file's content changed, 1 when it was the same,
# 2 when it could not be written.
linedetect_write()
{
    if [ -d "$1" ] && [ ! -L "$1" ]; then
        linedetect_say "$1 is a directory; lease not written"
        return 2
    fi
    tmp=$(mktemp "$linedetect_lease_dir/.linedetect-lease.XXXXXX") || return 2
    if ! printf '%s\n' "$2" >"$tmp" || ! chmod 0644 "$tmp" || ! chown 0:0 "$tmp"; then
        rm -f "$tmp"
        linedetect_say "cannot write $1"
        return 2
    fi
    result=0
    if [ -f "$1" ] && [ ! -L "$1" ] && cmp -s "$tmp" "$1"; then result=1; fi
    # Replaced also when the same: a rename leaves one link, root's, 0644, whatever was there.
    if ! mv -f "$tmp" "$1"; then
        rm -f "$tmp"
        linedetect_say "cannot replace $1"
        return 2
    fi
    return $result
}

# Through whichever init system runs the service, and only if it runs: a service started
# later reads the new file anyway.
linedetect_restart()
{
    if [ -d /run/systemd/system ]; then
        systemctl try-restart linedetect.service >/dev/null ||
            linedetect_say "systemctl try-restart linedetect.service failed"
    elif [ -x /etc/init.d/linedetect ]; then
        if /etc/init.d/linedetect status >/dev/null 2>&1; then
            /etc/init.d/linedetect restart >/dev/null ||
                linedetect_say "/etc/init.d/linedetect restart failed"
        fi
    fi
}

linedetect_lease()
{
    iface=$1 address=$2 servers=$3
    case $iface in '' | *[!A-Za-z0-9._-]*) return 0 ;; esac
    if ! linedetect_is_address "$address"; then
        linedetect_say "$iface: lease address is no plain IPv4 address; nothing written"
        return 0
    fi
    content=$address
    count=0
    # shellcheck disable=SC2086 # split on blanks, with globbing off
    for server in $servers; do
        [ $count -lt 2 ] || break
        if linedetect_is_address "$server"; then
            # An absent server is no line at all: the service reads an empty line as an address.
            content="$content
$server"
            count=$((count + 1))
        else
            linedetect_say "$iface: DNS server is no plain IPv4 address; left out"
        fi
    done
    changed=0
    for section in $(linedetect_sections "$iface"); do
        if linedetect_write "$linedetect_lease_dir/eth$((section + 1)).conf" "$content"; then
            changed=1
        fi
    done
    [ $changed = 1 ] && linedetect_restart
    return 0
}

linedetect_lease "$@"
