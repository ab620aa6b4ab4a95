#!/usr/bin/env bash
# Runs one Windows test program in a throwaway Wine prefix of its own: boots the prefix, keeps a
# persistent wineserver (Wine ends service processes once the last ordinary process exits), runs
# the program with a time limit, then stops that wineserver and removes the prefix.
set -u
prefix=$(mktemp -d /tmp/welko-prefix.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win64
# A message box must never wait for a click: without a display Wine returns from it at once.
unset DISPLAY
: "${WINEDEBUG:=-all}"
export WINEDEBUG
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
bash "$(dirname "$0")/boot-prefix.sh" || { echo "in-fresh-prefix: the prefix did not boot" >&2; exit 1; }
# A suite that downloads names the installer to serve (and may name a folder of more, served
# under /as/<name>); the test learns the server's port, picked
# at run time, and the log of the paths it was asked for from the environment.
if [ -n "${WELKO_UPDATE_SERVER_FILE:-}" ]; then
  python3 "$(dirname "$0")/update_server.py" --file "$WELKO_UPDATE_SERVER_FILE" \
    ${WELKO_UPDATE_SERVER_DIR:+--extra-dir "$WELKO_UPDATE_SERVER_DIR"} \
    --port-file "$prefix/update-server.port" --request-log "$prefix/update-server.log" \
    --max-seconds $(( ${WELKO_TEST_TIMEOUT:-840} + 60 )) &
  server_pid=$!
  for _ in $(seq 1 100); do [ -s "$prefix/update-server.port" ] && break; sleep 0.1; done
  [ -s "$prefix/update-server.port" ] || { echo "in-fresh-prefix: update server did not start" >&2; exit 1; }
  export WELKO_UPDATE_PORT=$(cat "$prefix/update-server.port")
  export WELKO_UPDATE_REQUEST_LOG="$prefix/update-server.log"
fi
timeout "${WELKO_TEST_TIMEOUT:-840}" wine "$@"
