# Runs a Windows program under Wine and fails a run in which something crashed. Sourced, not run:
#   . "$root/tools/lib/crash-watch.sh"
#   crash_watch_run COMMAND [ARG...]
#
# A program that crashes after main has returned (a static destructor writing through a null
# pointer, an object deleted twice at exit) can still end with exit code 0 under Wine: the crash
# shows only as Wine's report on stderr ("wine: Unhandled page fault on ...", then winedbg's
# backtrace on stdout). The test runner would call that run a pass. So the output is watched for
# that report, and a run that shows it fails.
#
# stdout and stderr are copied through as they come (the test runner shows them live and on
# failure), each to its own stream. The program's exit code is kept; a run that exited 0 but shows
# the report ends with 1. The wait for the copies to drain after the program ends is bounded: a
# process the program left behind may hold its output open.
# shellcheck shell=bash

# Wine writes this before it starts the debugger, for every kind of unhandled exception (page
# fault, stack overflow, illegal instruction, division by zero, a raised exception code...).
CRASH_WATCH_REPORT='wine: Unhandled '
CRASH_WATCH_DRAIN_SECONDS=${CRASH_WATCH_DRAIN_SECONDS:-15}

# Waits, up to the drain bound, for the copying processes to reach the end of their pipes, then
# ends the ones still copying (they are ours: started by crash_watch_run).
crash_watch_drain() {
  local pid waited=0
  while [ "$waited" -lt $((CRASH_WATCH_DRAIN_SECONDS * 10)) ]; do
    local running=0
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && running=1
    done
    [ "$running" = 0 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  for pid in "$@"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "crash-watch: output still open ${CRASH_WATCH_DRAIN_SECONDS} s after the program ended (a process it started?); stopped copying it" >&2
      kill "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
}

crash_watch_run() {
  local dir rc program_pid out_pid err_pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/crash-watch.XXXXXX") || {
    echo "crash-watch: could not make a folder for the output; the run is not watched" >&2
    "$@"
    return
  }
  mkfifo "$dir/out" "$dir/err" || {
    rm -rf "$dir"
    echo "crash-watch: could not make the output pipes; the run is not watched" >&2
    "$@"
    return
  }
  tee "$dir/out.log" <"$dir/out" &
  out_pid=$!
  tee "$dir/err.log" <"$dir/err" >&2 &
  err_pid=$!

  # In the background, so that a stop request reaches the program at once instead of after it; a
  # background command would otherwise read from /dev/null instead of this script's stdin.
  exec {CRASH_WATCH_STDIN}<&0
  "$@" <&"$CRASH_WATCH_STDIN" {CRASH_WATCH_STDIN}<&- >"$dir/out" 2>"$dir/err" &
  program_pid=$!
  exec {CRASH_WATCH_STDIN}<&-
  trap 'kill -TERM "$program_pid" 2>/dev/null' TERM INT HUP
  wait "$program_pid"
  rc=$?
  # A signal interrupts the wait before the program has ended: wait for its real end.
  while kill -0 "$program_pid" 2>/dev/null; do
    wait "$program_pid"
    rc=$?
  done
  trap - TERM INT HUP

  crash_watch_drain "$out_pid" "$err_pid"
  local crashed=0
  if grep -qF -- "$CRASH_WATCH_REPORT" "$dir/err.log" "$dir/out.log" 2>/dev/null; then
    crashed=1
  fi
  rm -rf "$dir"
  if [ "$crashed" = 1 ]; then
    echo "crash-watch: Wine reported an unhandled exception in this run (see above); the run fails (exit code ${rc})" >&2
    [ "$rc" -ne 0 ] || rc=1
  fi
  return "$rc"
}
