#!/usr/bin/env bash
# Makes WelkoSetup-<version>.msi, the package for Group Policy and the management tools, around a
# signed setup of the same version (packaging/msi/WelkoSetup.wxs says what it does), and signs it
# as the setup is signed.
#
#   make-msi.sh VERSION SETUP_EXE ACTIONS_DLL CHAIN KEY OUT
#
# The product code and the component's are derived from the version, so that a build of the same
# version makes the same package codes and each version gets codes of its own.
set -euo pipefail
if [ $# -ne 6 ]; then
  echo "usage: $0 VERSION SETUP_EXE ACTIONS_DLL CHAIN KEY OUT" >&2
  exit 2
fi
version=$1 setup=$2 actions=$3 chain=$4 key=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$setup" ] || { echo "$0: no setup $setup" >&2; exit 1; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "$0: $version is not a.b.c.d" >&2; exit 1; }

code() { python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.UUID("c8d3aa9e-1801-4137-ba20-df46e4df2d8f"), sys.argv[1]))' "$1"; }

# wixl takes the files by names relative to where it runs.
stage="$out.stage"
rm -rf "$stage" "$out"
mkdir -p "$stage"
cp "$setup" "$stage/WelkoSetup.exe"
cp "$actions" "$stage/SetupActions.dll"
bash "$here/sign-in-place.sh" "$chain" "$key" "$stage/SetupActions.dll"
(
  cd "$stage"
  wixl -a x86 -D "Version=$version" -D "ProductCode=$(code "product $version")" \
    -D "SetupComponentGuid=$(code "setup component $version")" -D Setup=WelkoSetup.exe \
    -D Actions=SetupActions.dll -o package.msi "$here/msi/WelkoSetup.wxs"
  # Windows Installer compares the first three parts of a version only, and the fourth is the one
  # that changes between releases: the older packages' range must include its maximum, which
  # wixl's Upgrade element cannot say. 256 includes the minimum, 512 the maximum.
  msiinfo export package.msi Upgrade >Upgrade.idt
  awk -F'\t' 'BEGIN { OFS = "\t" } NR > 3 { $5 = 768 } { print }' Upgrade.idt >Upgrade.fixed.idt
  mv Upgrade.fixed.idt Upgrade.idt
  msibuild package.msi -i Upgrade.idt
  msiinfo export package.msi Upgrade | grep -q $'\t768\t' || { echo "$0: the Upgrade table was not fixed" >&2; exit 1; }
)
bash "$here/sign-in-place.sh" "$chain" "$key" "$stage/package.msi"
mv "$stage/package.msi" "$out"
rm -rf "$stage"
