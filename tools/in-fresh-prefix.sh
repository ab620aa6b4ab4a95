#!/usr/bin/env bash
# Runs one Windows test program in a throwaway Wine prefix of its own: boots the prefix, keeps a
# persistent wineserver (Wine ends service processes once the last ordinary process exits), runs
# the program with a time limit, then stops that wineserver and removes the prefix. A run in which
# Wine reports an unhandled exception fails, whatever the exit code (tools/lib/crash-watch.sh).
set -u
. "$(dirname "$0")/lib/prefix.sh"
. "$(dirname "$0")/lib/crash-watch.sh"
prefix_throwaway welko-prefix
# A suite that answers the program's message boxes asks for a display driver that makes them.
PREFIX_GRAPHICS=${WELKO_PREFIX_GRAPHICS:-}
prefix_boot || prefix_fail "the prefix did not boot"
# A suite that downloads names the installer to serve (and may name a folder of more, served
# under /as/<name>, and more of the server's options in WELKO_UPDATE_SERVER_ARGS); the test learns the server's port, picked
# at run time, and the log of the paths it was asked for from the environment.
if [ -n "${WELKO_UPDATE_SERVER_FILE:-}" ]; then
  prefix_start_update_server "$WELKO_UPDATE_SERVER_FILE" $(( ${WELKO_TEST_TIMEOUT:-840} + 60 )) \
    ${WELKO_UPDATE_SERVER_DIR:+--extra-dir "$WELKO_UPDATE_SERVER_DIR"} ${WELKO_UPDATE_SERVER_ARGS:-}
  export WELKO_UPDATE_PORT=$UPDATE_SERVER_PORT
  export WELKO_UPDATE_REQUEST_LOG=$UPDATE_SERVER_LOG
fi
# A suite that downloads from a real web server names the setup to publish: release/publish writes
# the release into the prefix's folder and nginx serves it on 127.0.0.1 over HTTP and HTTPS (the
# test PKI's certificate for localhost); the test learns the ports, the access log and the release
# folder (to change what is served) from the environment.
if [ -n "${WELKO_PUBLISH_SETUP:-}" ]; then
  prefix_publish_and_serve "$WINEPREFIX/release" "$WELKO_TEST_PKI" "$WELKO_EXPECTED_SIGNER_NAME" \
    "$WELKO_PUBLISH_SETUP" >/dev/null || prefix_fail "publish refused $WELKO_PUBLISH_SETUP, or nginx did not serve it"
  export WELKO_NGINX_HTTP_PORT=$NGINX_HTTP_PORT WELKO_NGINX_HTTPS_PORT=$NGINX_HTTPS_PORT
  export WELKO_NGINX_ACCESS_LOG=$NGINX_ACCESS_LOG WELKO_RELEASE_DIR=$WINEPREFIX/release
fi
crash_watch_run timeout "${WELKO_TEST_TIMEOUT:-840}" wine "$@"
rc=$?
# The prefix goes with this script: a failed run leaves the end of every debug log the service
# wrote in it, which is where the reason usually is.
if [ "$rc" -ne 0 ]; then
  find "$WINEPREFIX/drive_c" -maxdepth 4 -name 'debug*.log' -type f 2>/dev/null | while read -r log; do
    printf '\n--- the last lines of %s\n' "${log#"$WINEPREFIX/"}" >&2
    # The service writes its log in UTF-16 with a byte-order mark.
    iconv -f UTF-16 -t UTF-8 "$log" 2>/dev/null | tr -d '\r' | tail -n 80 >&2
  done
fi
exit "$rc"
