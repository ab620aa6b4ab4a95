# The Wine prefix steps that the scripts share. Sourced, not run:
#   . "$root/tools/lib/prefix.sh"
#
#   prefix_throwaway NAME       a new prefix /tmp/NAME.XXXXXX of this script's own, removed at exit
#   prefix_build BUILD_DIR      the build's own prefix BUILD_DIR/wineprefix, kept; its wineserver is
#                               stopped at exit (with PREFIX_KEEP_FOREIGN_SERVER=1 only when this
#                               script started it)
#   prefix_boot                 creates the prefix when new (with PREFIX_GRAPHICS=null, on Wine's
#                               null display driver) and leaves it with one persistent wineserver
#                               and its system services running
#   prefix_start_update_server FILE MAX_SECONDS [ARG...]
#                               tests/fixtures/update_server.py on 127.0.0.1 serving FILE, stopped at exit;
#                               waits (bounded) for its port: UPDATE_SERVER_PORT, UPDATE_SERVER_LOG
#   prefix_publish RELEASE_DIR PKI_DIR SIGNER [OPTION | SETUP]...
#                               release/publish with nginx.conf listening on 127.0.0.1 (NGINX_HTTP_PORT,
#                               NGINX_HTTPS_PORTS: NGINX_HTTPS_PORT_COUNT of them, default 1, picked
#                               free on the first call and kept) and the TLS certificate for
#                               DNS:localhost from PKI_DIR
#   prefix_publish_and_serve RELEASE_DIR PKI_DIR SIGNER [OPTION | SETUP]...
#                               both, with new ports when nginx cannot bind the ones picked
#   prefix_start_nginx RELEASE_DIR
#                               nginx on the nginx.conf that release/publish wrote into RELEASE_DIR,
#                               with its master process, from a throwaway folder of its own, stopped
#                               (by its pid) and removed at exit; waits (bounded) for its ports:
#                               NGINX_HTTP_PORT, NGINX_HTTPS_PORT(S), NGINX_ACCESS_LOG (one line per
#                               request: "GET /ui/0/6.1.0.120/en/upgrade HTTP/1.1" 200 SIZE ...
#                               port=PORT). BITS under Wine takes https://localhost:NGINX_HTTPS_PORT/ui/0/
#                               (not https://127.0.0.1) when the prefix trusts the PKI's root
#   prefix_reload_nginx         nginx -s reload after publishing again, done (bounded) when the
#                               index served names the new version (prefix_served_version)
#   prefix_install_product BUILD_DIR
#                               the built WelkoUpdate.exe as C:\Program Files (x86)\Welko\WelkoUpdate.exe,
#                               where the setup puts it in a 64-bit prefix
#                               (INSTALLED_EXE is that Windows path, INSTALL_FOLDER the Unix one)
#   prefix_point_updates_at PORT|BASE_URL
#                               the administrator's UpdateBaseUrl setting: the service downloads
#                               from http://127.0.0.1:PORT/ui/0/, or from BASE_URL as given
#   prefix_cleanup              what the EXIT trap runs: stops the update server and nginx (by
#                               their pids) and the wineserver, removes a throwaway prefix and
#                               nginx's folder
#
# prefix_throwaway and prefix_build set `trap prefix_cleanup EXIT`. A script with more to clean up
# sets its own trap afterwards and calls prefix_cleanup from it. Every wait is bounded, and the
# clean-up goes on past a step that fails, under `set -e` too.
# shellcheck shell=bash disable=SC2034  # the variables set here are read by the scripts that source it

PREFIX_LIB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PREFIX_THROWAWAY=""
PREFIX_STARTED_SERVER=0
PREFIX_KEEP_FOREIGN_SERVER=${PREFIX_KEEP_FOREIGN_SERVER:-0}
UPDATE_SERVER_PID=""
UPDATE_SERVER_PORT=""
UPDATE_SERVER_LOG=""
NGINX_PID=""
NGINX_DIR=""
NGINX_HTTP_PORT=""
NGINX_HTTPS_PORT=""
NGINX_HTTPS_PORTS=()
NGINX_CONF=""
NGINX_ACCESS_LOG=""

