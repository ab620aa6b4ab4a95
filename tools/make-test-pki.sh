#!/usr/bin/env bash
# Makes a throwaway code-signing PKI for tests: nothing here is secret or kept in the repository.
#
#   make-test-pki.sh OUT_DIR MAKER_NAME
#
# OUT_DIR/<name>.key and <name>.crt (PEM), and <name>.chain.pem (the leaf followed by its root,
# what a signature embeds), for these names:
#   root            the test root CA; root.cer is its DER form, for the LocalMachine Root store
#   maker           CN = MAKER_NAME, the name the service expects of a signer
#   other           CN = "Other Publisher Ltd"
#   maker-case      CN = MAKER_NAME with the case of every letter swapped
#   maker-longer    CN = MAKER_NAME + " Holdings" (the expected name is a prefix of it)
#   maker-shorter   CN = MAKER_NAME without its last character (a prefix of the expected name)
#   stranger-root   a second root CA that is never installed
#   maker-stranger  CN = MAKER_NAME, issued by stranger-root
#   maker-nul       CN = MAKER_NAME, a NUL character, ".evil": a C-string comparison sees only the
#                   maker's name in it
#   server          the test web server's TLS certificate: CN and subjectAltName DNS:localhost,
#                   server-authentication usage, issued by root (so a prefix that trusts root trusts
#                   it); signed with sha256, which TLS libraries require of a server certificate
#
# Leaves carry the code-signing extended key usage and are signed with sha1: Wine's Authenticode
# policy skips its checks entirely for a leaf signed with sha256WithRSA, which would let every
# tampered fixture pass.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OUT_DIR MAKER_NAME" >&2
  exit 2
fi
out=$1
maker=$2
mkdir -p "$out"
cd "$out"

cat > leaf.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

cat > server.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

make_root() {  # name, common name
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 3650 -sha256 \
    -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl x509 -in "$1.crt" -outform DER -out "$1.cer"
}

make_leaf() {  # name, common name, issuing root
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 3650 -sha1 \
    -extfile leaf.ext -out "$1.crt" 2>/dev/null
  cat "$1.crt" "$3.crt" > "$1.chain.pem"
  rm -f "$1.csr"
}

# A leaf whose common name hides a NUL after the maker's name. openssl takes no NUL in a subject,
# so the leaf is issued with a placeholder character that is then turned into NUL, and the
# certificate signed again: an RSA-2048 signature keeps its length, so no DER length changes.
make_leaf_hidden_nul() {  # name, common name before the NUL, issuing root
  make_leaf "$1" "$2X.evil" "$3"
  python3 - "$1.crt" "$3.key" "$2X.evil" <<'PY'
import base64, subprocess, sys
cert_path, key_path, marked = sys.argv[1], sys.argv[2], sys.argv[3].encode()
pem = open(cert_path).read()
body = "".join(line for line in pem.splitlines() if "-----" not in line)
der = bytearray(base64.b64decode(body))

def content(data, at):  # start and length of the content of the DER element at `at`
    n = data[at + 1]
    if n < 0x80:
        return at + 2, n
    k = n & 0x7F
    return at + 2 + k, int.from_bytes(data[at + 2:at + 2 + k], "big")

cert_start, _ = content(der, 0)
tbs_content, tbs_length = content(der, cert_start)
tbs_end = tbs_content + tbs_length
at = der.find(marked, cert_start, tbs_end)
if at < 0 or der.find(marked, at + 1, tbs_end) >= 0:
    sys.exit("hidden-NUL leaf: the marked name must occur exactly once")
der[at + len(marked) - len(b"X.evil")] = 0
signature = subprocess.run(["openssl", "dgst", "-sha1", "-sign", key_path],
                           input=bytes(der[cert_start:tbs_end]), capture_output=True, check=True).stdout
der[len(der) - len(signature):] = signature
encoded = base64.b64encode(bytes(der)).decode()
lines = [encoded[i:i + 64] for i in range(0, len(encoded), 64)]
open(cert_path, "w").write("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n")
PY
  openssl verify -CAfile "$3.crt" "$1.crt" >/dev/null
  cat "$1.crt" "$3.crt" > "$1.chain.pem"
}

make_root root "WelkoUpdate Test Root"
make_root stranger-root "WelkoUpdate Stranger Root"
make_leaf maker "$maker" root
make_leaf other "Other Publisher Ltd" root
make_leaf maker-case "${maker~~}" root
make_leaf maker-longer "$maker Holdings" root
make_leaf maker-shorter "${maker%?}" root
make_leaf maker-stranger "$maker" stranger-root
make_leaf_hidden_nul maker-nul "$maker" root

openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in server.csr -CA root.crt -CAkey root.key -CAcreateserial -days 3650 -sha256 \
  -extfile server.ext -out server.crt 2>/dev/null
cat server.crt root.crt > server.chain.pem
rm -f server.csr

rm -f leaf.ext server.ext ./*.srl
