#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every unit and integration test
# under Wine through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh"

build=$root/build
. "$root/tools/lib/prefix.sh"
prefix_build "$build"
prefix_boot
jobs=$(nproc)
cd "$build"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
