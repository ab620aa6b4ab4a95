#!/usr/bin/env bash
# Brings up the Wine prefix named by WINEPREFIX for running the service: creates it when new, then
# leaves it with one persistent wineserver and its system services running (prefix_boot in
# tools/lib/prefix.sh says why in that order).
set -eu
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
. "$(dirname "$0")/lib/prefix.sh"
prefix_boot
