#!/usr/bin/env python3
"""A local update server for development and tests.

Serves one installer file at /ui/0/<version>/en/upgrade on 127.0.0.1 and answers 404 to anything
else. It listens on a port the system picks (or --port), writes that port to --port-file once it
is listening, logs every request path to --request-log, and stops by itself after --max-seconds.

  python3 tools/update_server.py --file setup.exe --port-file port.txt --max-seconds 600

A first path segment before /ui/0/ picks a behaviour, so that one server can play several roles:
  /slow/ui/0/...     holds the answer back --delay-headers seconds (default 30) before its headers
  /missing/ui/0/...  answers 404
  /cut/ui/0/...      announces the whole file but sends half of it and closes the connection
  /fail/ui/0/...     answers HTTP 500 with a 14-byte error page
A leading /ix/VERSION/ makes <base>release-index.json (base: what comes before the version)
answer a release index that names VERSION (/ix/garbage/: a 200 page that is no index); without
it the index answers 404, as a tree that is no release tree does.
With --extra-dir DIR, a leading /as/NAME serves DIR/NAME instead of --file, with any of the
behaviours above after it (/as/unsigned.exe/cut/ui/0/...).
--only-version V serves the file only for version V (404 for any other).
--bytes-per-second N sends bodies no faster than that (for watching a download's progress).
"""
import argparse
import http.server
import re
import socketserver
import sys
import threading
import time

PATH = re.compile(r"^(?:/ix/[A-Za-z0-9.]+)?(?:/as/([A-Za-z0-9._-]+))?(?:/(slow|missing|cut|fail))?/ui/0/"
                  r"(\d+\.\d+\.\d+\.\d+)/en/upgrade$")
INDEX = re.compile(r"^/ix/([A-Za-z0-9.]+)/.*release-index\.json$")
INDEX_TEMPLATE = ('{{"schema": 1, "product": "Welko", "version": "{0}", "file": "WelkoSetup-{0}.exe", '
                  '"size": {1}, "sha256": "{2}", "published": "2027-01-04T12:00:00Z"}}\n')


def main():
    parser = argparse.ArgumentParser(
        description="A local update server on 127.0.0.1: serves one installer at "
                    "/ui/0/<version>/en/upgrade and answers 404 to anything else.",
        epilog="Routes: /slow/ui/0/... holds its headers back, /missing/ui/0/... answers 404, "
               "/cut/ui/0/... sends half the file; /as/NAME/ui/0/... serves NAME from --extra-dir.")
    parser.add_argument("--file", required=True, help="the installer to serve")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: one the system picks)")
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--request-log", help="append every request's method and path here")
    parser.add_argument("--max-seconds", type=float, default=600, help="stop by itself after this long (default 600)")
    parser.add_argument("--delay-headers", type=float, default=30,
                        help="seconds /slow/ holds its answer back (default 30)")
    parser.add_argument("--only-version", help="serve the file only for this version, 404 for any other")
    parser.add_argument("--extra-dir", help="serve the files of this folder under /as/NAME/")
    parser.add_argument("--bytes-per-second", type=int, default=0,
                        help="send bodies no faster than this (default: as fast as it can)")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM, with its chain)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    payload = open(args.file, "rb").read()
    extra = {}
    if args.extra_dir:
        import os
        for name in os.listdir(args.extra_dir):
            path = os.path.join(args.extra_dir, name)
            if os.path.isfile(path):
                extra[name] = open(path, "rb").read()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def _note(self):
            if args.request_log:
                with log_lock, open(args.request_log, "a") as log:
                    log.write(f"{self.command} {self.path}\n")

        def _send(self, status, body, with_body, content_type="text/html"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "max-age=300")
            self.end_headers()
            if with_body:
                self.wfile.write(body)

        def _answer(self, with_body):
            self._note()
            index = INDEX.match(self.path)
            if index:
                if index.group(1) == "garbage":
                    self._send(200, b"<html><body>Welcome</body></html>\n", with_body)
                else:
                    import hashlib
                    body = INDEX_TEMPLATE.format(index.group(1), len(payload),
                                                 hashlib.sha256(payload).hexdigest()).encode()
                    self._send(200, body, with_body, "application/json")
                return
            match = PATH.match(self.path)
            mode = match.group(2) if match else None
            if mode == "slow":
                time.sleep(args.delay_headers)
            if match and mode == "fail":
                self._send(500, b"Internal error", with_body)
                return
            served = payload
            if match and match.group(1):
                served = extra.get(match.group(1))
            if (not match or served is None or mode == "missing"
                    or (args.only_version and match.group(3) != args.only_version)):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end = 0, len(served) - 1
            ranged = self.headers.get("Range")
            if ranged:
                m = re.match(r"bytes=(\d*)-(\d*)", ranged)
                if m and m.group(1):
                    start = int(m.group(1))
                    if m.group(2):
                        end = min(int(m.group(2)), end)
            body = served[start:end + 1]
            self.send_response(206 if ranged else 200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Accept-Ranges", "bytes")
            if ranged:
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(served)}")
            self.end_headers()
            if with_body:
                if mode == "cut":
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if args.bytes_per_second > 0:
                    step = max(1, args.bytes_per_second // 10)
                    for at in range(0, len(body), step):
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                        time.sleep(0.1)
                else:
                    self.wfile.write(body)

        def do_HEAD(self):
            self._answer(False)

        def do_GET(self):
            self._answer(True)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    scheme = "https" if args.tls_cert else "http"
    print(f"update server: listening on {scheme}://127.0.0.1:{server.server_address[1]}/ui/0/<version>/en/upgrade "
          f"for {args.max_seconds:g} s", flush=True)
    timer = threading.Timer(args.max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
