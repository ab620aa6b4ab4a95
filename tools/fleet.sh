#!/usr/bin/env bash
# A fleet of machines under Wine, as a schedule runs it, day after day, against one nginx serving
# the release that release/publish writes; a test (ctest `fleet`, 4 machines) and a benchmark.
#
#   fleet.sh [--machines N] [--cancel-first] [BUILD_DIR]
#
# A machine is a Wine prefix made from one booted base prefix by hard links (cp -al), with the
# three registry files that wineserver rewrites in place (system.reg, user.reg, userdef.reg)
# copied; each runs its own persistent wineserver and installs WelkoSetup-6.1.0.120.exe /S itself,
# so that nothing the product writes is shared with the base or another machine. Each machine's
# UpdateBaseUrl names an HTTPS port of its own on the one nginx, so that its requests can be told
# apart in the access log.
#
# The days, and what each machine must end with (exit code of its daily run, installed version):
#   1  6.1.0.120 is published, nothing newer               15 up to date            6.1.0.120
#   2  6.1.0.129 is published                               0 updated               6.1.0.129
#   3  half the machines (the even ones) get a mirror typo
#      in UpdateBaseUrl (a wrong path)                     17 not a release tree    6.1.0.129
#      the others                                          15 up to date            6.1.0.129
#   4  the typo is mended; 6.1.0.130 is published           0 updated               6.1.0.130
#
# Settings (environment):
#   FLEET_DAILY         each machine's daily run: ONE shell command line, in which `welko-client`
#                       runs the machine's installed welko-client.exe (bounded by
#                       FLEET_COMMAND_TIMEOUT); its exit code is the day's. Default:
#                         welko-client update
#   FLEET_CANCEL_FIRST  1: run `welko-client cancel` before the daily run (hides a held answer of
#                       the day before; off by default, so that the fleet shows it)
#   FLEET_MACHINES      how many machines (default 4)
#   FLEET_PARALLEL      how many run at once (default 4; about 230 MB of memory each while running)
#   FLEET_DAYS          which days, in order (default "1 2 3 4"; a day expects the ones before it)
#   FLEET_COMMAND_TIMEOUT  seconds for one welko-client call (default 600)
#   FLEET_DEADLINE      seconds for the whole run (default 3000): a day that would start later is
#                       not run (its outcomes count as not met), and no call outlives it, so that
#                       the run always ends in time to clean up after itself
#   FLEET_SETUP_TIMEOUT seconds a machine is given to end up on the day's version after its daily
#                       run said 0 (the setup runs on after `install` returns; default 240)
#   FLEET_REPORT        also write the report to this file
#   FLEET_KEEP          1: keep the fleet's folder (machines, release, nginx's logs) for a look
#
# Prints, per machine and day, the exit code, the version it ends on, the wall time, and the
# requests and bytes nginx's access log shows for it, then the fleet's figures per day. Exits 0
# when every machine met every day's outcome and the base prefix is unchanged, 1 otherwise.
# Every wait is bounded; at exit every machine's wineserver and nginx (by its pid) are stopped and
# the folder removed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --machines) FLEET_MACHINES=${2:?--machines takes a number}; shift 2 ;;
    --cancel-first) FLEET_CANCEL_FIRST=1; shift ;;
    -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fleet: unknown option $1 (--help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-$root/build}" && pwd)
packaging=$build/packaging
pki=$build/tests/fixtures/test-installer/pki
signer=$(sed -n 's/^WELKO_EXPECTED_SIGNER_NAME:STRING=//p' "$build/CMakeCache.txt")

DEFAULT_DAILY='welko-client update'
daily=${FLEET_DAILY:-$DEFAULT_DAILY}
machines=${FLEET_MACHINES:-4}
parallel=${FLEET_PARALLEL:-4}
days=${FLEET_DAYS:-1 2 3 4}
command_timeout=${FLEET_COMMAND_TIMEOUT:-600}
setup_timeout=${FLEET_SETUP_TIMEOUT:-240}
cancel_first=${FLEET_CANCEL_FIRST:-0}
deadline_seconds=${FLEET_DEADLINE:-3000}

for setup in 6.1.0.120 6.1.0.129 6.1.0.130; do
  [ -f "$packaging/WelkoSetup-$setup.exe" ] || { echo "fleet: no $packaging/WelkoSetup-$setup.exe (build welko_setups)" >&2; exit 1; }
done

. "$root/tools/lib/prefix.sh"
fleet=$(mktemp -d /tmp/welko-fleet.XXXXXX) || exit 1
base=$fleet/base
results=$fleet/results
mkdir -p "$results"
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
unset DISPLAY WINEPREFIX

