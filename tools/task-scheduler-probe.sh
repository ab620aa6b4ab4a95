#!/usr/bin/env bash
# Shows what the prefix's Task Scheduler does with a task like the daily check: a task due a minute
# from now, whose action leaves a file behind, registered with schtasks from XML as the setup
# registers its own; then what the scheduler stored, an on-demand run (schtasks /Run), and a
# bounded wait for the trigger. Prints what happened; exits 0 when the probe itself worked,
# whatever the scheduler did.
#
#   tools/task-scheduler-probe.sh [WAIT_SECONDS]   (default 150)
set -u
. "$(dirname "$0")/lib/prefix.sh"
wait_seconds=${1:-150}
prefix_throwaway welko-task-probe
prefix_boot || prefix_fail "the prefix did not boot"

drive=$WINEPREFIX/drive_c
due=$(date -d '+70 seconds' '+%Y-%m-%dT%H:%M:%S')
marker_trigger='C:\ran-by-trigger.txt'
marker_demand='C:\ran-on-demand.txt'
make_task() {  # NAME MARKER
  cat <<XML | iconv -f UTF-8 -t UTF-16 >"$drive/$1.xml"
<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo><Description>probe</Description></RegistrationInfo>
  <Triggers><TimeTrigger><StartBoundary>$due</StartBoundary><Enabled>true</Enabled></TimeTrigger></Triggers>
  <Principals><Principal id="System"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>
  <Settings><StartWhenAvailable>true</StartWhenAvailable><AllowStartOnDemand>true</AllowStartOnDemand><Enabled>true</Enabled></Settings>
  <Actions Context="System"><Exec><Command>C:\windows\system32\cmd.exe</Command><Arguments>/c echo ran &gt; $2</Arguments></Exec></Actions>
</Task>
XML
}
make_task ProbeTrigger "$marker_trigger"
make_task ProbeDemand "$marker_demand"

echo "== the host's time $(date '+%H:%M:%S'); the task is due at $due"
for name in ProbeTrigger ProbeDemand; do
  timeout 60 wine schtasks /Create /TN "\\$name" /XML "C:\\$name.xml" /F </dev/null
  echo "schtasks /Create \\$name: exit $?"
done
echo "== what the scheduler stored for \\ProbeTrigger"
store=$(find "$drive/windows/system32/tasks" -maxdepth 1 -iname ProbeTrigger | head -n 1)
[ -n "$store" ] && sed 's/^\xef\xbb\xbf//' "$store"
echo "== schtasks /Query /TN \\ProbeTrigger"
timeout 60 wine schtasks /Query /TN '\ProbeTrigger' </dev/null
echo "exit $?"
echo "== schtasks /Run /TN \\ProbeDemand"
timeout 60 wine schtasks /Run /TN '\ProbeDemand' </dev/null
echo "exit $?"
echo "== waiting up to $wait_seconds s for either action to run"
for _ in $(seq 1 "$wait_seconds"); do
  [ -f "$drive/ran-by-trigger.txt" ] && [ -f "$drive/ran-on-demand.txt" ] && break
  sleep 1
done
echo "the host's time $(date '+%H:%M:%S')"
for marker in ran-by-trigger.txt ran-on-demand.txt; do
  if [ -f "$drive/$marker" ]; then echo "$marker: present (the action ran)"; else echo "$marker: absent (the action did not run)"; fi
done
exit 0
