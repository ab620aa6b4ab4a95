#!/usr/bin/env bash
# The main job, end to end under Wine, printed for a person: builds WelkoUpdate.exe, installs it in
# a throwaway Wine prefix, registers it as the service, lets a client download the update through
# BITS from a local update server with a progress display and install it: the service checks the
# signed test installer and starts it on the console desktop, and the demo shows what the
# installer received. Then it shows the service's answer to the controls and its debug log, and
# watches it stop itself when nobody uses it. Then unregisters it and removes the prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh"

. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-demo
prefix=$WINEPREFIX

say() { printf '\n== %s\n' "$*"; }
state() { wine sc query WelkoUpdate 2>/dev/null | tr -d '\r' | tr -s ' ' | grep -E 'STATE|EXIT_CODE' | sed 's/^ */   /'; }

say "Booting a fresh Wine prefix in $prefix"
prefix_boot

# The build made for the integration tests: the product, except that its update server address
# can be pointed at the local server below.
prefix_install_test_build "$root/build"
folder=$INSTALL_FOLDER
cp "$root/build/tools/client/welko-client.exe" "$prefix/drive_c/"
cp "$root/build/tools/test-installer/welko-trust-test-root.exe" "$prefix/drive_c/"
signed=$root/build/tools/test-installer/signed
cp "$signed/root.cer" "$prefix/drive_c/test-root.cer"
exe=$INSTALLED_EXE
client='C:\welko-client.exe'
wine reg add 'HKLM\Software\Welko\Updater' /v LogLevel /t REG_DWORD /d 4 /f /reg:32 >/dev/null

say "WelkoUpdate.exe with no switch and nothing registered: exit code 2 (no AppID)"
set +e; wine "$exe"; echo "   exit code $?"; set -e

say "WelkoUpdate.exe /Service: registers the class, its type library, the event source and the service"
wine "$exe" /Service
echo "   exit code $?"
wine reg query 'HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}' /reg:32 | sed 's/^/   /'
wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /s /reg:32 | sed 's/^/   /'
wine reg query 'HKLM\System\CurrentControlSet\Services\WelkoUpdate' | grep -E 'ImagePath|Start|Type|ObjectName|DependOnService' | sed 's/^/   /'

say "This prefix trusts the test PKI's root, which signed the test installer (CN = the maker's name)"
wine 'C:\welko-trust-test-root.exe' add 'C:\test-root.cer'
echo "   root added to the machine's trusted roots"

say "A local update server on 127.0.0.1 serves the signed test installer, slowly enough to watch"
prefix_start_update_server "$signed/welko-test-installer.exe" 600 --bytes-per-second 200000
port=$UPDATE_SERVER_PORT
prefix_point_updates_at "$port"
echo "   http://127.0.0.1:$port/ui/0/<version>/en/upgrade"

say "welko-client download: COM starts the service; the client follows the download's events"
timeout 300 wine "$client" download | tr -d '\r'
echo "   the server was asked for: $(head -1 "$UPDATE_SERVER_LOG") (no client installed: version 0.0.0.0)"
echo "   the download record:"
wine reg query 'HKLM\Software\Welko\Updater' /reg:32 | grep -E 'BitsJob' | sed 's/^/   /'
file=$(wine reg query 'HKLM\Software\Welko\Updater' /v BitsJobFile /reg:32 | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
state

say "welko-client install: the service checks the signature and signer and starts the installer"
set +e; timeout 120 wine "$client" install | tr -d '\r' | sed 's/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e
report=$(wine winepath -u "$file.received.txt" 2>/dev/null | tr -d '\r')
for _ in $(seq 1 100); do [ -s "$report" ] && break; sleep 0.2; done
echo "   what the installer received ($file.received.txt):"
tr -d '\r' < "$report" | sed 's/^/     /'
echo "   the installer file goes at the next restart:"
wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations | tr -d '\r' \
  | grep -i REG_MULTI_SZ | sed 's/^ */     /'

say "welko-client install again: nothing new was downloaded, so nothing is started"
sleep 2  # the download's next poll reports that the acknowledged download is gone
set +e; wine "$client" install | tr -d '\r' | sed 's/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e

say "A user-defined control (128): the service writes \"Bad service request\" to the event log and keeps running"
wine sc control WelkoUpdate 128 >/dev/null || true
sleep 1
state
started=$(date +%s)

say "Nobody uses the service now: it stops itself one idle period (60 s) after it was last used"
echo "   (under Wine COM starts the service without its start argument, so it also holds a start-up"
echo "   lock for its first 60 s)"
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

say "The debug log beside the executable (UTF-16, one line per message): the first lines, the install, the last"
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | sed -n '1,8p' | sed 's/^/   /'
echo "   ..."
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | grep -E 'InstallUpdate|Updater: \[|Welko version|InstallerJob|CreateElevatedProcess' | sed 's/^/   /'
echo "   ..."
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | tail -1 | sed 's/^/   /'

wine 'C:\welko-trust-test-root.exe' remove 'C:\test-root.cer'

say "WelkoUpdate.exe /UnregServer: removes everything but the empty AppID key"
wine "$exe" /UnregServer
echo "   exit code $?"
wine reg query 'HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}' /reg:32 | sed 's/^/   /'
if wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /reg:32 >/dev/null 2>&1; then
  echo "   class key still there"; exit 1
fi
echo "   class key gone"
say "Done"
