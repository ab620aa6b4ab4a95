#!/usr/bin/env bash
# Builds everything and runs the benchmarks (build/bench/bench_*.exe) under Wine in the
# build's own prefix, printing their figures; bench_download, which drives the service, runs in a
# throwaway prefix of its own (bench/download.sh), and so does bench_install
# (bench/install.sh). Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh"

build=$root/build
. "$root/tools/lib/prefix.sh"
# Booted as the tests boot it. A server that already runs for the prefix (someone's test run, say)
# is used and left running; only a server started here is stopped at the end.
PREFIX_KEEP_FOREIGN_SERVER=1
prefix_build "$build"
prefix_boot

shopt -s nullglob
benches=("$build"/bench/bench_*.exe)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark executables in $build/bench" >&2
  exit 1
fi
echo "Machine: $(nproc) CPUs, $(wine --version), $(date -u '+%Y-%m-%d %H:%M UTC')"
for exe in "${benches[@]}"; do
  name=$(basename "$exe" .exe)
  echo
  echo "== $name"
  if [ "$name" = bench_download ]; then
    # It needs the service registered and an update server: a throwaway prefix of its own.
    bash "$root/bench/download.sh" "$build"
  elif [ "$name" = bench_install ]; then
    # The same, with the signed test installer served and its root trusted.
    bash "$root/bench/install.sh" "$build"
  else
    timeout 600 wine "$exe"
  fi
done
