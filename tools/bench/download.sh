#!/usr/bin/env bash
# Runs bench_download.exe in a throwaway Wine prefix of its own: boots it, registers the test-hooks
# build as the service, points its update address at a local update server on 127.0.0.1 that
# serves a 50 MB file, runs the benchmark with a time limit, then stops the server and the
# prefix's wineserver and removes the prefix. Usage: download.sh BUILD_DIR
set -u
build=${1:?usage: download.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mktemp -d /tmp/welko-bench.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all
unset DISPLAY
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  timeout 60 wineserver -k >/dev/null 2>&1
  timeout 60 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
bash "$root/tools/boot-prefix.sh" || { echo "download.sh: the prefix did not boot" >&2; exit 1; }

head -c $((50 * 1024 * 1024)) /dev/urandom >"$prefix/payload.bin"
python3 "$root/tools/update_server.py" --file "$prefix/payload.bin" --port-file "$prefix/port" --max-seconds 900 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$prefix/port" ] && break; sleep 0.1; done
[ -s "$prefix/port" ] || { echo "download.sh: update server did not start" >&2; exit 1; }
export WELKO_UPDATE_PORT=$(cat "$prefix/port")

folder="$prefix/drive_c/Program Files/Welko"
mkdir -p "$folder"
cp "$build/WelkoUpdateTestHooks.exe" "$folder/WelkoUpdate.exe"
timeout 60 wine reg add 'HKLM\Software\Welko\Updater\TestHooks' /v UpdateBaseUrl /t REG_SZ \
  /d "http://127.0.0.1:$WELKO_UPDATE_PORT/ui/0/" /reg:32 /f >/dev/null ||
  { echo "download.sh: could not set the update address" >&2; exit 1; }
timeout 60 wine 'C:\Program Files\Welko\WelkoUpdate.exe' /Service ||
  { echo "download.sh: /Service failed" >&2; exit 1; }
timeout 900 wine "$build/tools/bench/bench_download.exe"
