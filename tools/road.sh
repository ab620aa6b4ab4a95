#!/usr/bin/env bash
# The road an installation travels, end to end under Wine in a throwaway prefix, printed for a
# person and checked at every step (the ctest test `road` and the demo both run it):
#   1. WelkoSetup-6.1.0.120.exe /S installs the client and registers the service
#   2. the daily check the setup registered (Task Scheduler, as SYSTEM): its command read back
#   3. day 1: release/publish publishes only 6.1.0.120; nginx serves it on 127.0.0.1; the daily
#      check's command (welko-client update) says up to date, confirmed by the release index
#   4. day 2: 6.1.0.129 is published; the same command clears day 1's answer, the service fetches
#      the update through BITS and starts the setup, which stops that same service, replaces the
#      files and registers again; the client waits for the setup's recorded outcome
#   5. day 3: the command finds nothing newer than 6.1.0.129
#   6. an older setup, and one signed by another publisher, are refused and nothing runs
#   7. Uninstall.exe /S cancels the recorded download and leaves no service, class, programs entry
#      or files; the emptied AppID key and the settings stay
#
#   road.sh BUILD_DIR
#
# Exits non-zero at the first check that fails, naming it. Every wait is bounded; nginx and the
# wineserver it started are stopped by their pids at exit.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
packaging=$build/packaging
pki=$build/tests/fixtures/test-installer/pki
signer=$(sed -n 's/^WELKO_EXPECTED_SIGNER_NAME:STRING=//p' "$build/CMakeCache.txt")
# The key and value names and the update address form repeat resources/SettingsContract.h.
client_key='HKLM\Software\Welko\Phone'
settings_key='HKLM\Software\Welko\Updater'
arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Welko'
class_key='HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}'
# WelkoSetup-6.1.0.129.exe carries the service executable with the next file version.
next_service_version=$(sed -n 's/^#define WELKO_VERSION_TEXT "\(.*\)"$/\1/p' "$packaging/generated-next/Version.h")

. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-road
releases=$(mktemp -d /tmp/welko-road-releases.XXXXXX)
trap 'prefix_cleanup; rm -rf "$releases"' EXIT

