#!/usr/bin/env bash
# Runs one Windows test program in a throwaway Wine prefix of its own: boots the prefix, keeps a
# persistent wineserver (Wine ends service processes once the last ordinary process exits), runs
# the program with a time limit, then stops that wineserver and removes the prefix.
set -u
prefix=$(mktemp -d /tmp/welko-prefix.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win64
# A message box must never wait for a click: without a display Wine returns from it at once.
unset DISPLAY
: "${WINEDEBUG:=-all}"
export WINEDEBUG
cleanup() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
bash "$(dirname "$0")/boot-prefix.sh" || { echo "in-fresh-prefix: the prefix did not boot" >&2; exit 1; }
timeout "${WELKO_TEST_TIMEOUT:-840}" wine "$@"
