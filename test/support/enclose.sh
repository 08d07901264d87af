# Runs a command as PID 1 of new namespaces, from a shell that stays outside only to pass
# signals on: unshare itself does not stop on SIGTERM or SIGINT, and SIGTERM reaches PID 1
# of a namespace only through a handler. Shared by test/support/sandbox, lab/run and the
# soak.
# Sourced, never run.
# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it

# Signals ignored when the sourcing script started (SIGINT and SIGQUIT for a background job
# of a script) stay ignored in the command; the others are handed to it at their default,
# which a command started in the background would otherwise not get back. (A command run
# by the shell shows them; the shell's own status would not, as bash ignores SIGQUIT.)
ENCLOSE_ENTRY_IGNORED=$(exec awk '/^SigIgn:/ { print $2 }' /proc/self/status)

# enclose_usable FLAGS...: true when unshare can make these namespaces here; if not, the
# reason is in ENCLOSE_WHY.
enclose_usable()
{
    ENCLOSE_WHY=$(unshare "$@" true 2>&1)
}

# enclose_run RELAY FLAGS... -- CMD [ARGS...]: runs CMD under "unshare FLAGS" and waits for
# it. SIGTERM, SIGINT and SIGHUP to this shell call the function RELAY with the signal's
# name (enclose_kill ends the namespace at once). If this shell is killed outright, the
# parent-death signal takes unshare, and with it the namespaces. This shell's own stderr is
# silenced once CMD runs, so that it does not report the child that a relay killed.
# Sets ENCLOSE_STATUS (CMD's status, 128+N after signal N) and ENCLOSE_CAUGHT (the last
# signal relayed, or empty).
enclose_run()
{
    local relay=$1 flags=() default=() sig
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        flags+=("$1")
        shift
    done
    shift
    (((0x$ENCLOSE_ENTRY_IGNORED & 0x2) == 0)) && default+=(INT)
    (((0x$ENCLOSE_ENTRY_IGNORED & 0x4) == 0)) && default+=(QUIT)
    # stdin stays the command's: a background job would otherwise read /dev/null.
    env ${default[0]:+"--default-signal=$(IFS=,; echo "${default[*]}")"} \
        setpriv --pdeathsig KILL unshare "${flags[@]}" -- "$@" <&0 &
    ENCLOSE_CHILD=$!
    ENCLOSE_CAUGHT=""
    exec 2>/dev/null
    for sig in TERM INT HUP; do
        # shellcheck disable=SC2064 # the signal's name is meant to be fixed now
        trap "ENCLOSE_CAUGHT=$sig; $relay $sig" "$sig"
    done
    while :; do
        wait "$ENCLOSE_CHILD"
        ENCLOSE_STATUS=$?
        kill -0 "$ENCLOSE_CHILD" 2>/dev/null || break
    done
}

# enclose_pass SIGNAL: a relay that hands the signal to CMD, so that it stops in order; before
# CMD is there, it ends unshare, and with it all of the namespaces.
enclose_pass()
{
    local inner
    inner=$(enclose_inner_pid)
    if [ -n "$inner" ]; then
        # shellcheck disable=SC2086 # the children file ends its number with a space
        kill -s "$1" $inner 2>/dev/null
    else
        enclose_kill
    fi
}

# enclose_kill SIGNAL: a relay that ends CMD and its namespaces at once.
enclose_kill()
{
    kill -KILL "$ENCLOSE_CHILD" 2>/dev/null
}

# enclose_inner_pid: CMD itself, the child of unshare; empty before it is there.
enclose_inner_pid()
{
    cat "/proc/$ENCLOSE_CHILD/task/$ENCLOSE_CHILD/children" 2>/dev/null ||
        pgrep -P "$ENCLOSE_CHILD"
}
