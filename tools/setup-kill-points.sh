#!/usr/bin/env bash
# An upgrade from 6.1.0.120 to 6.1.0.129 cut short at each of its steps, as a machine meets it: the
# setup killed (SIGKILL), or the power cut (every process of the prefix ended at once by
# `wineserver -k`, then the prefix started again). After each cut, with no manual step:
#   - WelkoUpdate.exe is in place, the service runs our path and the class is served by it;
#   - `welko-client state` activates the service by COM and gets an answer;
#   - the version the service reads (the file version of the program WelkoPath names) is the
#     one the files carry as a whole: the old one until the new files are registered and checked;
#   - the next setup run (the shipped 6.1.0.129, as the service would start it) finds the journal,
#     says in its log that it rolled the cut run back or finished it, and ends with 0 and
#     6.1.0.129 claimed everywhere, its saved copies gone.
# Last, one more cut (at WELKO_ROAD_POINT, default placed-welko-client.exe) is repaired by the
# service's own road instead: release/publish and nginx serve 6.1.0.129, `welko-client download`
# fetches it through the service and `welko-client install` has the service run it.
# The setup that is cut is the tests' own build (test/WelkoSetup-6.1.0.129-pause-points.exe): at
# the named step it waits while a marker file stands, so that the cut lands there. "service" is
# the registration itself: the setup is released just before "/Service" and cut DELAY ms later.
#
#   setup-kill-points.sh BUILD_DIR sigkill|power-cut [RUNS]
#
# Prints one row per run and exits non-zero when any run leaves a machine that cannot update.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
mode=${2:?sigkill or power-cut}
runs=${3:-1}
packaging=$build/packaging
setup120=$packaging/WelkoSetup-6.1.0.120.exe
setup129=$packaging/WelkoSetup-6.1.0.129.exe
cut_setup=$packaging/test/WelkoSetup-6.1.0.129-pause-points.exe
client_key='HKLM\Software\Welko\Phone'
arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Welko'
outcome_key='HKLM\Software\Welko\Updater\LastSetup'
class_key='HKCR\CLSID\{515502E2-D581-40D4-ADF4-99486EF9B192}'
points=(${WELKO_KILL_POINTS:-stopped saved placed-WelkoUpdate.exe placed-welko-client.exe 'placed-data\lang\de\strings.txt'
        'placed-data\version.txt' placed-all registering service registered claiming})

. "$root/tools/lib/prefix.sh"
prefix_throwaway "welko-kill-$mode"
folder='C:\Program Files (x86)\Welko'
unix_folder="$WINEPREFIX/drive_c/Program Files (x86)/Welko"
marker_windows='C:\welko-pause.marker'
marker="$WINEPREFIX/drive_c/welko-pause.marker"
log_file="$WINEPREFIX/drive_c/ProgramData/Welko/Logs/WelkoSetup.log"

