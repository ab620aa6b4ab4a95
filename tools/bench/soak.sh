#!/usr/bin/env bash
# What the service keeps per download-and-install cycle: in a throwaway Wine prefix of its own, the
# product registered as the service downloads the signed test installer from a local update
# server on 127.0.0.1 and installs it, CYCLES times over, driven by welko-client; after every cycle
# the service process's resident set (VmRSS of its /proc entry) is read. Prints each sample and a
# least-squares fit of RSS against the cycle number over the second half of the run (the first half
# warms the heaps up), in KiB per cycle. Not a test: nothing fails when the figure grows.
# Usage: soak.sh BUILD_DIR [CYCLES]   (default 200 cycles, a few seconds each)
# With SOAK_SERVER=bare the same loop runs against bare_com_server.exe instead, a LocalService COM
# server that keeps nothing: two new client processes per cycle, each making one object and
# releasing it (through Wine's cscript). Whatever that server's resident set gains per cycle is
# Wine's own (its COM and RPC state for each client process), the floor to read the service's
# figure against.
set -u
build=${1:?usage: soak.sh BUILD_DIR [CYCLES]}
cycles=${2:-200}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-soak
prefix_boot || prefix_fail "the prefix did not boot"

if [ "${SOAK_SERVER:-}" = bare ]; then
  server_exe=bare_com_server.exe
  cp "$build/tools/bench/bare_com_server.exe" "$WINEPREFIX/drive_c/" || prefix_fail "no bare_com_server.exe"
  clsid='{0F654DD5-282C-45B5-9F67-5AE1D433AAEC}' appid='{CDBAC87F-B727-4E5A-B1C4-1AFBC9D633DC}'
  timeout 60 wine reg add "HKLM\\Software\\Classes\\CLSID\\$clsid" /v AppID /t REG_SZ /d "$appid" /reg:32 /f >/dev/null &&
    timeout 60 wine reg add 'HKLM\Software\Classes\WelkoBench.Bare\CLSID' /ve /t REG_SZ /d "$clsid" /reg:32 /f >/dev/null &&
    timeout 60 wine reg add "HKLM\\Software\\Classes\\AppID\\$appid" /v LocalService /t REG_SZ /d WelkoBenchBare /reg:32 /f >/dev/null &&
    timeout 60 wine sc create WelkoBenchBare binPath= 'C:\bare_com_server.exe' >/dev/null ||
    prefix_fail "could not register the bare server"
  printf 'var o = new ActiveXObject("WelkoBench.Bare");\no = null;\nCollectGarbage();\n' \
    >"$WINEPREFIX/drive_c/bare-client.js"
  run_cycle() {
    timeout 60 wine cscript //nologo 'C:\bare-client.js' >/dev/null 2>&1 || failures=$((failures + 1))
    timeout 60 wine cscript //nologo 'C:\bare-client.js' >/dev/null 2>&1 || failures=$((failures + 1))
  }
else
  server_exe=WelkoUpdate.exe
signed=$build/tools/test-installer/signed
prefix_install_product "$build"
cp "$build/tools/client/welko-client.exe" "$WINEPREFIX/drive_c/"
cp "$build/tools/test-installer/welko-trust-test-root.exe" "$WINEPREFIX/drive_c/"
cp "$signed/root.cer" "$WINEPREFIX/drive_c/test-root.cer"
timeout 60 wine 'C:\welko-trust-test-root.exe' add 'C:\test-root.cer' >/dev/null || prefix_fail "could not trust the test root"
prefix_start_update_server "$signed/welko-test-installer.exe" $((cycles * 30 + 120))
prefix_point_updates_at "$UPDATE_SERVER_PORT"
timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
  run_cycle() {
    timeout 120 wine 'C:\welko-client.exe' download --timeout 60 >/dev/null 2>&1 || failures=$((failures + 1))
    timeout 60 wine 'C:\welko-client.exe' install >/dev/null 2>&1 || failures=$((failures + 1))
  }
fi

# The server's Unix process in this prefix.
service_pid() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q "$server_exe" || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return
  done
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

samples=$(mktemp)
failures=0
first_pid=""
for i in $(seq 1 "$cycles"); do
  run_cycle
  pid=$(service_pid)
  [ -n "$pid" ] || { echo "cycle $i: no service process"; continue; }
  [ -n "$first_pid" ] || first_pid=$pid
  [ "$pid" = "$first_pid" ] || echo "cycle $i: a new service process ($pid; was $first_pid)"
  echo "$i $(rss_kib "$pid") $(threads "$pid")" | tee -a "$samples"
done
echo "failed client calls: $failures"
python3 - "$samples" <<'EOF'
import sys
rows = [tuple(map(int, line.split())) for line in open(sys.argv[1]) if len(line.split()) == 3]
if len(rows) < 4:
    sys.exit("too few samples")
half = rows[len(rows) // 2:]
n = len(half)
mx = sum(r[0] for r in half) / n
my = sum(r[1] for r in half) / n
slope = sum((r[0] - mx) * (r[1] - my) for r in half) / sum((r[0] - mx) ** 2 for r in half)
print(f"cycles {rows[0][0]}..{rows[-1][0]}: RSS {rows[0][1]} -> {rows[-1][1]} KiB, threads {rows[0][2]} -> {rows[-1][2]}")
print(f"second half (cycles {half[0][0]}..{half[-1][0]}): {slope:.2f} KiB per cycle (least squares)")
EOF
rm -f "$samples"
