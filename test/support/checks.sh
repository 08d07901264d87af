# PASS/FAIL checks for the shell tests, to be sourced. check WHAT COMMAND... runs COMMAND
# and prints "PASS: WHAT" or "FAIL: WHAT" (after $check_prefix), counting into $passed
# and $failed; its status is COMMAND's success.
# shellcheck shell=bash
passed=0 failed=0
check_prefix=

check()
{
    local what=$1
    shift
    if "$@"; then
        echo "PASS: $check_prefix$what"
        passed=$((passed + 1))
        return 0
    fi
    echo "FAIL: $check_prefix$what"
    failed=$((failed + 1))
    return 1
}

# until_true SECONDS COMMAND...: waits for COMMAND to succeed, at most SECONDS (a bound for a
# state that never comes, not a measure).
until_true()
{
    local tenths=$(($1 * 10))
    shift
    while ! "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}
