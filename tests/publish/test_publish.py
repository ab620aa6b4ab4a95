"""release/publish against the build's signed fixtures and the test PKI: what it refuses, what it
writes, and what the nginx configuration it writes serves (nginx run on 127.0.0.1 from a throwaway
folder; HTTPS is checked against the test root with the name localhost).

Environment: WELKO_TEST_PKI (tests/fixtures/make-test-pki.sh's folder), WELKO_TEST_INSTALLERS_DIR (the
signed test installers), WELKO_EXPECTED_SIGNER_NAME, WELKO_EXE (a built program with a version
resource).
"""
import http.client
import importlib.machinery
import importlib.util
import json
import calendar
import grp
import hashlib
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PUBLISH = os.path.join(ROOT, "release", "publish")
PKI = os.environ.get("WELKO_TEST_PKI", "")
SIGNED = os.environ.get("WELKO_TEST_INSTALLERS_DIR", "")
SIGNER = os.environ.get("WELKO_EXPECTED_SIGNER_NAME", "Welko Software Ltd")
NEW = os.path.join(SIGNED, "welko-test-installer.exe")  # 6.1.0.129
OLD = os.path.join(SIGNED, "welko-test-installer-old.exe")  # 6.1.0.120


def load_publish():
    loader = importlib.machinery.SourceFileLoader("publish", PUBLISH)
    spec = importlib.util.spec_from_loader("publish", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


publish = load_publish()


def run_publish(out, *setups, extra=()):
    return subprocess.run(["python3", PUBLISH, "--root", os.path.join(PKI, "root.crt"), "--signer", SIGNER,
                           "--out", out, *extra, *setups],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


def sign(identity, source, target):
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", os.path.join(PKI, identity + ".chain.pem"),
                    "-key", os.path.join(PKI, identity + ".key"), "-in", source, "-out", target],
                   stdout=subprocess.DEVNULL, check=True, timeout=120)


FIXED_FILE_INFO = b"\xbd\x04\xef\xfe"


def pack_version(text):
    major, minor, build, revision = (int(part) for part in text.split("."))
    return (major << 16 | minor).to_bytes(4, "little") + (build << 16 | revision).to_bytes(4, "little")