step=0
say() { step=$((step + 1)); printf '\n== %d. %s\n' "$step" "$*"; }
# sed -u hands each line on as it comes, so that the progress shows while it happens.
show() { sed -u 's/\r$//; s/^/   /'; }
fail() { printf '   FAILED: %s\n' "$*"; exit 1; }
pass() { printf '   ok: %s\n' "$*"; }
expect_eq() {  # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
  pass "$1: $3"
}
reg_value() {  # key, value name: the data of a REG_SZ or REG_DWORD value (32-bit view), or empty
  timeout 60 wine reg query "$1" /v "$2" /reg:32 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
reg_exists() { timeout 60 wine reg query "$1" /reg:32 >/dev/null 2>&1; }
service_exists() { timeout 60 wine sc query WelkoUpdate 2>/dev/null | grep -q 'STATE'; }
# The file version of a PE file, read as the service reads it (release/publish's reader).
file_version() { python3 "$root/release/publish" --print-version "$1"; }
# The setup's machine-wide log, the runs it keeps oldest first, each line without its UTC timestamp.
setup_logs() {
  local logs="$WINEPREFIX/drive_c/ProgramData/Welko/Logs" f
  for f in WelkoSetup.4.log WelkoSetup.3.log WelkoSetup.2.log WelkoSetup.1.log WelkoSetup.log; do
    [ -f "$logs/$f" ] && iconv -f UTF-16LE -t UTF-8 "$logs/$f" 2>/dev/null
  done | tr -d '\r' | sed 's/^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:]*Z //'
}
wait_for() {  # seconds, description, command...
  local seconds=$1 what=$2 _
  shift 2
  for _ in $(seq 1 $((seconds * 2))); do
    "$@" && return 0
    sleep 0.5
  done
  fail "$what (waited ${seconds} s)"
}
start_release() {  # release folder with its nginx.conf: nginx serves it; the service is pointed at it over HTTPS
  prefix_start_nginx "$1" || fail "nginx did not start"
  prefix_point_updates_at "https://localhost:$NGINX_HTTPS_PORT/ui/0/"
}
# A mirror that serves one file for every version, as a misconfigured or hostile one would: the
# service itself must refuse what it should not run. Served by the published release's nginx.conf
# (same ports, same certificate), with the mirror's locations in place of the release's.
mirror_of() {  # folder, file
  mkdir -p "$1/nginx" "$1/files"
  cp "$2" "$1/files/setup.exe"
  printf 'location ~ ^/ui/0/[^/]+/en/upgrade$ {\n    default_type application/octet-stream;\n    alias %s;\n}\n' \
    "$1/files/setup.exe" >"$1/nginx/locations.conf"
  sed "s|include .*/locations.conf;|include $1/nginx/locations.conf;|" "$releases/current/nginx/nginx.conf" \
    >"$1/nginx/nginx.conf"
}
folder='C:\Program Files (x86)\Welko'
unix_folder="$WINEPREFIX/drive_c/Program Files (x86)/Welko"
client="$folder\\welko-client.exe"

say "A fresh Wine prefix that trusts the test PKI's root (the maker's certificate and the server's)"
prefix_boot || fail "the prefix did not boot"
timeout 60 wine "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" add "Z:${pki//\//\\}\\root.cer" \
  >/dev/null 2>&1 || fail "could not trust the test root"
timeout 60 wine reg add "$settings_key" /v LogLevel /t REG_DWORD /d 4 /f /reg:32 >/dev/null
pass "prefix $WINEPREFIX; debug log at level 4"

say "WelkoSetup-6.1.0.120.exe /S: the client and its update service"
timeout 180 wine "$packaging/WelkoSetup-6.1.0.120.exe" /S
expect_eq "the setup's exit code" 0 "$?"
expect_eq "WelkoPath" "$folder\\WelkoPhone.exe" "$(reg_value "$client_key" WelkoPath)"
expect_eq "the installed client's version" 6.1.0.120 "$(file_version "$unix_folder/WelkoPhone.exe")"
expect_eq "Add/Remove Programs" 6.1.0.120 "$(reg_value "$arp_key" DisplayVersion)"
service_exists || fail "no service after the setup"
timeout 60 wine sc qc WelkoUpdate | tr -d '\r' | grep -E 'BINARY_PATH|START_TYPE' | show

say "The daily check the setup registered: what it runs, as whom and when"
# Wine's task scheduler keeps only part of a definition and runs no task (docs/admin.md, "The daily
# check"): the road reads the definition the setup registered and runs its command itself, once a
# "day", exactly as the scheduler would start it.
definition=$(iconv -f UTF-16LE -t UTF-8 "$unix_folder/WelkoUpdateCheck.xml" 2>/dev/null | tr -d '\r')
[ -n "$definition" ] || fail "no definition of the daily check in $folder\\WelkoUpdateCheck.xml"
element() { sed -n "s|.*<$1>\(.*\)</$1>.*|\1|p" <<<"$definition" | head -1; }
task_command="$(element Command) $(element Arguments)"
grep -E '<(Command|Arguments|UserId|RandomDelay|StartWhenAvailable|DisallowStartIfOnBatteries)>' <<<"$definition" |
  sed 's/^ *//' | show
expect_eq "the daily check's command" "\"$folder\\welko-client.exe\" update" "$task_command"
expect_eq "the daily check's account" S-1-5-18 "$(element UserId)"
expect_eq "the setup's record of the check" 0x1 "$(reg_value "$settings_key" ScheduledCheck)"
# The program and argument the definition names (checked above), started as the scheduler starts
# them; welko-client's exit code is the run's.
run_daily_check() { timeout 900 wine "$client" update 2>&1; }

say "Day 1: release/publish publishes WelkoSetup-6.1.0.120.exe, nothing newer; nginx serves it"
# Not in a pipe: the ports it picks are kept in this shell.
prefix_publish_and_serve "$releases/current" "$pki" "$signer" "$packaging/WelkoSetup-6.1.0.120.exe" \
  >"$releases/said" || fail "publish refused the release: $(cat "$releases/said")"
show <"$releases/said"
prefix_point_updates_at "https://localhost:$NGINX_HTTPS_PORT/ui/0/"
pass "nginx on 127.0.0.1 (pid $NGINX_PID): https://localhost:$NGINX_HTTPS_PORT/ui/0/<version>/en/upgrade"

say "Day 1: the daily check runs: welko-client update"
run_daily_check | tee "$releases/said" | show
code=${PIPESTATUS[0]}
said=$(tr -d '\r' <"$releases/said")
# 15: nothing newer, and the tree's release index confirms it (a typo in the mirror's path would
# be 17, "not a release tree", never "up to date").
expect_eq "the daily check's exit code (up to date)" 15 "$code"
grep -q '"GET /ui/0/6.1.0.120/en/upgrade HTTP/1.1" 404' "$NGINX_ACCESS_LOG" &&
  grep -q '"GET /ui/0/release-index.json HTTP/1.1" 200' "$NGINX_ACCESS_LOG" ||
  fail "nginx was not asked for 6.1.0.120's address and the release index: $(cat "$NGINX_ACCESS_LOG")"
grep -q "up to date (the server publishes 6.1.0.120)" <<<"$said" ||
  fail "the client did not say up to date, naming the published version"
pass "nginx: 404 for /ui/0/6.1.0.120/en/upgrade, and the release index names 6.1.0.120"

say "Day 2: release/publish publishes WelkoSetup-6.1.0.129.exe; nginx reloads"
prefix_publish "$releases/current" "$pki" "$signer" "$packaging/WelkoSetup-6.1.0.129.exe" >"$releases/said" ||
  fail "publish refused the release: $(cat "$releases/said")"
show <"$releases/said"
prefix_reload_nginx || fail "nginx did not serve the new release after its reload"
pass "nginx serves the release index of $(prefix_served_version)"

say "Day 2: the daily check runs again: it clears day 1's answer, downloads, installs, and waits for the setup"
run_daily_check | tee "$releases/said" | show
code=${PIPESTATUS[0]}
said=$(tr -d '\r' <"$releases/said")
expect_eq "the daily check's exit code (updated)" 0 "$code"
grep -q '"GET /ui/0/6.1.0.120/en/upgrade HTTP/1.1" 200' "$NGINX_ACCESS_LOG" ||
  fail "nginx was not asked for /ui/0/6.1.0.120/en/upgrade: $(cat "$NGINX_ACCESS_LOG")"
pass "nginx: $(grep -o '"GET /ui/0/6.1.0.120/en/upgrade[^"]*" 200 [0-9]*' "$NGINX_ACCESS_LOG" | head -1)"
grep -q '^started: the installer runs' <<<"$said" || fail "the client did not say that the installer started"
grep -q 'went away: the installer stopped it to replace its files' <<<"$said" ||
  fail "the client did not say that the setup replaced the service"
grep -q '^the setup ended: installed' <<<"$said" || fail "the client did not report the setup's recorded outcome"
setup_logs | sed -n '/setup 6.1.0.129/,$p' | show
setup_logs | grep -q 'setup 6.1.0.129: .*/LANG=en /QUIET' || fail "the setup was not started with /LANG=en /QUIET"
setup_logs | grep -q 'stopping the service' || fail "the setup did not stop the running service"
expect_eq "the setup's recorded outcome" installed "$(reg_value "$settings_key\\LastSetup" Result)"
expect_eq "the setup's recorded versions" "6.1.0.120 -> 6.1.0.129" \
  "$(reg_value "$settings_key\\LastSetup" FromVersion) -> $(reg_value "$settings_key\\LastSetup" ToVersion)"
expect_eq "the installed client's version" 6.1.0.129 "$(file_version "$unix_folder/WelkoPhone.exe")"
expect_eq "Add/Remove Programs" 6.1.0.129 "$(reg_value "$arp_key" DisplayVersion)"
expect_eq "WelkoUpdate.exe's version" "$next_service_version" "$(file_version "$unix_folder/WelkoUpdate.exe")"
service_exists || fail "no service after the upgrade"
expect_eq "the new setup's record of the check" 0x1 "$(reg_value "$settings_key" ScheduledCheck)"

say "Day 3: the daily check again: nothing newer than 6.1.0.129 is published"
run_daily_check | tee "$releases/said" | show
code=${PIPESTATUS[0]}
said=$(tr -d '\r' <"$releases/said")
grep -q '"GET /ui/0/6.1.0.129/en/upgrade HTTP/1.1" 404' "$NGINX_ACCESS_LOG" ||
  fail "nginx was not asked for /ui/0/6.1.0.129/en/upgrade"
pass "nginx answered 404 for /ui/0/6.1.0.129/en/upgrade"
expect_eq "the daily check's exit code (up to date)" 15 "$code"
grep -q "up to date (the server publishes 6.1.0.129)" <<<"$said" &&
  grep -q "HTTP 404 for .*/ui/0/6.1.0.129/en/upgrade; the release index .*/ui/0/release-index.json confirms it" \
  <<<"$said" || fail "the client did not say up to date, naming the version and the URL"
pass "the client: up to date, naming 6.1.0.129 and the URL"

before=$(setup_logs | grep -c 'Welko setup')
for refused in "an older setup:$packaging/WelkoSetup-6.1.0.120.exe" \
               "a setup signed by another publisher:$packaging/test/WelkoSetup-6.1.0.129-other-publisher.exe"; do
  what=${refused%%:*}
  file=${refused#*:}
  say "A mirror that serves $what: the service refuses it and nothing runs"
  if [[ $what == *publisher* ]] &&
    python3 "$root/release/publish" --root "$pki/root.crt" --signer "$signer" --out "$releases/check" "$file" >/dev/null 2>&1; then
    fail "publish took $what"
  fi
  mirror_of "$releases/${what// /-}" "$file"
  start_release "$releases/${what// /-}"
  # The download that found nothing is over; it is cleared before the next one.
  timeout 120 wine "$client" cancel | show
  timeout 300 wine "$client" download | show
  expect_eq "the download's exit code" 0 "${PIPESTATUS[0]}"
  timeout 120 wine "$client" install | show
  code=${PIPESTATUS[0]}
  if [[ $what == *older* ]]; then
    expect_eq "the install's exit code (older than installed)" 3 "$code"
  else
    expect_eq "the install's exit code (not started)" 4 "$code"
    refusal() { iconv -f UTF-16LE -t UTF-8 "$unix_folder/debug.log" 2>/dev/null | tr -d '\r' | grep -E 'InstallerJob: .*(signature|not signed)'; }
    logged() { refusal >/dev/null; }
    wait_for 30 "the service did not log the refusal" logged
    refusal | tail -1 | show
  fi
  sleep 5
  expect_eq "setups that ran since the upgrade" "$before" "$(setup_logs | grep -c 'Welko setup')"
  expect_eq "Add/Remove Programs" 6.1.0.129 "$(reg_value "$arp_key" DisplayVersion)"
done

say "Uninstall.exe /S, as Add/Remove Programs' QuietUninstallString runs it, over a finished download"
timeout 300 wine "$client" download | show
expect_eq "the download's exit code" 0 "${PIPESTATUS[0]}"
downloaded=$(reg_value "$settings_key" BitsJobFile)
unix_downloaded=$(timeout 60 winepath -u "$downloaded" 2>/dev/null)
[ -f "$unix_downloaded" ] || fail "the recorded download $downloaded is not there"
timeout 120 wine "$folder\\Uninstall.exe" /S
uninstalled() { setup_logs | grep -q '^uninstalled$\|^some files are in use: they are removed at the next restart$'; }
wait_for 180 "the uninstaller did not finish" uninstalled
setup_logs | sed -n '/uninstall 6.1.0.129/,$p' | show
# welko-client cancel ends with 0 only when there was a download to cancel.
setup_logs | sed -n '/uninstall 6.1.0.129/,$p' | grep -q '^welko-client cancel: 0$' ||
  fail "the uninstaller did not cancel the recorded download"
# A cleared record holds no job: no value, or the null GUID.
job=$(reg_value "$settings_key" BitsJobId)
case "$job" in
  "" | "{00000000-0000-0000-0000-000000000000}") pass "the download record names no job" ;;
  *) fail "the download record still names the job $job" ;;
esac
[ -e "$unix_downloaded" ] && fail "the downloaded setup is still there: $downloaded"
pass "the recorded download is cancelled and its file gone"
service_exists && fail "the service is still there"
pass "no service"
reg_exists "$class_key" && fail "the class is still registered"
pass "no class registration"
reg_exists "$arp_key" && fail "the Add/Remove Programs entry is still there"
pass "no Add/Remove Programs entry"
expect_eq "WelkoPath" "" "$(reg_value "$client_key" WelkoPath)"
left=$(cd "$WINEPREFIX/drive_c" && find "Program Files (x86)/Welko" -type f 2>/dev/null)
pending=$(timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
  /v PendingFileRenameOperations 2>/dev/null | tr -d '\r')
while IFS= read -r f; do
  [ -n "$f" ] || continue
  grep -qiF "$(basename "$f")" <<<"$pending" || fail "left behind and not scheduled: $f"
  pass "scheduled for the restart: $f"
done <<<"$left"
pass "no files left but those scheduled for the restart"
# What the uninstaller leaves on purpose: the AppID key, emptied, and the settings with the download
# record (docs/admin.md, "Uninstalling and what stays behind").
appid_key='HKCR\AppID\{9F054811-D321-43AF-949B-51D53E79A1A5}'
reg_exists "$appid_key" || fail "the AppID key is gone"
appid_values=$(timeout 60 wine reg query "$appid_key" /reg:32 | tr -d '\r' | grep 'REG_')
[ -z "$(reg_value "$appid_key" LocalService)" ] || fail "the AppID key still names the service"
pass "the AppID key stays: $appid_key, ${appid_values:-with no values}"
timeout 60 wine reg query "$settings_key" /reg:32 | tr -d '\r' | sed '/^$/d' | show
pass "the settings and the download record stay"

printf '\nThe road, end to end: passed.\n'