fail_count=0
note() { printf '   %s\n' "$*"; }
reg_value() {  # key, value name: the data of a REG_SZ or REG_DWORD value (32-bit view), or empty
  timeout 60 wine reg query "$1" /v "$2" /reg:32 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The file version of a PE file, read as the service reads it (the release tool's one reader).
file_version() {
  [ -f "$1" ] || return 0
  python3 "$root/release/publish" --print-version "$1" 2>/dev/null
}
# The log's lines without their timestamps (the log is UTF-16).
setup_log() { iconv -f UTF-16LE -t UTF-8 "$log_file" 2>/dev/null | tr -d '\r' | sed 's/^[0-9T:Z-]* //'; }
# A process's exit code reaches a Unix parent cut to 8 bits; the setup's recorded outcome has it
# whole, and is the run's own when its ProcessId was written.
recorded_exit_code() { printf '%d' "$(reg_value "$outcome_key" ExitCode)" 2>/dev/null; }
run_setup() {  # setup, arguments...: the recorded exit code
  timeout 300 wine "$@" </dev/null >/dev/null 2>&1
  recorded_exit_code
}
boot() {
  prefix_boot || { echo "the prefix did not boot" >&2; exit 1; }
}
power_cut() {
  timeout 60 wineserver -k >/dev/null 2>&1
  timeout 60 wineserver -w >/dev/null 2>&1
  PREFIX_STARTED_SERVER=0
  boot
}
installed_version() { file_version "$(timeout 60 winepath -u "$(reg_value "$client_key" WelkoPath)" 2>/dev/null)"; }
# The service's configuration as the service control manager keeps it (Wine's sc has no "qc").
service_path() { reg_value 'HKLM\System\CurrentControlSet\Services\WelkoUpdate' ImagePath; }
class_service() {
  local appid
  appid=$(reg_value "$class_key" AppID)
  [ -n "$appid" ] && reg_value "HKCR\\AppID\\$appid" LocalService
}
# A working updater: the executable, the service on our path, the class served by it, and an
# answer from the service through COM. Prints what is wrong, nothing when all is well.
updater_faults() {
  [ -s "$unix_folder/WelkoUpdate.exe" ] || echo "no WelkoUpdate.exe"
  [ "$(service_path)" = "\"$folder\\WelkoUpdate.exe\"" ] || echo "the service runs [$(service_path)]"
  [ "$(class_service)" = WelkoUpdate ] || echo "the class is served by [$(class_service)]"
  local answer
  answer=$(timeout 120 wine "$folder\\welko-client.exe" state 2>&1 | tr -d '\r')
  [ $? -eq 0 ] || echo "welko-client state failed: $(tail -n 2 <<<"$answer" | tr '\n' ' ')"
  timeout 60 wine sc stop WelkoUpdate >/dev/null 2>&1
  local _
  for _ in $(seq 1 60); do
    timeout 60 wine sc query WelkoUpdate 2>/dev/null | grep -q STOPPED && break
    sleep 0.5
  done
}
# Back to 6.1.0.120, as a machine that has never seen 6.1.0.129.
reset_to_120() {
  if [ -f "$unix_folder/Uninstall.exe" ]; then
    timeout 300 wine "$folder\\Uninstall.exe" /S "_?=$folder" </dev/null >/dev/null 2>&1
  fi
  rm -rf "$unix_folder"
  [ "$(run_setup "$setup120" /S)" = 0 ] || { echo "6.1.0.120 did not install" >&2; exit 1; }
  # A running service, as the service's own road leaves it when it starts the setup.
  timeout 60 wine sc start WelkoUpdate >/dev/null 2>&1
}
# Starts the cut setup and waits (bounded) until it stands at POINT; SETUP_PID is its process.
start_paused() {
  rm -f "$marker.reached"
  : >"$marker"
  WELKO_SETUP_TEST_PAUSE=$1 WELKO_SETUP_TEST_MARKER=$marker_windows \
    wine "$cut_setup" /S </dev/null >/dev/null 2>&1 &
  SETUP_PID=$!
  local _
  for _ in $(seq 1 600); do
    [ -f "$marker.reached" ] && return 0
    kill -0 "$SETUP_PID" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
cut() {
  if [ "$mode" = sigkill ]; then
    kill -9 "$SETUP_PID" 2>/dev/null
    wait "$SETUP_PID" 2>/dev/null
  else
    power_cut
    wait "$SETUP_PID" 2>/dev/null
  fi
}

boot
timeout 60 wine "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" add \
  "Z:${build//\//\\}\\tests\\fixtures\\test-installer\\pki\\root.cer" >/dev/null 2>&1

printf '%-10s %-32s %-4s %-10s %-10s %-44s %s\n' mode point run "claimed" "repair" "the repair run's log" result
for point in "${points[@]}"; do
  for run in $(seq 1 "$runs"); do
    reset_to_120
    pause=$point
    [ "$point" = service ] && pause=registering
    if ! start_paused "$pause"; then
      printf '%-10s %-32s %-4s %s\n' "$mode" "$point" "$run" "FAILED: the setup never reached $pause"
      fail_count=$((fail_count + 1))
      rm -f "$marker"
      continue
    fi
    if [ "$point" = service ]; then
      # Released just before "/Service", cut while it runs (it takes a few hundred ms here).
      delay=$(( (run - 1) % 3 * 100 + 50 ))
      rm -f "$marker"
      sleep "0.$(printf '%03d' "$delay")"
    fi
    cut
    rm -f "$marker"
    cut_log=$(setup_log | grep -c 'WelkoUpdate.exe /Service' || true)
    faults=$(updater_faults)
    claimed=$(installed_version)
    expected=6.1.0.120
    case $point in
      claiming) expected=6.1.0.129 ;;
      service | registered)
        # Cut after a checked registration, the claim is still the old version; cut while
        # "/Service" ran, it is too.
        expected=6.1.0.120 ;;
    esac
    # A cut while "/Service" runs may land before or after the claim that follows it.
    [ "$point" = service ] && [ "$claimed" = 6.1.0.129 ] && expected=6.1.0.129
    [ "$claimed" = "$expected" ] || faults="$faults${faults:+; }claimed [$claimed], expected $expected"
    # The next setup run, with nothing done by hand in between.
    repair=$(run_setup "$setup129" /S)
    said=$(setup_log | grep -o 'rolled back to [0-9.]*\|was finished\|no file had been replaced yet\|only its saved copies are removed' | head -n 1)
    [ -n "$said" ] || said="(no journal)"
    [ "$repair" = 0 ] || faults="$faults${faults:+; }the next setup ended with $repair"
    after=$(installed_version)
    [ "$after" = 6.1.0.129 ] || faults="$faults${faults:+; }after the next run: claimed [$after]"
    [ "$(reg_value "$arp_key" DisplayVersion)" = 6.1.0.129 ] ||
      faults="$faults${faults:+; }after the next run: programs entry [$(reg_value "$arp_key" DisplayVersion)]"
    [ -e "$unix_folder/SetupSaved" ] && faults="$faults${faults:+; }saved copies left after the next run"
    more=$(updater_faults)
    [ -z "$more" ] || faults="$faults${faults:+; }after the next run: $more"
    case $point in
      stopped) [ "$said" = "(no journal)" ] || faults="$faults${faults:+; }a journal before the save" ;;
      saved) [ "$said" = "no file had been replaced yet" ] || faults="$faults${faults:+; }[$said] after the save" ;;
      registered | claiming) [ "$said" = "was finished" ] || faults="$faults${faults:+; }[$said] after a checked registration" ;;
      service) ;;
      *) [ "${said#rolled back}" != "$said" ] || faults="$faults${faults:+; }[$said] before the registration" ;;
    esac
    [ "$point" = service ] && said="$said (cut at +${delay} ms, /Service lines: $cut_log)"
    result=ok
    if [ -n "$faults" ]; then
      result="FAILED: $faults"
      fail_count=$((fail_count + 1))
      setup_log | sed 's/^/      /'
    fi
    printf '%-10s %-32s %-4s %-10s %-10s %-44s %s\n' "$mode" "$point" "$run" "$claimed" "$repair" "$said" "$result"
  done
