#!/usr/bin/env bash
# Many clients at the same moment: in a throwaway Wine prefix of its own, the product registered as
# the service, then for each count given, that many client processes (bench/crowd.exe) each
# activate the updater, connect a sink and read DownloadState once, released together by one event.
# Prints per count: how many succeeded, how the others failed, which hung, the service's peak
# threads (by the module each starts in) and address space, its peak resident set and virtual size
# from /proc, and whether it stopped by itself afterwards. Not a test: nothing fails.
# Usage: crowd.sh BUILD_DIR [COUNT...]   (default 50 60 100 200)
# CROWD_EXE runs another WelkoUpdate.exe (an older build, for a before-and-after figure).
# CROWD_IDLE_WAIT: seconds to wait for the idle stop after each count (default 150; 0 skips it).
{
set -u
build=${1:?usage: crowd.sh BUILD_DIR [COUNT...]}
shift
counts=${*:-50 60 100 200}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib/prefix.sh"
prefix_throwaway welko-crowd
prefix_boot || prefix_fail "the prefix did not boot"
prefix_install_product "$build"
if [ -n "${CROWD_EXE:-}" ]; then
  cp "$CROWD_EXE" "$INSTALL_FOLDER/WelkoUpdate.exe" || prefix_fail "no $CROWD_EXE"
fi
timeout 60 wine reg add 'HKLM\Software\Welko\Updater' /v LogLevel /t REG_DWORD /d 2 /reg:32 /f >/dev/null
timeout 60 wine "$INSTALLED_EXE" /Service || prefix_fail "/Service failed"
cp "$build/bench/crowd.exe" "$WINEPREFIX/drive_c/" || prefix_fail "no crowd.exe"

service_pid() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q "WelkoUpdate.exe" || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return
  done
}

for count in $counts; do
  echo "== $count clients at once"
  peaks=$(mktemp)
  # The service's Unix process, sampled while the crowd runs.
  (
    rss=0 vm=0 threads=0
    while :; do
      pid=$(service_pid)
      if [ -n "$pid" ]; then
        r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        v=$(awk '/^VmSize:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ "${r:-0}" -gt "$rss" ] && rss=$r
        [ "${v:-0}" -gt "$vm" ] && vm=$v
        [ "${t:-0}" -gt "$threads" ] && threads=$t
        echo "$rss $vm $threads" >"$peaks"
      fi
      sleep 0.2
    done
  ) &
  sampler=$!
  timeout 900 wine 'C:\crowd.exe' "$count" "${CROWD_IDLE_WAIT:-150}" | tr -d '\r'
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  read -r rss vm threads <"$peaks" 2>/dev/null || true
  echo "service /proc peaks: VmRSS ${rss:-?} KiB, VmSize ${vm:-?} KiB, threads ${threads:-?}"
  rm -f "$peaks"
  # The next count starts from a stopped service.
  timeout 60 wine sc stop WelkoUpdate >/dev/null 2>&1
  sleep 3
done
log="$INSTALL_FOLDER/debug.log"
if [ -f "$log" ]; then
  echo "== debug log: errors and warnings"
  iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r' | grep -E "failed|ERROR|did not|dropped|took no event" | sed 's/^\[[^]]*\] //' |
    sed 's/\[[0-9]*:[0-9]*\]//' | sort | uniq -c | sort -rn | head -20
fi
exit 0
}
