#!/usr/bin/env bash
# Authenticode-signs FILE in place (sha256 file digest, as every signed file of the build).
#
#   sign-in-place.sh CHAIN KEY FILE
set -euo pipefail
chain=$1 key=$2 file=$3
osslsigncode sign -h sha256 -certs "$chain" -key "$key" -in "$file" -out "$file.signing" >/dev/null
mv -f "$file.signing" "$file"
