#!/usr/bin/env bash
# Runs bench_download.exe in a throwaway Wine prefix of its own: boots it, registers the product
# as the service, points its UpdateBaseUrl setting at a local update server on 127.0.0.1 that
# serves a 50 MB file, runs the benchmark with a time limit, then stops the server and the
# prefix's wineserver and removes the prefix. Usage: download.sh BUILD_DIR [activation]
# ("activation": only the download's end and the activations, about a minute and a half)
set -u
build=${1:?usage: download.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-bench
prefix_boot || prefix_fail "the prefix did not boot"

head -c $((50 * 1024 * 1024)) /dev/urandom >"$WINEPREFIX/payload.bin"
prefix_start_update_server "$WINEPREFIX/payload.bin" 900
export WELKO_UPDATE_PORT=$UPDATE_SERVER_PORT

prefix_install_product "$build"
prefix_point_updates_at "$WELKO_UPDATE_PORT"
timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
timeout 900 wine "$build/bench/bench_download.exe" "${@:2}"
