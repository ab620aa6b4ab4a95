#!/usr/bin/env bash
# What the service keeps per download-and-install cycle: in a throwaway Wine prefix of its own, the
# product registered as the service downloads the signed test installer from a local update
# server on 127.0.0.1 and installs it, CYCLES times over, driven by welko-client; after every cycle
# the service process's resident set (VmRSS of its /proc entry) is read. Prints each sample and a
# least-squares fit of RSS against the cycle number over the second half of the run (the first half
# warms the heaps up), in KiB per cycle. Not a test: nothing fails when the figure grows.
# Usage: soak.sh BUILD_DIR [CYCLES]   (default 200 cycles, a few seconds each)
# SOAK_SECONDS ends the loop after that many seconds whatever the cycle count (default 600).
# SOAK_CYCLE picks what one cycle does (default full):
#   full      welko-client download, then welko-client install
#   download  welko-client download, then welko-client cancel: the download without the install
#   state     welko-client state, twice: an activation and one DownloadState read each
#   client    bench/soak_client.exe with the arguments in SOAK_CLIENT (default "vtable 1"),
#             twice (SOAK_PROCESSES times): one piece of what welko-client does, alone (its modes
#             are in its source: objects with or without a call, through IWelkoUpdater or IUnknown
#             only, many calls on one object, a download with no sink advised)
#   bits      no client of the service: bench/soak_bits.exe asks BITS what the service asks
#             for one download, CYCLES times in one process, and reports its own resident set
#             after each (what Wine's BITS proxies keep in a client process)
# SOAK_LOG_LEVEL sets the service's LogLevel (4: every line down to trace); without it the debug
# log is off.
# SOAK_SHAPE=mixed runs three clients looping the cycle and three looping welko-client state at
# once, and reads the resident set every 10 s instead of after each cycle; the fit is then per
# sample and the summary gives KiB per hour and per finished cycle.
# With SOAK_SERVER=bare the same loop runs against bare_com_server.exe instead, a LocalService COM
# server that keeps nothing: two new client processes per cycle, each making one object and
# releasing it (through Wine's cscript). Whatever that server's resident set gains per cycle is
# Wine's own (its COM and RPC state for each client process), the floor to read the service's
# figure against. With SOAK_CYCLE=client the clients are soak_client.exe against the bare server,
# whose IWelkoUpdater COM serves through the stub it builds from the updater's type library.
#
# The whole script is read before it runs (the braces), so that editing it does not upset a soak
# that is running.
{
set -u
build=${1:?usage: soak.sh BUILD_DIR [CYCLES]}
cycles=${2:-200}
seconds=${SOAK_SECONDS:-600}
cycle_kind=${SOAK_CYCLE:-full}
shape=${SOAK_SHAPE:-serial}
client_arguments=${SOAK_CLIENT:-vtable 1}
client_processes=${SOAK_PROCESSES:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-soak
prefix_boot || prefix_fail "the prefix did not boot"

if [ "${SOAK_SERVER:-}" = bare ]; then
  server_exe=bare_com_server.exe
  cp "$build/bench/bare_com_server.exe" "$WINEPREFIX/drive_c/" || prefix_fail "no bare_com_server.exe"
  clsid='{0F654DD5-282C-45B5-9F67-5AE1D433AAEC}' appid='{CDBAC87F-B727-4E5A-B1C4-1AFBC9D633DC}'
  timeout 60 wine reg add "HKLM\\Software\\Classes\\CLSID\\$clsid" /v AppID /t REG_SZ /d "$appid" /reg:32 /f >/dev/null &&
    timeout 60 wine reg add 'HKLM\Software\Classes\WelkoBench.Bare\CLSID' /ve /t REG_SZ /d "$clsid" /reg:32 /f >/dev/null &&
    timeout 60 wine reg add "HKLM\\Software\\Classes\\AppID\\$appid" /v LocalService /t REG_SZ /d WelkoBenchBare /reg:32 /f >/dev/null &&
    timeout 60 wine sc create WelkoBenchBare binPath= 'C:\bare_com_server.exe' >/dev/null ||
    prefix_fail "could not register the bare server"
  printf 'var o = new ActiveXObject("WelkoBench.Bare");\no = null;\nCollectGarbage();\n' \
    >"$WINEPREFIX/drive_c/bare-client.js"
  if [ "$cycle_kind" = client ]; then
    # IWelkoUpdater is marshalled from the updater's type library, which /Service registers (the
    # service itself is never started: nothing activates its class).
    prefix_install_product "$build"
    timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
    cp "$build/bench/soak_client.exe" "$WINEPREFIX/drive_c/"
    client_arguments="$client_arguments bare"
  else
    run_cycle() {
      timeout 60 wine cscript //nologo 'C:\bare-client.js' >/dev/null 2>&1 || failures=$((failures + 1))
      timeout 60 wine cscript //nologo 'C:\bare-client.js' >/dev/null 2>&1 || failures=$((failures + 1))
    }
  fi
else
  server_exe=WelkoUpdate.exe
signed=$build/tests/fixtures/test-installer/signed
prefix_install_product "$build"
cp "$build/client/welko-client.exe" "$WINEPREFIX/drive_c/"
cp "$build/bench/soak_client.exe" "$build/bench/soak_bits.exe" "$WINEPREFIX/drive_c/"
cp "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" "$WINEPREFIX/drive_c/"
cp "$signed/root.cer" "$WINEPREFIX/drive_c/test-root.cer"
timeout 60 wine 'C:\welko-trust-test-root.exe' add 'C:\test-root.cer' >/dev/null || prefix_fail "could not trust the test root"
prefix_start_update_server "$signed/welko-test-installer.exe" $((cycles * 30 + 120))
prefix_point_updates_at "$UPDATE_SERVER_PORT"
if [ -n "${SOAK_LOG_LEVEL:-}" ]; then
  timeout 60 wine reg add 'HKLM\Software\Welko\Updater' /v LogLevel /t REG_DWORD /d "$SOAK_LOG_LEVEL" \
    /reg:32 /f >/dev/null || prefix_fail "could not set LogLevel"
fi
timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
  client() { timeout "$1" wine 'C:\welko-client.exe' "${@:2}" >/dev/null 2>&1 || failures=$((failures + 1)); }
  case $cycle_kind in
    full) run_cycle() { client 120 download --timeout 60; client 60 install; } ;;
    download) run_cycle() { client 120 download --timeout 60; client 60 cancel; } ;;
    state) run_cycle() { client 60 state; client 60 state; } ;;
    client | bits) ;;
    *) prefix_fail "SOAK_CYCLE is full, download, state, client or bits" ;;
  esac
  read_state() { client 60 state; }
