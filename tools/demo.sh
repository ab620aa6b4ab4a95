#!/usr/bin/env bash
# The main job, end to end under Wine, printed for a person: the road an installation travels.
# Builds what it needs, then runs tools/road.sh in a throwaway prefix: the signed setup of
# 6.1.0.120 installs the client and registers the service; release/publish puts the 6.1.0.129 setup
# on nginx (127.0.0.1); the client downloads it through the service and BITS with live progress
# and installs it: the service checks and starts the setup, which stops that same service,
# replaces the files and registers again; the next download finds nothing newer; an older setup
# and one signed by another publisher are refused; the uninstaller takes it all away. Each step is
# checked as it goes; the prefix and nginx are removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
log=$(mktemp /tmp/welko-demo-build.XXXXXX.log)

cat <<'BANNER'
================================================================================================
 WelkoUpdate demo: the road of an installation, under Wine, in a throwaway prefix (about a minute once built)
   setup 6.1.0.120 -> publish 6.1.0.129 on nginx -> download with progress -> install through the
   service (the setup replaces the service that started it) -> nothing newer -> refusals ->
   uninstall
================================================================================================
BANNER

printf '\n== Building what the demo needs (log: %s)\n' "$log"
if ! { bash "$root/tools/install-deps.sh" &&
       { [ -f "$build/CMakeCache.txt" ] ||
         cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"; } &&
       cmake --build "$build" -j "$(nproc)" --target welko_setups welko-trust-test-root -- --no-print-directory; } \
     >"$log" 2>&1; then
  echo "   the build failed; the last lines of its log:"
  tail -40 "$log" | sed 's/^/   | /'
  exit 1
fi
echo "   done"

exec bash "$root/tools/road.sh" "$build"
