#!/usr/bin/env bash
# Signs the test installer in every way the installer job must tell apart.
#
#   sign-test-installers.sh PKI_DIR NEW_EXE OLD_EXE OUT_DIR
#
# PKI_DIR is what tools/make-test-pki.sh made; NEW_EXE carries version 6.1.0.129, OLD_EXE 6.1.0.120.
# OUT_DIR gets:
#   root.cer                     the test root, for the machine's trusted roots
#   welko-test-installer.exe     NEW_EXE signed by the maker
#   welko-test-installer-old.exe OLD_EXE signed by the maker
#   unsigned.exe                 NEW_EXE as built
#   other-publisher.exe          NEW_EXE signed by another publisher of the same root
#   tampered.exe                 the maker's signed file with one byte of its code changed
set -euo pipefail
pki=$1
new=$2
old=$3
out=$4
mkdir -p "$out"

sign() {  # identity, input, output
  rm -f "$3"
  osslsigncode sign -h sha256 -certs "$pki/$1.chain.pem" -key "$pki/$1.key" -in "$2" -out "$3" >/dev/null
}

cp "$pki/root.cer" "$out/root.cer"
sign maker "$new" "$out/welko-test-installer.exe"
sign maker "$old" "$out/welko-test-installer-old.exe"
cp "$new" "$out/unsigned.exe"
sign other "$new" "$out/other-publisher.exe"
python3 - "$out/welko-test-installer.exe" "$out/tampered.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[0x400] ^= 0xFF
open(sys.argv[2], 'wb').write(data)
PY