# The machines whose wineserver this script started (one file each, so that background jobs can
# add theirs), stopped at exit through their prefix.
cleanup() {
  trap '' PIPE INT TERM
  local started prefix job
  # This shell's own background jobs first (machines' days, the memory sampler; nginx is stopped
  # below), so that none goes on past the clean-up.
  for job in $(jobs -p); do
    [ "$job" = "${NGINX_PID:-}" ] || kill "$job" 2>/dev/null
  done
  for started in "$fleet"/started.*; do
    [ -f "$started" ] || continue
    prefix=$(cat "$started")
    WINEPREFIX=$prefix timeout 60 wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$prefix timeout 60 wineserver -w >/dev/null 2>&1 || true
  done
  prefix_cleanup
  if [ "${FLEET_KEEP:-0}" = 1 ]; then
    echo "fleet: kept $fleet"
  else
    rm -rf "$fleet"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Seconds left before the run's deadline, never more than the given bound.
bounded_by_deadline() {  # seconds
  local left=$((deadline_seconds - SECONDS))
  [ "$left" -gt 1 ] || left=1
  [ "$1" -lt "$left" ] && left=$1
  echo "$left"
}

say() { printf '%s  %s\n' "$(date -u +%H:%M:%S)" "$*"; }
machine_dir() { echo "$fleet/m$1"; }
now() { date +%s.%N; }
seconds_since() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# A persistent server of the prefix's own, with no inherited pipes, then its system services.
boot() {  # prefix
  WINEPREFIX=$1 wineserver -p </dev/null >/dev/null 2>&1 && echo "$1" >"$fleet/started.$(basename "$1")"
  WINEPREFIX=$1 timeout 120 wineboot </dev/null >/dev/null 2>&1
}

in_machine() {  # machine, command...: a Windows program in the machine, bounded
  local prefix
  prefix=$(machine_dir "$1")
  shift
  WINEPREFIX=$prefix timeout -k 10 "$(bounded_by_deadline "$command_timeout")" wine "$@" </dev/null
}

installed_version() {  # machine: the file version of the installed client, or "none"
  python3 "$root/release/publish" --print-version "$(machine_dir "$1")/drive_c/Program Files (x86)/Welko/WelkoPhone.exe" \
    2>/dev/null || echo none
}

listed_version() {  # machine: what Add/Remove Programs lists
  in_machine "$1" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Welko' /v DisplayVersion /reg:32 \
    2>/dev/null | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'
}

# The key and value names repeat resources/SettingsContract.h.
# The setup's recorded outcome, once a setup records one (LastSetup, written as it exits): its
# ToVersion, "none" when there is no record.
recorded_version() {  # machine
  local said
  said=$(in_machine "$1" reg query 'HKLM\Software\Welko\Updater\LastSetup' /v ToVersion /reg:32 2>/dev/null) ||
    { echo none; return; }
  tr -d '\r' <<<"$said" | sed -n 's/^ *ToVersion *REG_SZ *//p'
}

# The setup that the daily run started has put the version in place: the client's file, Add/Remove
# Programs (written at the setup's end) and, where the setup records its outcome, that record.
settled_on() {  # machine, version
  [ "$(installed_version "$1")" = "$2" ] && [ "$(listed_version "$1")" = "$2" ] || return 1
  local recorded
  recorded=$(recorded_version "$1")
  [ "$recorded" = none ] || [ "$recorded" = "$2" ]
}

point_at() {  # machine, base URL
  in_machine "$1" reg add 'HKLM\Software\Welko\Updater' /v UpdateBaseUrl /t REG_SZ /d "$2" /reg:32 /f >/dev/null 2>&1
}

port_of() { echo "${NGINX_HTTPS_PORTS[$(($1 - 1))]}"; }
good_url() { echo "https://localhost:$(port_of "$1")/ui/0/"; }
typo_url() { echo "https://localhost:$(port_of "$1")/wrong/"; }
typo_machine() { [ $(($1 % 2)) -eq 0 ]; }

# At most $parallel of the given function at once, one per machine; returns when all have ended.
# Waits only for its own jobs (nginx runs in the background of this shell too).
for_each_machine() {  # function
  local i pids=() live
  for i in $(seq 1 "$machines"); do
    while :; do
      live=()
      for pid in "${pids[@]}"; do
        kill -0 "$pid" 2>/dev/null && live+=("$pid")
      done
      pids=("${live[@]}")
      [ "${#pids[@]}" -lt "$parallel" ] && break
      wait -n "${pids[@]}" 2>/dev/null
    done
    "$1" "$i" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
}

# --- the base and the machines ---------------------------------------------------------------

say "fleet of $machines machines ($parallel at once) in $fleet; daily run: $daily$([ "$cancel_first" = 1 ] && echo ' (after welko-client cancel)')"
started=$(now)
mkdir -p "$base"
if ! { WINEPREFIX=$base timeout 180 wineboot -i </dev/null >/dev/null 2>&1 && WINEPREFIX=$base timeout 60 wineserver -w; }; then
  echo "fleet: the base prefix did not boot" >&2
  exit 1
fi
boot "$base" || { echo "fleet: the base prefix did not start" >&2; exit 1; }
WINEPREFIX=$base timeout 60 wine "$build/tests/fixtures/test-installer/welko-trust-test-root.exe" add "Z:${pki//\//\\}\\root.cer" \
  </dev/null >/dev/null 2>&1 || { echo "fleet: the base could not trust the test root" >&2; exit 1; }
WINEPREFIX=$base timeout 60 wine reg add 'HKLM\Software\Welko\Updater' /v LogLevel /t REG_DWORD /d 2 /reg:32 /f \
  </dev/null >/dev/null 2>&1
# Stopped, so that its registry is on disk before it is cloned; it stays stopped.
WINEPREFIX=$base timeout 60 wineserver -k >/dev/null 2>&1
WINEPREFIX=$base timeout 60 wineserver -w >/dev/null 2>&1
rm -f "$fleet/started.base"
base_listing() { (cd "$base" && find . -printf '%p %s %T@ %m\n' | sort); }
base_listing >"$fleet/base.before"
say "base booted and trusting the test root: $(seconds_since "$started") s, $(du -sm "$base" | cut -f1) MB"

started=$(now)
clone() {  # machine
  local m
  m=$(machine_dir "$1")
  cp -al "$base" "$m" || return 1
  local file
  for file in system.reg user.reg userdef.reg; do
    rm -f "$m/$file"
    cp -p "$base/$file" "$m/$file" || return 1
  done
}
for i in $(seq 1 "$machines"); do
  clone "$i" || { echo "fleet: could not clone machine $i" >&2; exit 1; }
done
say "$machines clones: $(seconds_since "$started") s, $(du -sm "$base" "$fleet"/m* | awk 'NR > 1 { s += $1 } END { print s }') MB besides the base"

# Published before the machines start, so that the ports their UpdateBaseUrl names are known.
NGINX_HTTPS_PORT_COUNT=$machines
prefix_publish_and_serve "$fleet/release" "$pki" "$signer" "$packaging/WelkoSetup-6.1.0.120.exe" >/dev/null ||
  { echo "fleet: publish or nginx failed" >&2; exit 1; }
say "nginx (pid $NGINX_PID) serves $fleet/release on HTTPS ports ${NGINX_HTTPS_PORTS[*]}"

started=$(now)
bring_up() {  # machine: booted, 6.1.0.120 installed, pointed at its port
  local i=$1 code
  boot "$(machine_dir "$i")" || { echo "boot failed" >"$results/up.m$i"; return; }
  in_machine "$i" "$packaging/WelkoSetup-6.1.0.120.exe" /S >/dev/null 2>&1
  code=$?
  point_at "$i" "$(good_url "$i")"
  echo "setup=$code version=$(installed_version "$i")" >"$results/up.m$i"
}
for_each_machine bring_up
up_failed=0
for i in $(seq 1 "$machines"); do
  grep -qx 'setup=0 version=6.1.0.120' "$results/up.m$i" 2>/dev/null || {
    echo "fleet: machine $i did not come up: $(cat "$results/up.m$i" 2>/dev/null)" >&2
    up_failed=1
  }
done
[ "$up_failed" = 0 ] || exit 1
say "$machines machines booted with 6.1.0.120 installed: $(seconds_since "$started") s"

# --- the days ---------------------------------------------------------------------------------

expected_code() {  # day, machine
  case $1 in
    1) echo 15 ;;
    2 | 4) echo 0 ;;
    3) if typo_machine "$2"; then echo 17; else echo 15; fi ;;
  esac
}
expected_version() {  # day
  case $1 in
    1) echo 6.1.0.120 ;;
    2 | 3) echo 6.1.0.129 ;;
    4) echo 6.1.0.130 ;;
  esac
}