prefix_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# What every prefix of ours runs with: Wine quiet unless asked, and no display, so that a message
# box returns at once instead of waiting for a click.
prefix_environment() {
  export WINEPREFIX=$1
  export WINEDEBUG=${WINEDEBUG:--all}
  unset DISPLAY
}

prefix_throwaway() {
  local dir
  dir=$(mktemp -d "/tmp/$1.XXXXXX") || prefix_fail "could not make a prefix folder"
  PREFIX_THROWAWAY=$dir
  export WINEARCH=win64
  prefix_environment "$dir"
  trap prefix_cleanup EXIT
}

prefix_build() {
  prefix_environment "$1/wineprefix"
  mkdir -p "$WINEPREFIX"
  trap prefix_cleanup EXIT
}

# Two Wine facts shape this. A wineserver that is not persistent ends service processes a few
# seconds after the last ordinary process exits, so the server must be started with -p. But a
# prefix created under a persistent server ends up with two service control managers that answer
# in turn, so a new prefix is created first, its server is left to exit, and only then is the
# persistent one started. A persistent server gets no inherited pipes: a caller that reads them
# would wait for it forever.
prefix_boot() {
  : "${WINEPREFIX:?WINEPREFIX must be set}"
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 180 wineboot -i </dev/null >/dev/null 2>&1 || return 1
    timeout 60 wineserver -w || return 1
    prefix_set_graphics_driver || return 1
  fi
  # It exits with 2 when the prefix already has a server (another run's): that one is used.
  if wineserver -p </dev/null >/dev/null 2>&1; then
    PREFIX_STARTED_SERVER=1
  fi
  timeout 120 wineboot </dev/null >/dev/null 2>&1
}

# With PREFIX_GRAPHICS=null a new prefix gets Wine's null display driver: windows exist (and can
# be found, read and answered by another program) but are drawn nowhere. Without a driver at all,
# the default here, a message box returns at once unseen. The driver is read when the desktop
# starts, so it is set before the prefix is booted for use.
prefix_set_graphics_driver() {
  [ -n "${PREFIX_GRAPHICS:-}" ] || return 0
  timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d "$PREFIX_GRAPHICS" /f \
    </dev/null >/dev/null 2>&1 || return 1
  timeout 60 wineserver -w
}

prefix_start_update_server() {
  local file=$1 seconds=$2
  shift 2
  local port_file="$WINEPREFIX/update-server.port"
  UPDATE_SERVER_LOG="$WINEPREFIX/update-server.log"
  rm -f "$port_file"
  python3 "$PREFIX_LIB_ROOT/tests/fixtures/update_server.py" --file "$file" --port-file "$port_file" \
    --request-log "$UPDATE_SERVER_LOG" --max-seconds "$seconds" "$@" &
  UPDATE_SERVER_PID=$!
  local _
  for _ in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  [ -s "$port_file" ] || prefix_fail "the update server did not start"
  UPDATE_SERVER_PORT=$(cat "$port_file")
}

# COUNT ports the system has free now. Another program may take one before nginx binds it, so the
# caller retries with new ones when nginx does not start.
prefix_free_ports() {
  python3 - "${1:-2}" <<'PY'
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PY
}

prefix_port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

prefix_nginx_binary() {
  command -v nginx || echo /usr/sbin/nginx
}

