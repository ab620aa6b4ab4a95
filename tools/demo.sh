#!/usr/bin/env bash
# The main job, end to end under Wine, printed for a person: builds WelkoUpdate.exe, installs it in
# a throwaway Wine prefix, registers it as the service, starts it, shows its debug log and its
# answer to the controls, and watches it stop itself when nobody uses it. Then unregisters it and
# removes the prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh"

prefix=$(mktemp -d /tmp/welko-demo.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all
unset DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
state() { wine sc query WelkoUpdate 2>/dev/null | tr -d '\r' | tr -s ' ' | grep -E 'STATE|EXIT_CODE' | sed 's/^ */   /'; }

say "Booting a fresh Wine prefix in $prefix"
bash "$root/tools/boot-prefix.sh"

folder="$prefix/drive_c/Program Files/Welko"
mkdir -p "$folder"
cp "$root/build/WelkoUpdate.exe" "$folder/"
exe='C:\Program Files\Welko\WelkoUpdate.exe'
wine reg add 'HKLM\Software\Welko\Updater' /v LogLevel /t REG_DWORD /d 4 /f /reg:32 >/dev/null

say "WelkoUpdate.exe with no switch and nothing registered: exit code 2 (no AppID)"
set +e; wine "$exe"; echo "   exit code $?"; set -e

say "WelkoUpdate.exe /Service: registers the class, its type library, the event source and the service"
wine "$exe" /Service
echo "   exit code $?"
wine reg query 'HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}' /reg:32 | sed 's/^/   /'
wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /s /reg:32 | sed 's/^/   /'
wine reg query 'HKLM\System\CurrentControlSet\Services\WelkoUpdate' | grep -E 'ImagePath|Start|Type|ObjectName|DependOnService' | sed 's/^/   /'

say "Starting the service through the service control manager"
wine sc start WelkoUpdate >/dev/null
sleep 1
state
started=$(date +%s)

say "A user-defined control (128): the service writes \"Bad service request\" to the event log and keeps running"
wine sc control WelkoUpdate 128 >/dev/null || true
sleep 1
state

say "Nobody uses the service: it holds a start-up lock for 60 s, then waits one idle period of 60 s"
last=""
while true; do
  now=$(( $(date +%s) - started ))
  current=$(wine sc query WelkoUpdate 2>/dev/null | tr -d '\r' | grep STATE | awk '{print $4}')
  if [ "$current" != "$last" ] || [ $((now % 20)) -lt 2 ]; then printf '   %3d s: %s\n' "$now" "$current"; fi
  last=$current
  [ "$current" = "STOPPED" ] && break
  [ "$now" -gt 200 ] && { echo "   the service did not stop by itself"; exit 1; }
  sleep 1
done
state

say "The debug log beside the executable (UTF-16, one line per message)"
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | sed 's/^/   /'

say "WelkoUpdate.exe /UnregServer: removes everything but the empty AppID key"
wine "$exe" /UnregServer
echo "   exit code $?"
wine reg query 'HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}' /reg:32 | sed 's/^/   /'
if wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /reg:32 >/dev/null 2>&1; then
  echo "   class key still there"; exit 1
fi
echo "   class key gone"
say "Done"
