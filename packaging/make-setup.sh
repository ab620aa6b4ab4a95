#!/usr/bin/env bash
# Makes one signed setup from WelkoSetup.nsi: the service and its client tool signed, then the
# setup itself (which, copied as Uninstall.exe, is also the uninstaller).
#
#   make-setup.sh VERSION CLIENT_DIR CLIENT_EXE SERVICE_EXE CLIENT_TOOL_EXE CHAIN KEY OUT [DEFINE...]
#
# CLIENT_DIR is installed whole (the maker signs its programs; the build's stand-in comes signed).
# CHAIN (the leaf followed by its issuers, PEM) and KEY sign everything the setup adds. Each DEFINE
# (NAME or NAME=VALUE) goes to makensis as -DNAME...; only the tests' own setups take any
# (TEST_PAUSE_POINTS, SETUP_LOCK_WAIT_MS).
# VERSION must be CLIENT_EXE's file version: the service compares the installed client's file
# version with the version a setup is offered for, so a setup numbered above its client would be
# offered and installed again at every check, and one below it never.
set -euo pipefail
if [ $# -lt 8 ]; then
  echo "usage: $0 VERSION CLIENT_DIR CLIENT_EXE SERVICE_EXE CLIENT_TOOL_EXE CHAIN KEY OUT [DEFINE...]" >&2
  exit 2
fi
version=$1 client_dir=$2 client_exe=$3 service_exe=$4 client_tool=$5 chain=$6 key=$7 out=$8
shift 8
defines=()
for define in "$@"; do defines+=("-D$define"); done
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$client_dir/$client_exe" ] || { echo "$0: no $client_exe in $client_dir" >&2; exit 1; }
client_version=$(python3 "$here/../release/publish" --print-version "$client_dir/$client_exe") ||
  { echo "$0: refused: the file version of $client_exe cannot be read" >&2; exit 1; }
if [ "$client_version" != "$version" ]; then
  echo "$0: refused: the setup's version $version is not $client_exe's file version $client_version" >&2
  exit 1
fi

stage="$out.stage"
rm -rf "$stage" "$out"
mkdir -p "$stage"
sign=(bash "$here/sign-in-place.sh" "$chain" "$key")
cp "$service_exe" "$stage/WelkoUpdate.exe"
cp "$client_tool" "$stage/welko-client.exe"
"${sign[@]}" "$stage/WelkoUpdate.exe"
"${sign[@]}" "$stage/welko-client.exe"

# What the setup places of the client, folders first (a parent before its children), and what the
# uninstaller removes: its files, then its folders, deepest first.
install_list="$stage/client-install.nsh"
list="$stage/client-uninstall.nsh"
(
  cd "$client_dir"
  find . -mindepth 1 -type d | sed 's|^\./||' | sort | while IFS= read -r d; do
    printf '!insertmacro ClientDir "%s"\n' "${d//\//\\}"
  done
  find . -type f | sed 's|^\./||' | sort | while IFS= read -r f; do
    printf '!insertmacro ClientFile "%s" "%s"\n' "${f//\//\\}" "$client_dir/$f"
  done
) >"$install_list"
(
  cd "$client_dir"
  find . -type f | sed 's|^\./||' | sort | while IFS= read -r f; do
    printf 'Delete /REBOOTOK "$INSTDIR\\%s"\n' "${f//\//\\}"
    printf 'Delete /REBOOTOK "$INSTDIR\\%s.old"\n' "${f//\//\\}"
    printf 'Delete "$INSTDIR\\%s.new"\n' "${f//\//\\}"
  done
  find . -mindepth 1 -type d | sed 's|^\./||' | sort -r | while IFS= read -r d; do
    printf 'RMDir /REBOOTOK "$INSTDIR\\%s"\n' "${d//\//\\}"
  done
) >"$list"

makensis -V2 -NOCD -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DCLIENT_EXE=$client_exe" "-DCLIENT_INSTALL_LIST=$install_list" \
  "-DSERVICE_EXE=$stage/WelkoUpdate.exe" "-DCLIENT_TOOL_EXE=$stage/welko-client.exe" \
  "-DCLIENT_UNINSTALL_LIST=$list" "-DOUTFILE=$out" \
  ${defines[@]+"${defines[@]}"} "$here/WelkoSetup.nsi"
"${sign[@]}" "$out"
rm -rf "$stage"
