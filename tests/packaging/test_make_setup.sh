#!/usr/bin/env bash
# make-setup.sh refuses a setup whose version is not its client's file version (the service would
# offer a setup numbered above its client again at every check), and makes the one that matches.
#
#   test_make_setup.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
pki=$build/tests/fixtures/test-installer/pki
client=$build/packaging/client-6.1.0.129
out=$(mktemp -d /tmp/welko-make-setup.XXXXXX)
trap 'rm -rf "$out"' EXIT
failures=0
make() {  # version: the exit code, the output in $out/output
  bash "$root/packaging/make-setup.sh" "$1" "$client" WelkoPhone.exe "$build/WelkoUpdate.exe" \
    "$build/client/welko-client.exe" "$pki/maker.chain.pem" "$pki/maker.key" "$out/setup-$1.exe" \
    >"$out/output" 2>&1
}
for version in 6.1.0.130 6.1.0.128 6.2.0.129; do
  make "$version"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -e "$out/setup-$version.exe" ] ||
     ! grep -q "refused: the setup's version $version is not WelkoPhone.exe's file version 6.1.0.129" "$out/output"; then
    echo "FAILED: $version over a 6.1.0.129 client: exit $rc, $(cat "$out/output")"
    failures=$((failures + 1))
  else
    echo "ok: $version over a 6.1.0.129 client is refused"
  fi
done
make 6.1.0.129
rc=$?
if [ "$rc" -ne 0 ] || [ ! -s "$out/setup-6.1.0.129.exe" ]; then
  echo "FAILED: the matching version: exit $rc, $(cat "$out/output")"
  failures=$((failures + 1))
else
  echo "ok: 6.1.0.129 over its own client is made"
fi
exit "$failures"
