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
#   prefix_install_test_build BUILD_DIR
#                               the test-hooks build as C:\Program Files\Welko\WelkoUpdate.exe
#                               (INSTALLED_EXE is that Windows path, INSTALL_FOLDER the Unix one)
#   prefix_point_updates_at PORT
#                               the installed test build downloads from 127.0.0.1:PORT
#   prefix_cleanup              what the EXIT trap runs: stops the update server (by its pid) and
#                               the wineserver, removes a throwaway prefix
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

prefix_install_test_build() {
  INSTALL_FOLDER="$WINEPREFIX/drive_c/Program Files/Welko"
  INSTALLED_EXE='C:\Program Files\Welko\WelkoUpdate.exe'
  mkdir -p "$INSTALL_FOLDER"
  cp "$1/WelkoUpdateTestHooks.exe" "$INSTALL_FOLDER/WelkoUpdate.exe" || prefix_fail "could not install the test build"
}

prefix_point_updates_at() {
  timeout 60 wine reg add 'HKLM\Software\Welko\Updater\TestHooks' /v UpdateBaseUrl /t REG_SZ \
    /d "http://127.0.0.1:$1/ui/0/" /reg:32 /f >/dev/null || prefix_fail "could not set the update address"
}

prefix_cleanup() {
  if [ -n "$UPDATE_SERVER_PID" ]; then
    kill "$UPDATE_SERVER_PID" 2>/dev/null || true
    UPDATE_SERVER_PID=""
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