def with_versions(source, target, file=None, product=None):
    """A copy of source whose fixed version information names other file and product versions
    (VS_FIXEDFILEINFO: signature, structure version, file version, product version)."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    at = data.find(FIXED_FILE_INFO)
    assert at > 0, "%s has a version resource" % source
    if file:
        data[at + 8:at + 16] = pack_version(file)
    if product:
        data[at + 16:at + 24] = pack_version(product)
    with open(target, "wb") as f:
        f.write(data)
    return target


def make_leaf(directory, name, subject, multivalue=False):
    """A code-signing leaf of the test root with the given subject (openssl's /A=x/B=y form),
    written as PKI-style files name.key and name.chain.pem in directory."""
    key, csr, crt = (os.path.join(directory, name + ext) for ext in (".key", ".csr", ".crt"))
    ext = os.path.join(directory, "leaf.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = codeSigning\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", subject] + (["-multivalue-rdn"] if multivalue else []),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(PKI, "root.crt"), "-CAkey",
                    os.path.join(PKI, "root.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                    "-days", "30", "-sha1", "-extfile", ext, "-out", crt],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    with open(crt) as leaf, open(os.path.join(PKI, "root.crt")) as root, \
            open(os.path.join(directory, name + ".chain.pem"), "w") as chain:
        chain.write(leaf.read() + root.read())


def sign_with(directory, name, source, target):
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", os.path.join(directory, name + ".chain.pem"),
                    "-key", os.path.join(directory, name + ".key"), "-in", source, "-out", target],
                   stdout=subprocess.DEVNULL, check=True, timeout=120)


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


class Scratch(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(os.path.join(PKI, "root.crt")), "WELKO_TEST_PKI must name the test PKI")
        self.assertTrue(os.path.isfile(NEW), "WELKO_TEST_INSTALLERS_DIR must name the signed installers")
        self.dir = tempfile.mkdtemp(prefix="welko-publish-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class Refusals(Scratch):
    """Everything the service's installer job would refuse, publish refuses first, and writes
    nothing."""

    def fixtures(self):
        unsigned = os.path.join(SIGNED, "unsigned.exe")
        for identity in ("maker-stranger", "maker-nul", "maker-case", "maker-longer", "maker-shorter"):
            sign(identity, unsigned, self.path(identity + ".exe"))
        data = open(NEW, "rb").read()
        with open(self.path("cut.exe"), "wb") as f:
            f.write(data[:len(data) // 2])
        with open(self.path("cut-signature.exe"), "wb") as f:
            f.write(data[:-100])
        plain = bytearray(open(unsigned, "rb").read())
        at = plain.find(b"\xbd\x04\xef\xfe")
        self.assertGreater(at, 0, "the test installer has a version resource")
        plain[at:at + 4] = b"\0\0\0\0"
        with open(self.path("no-version.unsigned.exe"), "wb") as f:
            f.write(plain)
        sign("maker", self.path("no-version.unsigned.exe"), self.path("no-version.exe"))
        with open(self.path("text.exe"), "w") as f:
            f.write("MZ is not enough\n")

    def test_each_refusal_names_its_reason_and_writes_nothing(self):
        self.fixtures()
        cases = [
            ("unsigned", os.path.join(SIGNED, "unsigned.exe"), "does not verify"),
            ("one byte changed", os.path.join(SIGNED, "tampered.exe"), "does not verify"),
            ("another publisher", os.path.join(SIGNED, "other-publisher.exe"), "signed by 'Other Publisher Ltd'"),
            ("the maker's name under a root not configured", self.path("maker-stranger.exe"), "does not verify"),
            ("the maker's name, a NUL and more", self.path("maker-nul.exe"), "signed by 'Welko Software Ltd\\x00.evil'"),
            ("the maker's name in other letter case", self.path("maker-case.exe"), "signed by"),
            ("a longer name", self.path("maker-longer.exe"), "signed by 'Welko Software Ltd Holdings'"),
            ("a shorter name", self.path("maker-shorter.exe"), "signed by"),
            ("cut in half", self.path("cut.exe"), "refused"),
            ("cut inside its signature", self.path("cut-signature.exe"), "does not verify"),
            ("signed, but no fixed version", self.path("no-version.exe"), "its version cannot be read"),
            ("not a program", self.path("text.exe"), "its version cannot be read"),
            ("missing", self.path("missing.exe"), "cannot be read"),
        ]
        if SIGNER != "Welko Software Ltd":
            cases = [(what, path, "signed by" if "signed by" in reason else reason) for what, path, reason in cases]
        for what, path, reason in cases:
            with self.subTest(what):
                out = self.path("release-" + re.sub(r"\W", "-", what))
                result = run_publish(out, OLD, path)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn("publish: refused: " + path, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written")
        self.assertEqual([], [name for name in os.listdir(self.dir) if name.startswith(".publish-")],
                         "no staging folder is left behind")

    def test_a_refusal_leaves_the_published_release_as_it_was(self):
        out = self.path("release")
        self.assertEqual(0, run_publish(out, OLD).returncode)
        before = open(os.path.join(out, "nginx", "locations.conf")).read()
        result = run_publish(out, NEW, os.path.join(SIGNED, "tampered.exe"))
        self.assertEqual(1, result.returncode)
        self.assertEqual(before, open(os.path.join(out, "nginx", "locations.conf")).read())
        self.assertEqual("6.1.0.120", json.load(open(os.path.join(out, "release.json")))["version"])

    def test_a_folder_that_is_no_release_is_never_replaced(self):
        out = self.path("precious")
        os.makedirs(out)
        with open(os.path.join(out, "keep.txt"), "w") as f:
            f.write("mine")
        result = run_publish(out, NEW)
        self.assertEqual(1, result.returncode)
        self.assertIn("is not a release", result.stderr)
        self.assertEqual(["keep.txt"], os.listdir(out))

    def test_two_setups_of_the_newest_version_are_ambiguous(self):
        shutil.copyfile(NEW, self.path("copy.exe"))
        result = run_publish(self.path("release"), NEW, self.path("copy.exe"), OLD)
        self.assertEqual(1, result.returncode)
        self.assertIn("all carry version 6.1.0.129", result.stderr)
        self.assertFalse(os.path.exists(self.path("release")))


    def test_a_signer_with_more_than_one_common_name_is_another_signer(self):
        # Whoever checks only the first, only the last, or any one of the names would take these.
        other = "Other Publisher Ltd"
        cases = [  # what, subject, multi-valued, taken
            ("the maker's name first", "/CN=%s/CN=%s" % (SIGNER, other), False, False),
            ("the maker's name last", "/CN=%s/CN=%s" % (other, SIGNER), False, False),
            ("the maker's name twice", "/CN=%s/CN=%s" % (SIGNER, SIGNER), False, False),
            ("both in one multi-valued name part", "/CN=%s+CN=%s" % (SIGNER, other), True, False),
            # The same fixture maker with one common name, the maker's, beside another attribute:
            # taken, so a refusal above is the names' doing and not the fixture's.
            ("the maker's name beside an organisation", "/O=%s/CN=%s" % (other, SIGNER), False, True),
        ]
        unsigned = os.path.join(SIGNED, "unsigned.exe")
        for index, (what, subject, multivalue, taken) in enumerate(cases):
            with self.subTest(what):
                name = "leaf%d" % index
                make_leaf(self.dir, name, subject, multivalue)
                setup = self.path(name + ".exe")
                sign_with(self.dir, name, unsigned, setup)
                out = self.path("release-" + name)
                result = run_publish(out, setup)
                if taken:
                    self.assertEqual(0, result.returncode, result.stderr)
                    continue
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn("publish: refused: %s: signed by " % setup, result.stderr)
                self.assertIn(repr(SIGNER), result.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written")

    def test_an_older_version_than_the_release_holds_is_a_rollback(self):
        out = self.path("release")
        self.assertEqual(0, run_publish(out, NEW).returncode)
        index_before = open(os.path.join(out, "release-index.json")).read()
        result = run_publish(out, OLD)
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertIn("holds version 6.1.0.129, newer than 6.1.0.120", result.stderr)
        self.assertIn("--rollback", result.stderr)
        self.assertEqual("6.1.0.129", json.load(open(os.path.join(out, "release.json")))["version"])
        self.assertEqual(index_before, open(os.path.join(out, "release-index.json")).read())
        # A setup given beside the older one does not hide it: the newest of them is what counts.
        self.assertEqual(0, run_publish(out, OLD, NEW).returncode, "the same version again is no rollback")

        result = run_publish(out, OLD, extra=("--rollback",))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("rollback from 6.1.0.129 to 6.1.0.120", result.stdout)
        self.assertIn("machines on 6.1.0.129 or on any version above 6.1.0.120 keep the version they have",
                      result.stdout)
        self.assertIn("publish a version above it", result.stdout)
        self.assertEqual("6.1.0.120", json.load(open(os.path.join(out, "release-index.json")))["version"])
        self.assertIn("location = /ui/0/6.1.0.120/en/upgrade", open(os.path.join(out, "nginx", "locations.conf")).read())

        result = run_publish(out, NEW, extra=("--rollback",))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertNotIn("rollback", result.stdout, "a newer version is no rollback, with the switch or without")


class FileVersions(Scratch):
    """The version that counts is the file version, the one the service compares: a setup whose
    product version says otherwise is published, and packed, by its file version."""

    def test_publish_picks_and_names_the_file_version(self):
        unsigned = os.path.join(SIGNED, "unsigned.exe")
        newer = self.path("newer.exe")  # file 6.1.0.129, product 1.0.0.0
        older = self.path("older.exe")  # file 6.1.0.120, product 9.0.0.0
        sign("maker", with_versions(unsigned, self.path("newer.unsigned.exe"), file="6.1.0.129", product="1.0.0.0"),
             newer)
        sign("maker", with_versions(unsigned, self.path("older.unsigned.exe"), file="6.1.0.120", product="9.0.0.0"),
             older)
        out = self.path("release")
        result = run_publish(out, older, newer)
        self.assertEqual(0, result.returncode, result.stderr)
        release = json.load(open(os.path.join(out, "release.json")))
        self.assertEqual("6.1.0.129", release["version"])
        self.assertEqual(open(newer, "rb").read(), open(os.path.join(out, "files", "WelkoSetup-6.1.0.129.exe"), "rb").read())
        self.assertEqual({older: "6.1.0.120", newer: "6.1.0.129"},
                         {entry["file"]: entry["version"] for entry in release["checked"]})
        self.assertEqual("6.1.0.129", json.load(open(os.path.join(out, "release-index.json")))["version"])

    def test_make_setup_refuses_a_version_that_is_not_its_clients(self):
        client_dir = self.path("client")
        os.makedirs(client_dir)
        unsigned = os.path.join(SIGNED, "unsigned.exe")
        cases = [  # what, setup version, client file version, client product version
            ("a setup above its client", "6.1.0.130", "6.1.0.129", "6.1.0.129"),
            ("a setup below its client", "6.1.0.120", "6.1.0.129", "6.1.0.129"),
            ("the client's product version, not its file version", "6.1.0.130", "6.1.0.129", "6.1.0.130"),
        ]
        for what, version, file, product in cases:
            with self.subTest(what):
                with_versions(unsigned, os.path.join(client_dir, "WelkoPhone.exe"), file=file, product=product)
                out = self.path("WelkoSetup-%s.exe" % version)
                result = subprocess.run(
                    ["bash", os.path.join(ROOT, "packaging", "make-setup.sh"), version, client_dir, "WelkoPhone.exe",
                     self.path("no-service.exe"), self.path("no-client-tool.exe"), self.path("no-chain.pem"),
                     self.path("no-key.pem"), out],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn("refused: the setup's version %s is not WelkoPhone.exe's file version %s"
                              % (version, file), result.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(out + ".stage"), "refused before anything is made")


class Versions(unittest.TestCase):
    def test_file_version_as_the_service_reads_it(self):
        cases = [
            (NEW, (6, 1, 0, 129)),
            (OLD, (6, 1, 0, 120)),
            (os.path.join(SIGNED, "unsigned.exe"), (6, 1, 0, 129)),
        ]
        exe = os.environ.get("WELKO_EXE")
        if exe:
            cases.append((exe, (1, 0, 0, 0)))  # the project's version, as CMakeLists.txt sets it
        for path, expected in cases:
            with self.subTest(os.path.basename(path)):
                self.assertEqual(expected, publish.file_version(open(path, "rb").read()))

    def test_the_file_version_not_the_product_version(self):
        scratch = tempfile.mkdtemp(prefix="welko-publish-test.")
        self.addCleanup(shutil.rmtree, scratch, True)
        unsigned = os.path.join(SIGNED, "unsigned.exe")
        cases = [
            ("product above", "6.1.0.129", "9.0.0.0"),
            ("product below", "6.1.0.129", "1.0.0.0"),
            ("product of another revision", "6.1.0.120", "6.1.0.129"),
        ]
        for what, file, product in cases:
            with self.subTest(what):
                path = with_versions(unsigned, os.path.join(scratch, "v.exe"), file=file, product=product)
                self.assertEqual(tuple(int(p) for p in file.split(".")), publish.file_version(open(path, "rb").read()))
                printed = subprocess.run(["python3", PUBLISH, "--print-version", path], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual((0, file + "\n"), (printed.returncode, printed.stdout), printed.stderr)

    def test_print_version_refuses_what_has_none(self):
        scratch = tempfile.mkdtemp(prefix="welko-publish-test.")
        self.addCleanup(shutil.rmtree, scratch, True)
        text = os.path.join(scratch, "text.exe")
        with open(text, "w") as f:
            f.write("MZ is not enough\n")
        cases = [
            ("not a program", [text], 1, "its version cannot be read"),
            ("missing", [os.path.join(scratch, "missing.exe")], 1, "cannot be read"),
            ("with a release to write", [NEW, "--out", scratch], 2, "takes one file and nothing else"),
        ]
        for what, args, code, reason in cases:
            with self.subTest(what):
                result = subprocess.run(["python3", PUBLISH, "--print-version", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(code, result.returncode, result.stderr)
                self.assertEqual("", result.stdout)
                self.assertIn(reason, result.stderr)

    def test_unreadable_versions(self):
        data = open(NEW, "rb").read()
        cases = [
            ("empty", b""),
            ("DOS header only", data[:0x40]),
            ("headers only", data[:0x200]),
            ("not MZ", b"ZM" + data[2:]),
        ]
        for what, blob in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    publish.file_version(blob)

    def test_numbers_below(self):
        for n in list(range(0, 1200)) + [9999, 10000, 65535]:
            pattern = publish.number_below(n)
            probe = list(range(0, 1300)) + [9998, 9999, 10000, 65534, 65535, 65536]
            matched = [] if pattern is None else [k for k in probe if re.fullmatch(pattern, str(k))]
            self.assertEqual([k for k in probe if k < n], matched, "below %d" % n)
        self.assertIsNone(re.fullmatch(publish.number_below(200), "099"), "no leading zeros")

    def test_versions_below_compare_part_by_part(self):
        newest_cases = [(6, 1, 0, 129), (6, 1, 0, 0), (1, 0, 0, 0), (0, 0, 0, 1), (10, 0, 0, 0), (0, 0, 0, 0),
                        (65535, 65535, 65535, 65535), (2, 10, 3, 100)]
        values = [0, 1, 2, 9, 10, 11, 99, 100, 128, 129, 130, 65535]
        for newest in newest_cases:
            pattern = publish.versions_below(newest)
            probes = {newest}
            for i in range(4):
                for v in values:
                    probes.add(newest[:i] + (v,) + newest[i + 1:])
                    probes.add(newest[:i] + (v,) + (0,) * (3 - i))
            for probe in sorted(probes):
                text = publish.version_text(probe)
                matched = pattern is not None and re.fullmatch(pattern, text) is not None
                self.assertEqual(probe < newest, matched, "%s below %s" % (text, publish.version_text(newest)))
        for malformed in ("6.1.0", "6.1.0.1.2", "6.1.0.-1", "6.1.0.x", "6..0.1", "06.1.0.1"):
            self.assertIsNone(re.fullmatch(publish.versions_below((6, 1, 0, 129)), malformed), malformed)


class Served(Scratch):
    """The release as nginx serves it from the configuration publish wrote."""

    def start_nginx(self, release):
        state = self.path("nginx-state")
        os.makedirs(state, exist_ok=True)
        # With its master process, as production runs it (a reload needs one to keep TLS working);
        # the workers as this user, who can enter the scratch folder.
        self.nginx = ["nginx", "-p", state, "-e", os.path.join(state, "error.log"), "-c",
                      os.path.join(release, "nginx", "nginx.conf")]
        user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
        process = subprocess.Popen(self.nginx + ["-g", "daemon off; " + user], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            workers = subprocess.run(["pgrep", "-P", str(process.pid)], stdout=subprocess.PIPE, text=True).stdout.split()
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
            for worker in workers:  # only when the master could not end them
                try:
                    os.kill(int(worker), 9)
                except (ProcessLookupError, ValueError):
                    pass

        self.addCleanup(stop)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            try:
                for port in (self.http_port, *self.https_ports):
                    socket.create_connection(("127.0.0.1", port), 1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def listen_options(self):
        options = ["--http-listen", "127.0.0.1:%d" % self.http_port]
        for port in self.https_ports:
            options += ["--https-listen", "127.0.0.1:%d" % port]
        return options + ["--certificate", os.path.join(PKI, "server.chain.pem"),
                          "--certificate-key", os.path.join(PKI, "server.key")]

    def publish_and_serve(self, *setups):
        release = self.path("release")
        for _ in range(3):  # a port picked free may be taken before nginx binds it
            self.http_port, *self.https_ports = free_ports(3)
            self.https_port = self.https_ports[0]
            shutil.rmtree(release, ignore_errors=True)
            result = run_publish(release, *setups, extra=self.listen_options())
            self.assertEqual(0, result.returncode, result.stderr)
            if self.start_nginx(release):
                return release
        self.fail("nginx did not start on the release's configuration")

    def request(self, path, method="GET", headers=None, https=False, port=None):
        if https:
            port = port or self.https_port
            context = ssl.create_default_context(cafile=os.path.join(PKI, "root.crt"))
            raw = socket.create_connection(("127.0.0.1", port), 10)
            connection = http.client.HTTPSConnection("localhost", port, timeout=10, context=context)
            connection.sock = context.wrap_socket(raw, server_hostname="localhost")
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def test_the_newest_is_offered_to_every_older_version_and_nothing_else(self):
        release = self.publish_and_serve(OLD, NEW)
        newest = open(NEW, "rb").read()
        self.assertEqual(newest, open(os.path.join(release, "files", "WelkoSetup-6.1.0.129.exe"), "rb").read())
        cases = [
            ("/ui/0/6.1.0.120/en/upgrade", 200),
            ("/ui/0/6.1.0.128/en/upgrade", 200),
            ("/ui/0/5.8.0.154/en/upgrade", 200),
            ("/ui/0/0.0.0.0/en/upgrade", 200),  # no client installed
            ("/ui/0/6.1.0.129/en/upgrade", 404),  # the newest itself: up to date
            ("/ui/0/6.1.0.130/en/upgrade", 404),
            ("/ui/0/6.2.0.0/en/upgrade", 404),
            ("/ui/0/7.0.0.0/en/upgrade", 404),
            ("/ui/0/6.1.0.120/de/upgrade", 404),
            ("/ui/0/6.1.0.120/en/upgrade/", 404),
            ("/ui/0/6.1.0/en/upgrade", 404),
            ("/WelkoSetup-6.1.0.129.exe", 404),
            ("/files/WelkoSetup-6.1.0.129.exe", 404),
            ("/release.json", 404),
            ("/nginx/nginx.conf", 404),
            ("/", 404),
        ]
        for https in (False, True):
            for path, status in cases:
                with self.subTest(path=path, https=https):
                    got, headers, body = self.request(path, https=https)
                    self.assertEqual(status, got)
                    if status == 200:
                        self.assertEqual(newest, body)
                        self.assertEqual("application/octet-stream", headers.get("Content-Type"))

    def test_what_bits_asks_of_a_server(self):
        self.publish_and_serve(NEW, OLD)
        size = os.path.getsize(NEW)
        newest = open(NEW, "rb").read()
        for https in (False, True):
            with self.subTest(https=https):
                status, headers, body = self.request("/ui/0/6.1.0.120/en/upgrade", "HEAD", https=https)
                self.assertEqual(200, status)
                self.assertEqual(str(size), headers.get("Content-Length"))
                self.assertEqual("bytes", headers.get("Accept-Ranges"))
                status, headers, body = self.request("/ui/0/6.1.0.120/en/upgrade",
                                                     headers={"Range": "bytes=1000-1999"}, https=https)
                self.assertEqual(206, status)
                self.assertEqual(newest[1000:2000], body)
                self.assertEqual("bytes 1000-1999/%d" % size, headers.get("Content-Range"))

    def test_https_is_refused_under_another_name(self):
        self.publish_and_serve(NEW, OLD)
        context = ssl.create_default_context(cafile=os.path.join(PKI, "root.crt"))
        with socket.create_connection(("127.0.0.1", self.https_port), 10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                context.wrap_socket(raw, server_hostname="update.example")

    def test_publishing_again_replaces_the_release(self):
        release = self.publish_and_serve(OLD)
        status, _, _ = self.request("/ui/0/6.1.0.0/en/upgrade")
        self.assertEqual(200, status)
        self.assertEqual(404, self.request("/ui/0/6.1.0.120/en/upgrade")[0])
        result = run_publish(release, NEW, extra=self.listen_options())
        self.assertEqual(0, result.returncode, result.stderr)
        # The earlier setup stays beside the new one, for the server until it reloads.
        self.assertEqual(["WelkoSetup-6.1.0.120.exe", "WelkoSetup-6.1.0.129.exe"],
                         sorted(os.listdir(os.path.join(release, "files"))))
        self.assertEqual(200, self.request("/ui/0/6.1.0.0/en/upgrade")[0], "the running server still serves")
        self.assertEqual("6.1.0.129", json.load(open(os.path.join(release, "release.json")))["version"])
        self.assertFalse(os.path.exists(release + ".previous"))

    def test_the_release_index_and_what_a_cache_may_keep(self):
        self.publish_and_serve(OLD, NEW)
        size = os.path.getsize(NEW)
        digest = hashlib.sha256(open(NEW, "rb").read()).hexdigest()
        for https in (False, True):
            with self.subTest(https=https):
                status, headers, body = self.request("/ui/0/release-index.json", https=https)
                self.assertEqual(200, status)
                self.assertEqual("application/json", headers.get("Content-Type"))
                self.assertEqual("max-age=300", headers.get("Cache-Control"))
                index = json.loads(body.decode("utf-8"))
                published = index.pop("published")
                self.assertEqual({"schema": 1, "product": "Welko", "version": "6.1.0.129",
                                  "file": "WelkoSetup-6.1.0.129.exe", "size": size, "sha256": digest}, index)
                self.assertRegex(published, r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
                age = time.time() - calendar.timegm(time.strptime(published, "%Y-%m-%dT%H:%M:%SZ"))
                self.assertLess(abs(age), 600, "the time of publishing, in UTC, year-month-day")
        cases = [  # path, status, Cache-Control
            ("/ui/0/6.1.0.120/en/upgrade", 200, "public, max-age=300"),
            ("/ui/0/6.1.0.129/en/upgrade", 404, "max-age=300"),  # the newest: up to date
            ("/ui/0/6.1.0.130/en/upgrade", 404, "max-age=300"),
            ("/ui/0/7.0.0.0/en/upgrade", 404, "max-age=300"),
            ("/ui/0/6.1.0.120/de/upgrade", 404, "max-age=300"),
            ("/ui/0/release-index.json/", 404, None),
            ("/wrong/release-index.json", 404, None),  # not the road: a mistyped mirror path
            ("/release-index.json", 404, None),
        ]
        for path, status, cache in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    got, headers, _ = self.request(path, method, https=True)
                    self.assertEqual((status, cache), (got, headers.get("Cache-Control")))

    def test_a_reload_serves_the_next_release_over_tls_on_every_port(self):
        release = self.publish_and_serve(OLD)
        self.assertEqual(404, self.request("/ui/0/6.1.0.120/en/upgrade", https=True)[0])
        self.assertEqual(0, run_publish(release, NEW, extra=self.listen_options()).returncode)
        master = int(open(self.path("nginx-state/nginx.pid")).read())
        old_workers = subprocess.run(["pgrep", "-P", str(master)], stdout=subprocess.PIPE, text=True).stdout.split()
        self.assertTrue(old_workers)
        reload = subprocess.run(self.nginx + ["-s", "reload"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=30)
        self.assertEqual(0, reload.returncode, reload.stdout)
        # The reload is done when the workers of the old configuration have gone: until then they
        # may still take connections.
        deadline = time.monotonic() + 10
        while any(os.path.exists("/proc/%s" % worker) for worker in old_workers):
            self.assertLess(time.monotonic(), deadline, "the old workers did not end within 10 s")
            time.sleep(0.1)
        newest = open(NEW, "rb").read()
        for port in self.https_ports:
            with self.subTest(port=port):
                status, _, body = self.request("/ui/0/6.1.0.120/en/upgrade", https=True, port=port)
                self.assertEqual((200, newest), (status, body))
                status, _, body = self.request("/ui/0/release-index.json", https=True, port=port)
                self.assertEqual("6.1.0.129", json.loads(body)["version"])


if __name__ == "__main__":
    unittest.main()
