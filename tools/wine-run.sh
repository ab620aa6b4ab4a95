#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix named by WINEPREFIX (the build's own prefix when
# tools/test.sh drives ctest). Keeps Wine quiet unless WINEDEBUG is already set.
set -u
: "${WINEDEBUG:=-all}"
export WINEDEBUG
exec wine "$@"