fi

if [ "$cycle_kind" = client ]; then
  run_cycle() {
    local p
    for p in $(seq 1 "$client_processes"); do
      # shellcheck disable=SC2086  # the arguments are words
      timeout 120 wine 'C:\soak_client.exe' $client_arguments >/dev/null 2>&1 || failures=$((failures + 1))
    done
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
start=$SECONDS
sample() {
  local pid
  pid=$(service_pid)
  [ -n "$pid" ] || { echo "$1: no service process"; return; }
  [ -n "$first_pid" ] || first_pid=$pid
  [ "$pid" = "$first_pid" ] || echo "$1: a new service process ($pid; was $first_pid)"
  echo "$1 $(rss_kib "$pid") $(threads "$pid")" | tee -a "$samples"
}
done_cycles=0
if [ "$shape" = mixed ]; then
  [ "$server_exe" = WelkoUpdate.exe ] || prefix_fail "SOAK_SHAPE=mixed runs against the service only"
  # Each loop writes its finished cycles and failed calls to a file of its own, read at the end.
  tally=$(mktemp -d)
  loop() {
    local n=0
    failures=0
    while [ ! -e "$tally/stop" ] && [ $n -lt "$cycles" ]; do
      "$2"
      n=$((n + 1))
      echo "$n $failures" >"$tally/$1"
    done
  }
  workers=()
  for w in 1 2 3; do loop "cycle$w" run_cycle & workers+=($!); done
  for w in 1 2 3; do loop "state$w" read_state & workers+=($!); done
  i=0
  while [ $((SECONDS - start)) -lt "$seconds" ]; do
    sleep 10
    i=$((i + 1))
    sample "$i"
    alive=0
    for w in "${workers[@]}"; do kill -0 "$w" 2>/dev/null && alive=1; done
    [ $alive = 1 ] || break
  done
  touch "$tally/stop"
  # Every call in a loop is bounded, so each loop ends within one call's bound.
  for w in "${workers[@]}"; do wait "$w"; done
  reads=0 cycle_failures=0 read_failures=0
  for f in "$tally"/cycle* "$tally"/state*; do
    [ -e "$f" ] || continue
    read -r n fails <"$f"
    failures=$((failures + fails))
    case $f in
      */cycle*) done_cycles=$((done_cycles + n)) cycle_failures=$((cycle_failures + fails)) ;;
      *) reads=$((reads + n)) read_failures=$((read_failures + fails)) ;;
    esac
  done
  rm -rf "$tally"
  # A cycling client that finds another's download running or finished, or its installer taken,
  # exits with a refusal: those count as failed calls here, and are expected in this shape.
  echo "three cycling clients: $done_cycles cycles, $cycle_failures refused or failed calls"
  echo "three reading clients: $reads reads, $read_failures failed"
