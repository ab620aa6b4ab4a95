#!/usr/bin/env bash
# Runs bench_install.exe in a throwaway Wine prefix of its own: boots it, trusts the test root,
# registers the product as the service, points its update address at a local update
# server on 127.0.0.1 that serves the signed test installer, runs the benchmark with a time limit,
# then stops the server and the prefix's wineserver and removes the prefix.
# Usage: install.sh BUILD_DIR
set -u
build=${1:?usage: install.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-bench-install
prefix_boot || prefix_fail "the prefix did not boot"

signed=$build/tests/fixtures/test-installer/signed
prefix_start_update_server "$signed/welko-test-installer.exe" 600

timeout 60 wine "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" add "$(winepath -w "$signed/root.cer")" \
  >/dev/null || prefix_fail "could not trust the test root"
prefix_install_product "$build"
prefix_point_updates_at "$UPDATE_SERVER_PORT"
timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
timeout 600 wine "$build/bench/bench_install.exe"
