# The lease part shared by the DHCP client hooks; each hook runs it in a subshell of its own,
# after `set -- INTERFACE ADDRESS "DNS SERVERS"`, so nothing of it stays in the client's script.
#
# Writes the lease file of every line that takes its lease from INTERFACE, as the service's own
# loader tells (linedetect-check --lease-line): the address, then up to two DNS servers, one a
# line, as the service reads them at start-up; a lease that names no usable server takes the
# line's own DNS1 and DNS2 from the gateway file. Lease values come from the network: each must
# be a plain dotted quad, or nothing is written; none is ever evaluated.
#
# The lease directory is writable by every local user, so nothing there is opened by name but
# a temporary file made exclusively (in a sticky directory of root's, no one else may rename
# or remove it); that file is renamed over the path, which replaces whatever stands there (a
# symbolic link, a FIFO, a hard link, another user's file) without following it. A directory
# there, or a lease directory that is not root's, refuses the write, with a message. Whether
# the content changed is told by root's own copy of what was last written, kept where no one
# else writes. A change restarts the service if it runs (it reads the lease files only when
# it starts), at most once per evaluation window: a change within the window gets a restart
# at its end, which reads every lease written meanwhile. Each change that restarts the
# service is recorded in the system log.
# shellcheck shell=sh

IFS=' 	
'
set -f # the server list is split on blanks, never expanded as a pattern
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin

linedetect_check=@LINEDETECT_CHECK@
# Root's copies of the lease files as last written, and the restart's times. Not the
# service's own runtime directory, which an init system may empty when it stops the service.
linedetect_state=/run/linedetect-dhcp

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

# A server that a probe sent out of a line can reach: not in 0/8, 127/8 (the host itself),
# 224/4 (multicast) or 240/4 (reserved), nor one of this host's own addresses.
linedetect_is_remote()
{
    case $1 in
    0.* | 127.* | 22[4-9].* | 23[0-9].* | 24[0-9].* | 25[0-5].*) return 1 ;;
    esac
    case " $linedetect_own " in *" $1 "*) return 1 ;; esac
    return 0
}

# This host's IPv4 addresses, blank-separated.
linedetect_own_addresses()
{
    ip -4 addr show 2>/dev/null | sed -n 's/^ *inet \([0-9.]*\).*/\1/p' | tr '\n' ' '
}

# linedetect_servers INTERFACE SERVER...: the first two usable servers, one a line.
linedetect_servers()
{
    servers_iface=$1 servers_count=0
    shift
    for server; do
        [ $servers_count -lt 2 ] || break
        if ! linedetect_is_address "$server"; then
            linedetect_say "$servers_iface: DNS server is no plain IPv4 address; left out"
        elif ! linedetect_is_remote "$server"; then
            linedetect_say "$servers_iface: DNS server $server is this host's, multicast or reserved; left out"
        else
            echo "$server"
            servers_count=$((servers_count + 1))
        fi
    done
}

# linedetect_root_only DIR: DIR is a directory (not a link) of root's that no one else writes.
linedetect_root_only()
{
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    # shellcheck disable=SC2046 # the fields of ls, with globbing off
    set -- $(ls -ldn "$1")
    [ "$3" = 0 ] && case $1 in d????-??-?*) true ;; *) false ;; esac
}

# linedetect_shared_dir DIR: DIR is a directory of root's in which no one else may rename or
# remove a file of root's: not writable by others, or sticky.
linedetect_shared_dir()
{
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    # shellcheck disable=SC2046 # the fields of ls, with globbing off
    set -- $(ls -ldn "$1")
    [ "$3" = 0 ] && case $1 in d????-??-?* | d????????[tT]*) true ;; *) false ;; esac
}

# Makes root's state directory (0700) unless it is there; false when it is not root's alone.
linedetect_state_ready()
{
    [ -e "$linedetect_state" ] || mkdir -m 0700 "$linedetect_state" 2>/dev/null
    linedetect_root_only "$linedetect_state"
}

# linedetect_write FILE CONTENT: 0 when the file was written and its content changed, 1 when
# it was written the same, 2 when it could not be written.
linedetect_write()
{
    write_dir=${1%/*}
    if ! linedetect_shared_dir "$write_dir"; then
        linedetect_say "$write_dir is not root's, or others may rename its files; $1 not written"
        return 2
    fi
    write_tmp=$(mktemp "$write_dir/.linedetect-lease.XXXXXX") || {
        linedetect_say "cannot make a file in $write_dir; $1 not written"
        return 2
    }
    if ! printf '%s\n' "$2" >"$write_tmp" || ! chmod 0644 "$write_tmp" || ! chown 0:0 "$write_tmp"; then
        rm -f "$write_tmp"
        linedetect_say "cannot write $1"
        return 2
    fi
    # A rename, never into a directory that the path or a link there names; also when the
    # content is the same: one link, root's, 0644, whatever was there.
    if ! mv -f -T "$write_tmp" "$1" 2>/dev/null; then
        rm -f "$write_tmp"
        linedetect_say "cannot replace $1 (a directory?); lease not written"
        return 2
    fi
    [ "$linedetect_keep" = 1 ] || return 0
    write_copy=$linedetect_state/${1##*/}
    if [ -f "$write_copy" ] && [ "$(cat "$write_copy")" = "$2" ]; then
        return 1
    fi
    if ! { printf '%s\n' "$2" >"$write_copy.new" && mv -f "$write_copy.new" "$write_copy"; }; then
        rm -f "$write_copy.new"
        linedetect_say "cannot keep a copy of $1 in $linedetect_state"
    fi
    return 0
}