done
# The service's own road after a cut: download and install through the service, no setup run by
# hand.
road_point=${WELKO_ROAD_POINT:-placed-welko-client.exe}
if [ "$road_point" != none ]; then
  releases=$(mktemp -d /tmp/welko-kill-releases.XXXXXX)
  trap 'prefix_cleanup; rm -rf "$releases"' EXIT
  signer=$(sed -n 's/^WELKO_EXPECTED_SIGNER_NAME:STRING=//p' "$build/CMakeCache.txt")
  # Not in a pipe: the ports it picks are kept in this shell.
  prefix_publish_and_serve "$releases/129" "$build/tests/fixtures/test-installer/pki" "$signer" "$setup129" >/dev/null ||
    { echo "publish refused 6.1.0.129" >&2; exit 1; }
  reset_to_120
  faults=""
  if start_paused "$road_point"; then
    cut
    rm -f "$marker"
    prefix_point_updates_at "https://localhost:$NGINX_HTTPS_PORT/ui/0/"
    timeout 300 wine "$folder\\welko-client.exe" download </dev/null >"$releases/download" 2>&1
    code=$?
    [ "$code" -eq 0 ] || faults="download ended with $code: $(tr -d '\r' <"$releases/download" | tail -n 3 | tr '\n' ' ')"
    grep -q '"GET /ui/0/6.1.0.120/en/upgrade HTTP/1.1" 200' "$NGINX_ACCESS_LOG" ||
      faults="$faults${faults:+; }nginx was not asked for 6.1.0.120's update"
    if [ -z "$faults" ]; then
      timeout 300 wine "$folder\\welko-client.exe" install </dev/null >"$releases/install" 2>&1
      code=$?
      [ "$code" -eq 0 ] || faults="install ended with $code: $(tr -d '\r' <"$releases/install" | tail -n 3 | tr '\n' ' ')"
      for _ in $(seq 1 360); do
        [ "$(reg_value "$outcome_key" Result)" = installed ] && [ "$(installed_version)" = 6.1.0.129 ] &&
          [ "$(reg_value "$arp_key" DisplayVersion)" = 6.1.0.129 ] && break
        sleep 0.5
      done
    fi
    said=$(setup_log | grep -o 'rolled back to [0-9.]*\|was finished' | head -n 1)
    [ -n "$said" ] || faults="$faults${faults:+; }the service's setup did not say what it did with the cut run"
    [ "$(installed_version)" = 6.1.0.129 ] || faults="$faults${faults:+; }claimed [$(installed_version)] after the service's install"
    [ "$(reg_value "$outcome_key" Result)" = installed ] ||
      faults="$faults${faults:+; }the service's setup recorded [$(reg_value "$outcome_key" Result)]"
    [ -e "$unix_folder/SetupSaved" ] && faults="$faults${faults:+; }saved copies left"
    more=$(updater_faults)
    [ -z "$more" ] || faults="$faults${faults:+; }$more"
  else
    faults="the setup never reached $road_point"
  fi
  result=ok
  if [ -n "$faults" ]; then
    result="FAILED: $faults"
    fail_count=$((fail_count + 1))
    setup_log | sed 's/^/      /'
  fi
  printf '%-10s %-32s %-4s %-10s %-10s %-44s %s\n' "$mode" "$road_point" road "$(installed_version)" \
    "service" "${said:-}" "$result"
fi
if [ "$fail_count" -ne 0 ]; then
  echo "$fail_count run(s) left a machine that cannot update itself"
  exit 1
fi
echo "every cut left a working updater, and the next setup run repaired it"
