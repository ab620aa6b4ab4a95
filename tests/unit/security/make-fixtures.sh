#!/usr/bin/env bash
# Signs the test client in every way the signature and version checks must tell apart.
#
#   make-fixtures.sh PKI_DIR CLIENT_EXE NO_VERSION_EXE OUT_DIR
#
# PKI_DIR is what tests/fixtures/make-test-pki.sh made. Files are signed with a sha256 digest; the leaves
# themselves are sha1-signed (see make-test-pki.sh for why).
set -euo pipefail
pki=$1
client=$2
noversion=$3
out=$4
mkdir -p "$out"

sign() {  # identity, input, output, [extra osslsigncode options]
  local who=$1 in=$2 dest=$3
  shift 3
  rm -f "$dest"
  osslsigncode sign -h sha256 -certs "$pki/$who.chain.pem" -key "$pki/$who.key" "$@" \
    -in "$in" -out "$dest" >/dev/null
}

cp "$pki/root.cer" "$out/root.cer"
cp "$client" "$out/unsigned.exe"
sign maker "$client" "$out/maker.exe"
sign other "$client" "$out/other.exe"
sign maker-case "$client" "$out/maker-case.exe"
sign maker-longer "$client" "$out/maker-longer.exe"
sign maker-shorter "$client" "$out/maker-shorter.exe"
sign maker-stranger "$client" "$out/maker-stranger-root.exe"
sign maker-nul "$client" "$out/maker-nul.exe"
sign maker "$noversion" "$out/maker-no-version.exe"

# Several signers: osslsigncode -nest keeps the existing signature first and nests the new one.
sign other "$client" "$out/other.tmp.exe"
sign maker "$out/other.tmp.exe" "$out/nested-other-first.exe" -nest
sign maker "$client" "$out/maker.tmp.exe"
sign other "$out/maker.tmp.exe" "$out/nested-maker-first.exe" -nest
rm -f "$out/other.tmp.exe" "$out/maker.tmp.exe"

# Changed after signing: one byte of the code, well before the signature, flipped.
python3 - "$out/maker.exe" "$out/tampered.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[0x400] ^= 0xFF
open(sys.argv[2], 'wb').write(data)
PY

# Cut short, as a transfer that ended early leaves it: the signature is gone with the tail.
python3 - "$out/maker.exe" "$out/truncated.exe" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(data[: len(data) // 2])
PY
