#!/usr/bin/env bash
# The documents' foreground example (doc/building.md), run as it is written, so that the
# document cannot drift from the code: its commands are taken from the document and typed
# into the sandbox shell that it opens, and what the service prints must match the output
# the document shows.
#
# Usage: test/system/readme_test.sh SOURCE_DIR BUILD_DIR
# The example names build/ for the build; here build/ is BUILD_DIR, in a tree of links to
# SOURCE_DIR, and the example's build line is the one that made BUILD_DIR. Exits 0 when the
# output matches, 1 when not, 77 when the sandbox cannot be made here.
set -u
export LC_ALL=C
src=$1 bin=$2
readme=$src/doc/building.md
heading='## Running it in the foreground against your own files'

# block N: the Nth fenced block of the document's foreground section.
block()
{
    awk -v heading="$heading" -v want="$1" '
        $0 == heading { inside = 1; next }
        inside && /^## / { exit }
        inside && /^```/ { n++; fenced = !fenced; next }
        inside && fenced && n == 2 * want - 1 { print }' "$readme"
}

fail()
{
    echo "FAIL: $*"
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_test.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT

# The commands: the build line(s), the sandbox line, then what is typed inside it.
mapfile -t commands < <(block 1)
[ ${#commands[@]} -gt 0 ] || fail "no command block under '$heading' in doc/building.md"
sandbox_at=-1
for i in "${!commands[@]}"; do
    case "${commands[i]}" in
    *'test/support/sandbox bash') sandbox_at=$i; break ;;
    cmake\ *) ;;
    *) fail "doc/building.md's example runs '${commands[i]}' before its sandbox: update this test" ;;
    esac
done
[ $sandbox_at -ge 0 ] || fail "doc/building.md's example opens no 'test/support/sandbox bash'"
read -r -a sandbox <<<"${commands[sandbox_at]#sudo }"
printf '%s\n' "${commands[@]:sandbox_at+1}" >"$work/typed.sh"

# The output the document shows; "..." stands for lines left out.
block 2 >"$work/expected.txt"
[ -s "$work/expected.txt" ] || fail "no output block under '$heading' in doc/building.md"

# The tree the example expects: the sources, with build/ the suite's build.
mkdir "$work/tree"
for entry in "$src"/* "$src"/.[!.]*; do
    [ -e "$entry" ] && [ "${entry##*/}" != build ] && ln -s "$entry" "$work/tree/${entry##*/}"
done
ln -s "$bin" "$work/tree/build"

cd "$work/tree" || exit 1
"${sandbox[@]}" "$work/typed.sh" >"$work/printed.txt" 2>&1 </dev/null &
pid=$!

# matches: the printed lines (without the responder's own "ready", which comes when it
# comes) hold the expected ones in order, consecutive except where "..." stands.
matches()
{
    python3 - "$work/expected.txt" "$work/printed.txt" "$1" <<'EOF'
import sys
expected = [l.rstrip() for l in open(sys.argv[1])]
printed = [l.rstrip() for l in open(sys.argv[2], errors="replace") if l.rstrip() != "ready"]
final = sys.argv[3] == "final"
at, gap = 0, False
for want in expected:
    if want == "...":
        gap = True
        continue
    while gap and at < len(printed) and printed[at] != want:
        at += 1
    if at >= len(printed) or printed[at] != want:
        if final:
            print("expected %r at printed line %d, got %r" % (
                want, at + 1, printed[at] if at < len(printed) else "(end)"))
        # A line printed where another was due can never match: no need to wait on.
        sys.exit(2 if at < len(printed) and not gap else 1)
    at, gap = at + 1, False
EOF
}

# Until the promised lines are all there, or the example has ended; the bound only keeps a
# broken example from hanging the suite.
for _ in $(seq 1200); do
    matches partial
    [ $? = 1 ] || break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
grep -q '^SKIPPED:' "$work/printed.txt" && { cat "$work/printed.txt"; exit 77; }
if ! matches final; then
    echo "--- printed (status $status):"
    cat "$work/printed.txt"
    fail "the foreground example does not print what doc/building.md shows"
fi
echo "PASS: the foreground example prints what doc/building.md shows"
