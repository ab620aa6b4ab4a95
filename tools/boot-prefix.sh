#!/usr/bin/env bash
# Brings up the Wine prefix named by WINEPREFIX for running the service: creates it when new, then
# leaves it with one persistent wineserver and its system services running.
#
# Two Wine facts shape this. A wineserver that is not persistent ends service processes a few
# seconds after the last ordinary process exits, so the server must be started with -p. But a
# prefix created under a persistent server ends up with two service control managers that answer
# in turn, so a new prefix is created first, its server is left to exit, and only then is the
# persistent one started.
set -eu
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i >/dev/null 2>&1
  timeout 60 wineserver -w
fi
# A server that already runs for this prefix (another test run's) is used as it is.
wineserver -p 2>/dev/null || true
timeout 120 wineboot >/dev/null 2>&1
