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
bash "$root/tools/boot-prefix.sh"
jobs=$(nproc)
cd "$build"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
