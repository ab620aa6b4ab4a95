#!/usr/bin/env bash
# An uninstall during a running download, then a reinstall, in a throwaway prefix, printed for a
# person: what BITS and the product say at each step. Not a test: it checks nothing, it shows.
#   1. WelkoSetup-6.1.0.120.exe /S; tests/fixtures/update_server.py serves 6.1.0.129's setup slowly
#   2. welko-client download runs; once bytes move, Uninstall.exe /S (it cancels the download)
#   3. the processes of the prefix that host services, before and after, with WINEDEBUG=+seh
#      lines of the system processes (services.exe's children write to the boot's stderr)
#   4. WelkoSetup-6.1.0.120.exe /S again; welko-client download and status; the debug log
#
#   bits-uninstall-repro.sh BUILD_DIR [BYTES_PER_SECOND]
#
# Every wait is bounded; the update server and the wineserver are stopped and the prefix removed
# at exit.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rate=${2:-200000}
packaging=$build/packaging
pki=$build/tests/fixtures/test-installer/pki
settings_key='HKLM\Software\Welko\Updater'
folder='C:\Program Files (x86)\Welko'
client="$folder\\welko-client.exe"

. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-bits-repro
unix_folder="$WINEPREFIX/drive_c/Program Files (x86)/Welko"
system_log="$WINEPREFIX/system-processes.log"

say() { printf '\n== %s  %s\n' "$(date -u +%H:%M:%S)" "$*"; }
show() { sed -u 's/\r$//; s/^/   /'; }
debug_log() { iconv -f UTF-16LE -t UTF-8 "$unix_folder/debug.log" 2>/dev/null | tr -d '\r'; }
# The Linux processes of this prefix whose command line names a Windows service host.
prefix_processes() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -f 'svchost|services.exe|WelkoUpdate' || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

say "A fresh prefix, booted with WINEDEBUG=+seh for its system processes (log: $system_log)"
timeout 180 wineboot -i </dev/null >/dev/null 2>&1
timeout 60 wineserver -w
wineserver -p </dev/null >/dev/null 2>&1 && PREFIX_STARTED_SERVER=1
WINEDEBUG=+seh timeout 120 wineboot </dev/null >"$system_log" 2>&1
timeout 60 wine "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" add "Z:${pki//\//\\}\\root.cer" >/dev/null 2>&1
timeout 60 wine reg add "$settings_key" /v LogLevel /t REG_DWORD /d 4 /f /reg:32 >/dev/null 2>&1

setup_logs() {
  find "$WINEPREFIX/drive_c" -name WelkoSetup.log -print0 | xargs -0 -r -n1 iconv -f UTF-16LE -t UTF-8 | tr -d '\r'
}
# The uninstaller runs on from a copy of itself: the Nth "uninstalled" line (or files-in-use line)
# says that it is done. Bounded at 120 s.
uninstalls_seen=0
wait_uninstalled() {  # no arguments
  local _
  uninstalls_seen=$((uninstalls_seen + 1))
  for _ in $(seq 1 240); do
    [ "$(setup_logs | grep -c '^uninstalled$\|^some files are in use')" -ge "$uninstalls_seen" ] && return 0
    sleep 0.5
  done
  echo "   the uninstaller did not finish within 120 s"
}

cycle() {  # run number
  say "run $1: WelkoSetup-6.1.0.120.exe /S"
  timeout 180 wine "$packaging/WelkoSetup-6.1.0.120.exe" /S
  echo "   exit code $?"
  prefix_point_updates_at "$UPDATE_SERVER_PORT"

  say "run $1: welko-client download (in the background), 6.1.0.129's setup at $rate bytes/s"
  timeout 240 wine "$client" download >"$WINEPREFIX/download-$1.txt" 2>&1 &
  local download=$! _
  for _ in $(seq 1 60); do
    grep -q 'transferring' "$WINEPREFIX/download-$1.txt" 2>/dev/null && break
    sleep 0.5
  done
  sleep 2
  show <"$WINEPREFIX/download-$1.txt"
  echo "   service hosts before the uninstall:"
  prefix_processes | show

  say "run $1: Uninstall.exe /S during the transfer"
  timeout 180 wine "$folder\\Uninstall.exe" /S
  echo "   exit code $?"
  wait_uninstalled
  wait "$download"
  echo "   the download's client ended with $?"
  setup_logs | sed -n '/uninstall 6.1/,$p' | tail -12 | show
  sleep 3
  echo "   service hosts after the uninstall:"
  prefix_processes | show
  timeout 60 wine sc query BITS 2>&1 | tr -d '\r' | grep -E 'STATE' | sed 's/^/   BITS: /' 

  say "run $1: WelkoSetup-6.1.0.120.exe /S again, then download and status"
  timeout 180 wine "$packaging/WelkoSetup-6.1.0.120.exe" /S
  echo "   exit code $?"
  prefix_point_updates_at "$UPDATE_SERVER_PORT"
  timeout 120 wine "$client" download --timeout 20 2>&1 | show
  echo "   download exit code ${PIPESTATUS[0]}"
  timeout 60 wine "$client" status 2>&1 | show
  echo "   status exit code ${PIPESTATUS[0]}"
  echo "   service hosts now:"
  prefix_processes | show
  timeout 60 wine sc query BITS 2>&1 | tr -d '\r' | grep -E 'STATE' | sed 's/^/   BITS: /' 
  say "run $1: the service's debug log, BITS lines"
  debug_log | grep -E 'Bits|BITS|0x800706|error|ERROR' | tail -25 | show
  timeout 60 wine "$client" cancel 2>&1 | show
  timeout 180 wine "$folder\\Uninstall.exe" /S >/dev/null 2>&1
  wait_uninstalled
}

# The server says on stderr each time BITS drops a connection: that goes to a file of its own.
prefix_start_update_server "$packaging/WelkoSetup-6.1.0.129.exe" 900 --bytes-per-second "$rate" 2>"$WINEPREFIX/update-server.err"
cycle 1
cycle 2

say "what the system processes said (WINEDEBUG=+seh): exceptions and crashes"
crashes=$(grep -a -E 'Unhandled (page fault|exception)|wine: |seh:.*code=c0000005|seh:.*unhandled' "$system_log" | grep -v fixme:)
show <<<"$crashes"
