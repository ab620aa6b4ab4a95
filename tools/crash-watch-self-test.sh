#!/usr/bin/env bash
# Shows that both runners of the test programs (tools/wine-run.sh for the unit suites, in the
# prefix named by WINEPREFIX, and tools/in-fresh-prefix.sh for the integration suites) fail a run
# that crashed, keep every exit code, and pass the program's output through as it comes.
#   crash-watch-self-test.sh PROBE_EXE     (the build's crash-probe.exe)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
probe=${1:?usage: crash-watch-self-test.sh PROBE_EXE}
: "${WINEPREFIX:?WINEPREFIX must name a booted prefix (tools/test.sh sets it)}"
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d "${TMPDIR:-/tmp}/crash-watch-self-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run RUNNER MODE: the runner's exit code in $rc, its stdout and stderr in $work/out and $work/err.
run() {
  local runner=$1 mode=$2
  "$runner" "$probe" "$mode" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
}

# The probe's crash at exit is the case that passed before: Wine alone ends it with 0. Without
# that the crash rows below would prove nothing about it.
timeout 120 wine "$probe" crash-at-exit >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" = 0 ] || fail "the probe's crash at exit ends with $rc under Wine alone, not with the 0 the watch is there for"
grep -q 'wine: Unhandled ' "$work/err" || fail "Wine printed no crash report for the probe's crash at exit"
# A crash in main ends with a code of Wine's own, and not always the same one (0, 1 and 5 were
# seen from one probe): the watch keeps a code that is not 0 and turns a 0 into a failure, so the
# row below asks only for a failure and the watch's word.

# Each row: runner, probe mode, the exit code it must end with ("nonzero" for any but 0), whether
# the watch must say it caught a crash, and a line of the probe's that must reach stdout (the
# probe ends its lines with CR LF, as Windows programs do).
unit=$root/tools/wine-run.sh
fresh=$root/tools/in-fresh-prefix.sh
rows=(
  "$unit|clean|0|no|main returns 0"
  "$unit|exit-3|3|no|main returns 3"
  "$unit|crash-at-exit|nonzero|yes|main returns 0, then a destructor crashes"
  "$unit|crash-in-main|nonzero|yes|main crashes"
  "$fresh|clean|0|no|main returns 0"
  "$fresh|crash-at-exit|nonzero|yes|main returns 0, then a destructor crashes"
)
for row in "${rows[@]}"; do
  IFS='|' read -r runner mode expected caught line <<<"$row"
  name="$(basename "$runner") $mode"
  run "$runner" "$mode"
  if [ "$expected" = nonzero ]; then
    [ "$rc" != 0 ] || fail "$name: ended with 0"
  else
    [ "$rc" = "$expected" ] || fail "$name: ended with $rc, not $expected"
  fi
  if [ "$caught" = yes ]; then
    grep -q '^crash-watch: Wine reported an unhandled exception' "$work/err" || fail "$name: the watch said nothing of the crash"
    grep -q 'wine: Unhandled ' "$work/err" || fail "$name: Wine's report did not reach stderr"
  else
    ! grep -q '^crash-watch:' "$work/err" || fail "$name: the watch spoke of a run without a crash: $(cat "$work/err")"
  fi
  grep -qF "crash-probe: $line" "$work/out" || fail "$name: the probe's line did not reach stdout"
done

# Output comes through while the program runs, not at its end: the probe's first line is there
# well before its 4 s pause is over.
"$unit" "$probe" slow >"$work/out" 2>"$work/err" </dev/null &
slow_pid=$!
seen=0
for _ in $(seq 1 30); do
  if grep -qF 'crash-probe: first line, then a pause' "$work/out"; then
    seen=1
    break
  fi
  sleep 0.1
done
kill -0 "$slow_pid" 2>/dev/null || fail "slow: ended before its pause was over"
[ "$seen" = 1 ] || fail "slow: the first line had not come through 3 s into the run"
wait "$slow_pid"
rc=$?
[ "$rc" = 0 ] || fail "slow: ended with $rc"
grep -qF 'crash-probe: last line' "$work/out" || fail "slow: the last line did not come through"

if [ "$failures" != 0 ]; then
  echo "crash-watch-self-test: $failures check(s) failed"
  exit 1
fi
echo "crash-watch-self-test: every check passed"
