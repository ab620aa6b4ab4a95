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
#                               tools/update_server.py on 127.0.0.1 serving FILE, stopped at exit;
#                               waits (bounded) for its port: UPDATE_SERVER_PORT, UPDATE_SERVER_LOG
#   prefix_start_nginx RELEASE_DIR [PKI_DIR]
#                               nginx on 127.0.0.1 serving a release folder that tools/publish wrote,
#                               over HTTP and HTTPS (the TLS certificate for DNS:localhost from
#                               PKI_DIR, default $WELKO_TEST_PKI or the build's test PKI), from a
#                               throwaway folder of its own, stopped (by its pid) and removed at
#                               exit; waits (bounded) for both ports: NGINX_HTTP_PORT,
#                               NGINX_HTTPS_PORT, NGINX_ACCESS_LOG (one line per request: "GET
#                               /ui/0/6.1.0.120/en/upgrade HTTP/1.1" 200 ...). BITS under Wine takes
#                               https://localhost:NGINX_HTTPS_PORT/ui/0/ (not https://127.0.0.1)
#                               when the prefix trusts the PKI's root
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
  python3 "$PREFIX_LIB_ROOT/tools/update_server.py" --file "$file" --port-file "$port_file" \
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

# Two ports the system has free now. Another program may take one before nginx binds it, so the
# caller retries with new ones when nginx does not start.
prefix_free_ports() {
  python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))'
}

prefix_port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# nginx runs as one process (master_process off) of the caller's user, in the foreground, so that
# its pid is the one to stop; every path it writes (pid, logs, temporary files) is inside its own
# folder. The release's locations are included as the release wrote them, so the test serves
# exactly what a production server would.
prefix_start_nginx() {
  local release pki
  release=$(cd "$1" && pwd) || prefix_fail "no release folder $1"
  pki=${2:-${WELKO_TEST_PKI:-$PREFIX_LIB_ROOT/build/tools/test-installer/pki}}
  [ -f "$release/nginx/locations.conf" ] || prefix_fail "$release is not a release folder (tools/publish)"
  [ -f "$pki/server.chain.pem" ] || prefix_fail "no test server certificate in $pki"
  pki=$(cd "$pki" && pwd)
  NGINX_DIR=$(mktemp -d /tmp/welko-nginx.XXXXXX) || prefix_fail "could not make a folder for nginx"
  NGINX_ACCESS_LOG=$NGINX_DIR/access.log
  local attempt _
  for attempt in 1 2 3; do
    read -r NGINX_HTTP_PORT NGINX_HTTPS_PORT <<<"$(prefix_free_ports)"
    cat >"$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 256; }
http {
    access_log $NGINX_ACCESS_LOG;
    client_body_temp_path $NGINX_DIR/body;
    proxy_temp_path $NGINX_DIR/proxy;
    fastcgi_temp_path $NGINX_DIR/fastcgi;
    uwsgi_temp_path $NGINX_DIR/uwsgi;
    scgi_temp_path $NGINX_DIR/scgi;
    types {}
    server {
        listen 127.0.0.1:$NGINX_HTTP_PORT;
        include $release/nginx/locations.conf;
    }
    server {
        listen 127.0.0.1:$NGINX_HTTPS_PORT ssl;
        ssl_certificate $pki/server.chain.pem;
        ssl_certificate_key $pki/server.key;
        include $release/nginx/locations.conf;
    }
}
CONF
    "$(command -v nginx || echo /usr/sbin/nginx)" -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -c "$NGINX_DIR/nginx.conf" </dev/null >>"$NGINX_DIR/stdout.log" 2>&1 &
    NGINX_PID=$!
    for _ in $(seq 1 100); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      prefix_port_answers "$NGINX_HTTP_PORT" && prefix_port_answers "$NGINX_HTTPS_PORT" && return 0
      sleep 0.1
    done
    prefix_stop_nginx_process
  done
  cat "$NGINX_DIR/error.log" >&2 2>/dev/null || true
  prefix_fail "nginx did not start"
}

prefix_stop_nginx_process() {
  [ -n "$NGINX_PID" ] || return 0
  kill "$NGINX_PID" 2>/dev/null || true
  local _
  for _ in $(seq 1 50); do
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

prefix_install_product() {
  INSTALL_FOLDER="$WINEPREFIX/drive_c/Program Files (x86)/Welko"
  INSTALLED_EXE='C:\Program Files (x86)\Welko\WelkoUpdate.exe'
  mkdir -p "$INSTALL_FOLDER"
  cp "$1/WelkoUpdate.exe" "$INSTALL_FOLDER/WelkoUpdate.exe" || prefix_fail "could not install WelkoUpdate.exe"
}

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
