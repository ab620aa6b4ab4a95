#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every unit and integration test
# under Wine through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh"

build=$root/build
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
unset DISPLAY
# The persistent server first: one that wineboot started would end service processes early.
wineserver -p
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i >/dev/null 2>&1
fi
jobs=$(nproc)
cd "$build"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
