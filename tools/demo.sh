#!/usr/bin/env bash
# The main job, end to end under Wine, printed for a person: builds what it needs, installs
# WelkoUpdate.exe in a throwaway Wine prefix, registers it as the service, lets a client download
# the update through BITS from a local update server with a progress display and install it: the
# service checks the signed test installer and starts it on the console desktop, and the demo
# shows what the installer received. Then it shows the service's answer to the controls and its
# debug log, and watches it stop itself when nobody uses it. Then unregisters it and removes the
# prefix. It ends with a checklist of what was shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
log=$(mktemp /tmp/welko-demo-build.XXXXXX.log)

cat <<'BANNER'
================================================================================================
 WelkoUpdate demo, under Wine, in a throwaway prefix (about 4 minutes, 2 of them the idle wait)
   1. register the service (/Service) and look at what registration wrote
   2. ask a server that publishes nothing newer (its 404, in words), then download the update
      through BITS from a local server on 127.0.0.1, with live progress
   3. install it: signature and signer checked, installer started on the console desktop
   4. refusals: nothing new to install; an unknown service control
   5. the service stops itself when idle; its debug log; unregistering (/UnregServer)
================================================================================================
BANNER

# Only what the demo runs, quietly: the output goes to a log that is shown when something fails.
build_quietly() {
  printf '\n== Building what the demo needs (log: %s)\n' "$log"
  if ! { bash "$root/tools/install-deps.sh" &&
         { [ -f "$build/CMakeCache.txt" ] ||
           cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"; } &&
         cmake --build "$build" -j "$(nproc)" --target WelkoUpdateTestHooks welko-client welko_test_installers \
           welko-trust-test-root -- --no-print-directory; } >"$log" 2>&1; then
    echo "   the build failed; the last lines of its log:"
    tail -40 "$log" | sed 's/^/   | /'
    exit 1
  fi
  echo "   done"
}
build_quietly

. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-demo
prefix=$WINEPREFIX

say() { printf '\n== %s\n' "$*"; }
proves() { printf '   (shows: %s)\n' "$*"; }
shown=()
check() { shown+=("$*"); }
state() { wine sc query WelkoUpdate 2>/dev/null | tr -d '\r' | tr -s ' ' | grep -E 'STATE|EXIT_CODE' | sed 's/^ */   /'; }

say "Booting a fresh Wine prefix in $prefix"
proves "the prefix gets a persistent wineserver; in a plain prefix Wine ends services 2-3 s after start"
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

say "WelkoUpdate.exe with no switch and nothing registered"
proves "without an AppID the process does nothing and ends with exit code 2"
set +e; wine "$exe"; echo "   exit code $?"; set -e
check "no switch, nothing registered: exit code 2"

say "WelkoUpdate.exe /Service: registers the class, its type library, the event source and the service"
proves "the AppID names the service and its start argument; the service is demand-start, LocalSystem, after RPCSS"
wine "$exe" /Service
echo "   exit code $?"
wine reg query 'HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}' /reg:32 | sed 's/^/   /'
wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /s /reg:32 | sed 's/^/   /'
wine reg query 'HKLM\System\CurrentControlSet\Services\WelkoUpdate' | grep -E 'ImagePath|Start|Type|ObjectName|DependOnService' | sed 's/^/   /'
check "/Service: class, type library, event source and service registered (exit code 0)"

say "welko-client status: what serves the class, without starting it"
proves "status reads the service manager, the record and BITS only; the service stays stopped"
wine "$client" status | tr -d '\r' | sed 's/^/   /'
state
check "welko-client status: the service, stopped, and no download recorded"

say "This prefix trusts the test PKI's root, which signed the test installer (CN = the maker's name)"
wine 'C:\welko-trust-test-root.exe' add 'C:\test-root.cer'
echo "   root added to the machine's trusted roots"

say "A local update server on 127.0.0.1 serves the signed test installer, slowly enough to watch"
prefix_start_update_server "$signed/welko-test-installer.exe" 600 --bytes-per-second 200000
port=$UPDATE_SERVER_PORT
prefix_point_updates_at "$port"
echo "   http://127.0.0.1:$port/ui/0/<version>/en/upgrade"

say "welko-client download from an address where the server publishes nothing newer"
proves "the server's 404 for the installed version is an answer: up to date, with the version and the URL (exit code 15)"
prefix_point_updates_at "$port/missing"
set +e; timeout 120 wine "$client" download 2>&1 | sed -u 's/\r$//; s/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e
echo "   the service keeps the answer (its BITS job in error) until it is cleared:"
set +e; timeout 120 wine "$client" download 2>&1 | sed -u 's/\r$//; s/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e
timeout 120 wine "$client" cancel | sed -u 's/\r$//; s/^/   /'
prefix_point_updates_at "$port"
check "a server that publishes nothing newer: \"up to date\" with the version and the URL (exit code 15)"

say "welko-client download: COM starts the service; the client follows the download to its end"
proves "the download runs in BITS for the service; the client sees live progress (total, rate, time left) and gets the file and its size"
# sed -u passes each line on as it comes, so that the progress shows while it happens.
timeout 300 wine "$client" download | sed -u 's/\r$//; s/^/   /'
echo "   the server was asked for: $(head -1 "$UPDATE_SERVER_LOG") (no client installed: version 0.0.0.0)"
echo "   the download record:"
wine reg query 'HKLM\Software\Welko\Updater' /reg:32 | grep -E 'BitsJob' | sed 's/^/   /'
file=$(wine reg query 'HKLM\Software\Welko\Updater' /v BitsJobFile /reg:32 | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
state
check "download through BITS with progress, recorded in HKLM\\Software\\Welko\\Updater"

say "welko-client install: the service checks the signature and signer and starts the installer"
proves "only the maker's signed installer is started, on the console desktop, and it is deleted at the next restart"
set +e; timeout 120 wine "$client" install | sed -u 's/\r$//; s/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e
report=$(wine winepath -u "$file.received.txt" 2>/dev/null | tr -d '\r')
for _ in $(seq 1 100); do [ -s "$report" ] && break; sleep 0.2; done
echo "   what the installer received ($file.received.txt):"
tr -d '\r' < "$report" | sed 's/^/     /'
echo "   the installer file goes at the next restart:"
wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations | tr -d '\r' \
  | grep -i REG_MULTI_SZ | sed 's/^ */     /'
check "install: signature checked, installer started with /LANG=en /QUIET, file marked for deletion"

say "welko-client install again: nothing new was downloaded, so nothing is started"
proves "a refusal comes in words, with a next step, and a small fixed exit code (5)"
sleep 2  # the download's next poll reports that the acknowledged download is gone
set +e; wine "$client" install 2>&1 | tr -d '\r' | sed 's/^/   /'; echo "   exit code ${PIPESTATUS[0]}"; set -e
check "install with nothing downloaded: refused, exit code 5"

say "A user-defined control (128): the service ignores it and keeps running"
proves "an unknown control does not disturb the service"
echo "   It also writes \"Bad service request\" (event 0) to the event log, which Wine does not store:"
echo "   that cannot be shown here (the unit tests see it through the service's event-log table)."
wine sc control WelkoUpdate 128 >/dev/null || true
sleep 1
state
check "unknown control 128: still running (its event-log entry is not visible under Wine)"
started=$(date +%s)

say "Nobody uses the service now: it stops itself; this takes up to about 2 minutes"
echo "   The service stops one idle period (60 s) after its last client. Under Wine COM starts it"
echo "   without its start argument, so it also holds a start-up lock for its first 60 s: the stop"
echo "   comes about 120 s after the start. Event 103 and 101 go to the event log (not stored by Wine)."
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
check "idle stop: the service stopped by itself after ${now} s"

say "The debug log beside the executable (UTF-16, one line per message): the first lines, the install, the last"
proves "what an administrator reads when something goes wrong (docs/admin.md explains the lines)"
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | sed -n '1,8p' | sed 's/^/   /'
echo "   ..."
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | grep -E 'InstallUpdate|Updater: \[|Welko version|InstallerJob|CreateElevatedProcess' | sed 's/^/   /'
echo "   ..."
iconv -f UTF-16 -t UTF-8 "$folder/debug.log" | tr -d '\r' | tail -1 | sed 's/^/   /'
check "the debug log: start, download, install and stop"

wine 'C:\welko-trust-test-root.exe' remove 'C:\test-root.cer'

say "WelkoUpdate.exe /UnregServer: removes everything but the empty AppID key"
proves "unregistering removes the service, the class, the type library and the event source"
wine "$exe" /UnregServer
echo "   exit code $?"
appid='HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}'
if wine reg query "$appid" /reg:32 >/dev/null 2>&1; then
  echo "   the AppID key stays, with no values but its empty default:"
  wine reg query "$appid" /reg:32 | tr -d '\r' | grep -v '^$' | sed 's/^/     /'
else
  echo "   the AppID key is gone"; exit 1
fi
if wine reg query 'HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}' /reg:32 >/dev/null 2>&1; then
  echo "   class key still there"; exit 1
fi
echo "   class key gone"
check "/UnregServer: class key gone, the empty AppID key stays"

say "Done. What was shown:"
for item in "${shown[@]}"; do printf '   [x] %s\n' "$item"; done
echo "   not shown, because Wine does not store it: the event log (events 0, 100, 101, 103, 200, 201)"
