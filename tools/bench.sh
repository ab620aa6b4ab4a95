#!/usr/bin/env bash
# Builds everything and runs the benchmarks (build/tools/bench/bench_*.exe) under Wine in the
# build's own prefix, printing their figures; bench_download, which drives the service, runs in a
# throwaway prefix of its own (tools/bench/download.sh). Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh"

build=$root/build
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
unset DISPLAY
# The persistent server first, as tools/test.sh does. It exits with 2 when the prefix already has
# a server (someone's test run, say): that one is used and left running.
started_server=0
if wineserver -p 2>/dev/null; then
  started_server=1
fi
cleanup() {
  if [ "$started_server" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i >/dev/null 2>&1
fi

shopt -s nullglob
benches=("$build"/tools/bench/bench_*.exe)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark executables in $build/tools/bench" >&2
  exit 1
fi
echo "Machine: $(nproc) CPUs, $(wine --version), $(date -u '+%Y-%m-%d %H:%M UTC')"
for exe in "${benches[@]}"; do
  name=$(basename "$exe" .exe)
  echo
  echo "== $name"
  if [ "$name" = bench_download ]; then
    # It needs the service registered and an update server: a throwaway prefix of its own.
    bash "$root/tools/bench/download.sh" "$build"
  else
    timeout 600 wine "$exe"
  fi
done
