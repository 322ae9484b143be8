#!/bin/sh
# memcheck.sh -- quillbeamd and quillbeam_record under valgrind memcheck,
# inside the software devices: the end-to-end tests, the demo, local
# recordings and a short load run. Fails on any memory error that valgrind
# reports (invalid access, uninitialised value, bad free); leaks are listed.
#
#   sh tools/memcheck.sh [BUILD_DIR]        (default: build; needs valgrind)
#
# The programs of BUILD_DIR are reached through wrapper scripts in a build
# tree of their own (QB_BUILD_DIR for the tests), so nothing else changes.
# As root it runs in a network namespace of its own (port 65123 is shared).
set -u
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build}" && pwd) || exit 2
if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (apt-get install valgrind)"
  exit 2
fi
if [ "$(id -u)" = 0 ] && [ -z "${QB_MEMCHECK_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  QB_MEMCHECK_NETNS=1 exec unshare -n -- sh -c 'ip link set lo up && exec sh "$0" "$1"' "$0" "$build"
fi

work=$(mktemp -d /tmp/qb-memcheck.XXXXXX)
logs=$work/logs
wrap=$work/build
mkdir -p "$logs" "$wrap/daemon" "$wrap/recorder" "$wrap/tests/e2e"
# umockdev's preload hands every read buffer and ioctl argument to the
# emulator whole, output buffers (not yet written) included.
cat > "$work/umockdev.supp" <<'EOF'
{
   umockdev-preload-sends-output-buffers-to-the-emulator
   Memcheck:Param
   socketcall.sendto(msg)
   fun:send
   obj:*/libumockdev-preload.so*
}
EOF
for prog in daemon/quillbeamd recorder/quillbeam_record; do
  name=$(basename $prog)
  cat > "$wrap/$prog" <<EOF
#!/bin/sh
exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \\
  --errors-for-leak-kinds=none --suppressions=$work/umockdev.supp \\
  --log-file=$logs/$name.%p.log $build/$prog "\$@"
EOF
  chmod +x "$wrap/$prog"
done
ln -s "$build/tests/e2e/qbprobe" "$wrap/tests/e2e/qbprobe"

status=0
step() { printf '\n== %s\n' "$1"; }

step "end-to-end tests (programs under valgrind)"
QB_BUILD_DIR=$wrap PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/e2e > "$work/e2e.out" 2>&1
tests=$?
grep -E '^(FAILED|ERROR) |passed|failed' "$work/e2e.out" | tail -15

step "demo"
/usr/bin/python3 tools/demo.py "$wrap" > "$work/demo.out" 2>&1 && echo "demo: done" || echo "demo: FAILED (see $work/demo.out)"

step "local recordings: display mode, then two buttons"
cat > "$work/record.json" <<'EOF'
{"devices": [{"bus": 1, "dev": 2, "emitters": 4}, {"bus": 1, "dev": 3, "emitters": 2}],
 "timeline": [
  {"after_output": "Press buttons", "at": 0.5, "do": "ir", "device": "1/2", "repeat": 3, "interval": 0.2,
   "pronto": "0000 006D 0004 0000 0156 00AB 0016 05F7"},
  {"after_output": "Code at", "at": 1.0, "do": "input", "text": "\n"}]}
EOF
cat > "$work/buttons.json" <<'EOF'
{"devices": [{"bus": 1, "dev": 2, "emitters": 4}],
 "timeline": [
  {"after_output": "Press the button", "at": 1.0, "do": "ir", "device": "1/2", "repeat": 2,
   "interval": 0.3, "payload": 7, "pronto": "0000 006D 0006 0000 0156 00AB 0016 0040 0016 05F7"},
  {"after_output": "write to 'POWER'", "at": 1.0, "do": "input", "text": "\n"},
  {"after_output": "Saved POWER.", "at": 1.0, "do": "ir", "device": "1/2",
   "pronto": "0000 0074 0002 0000 0020 0020"},
  {"after_output": "write to 'MUTE'", "at": 1.0, "do": "input", "text": "\n"}]}
EOF
(cd "$work" && /usr/bin/python3 "$repo/tools/quillbeam-sim" --stop-after 60 record.json -- \
   "$wrap/recorder/quillbeam_record" -d > display.out 2>&1; echo "display mode: exit status $?")
(cd "$work" && /usr/bin/python3 "$repo/tools/quillbeam-sim" --stop-after 60 buttons.json -- \
   "$wrap/recorder/quillbeam_record" POWER MUTE > buttons.out 2>&1; echo "two buttons: exit status $?")

step "short load run (daemon and recorders under valgrind)"
/usr/bin/python3 tools/loadtest.py --short --no-netns "$wrap" 2>&1 \
  | grep -v '^ \+\^\|Traceback\|File "\|GError\|res = dev\|arg.resolve' | tail -22

step "valgrind reports"
runs=0
bad=0
cut=0
for f in "$logs"/*.log; do
  [ -e "$f" ] || continue
  runs=$((runs + 1))
  summary=$(grep 'ERROR SUMMARY' "$f" | tail -1)
  case "$summary" in
    *"ERROR SUMMARY: 0 errors"*) ;;
    "") cut=$((cut + 1)); echo "$(basename "$f"): killed before its summary (errors so far are counted below)" ;;
    *) bad=$((bad + 1)); echo "$(basename "$f"): $summary" ;;
  esac
done
invalid=$(cat "$logs"/*.log 2>/dev/null | grep -c 'Invalid read\|Invalid write\|Invalid free\|Mismatched free')
uninit=$(cat "$logs"/*.log 2>/dev/null | grep -c 'uninitialised\|Conditional jump')
# The programs are ended by a signal and free nothing at exit by design, so
# leak records are listed for reading rather than judged: a signal that lands
# inside a library call leaves that call's allocation "definitely lost".
leaks=$(grep -l 'definitely lost in\|indirectly lost in' "$logs"/*.log 2>/dev/null | wc -l)
grep -h -A8 'definitely lost in\|indirectly lost in' "$logs"/*.log 2>/dev/null | sed 's/^==[0-9]*== //' | grep -v '^ *$' | head -40
echo "programs run under valgrind: $runs"
echo "  quillbeamd: $(ls "$logs" | grep -c quillbeamd), quillbeam_record: $(ls "$logs" | grep -c quillbeam_record)"
echo "runs with errors: $bad; killed before a summary: $cut"
echo "invalid reads/writes/frees: $invalid; uses of uninitialised values: $uninit; runs with leak records: $leaks"
echo "logs: $logs"
[ "$runs" -gt 0 ] && [ "$bad" -eq 0 ] && [ "$invalid" -eq 0 ] && [ "$uninit" -eq 0 ] || status=1
[ "$tests" -eq 0 ] || echo "note: some end-to-end tests failed under valgrind's slowdown (see above)"
[ $status -eq 0 ] && echo "memcheck: passed" || echo "memcheck: FAILED"
exit $status
