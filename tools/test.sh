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
# Say what a quiet stretch means: an integration suite waits, as an administrator would, for the
# service to stop by itself.
listing=$(ctest -N "$@" || true)
if grep -q ': it_' <<<"$listing"; then
  echo "Integration suites (it_*) run the real service in throwaway Wine prefixes; several wait for"
  echo "its idle stop (60 s after the last client, about 120 s after a start without one), so they"
  echo "take a few minutes each and print nothing meanwhile. The summary comes at the end."
fi
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