# One machine's day: its daily run, then (when the run said 0) a bounded wait for the setup to
# have put the day's version in place and ended.
machine_day() {  # machine (the day is $day)
  local i=$1 prefix out start code settled want
  prefix=$(machine_dir "$i")
  out=$results/day$day.m$i.out
  want=$(expected_version "$day")
  start=$(now)
  (
    export WINEPREFIX=$prefix
    welko-client() {
      timeout -k 10 "$(bounded_by_deadline "$command_timeout")" wine 'C:\Program Files (x86)\Welko\welko-client.exe' "$@" </dev/null
    }
    if [ "$cancel_first" = 1 ]; then
      welko-client cancel
      echo "(cancel: $?)"
    fi
    eval "$daily"
  ) >"$out" 2>&1
  code=$?
  local command_seconds
  command_seconds=$(seconds_since "$start")
  if [ "$code" = 0 ]; then
    local deadline=$((SECONDS + $(bounded_by_deadline "$setup_timeout")))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if settled_on "$i" "$want"; then
        # What the setup does after it writes Add/Remove Programs is its log's last line.
        sleep 2
        break
      fi
      sleep 1
    done
  fi
  settled=$(seconds_since "$start")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$day" "$code" "$(expected_code "$day" "$i")" \
    "$(installed_version "$i")" "$want" "$command_seconds" "$settled" >"$results/day$day.m$i"
}

