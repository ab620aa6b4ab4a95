#!/usr/bin/env bash
# The HTTPS servers of the client's TLS probe test, on 127.0.0.1 (the test names them
# https://localhost:PORT, as the name check needs a host name): one whose certificate the test
# makes trusted, one self-signed (not trusted), one for another name, one expired: one nginx with a
# server for each, serving a release index from a folder; plus the plain HTTP update server, which
# answers no TLS handshake; and a server that accepts and never answers.
#   tls-servers.sh start DIR SOURCE_ROOT SERVED_FILE    makes the certificates, starts the servers
#   tls-servers.sh stop DIR                             ends the servers it started, by their ids
# Each server stops by itself after 900 s in any case.
set -euo pipefail
action=$1
dir=$2
stop_servers() {
  for pidfile in "$dir"/*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
}
if [ "$action" = stop ]; then
  stop_servers
  exit 0
fi
root=$3
served=$4
stop_servers
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test
[ test ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
CNF
touch index.txt
echo 01 > serial
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 \
  -subj "/CN=Welko TLS Probe Test Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl x509 -in root.pem -outform DER -out root.cer
leaf() {  # name, DNS name, start, end
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" \
    -addext "subjectAltName=DNS:$2" -addext "extendedKeyUsage=serverAuth"
  quiet openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$1.csr" -out "$1.pem" \
    -startdate "$3" -enddate "$4" -notext
}
now=$(date -u +%Y%m%d%H%M%SZ)
later=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
leaf trusted localhost "$now" "$later"
leaf mismatch other.example "$now" "$later"
leaf expired localhost 20200101000000Z 20200201000000Z
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 30 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
mkdir -p www/ix/6.1.0.129/ui/0
printf '{"schema": 1, "product": "Welko", "version": "6.1.0.129"}\n' > www/ix/6.1.0.129/ui/0/release-index.json
mkdir -p nginx/logs
{
  echo "daemon off; master_process on; pid $dir/nginx/nginx.pid; error_log $dir/nginx/logs/error.log;"
  echo "events { worker_connections 64; }"
  echo "http { access_log $dir/nginx/logs/access.log;"
  for name in trusted mismatch expired untrusted; do
    port=$(free_port)
    echo -n "$port" > "$name.port"
    echo "  server { listen 127.0.0.1:$port ssl; server_name localhost; root $dir/www;"
    echo "    ssl_certificate $dir/$name.pem; ssl_certificate_key $dir/$name.key; }"
  done
  echo "}"
} > nginx/nginx.conf
timeout 900 nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" </dev/null >"$dir/nginx.log" 2>&1 &
echo $! > "$dir/nginx.pid"
python3 "$root/tests/fixtures/update_server.py" --file "$served" --port-file "$dir/plain.port" \
  --max-seconds 900 </dev/null >"$dir/plain.log" 2>&1 &
echo $! > "$dir/plain.pid"
# A server that accepts connections and never says a word: the client's bound must end the wait.
timeout 900 python3 -c '
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
open(sys.argv[1] + ".tmp", "w").write(str(listener.getsockname()[1]))
import os
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    held.append(listener.accept())
' "$dir/silent.port" </dev/null >"$dir/silent.log" 2>&1 &
echo $! > "$dir/silent.pid"
for name in trusted mismatch expired untrusted plain silent; do
  for _ in $(seq 100); do
    [ -s "$dir/$name.port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$dir/$name.port")") 2>/dev/null && break
    sleep 0.2
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$dir/$name.port")") 2>/dev/null ||
    { echo "the $name server did not start" >&2; cat "$dir/$name.log" >&2; exit 1; }
done
echo "TLS probe servers: trusted $(cat trusted.port), mismatch $(cat mismatch.port), expired $(cat expired.port), untrusted $(cat untrusted.port), plain $(cat plain.port), silent $(cat silent.port)"
