#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix named by WINEPREFIX (the build's own prefix when
# tools/test.sh drives ctest). Keeps Wine quiet unless WINEDEBUG is already set. A run in which
# Wine reports an unhandled exception fails, whatever the exit code (tools/lib/crash-watch.sh).
set -u
# Without it Wine would quietly use (and fill) ~/.wine, with no service booted.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set; run the tests with tools/test.sh, or point WINEPREFIX at a prefix booted with tools/boot-prefix.sh" >&2
  exit 2
fi
: "${WINEDEBUG:=-all}"
export WINEDEBUG
. "$(dirname "$0")/lib/crash-watch.sh"
crash_watch_run wine "$@"