# release/publish with the ports and the TLS certificate of the test server: the release's own
# nginx.conf is then what the tests serve, as a production server would. Ports are picked on the
# first call (NGINX_HTTPS_PORT_COUNT of them for HTTPS, default 1) and kept, so that publishing
# again into the same folder and reloading serves on the same ones.
prefix_publish() {  # RELEASE_DIR PKI_DIR SIGNER [publish option | SETUP]...
  local release=$1 pki=$2 signer=$3
  shift 3
  [ -f "$pki/server.chain.pem" ] || prefix_fail "no test server certificate in $pki"
  pki=$(cd "$pki" && pwd)
  if [ -z "$NGINX_HTTP_PORT" ]; then
    local ports
    read -r -a ports <<<"$(prefix_free_ports $((1 + ${NGINX_HTTPS_PORT_COUNT:-1})))"
    NGINX_HTTP_PORT=${ports[0]}
    NGINX_HTTPS_PORTS=("${ports[@]:1}")
    NGINX_HTTPS_PORT=${NGINX_HTTPS_PORTS[0]}
  fi
  local listen=(--http-listen "127.0.0.1:$NGINX_HTTP_PORT") port
  for port in "${NGINX_HTTPS_PORTS[@]}"; do
    listen+=(--https-listen "127.0.0.1:$port")
  done
  timeout 300 python3 "$PREFIX_LIB_ROOT/release/publish" --root "$pki/root.crt" --signer "$signer" --out "$release" \
    "${listen[@]}" --certificate "$pki/server.chain.pem" --certificate-key "$pki/server.key" "$@"
}

# Publishes and serves, with new ports each time nginx cannot bind the ones picked.
prefix_publish_and_serve() {  # RELEASE_DIR PKI_DIR SIGNER [publish option | SETUP]...
  local attempt
  for attempt in 1 2 3; do
    NGINX_HTTP_PORT=""
    prefix_publish "$@" || return 1
    prefix_start_nginx "$1" 2>/dev/null && return 0
  done
  prefix_fail "nginx did not start on the configuration that release/publish wrote"
}

# nginx runs the release's own nginx.conf, with its master process (a reload without one breaks
# TLS) in the foreground (daemon off), so that the master's pid is the one to stop; its workers
# run as the caller's user (under root they would otherwise be nobody, who cannot enter the
# throwaway folders); every path it writes (pid, logs, temporary files) is inside a folder of its
# own.
prefix_start_nginx() {  # RELEASE_DIR: a folder with nginx/nginx.conf (release/publish writes one)
  local release _
  release=$(cd "$1" && pwd) || prefix_fail "no release folder $1"
  [ -f "$release/nginx/nginx.conf" ] || prefix_fail "$release is not a release folder (release/publish)"
  prefix_stop_nginx_process
  [ -n "$NGINX_DIR" ] || NGINX_DIR=$(mktemp -d /tmp/welko-nginx.XXXXXX) || prefix_fail "could not make a folder for nginx"
  NGINX_CONF=$release/nginx/nginx.conf
  NGINX_ACCESS_LOG=$NGINX_DIR/access.log
  NGINX_HTTP_PORT=$(sed -n 's/^ *listen 127\.0\.0\.1:\([0-9]*\);$/\1/p' "$NGINX_CONF" | head -1)
  mapfile -t NGINX_HTTPS_PORTS < <(sed -n 's/^ *listen 127\.0\.0\.1:\([0-9]*\) ssl;$/\1/p' "$NGINX_CONF")
  NGINX_HTTPS_PORT=${NGINX_HTTPS_PORTS[0]:-}
  [ -n "$NGINX_HTTP_PORT" ] && [ -n "$NGINX_HTTPS_PORT" ] || prefix_fail "$NGINX_CONF listens on no port of 127.0.0.1"
  "$(prefix_nginx_binary)" -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -c "$NGINX_CONF" \
    -g "daemon off; user $(id -un) $(id -gn);" \
    </dev/null >>"$NGINX_DIR/stdout.log" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 1 100); do
    kill -0 "$NGINX_PID" 2>/dev/null || break
    if prefix_port_answers "$NGINX_HTTP_PORT" && prefix_port_answers "$NGINX_HTTPS_PORT"; then
      return 0
    fi
    sleep 0.1
  done
  tail -n 5 "$NGINX_DIR/error.log" >&2 2>/dev/null || true
  prefix_stop_nginx_process
  return 1
}