elif [ "$cycle_kind" = bits ]; then
  mkdir -p "$WINEPREFIX/drive_c/soak-bits"
  timeout "$seconds" wine 'C:\soak_bits.exe' "http://127.0.0.1:$UPDATE_SERVER_PORT/ui/0/1.0.0.0/en/upgrade" \
    'C:\soak-bits' "$cycles" 2>&1 | tr -d '\r' | tee -a "$samples"
  [ "${PIPESTATUS[0]}" = 0 ] || failures=1
else
  for i in $(seq 1 "$cycles"); do
    [ $((SECONDS - start)) -lt "$seconds" ] || { echo "stopped after $((i - 1)) cycles (SOAK_SECONDS)"; break; }
    run_cycle
    sample "$i"
  done
fi
elapsed=$((SECONDS - start))
echo "failed client calls: $failures"
python3 - "$samples" "$shape" "$done_cycles" "$elapsed" <<'EOF'
import sys
rows = [tuple(map(int, line.split())) for line in open(sys.argv[1]) if len(line.split()) == 3]
shape, done_cycles, elapsed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if len(rows) < 4:
    sys.exit("too few samples")
half = rows[len(rows) // 2:]
n = len(half)
mx = sum(r[0] for r in half) / n
my = sum(r[1] for r in half) / n
slope = sum((r[0] - mx) * (r[1] - my) for r in half) / sum((r[0] - mx) ** 2 for r in half)
print(f"samples {rows[0][0]}..{rows[-1][0]} in {elapsed} s: RSS {rows[0][1]} -> {rows[-1][1]} KiB, "
      f"threads {rows[0][2]} -> {rows[-1][2]}")
if shape == "mixed":
    per_hour = slope * 360  # one sample every 10 s
    print(f"second half (samples {half[0][0]}..{half[-1][0]}): {slope:.2f} KiB per sample, "
          f"{per_hour / 1024:.2f} MiB/h (least squares)")
    if done_cycles:
        print(f"  {done_cycles} cycles finished: {per_hour * elapsed / 3600 / done_cycles:.2f} KiB per cycle")
else:
    rate = len(rows) * 3600 / elapsed if elapsed else 0
    print(f"second half (cycles {half[0][0]}..{half[-1][0]}): {slope:.2f} KiB per cycle (least squares)")
    print(f"  at {rate:.0f} cycles an hour: {slope * rate / 1024:.2f} MiB/h")
EOF
rm -f "$samples"
exit
}