# The fleet's memory while a day runs: the proportional set size (shared pages split among their
# users) of every process of a machine's prefix, summed, sampled each second; the day's peak.
memory_sampler() {  # output file
  exec python3 - "$1" "$fleet/m" <<'PY'
import os, sys, time
out, prefix = sys.argv[1], ("WINEPREFIX=" + sys.argv[2]).encode()
peak = 0
while True:
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if not any(v.startswith(prefix) for v in f.read().split(b"\0")):
                    continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except (OSError, StopIteration, ValueError):
            pass
    if total > peak:
        peak = total
        with open(out, "w") as f:
            f.write("%d\n" % peak)
    time.sleep(1)
PY
}

run_days=""
for day in $days; do
  if [ $((SECONDS + 60)) -gt "$deadline_seconds" ]; then
    say "day $day and the days after it: not run, the run's deadline ($deadline_seconds s) is near"
    break
  fi
  run_days="$run_days $day"
  case $day in
    1) what="6.1.0.120 published, nothing newer" ;;
    2) what="6.1.0.129 published"
       prefix_publish "$fleet/release" "$pki" "$signer" "$packaging/WelkoSetup-6.1.0.129.exe" >/dev/null &&
         prefix_reload_nginx || { echo "fleet: day 2: publishing 6.1.0.129 failed" >&2; exit 1; } ;;
    3) what="a mirror typo (UpdateBaseUrl .../wrong/) on the even machines"
       for i in $(seq 1 "$machines"); do
         typo_machine "$i" && point_at "$i" "$(typo_url "$i")"
       done ;;
    4) what="the typo mended, 6.1.0.130 published"
       for i in $(seq 1 "$machines"); do
         point_at "$i" "$(good_url "$i")"
       done
       prefix_publish "$fleet/release" "$pki" "$signer" "$packaging/WelkoSetup-6.1.0.130.exe" >/dev/null &&
         prefix_reload_nginx || { echo "fleet: day 4: publishing 6.1.0.130 failed" >&2; exit 1; } ;;
    *) echo "fleet: no day $day" >&2; exit 2 ;;
  esac
  say "day $day: $what"
  wc -l <"$NGINX_ACCESS_LOG" >"$results/day$day.from" 2>/dev/null || echo 0 >"$results/day$day.from"
  day_started=$(now)
  echo 0 >"$results/day$day.memory"
  memory_sampler "$results/day$day.memory" &
  sampler=$!
  for_each_machine machine_day
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  echo "$(seconds_since "$day_started")" >"$results/day$day.seconds"
  wc -l <"$NGINX_ACCESS_LOG" >"$results/day$day.to"
done

base_listing >"$fleet/base.after"
if cmp -s "$fleet/base.before" "$fleet/base.after"; then
  echo unchanged >"$results/base"
else
  diff "$fleet/base.before" "$fleet/base.after" | head -20 >"$results/base"
fi

# --- the report -------------------------------------------------------------------------------

python3 - "$results" "$NGINX_ACCESS_LOG" "$machines" "$days" "$daily" "$cancel_first" "${NGINX_HTTPS_PORTS[@]}" \
  <<'PY' | tee "${FLEET_REPORT:-/dev/null}"
import collections, os, re, sys