# After publishing again into the folder nginx serves: the master rereads the configuration,
# starts new workers and tells the old ones to finish. Done (bounded) when the old workers have
# gone (until then they may still take connections) and the index served names the version just
# published.
prefix_reload_nginx() {
  [ -n "$NGINX_PID" ] || prefix_fail "nginx is not running"
  local old_workers release want worker _
  old_workers=$(pgrep -P "$NGINX_PID" 2>/dev/null)
  "$(prefix_nginx_binary)" -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -c "$NGINX_CONF" -s reload \
    </dev/null >>"$NGINX_DIR/stdout.log" 2>&1 || return 1
  release=$(dirname "$(dirname "$NGINX_CONF")")
  want=$(sed -n 's/^ *"version": "\(.*\)",$/\1/p' "$release/release-index.json")
  for _ in $(seq 1 100); do
    local alive=0
    for worker in $old_workers; do
      [ -e "/proc/$worker" ] && alive=1
    done
    if [ "$alive" = 0 ] && [ "$(prefix_served_version)" = "$want" ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The version the release index that nginx serves now names (over HTTP), or nothing.
prefix_served_version() {
  python3 - "$NGINX_HTTP_PORT" <<'PY' 2>/dev/null
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/ui/0/release-index.json" % sys.argv[1], timeout=5) as answer:
    print(json.load(answer)["version"])
PY
}

# The master first (it ends its workers), then, past a bounded wait, the master and the workers it
# had, by their ids.
prefix_stop_nginx_process() {
  [ -n "$NGINX_PID" ] || return 0
  local workers _
  workers=$(pgrep -P "$NGINX_PID" 2>/dev/null | tr '\n' ' ')
  kill "$NGINX_PID" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2086  # the worker ids, one word each
  kill -9 "$NGINX_PID" $workers 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

prefix_install_product() {
  INSTALL_FOLDER="$WINEPREFIX/drive_c/Program Files (x86)/Welko"
  INSTALLED_EXE='C:\Program Files (x86)\Welko\WelkoUpdate.exe'
  mkdir -p "$INSTALL_FOLDER"
  cp "$1/WelkoUpdate.exe" "$INSTALL_FOLDER/WelkoUpdate.exe" || prefix_fail "could not install WelkoUpdate.exe"
}

# The key, the value names, the update address form and the index name repeat resources/SettingsContract.h.
# The service is 32-bit, so the setting goes into the 32-bit view of the registry.
prefix_point_updates_at() {
  local base=$1
  case $base in
    *://*) ;;
    *) base="http://127.0.0.1:$base/ui/0/" ;;
  esac
  timeout 60 wine reg add 'HKLM\Software\Welko\Updater' /v UpdateBaseUrl /t REG_SZ \
    /d "$base" /reg:32 /f >/dev/null || prefix_fail "could not set the update address"
}

prefix_cleanup() {
  if [ -n "$UPDATE_SERVER_PID" ]; then
    kill "$UPDATE_SERVER_PID" 2>/dev/null || true
    UPDATE_SERVER_PID=""
  fi
  prefix_stop_nginx_process
  if [ -n "$NGINX_DIR" ]; then
    rm -rf "$NGINX_DIR"
    NGINX_DIR=""
  fi
  [ -n "${WINEPREFIX:-}" ] || return 0
  if [ -n "$PREFIX_THROWAWAY" ] || [ "$PREFIX_KEEP_FOREIGN_SERVER" != 1 ] || [ "$PREFIX_STARTED_SERVER" = 1 ]; then
    timeout 60 wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "$PREFIX_THROWAWAY" ]; then
    timeout 60 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$PREFIX_THROWAWAY"
    PREFIX_THROWAWAY=""
  fi
  return 0
}