# Through whichever init system runs the service.
linedetect_running()
{
    if [ -d /run/systemd/system ]; then
        systemctl is-active --quiet linedetect.service
    elif [ -x /etc/init.d/linedetect ]; then
        /etc/init.d/linedetect status >/dev/null 2>&1
    else
        return 1
    fi
}

linedetect_restart_now()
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

# Whole seconds since boot: a clock that no one sets.
linedetect_uptime()
{
    read -r uptime_now _ </proc/uptime
    echo "${uptime_now%%.*}"
}

# linedetect_restart_due NOW: notes the restart, then makes it. The plan is given up first, so
# that a lease written from here on plans a restart of its own, after this one.
linedetect_restart_due()
{
    echo "$1" >"$linedetect_state/restarted"
    rm -rf "$linedetect_state/restart.planned"
    linedetect_restart_now
}

# linedetect_restart WINDOW: restarts the service now, or, within WINDOW seconds of the last
# restart, once that window has passed. A restart already planned and not yet begun reads
# what was written before this, so none more is planned.
linedetect_restart()
{
    restart_planned=$linedetect_state/restart.planned
    restart_now=$(linedetect_uptime)
    if ! mkdir "$restart_planned" 2>/dev/null; then
        restart_due=$(cat "$restart_planned/due" 2>/dev/null) || restart_due=$restart_now
        # A plan whose restart never came (its process was killed) is dropped.
        case $restart_due in '' | *[!0-9]*) restart_due=0 ;; esac
        [ "$restart_now" -gt $((restart_due + $1)) ] || return 0
        rm -rf "$restart_planned"
        mkdir "$restart_planned" 2>/dev/null || return 0
    fi
    restart_last=$(cat "$linedetect_state/restarted" 2>/dev/null) || restart_last=
    case $restart_last in '' | *[!0-9]*) restart_last=$((restart_now - $1)) ;; esac
    restart_wait=$((restart_last + $1 - restart_now))
    echo $((restart_now + restart_wait)) >"$restart_planned/due"
    if [ "$restart_wait" -le 0 ]; then
        linedetect_restart_due "$restart_now"
    else
        # Apart from the client, which waits for its script, and holding none of its files.
        (
            sleep "$restart_wait"
            linedetect_restart_due "$(linedetect_uptime)"
        ) </dev/null >/dev/null 2>&1 &
    fi
}

linedetect_lease()
{
    iface=$1 address=$2
    case $iface in '' | *[!A-Za-z0-9._-]*) return 0 ;; esac
    if ! linedetect_is_address "$address"; then
        linedetect_say "$iface: lease address is no plain IPv4 address; nothing written"
        return 0
    fi
    if ! lines=$("$linedetect_check" --lease-line "$iface"); then
        linedetect_say "$iface: the service's lines cannot be read; nothing written"
        return 0
    fi
    [ -n "$lines" ] || return 0
    linedetect_own=$(linedetect_own_addresses)
    # shellcheck disable=SC2086 # split on blanks, with globbing off
    leased=$(linedetect_servers "$iface" $3)
    linedetect_keep=1
    if ! linedetect_state_ready; then
        linedetect_say "$linedetect_state is not root's alone; every lease counts as a change"
        linedetect_keep=0
    fi
    changes="" window=0
    tab='	'
    while IFS=$tab read -r index path dns1 dns2 line_window; do
        window=$line_window
        servers=$leased
        if [ -z "$servers" ]; then
            # None from DHCP: without the line's own, the service would probe no server.
            [ "$dns1" != - ] || dns1=""
            [ "$dns2" != - ] || dns2=""
            # shellcheck disable=SC2086 # empty for none
            servers=$(linedetect_servers "$iface" $dns1 $dns2)
        fi
        content=$address
        [ -z "$servers" ] || content="$content
$servers"
        if linedetect_write "$path" "$content"; then
            # shellcheck disable=SC2086 # one server a line, joined by blanks
            joined=$(printf '%s ' ${servers:-none})
            changes="${changes}line $index ($iface): new lease, address $address, DNS ${joined% }; restarting linedetect
"
        fi
    done <<EOF
$lines
EOF
    [ -n "$changes" ] && linedetect_running || return 0
    printf '%s' "$changes" | while IFS= read -r record; do
        logger -t linedetect-hook -p daemon.notice "$record" 2>/dev/null
    done
    if [ $linedetect_keep = 1 ]; then
        linedetect_restart "$window"
    else
        linedetect_restart_now
    fi
    return 0
}

linedetect_lease "$@"