results, access_log, machines, days, daily, cancel_first = sys.argv[1:7]
ports = sys.argv[7:]
machines = int(machines)
days = days.split()
machine_of_port = {port: i + 1 for i, port in enumerate(ports)}
log = open(access_log, errors="replace").read().splitlines() if os.path.exists(access_log) else []
line = re.compile(r'"(\S+) (\S+) [^"]*" (\d{3}) (\d+) .* port=(\d+)$')
meaning = {0: "updated", 2: "download error", 8: "held answer", 15: "up to date", 16: "nothing published",
           17: "not a release tree", 18: "retry later", 19: "in progress", 20: "setup failed"}

print("Fleet: %d machines; daily run: %s%s" % (machines, daily, " (after welko-client cancel)" if cancel_first == "1" else ""))
print("%-4s %-3s %-6s %-9s %-10s %-10s %8s %8s %5s %9s  %s" % ("day", "m", "exit", "expected", "version", "expected",
                                                              "run s", "done s", "reqs", "bytes", "requests"))
failures = 0
fleet_rows = []
for day in days:
    if not os.path.exists(os.path.join(results, "day%s.seconds" % day)):
        print("%-4s not run" % day)
        failures += machines
        continue
    start = int(open(os.path.join(results, "day%s.from" % day)).read().strip() or 0)
    stop = int(open(os.path.join(results, "day%s.to" % day)).read().strip() or 0)
    per_machine = collections.defaultdict(list)
    for entry in log[start:stop]:
        match = line.search(entry)
        if match and match.group(5) in machine_of_port:
            per_machine[machine_of_port[match.group(5)]].append(match.groups())
    codes = collections.Counter()
    passed = 0
    total_requests = total_bytes = 0
    longest = 0.0
    for m in range(1, machines + 1):
        path = os.path.join(results, "day%s.m%d" % (day, m))
        if not os.path.exists(path):
            print("%-4s %-3d no result" % (day, m))
            failures += 1
            continue
        _, _, code, want_code, version, want_version, run_s, done_s = open(path).read().split("\t")
        done_s = done_s.strip()
        requests = per_machine[m]
        size = sum(int(r[3]) for r in requests)
        shown = collections.Counter("%s %s %s" % (r[0], re.sub(r"^/(ui/0|wrong)/", r"/\1/", r[1]), r[2]) for r in requests)
        ok = code == want_code and version == want_version
        passed += ok
        failures += not ok
        codes["%s %s" % (code, meaning.get(int(code), ""))] += 1
        total_requests += len(requests)
        total_bytes += size
        longest = max(longest, float(done_s))
        print("%-4s %-3d %-6s %-9s %-10s %-10s %8s %8s %5d %9d  %s%s" % (
            day, m, code, want_code, version, want_version, run_s, done_s, len(requests), size,
            "; ".join("%s x%d" % (k, v) for k, v in sorted(shown.items())), "" if ok else "   <-- FAILED"))
    seconds = open(os.path.join(results, "day%s.seconds" % day)).read().strip()
    memory = int(open(os.path.join(results, "day%s.memory" % day)).read().strip() or 0) // 1024
    fleet_rows.append((day, passed, machines, dict(codes), seconds, longest, total_requests, total_bytes, memory))
print()
print("%-4s %-8s %-36s %7s %9s %5s %9s %9s" % ("day", "met", "exit codes", "wall s", "longest s", "reqs", "bytes",
                                              "peak MB"))
for day, passed, count, codes, seconds, longest, requests, size, memory in fleet_rows:
    print("%-4s %-8s %-36s %7s %9.1f %5d %9d %9d" % (day, "%d/%d" % (passed, count),
          ", ".join("%s: %d" % (k.strip(), v) for k, v in sorted(codes.items())), seconds, longest, requests, size,
          memory))
print("(peak MB: the proportional set size of every process of the machines' prefixes, summed)")
base = open(os.path.join(results, "base")).read().strip()
print("\nthe base prefix after the run: %s" % base)
if base != "unchanged":
    failures += 1
print("fleet: %s" % ("every machine met every day's outcome" if failures == 0 else "%d outcome(s) not met" % failures))
sys.exit(1 if failures else 0)
PY
verdict=${PIPESTATUS[0]}

# What a machine that missed its outcome said, for the one reading the report.
for day in $days; do
  for i in $(seq 1 "$machines"); do
    row=$results/day$day.m$i
    [ -f "$row" ] || continue
    IFS=$'\t' read -r _ _ code want_code version want_version _ <"$row"
    if [ "$code" != "$want_code" ] || [ "$version" != "$want_version" ]; then
      printf '\n-- day %s, machine %s said (exit %s):\n' "$day" "$i" "$code"
      tr -d '\r' <"$results/day$day.m$i.out" | tail -n 8 | sed 's/^/   /'
    fi
  done
done
exit "$verdict"
