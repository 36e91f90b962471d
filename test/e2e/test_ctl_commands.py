"""norrixctl's own commands against real peers: `cert` output read by openssl and by a norrix TLS
inbound that curl talks to, `verify` of signatures that gpg makes with keys made here, `uuid`,
`fetch` from python's http.server and from openssl s_server (HTTPS), the hidden greeting, and
garbage on every command line."""

import json
import os
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import (NORRIX, NORRIXCTL, BIN_DIR, HttpFileServer, Process, free_port, require_tool,
                     run, sha256_file, wait_port)

NORRIXCTL_TESTKEY = os.path.join(BIN_DIR, "norrixctl_testkey")
CERT_USAGE = ("norrixctl cert [--ca] [--domain=proxy.example.com] [--expire=240h]\n"
              "Generate new TLS certificate\n"
              "--ca The new certificate is a CA certificate\n"
              "--domain Common name for the certificate\n"
              "--exipre Time until certificate expires. 240h = 10 days.\n")
VERIFY_USAGE = ("norrixctl verify [--sig=<sig-file>] file\n"
                "Verify the file officially signed by Norrix.\n")


class Dir:
    def __init__(self, test):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.name = self.tmp.name

    def path(self, *parts):
        return os.path.join(self.name, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)


def ctl(*args, **kw):
    return run([NORRIXCTL, *args], **kw)


class CertTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openssl = require_tool("openssl")

    def x509_text(self, path):
        r = run([self.openssl, "x509", "-noout", "-text", "-in", path])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_default_json_output(self):
        r = ctl("cert")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith('{\n  "certificate": [\n    "-----BEGIN CERTIFICATE'),
                        r.stdout)
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ["certificate", "key"])
        self.assertEqual(doc["key"][0], "-----BEGIN RSA PRIVATE KEY-----")
        d = Dir(self)
        text = self.x509_text(d.write("c.pem", "\n".join(doc["certificate"]) + "\n"))
        self.assertIn("Subject: O = Norrix Inc, CN = Norrix Inc", text)
        self.assertIn("CA:FALSE", text)
        self.assertNotIn("Subject Alternative Name", text)
        self.assertIn("Public-Key: (2048 bit)", text)
        # Valid from an hour ago for 90 days.
        r = run([self.openssl, "x509", "-noout", "-in", d.path("c.pem"), "-checkend",
                 str(89 * 86400)])
        self.assertEqual(r.returncode, 0, r.stdout)
        r = run([self.openssl, "x509", "-noout", "-in", d.path("c.pem"), "-checkend",
                 str(91 * 86400)])
        self.assertEqual(r.returncode, 1, r.stdout)
        # Self-signed, the one certificate verifies against itself.
        r = run([self.openssl, "verify", "-CAfile", d.path("c.pem"), d.path("c.pem")])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_files_chain_and_expiry(self):
        d = Dir(self)
        r = ctl("cert", "--ca", "--name=Test CA", "--org", "Tests", "--json=false",
                "--file", d.path("ca"))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(stat.S_IMODE(os.stat(d.path("ca_key.pem")).st_mode), 0o600)
        text = self.x509_text(d.path("ca_cert.pem"))
        self.assertIn("CA:TRUE", text)
        self.assertIn("Digital Signature, Key Encipherment, Certificate Sign", text)
        self.assertIn("Subject: O = Tests, CN = Test CA", text)

        r = ctl("cert", "--ca-cert", d.path("ca_cert.pem"), "--ca-key", d.path("ca_key.pem"),
                "-domain", "localhost", "-domain", "b.example", "-json=false", "-file",
                d.path("leaf"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(d.path("leaf_key.pem")).st_mode), 0o600)
        text = self.x509_text(d.path("leaf_cert.pem"))
        self.assertIn("Issuer: O = Tests, CN = Test CA", text)
        self.assertIn("DNS:localhost, DNS:b.example", text)
        r = run([self.openssl, "verify", "-CAfile", d.path("ca_cert.pem"), d.path("leaf_cert.pem")])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, d.path("leaf_cert.pem") + ": OK"),
                         r.stderr)
        # A chain that does not lead to the CA is refused.
        r = run([self.openssl, "verify", "-CAfile", d.path("leaf_cert.pem"),
                 d.path("ca_cert.pem")])
        self.assertNotEqual(r.returncode, 0)

        # Empty names leave the subject empty rather than fail.
        r = ctl("cert", "--org=", "--name=", "--domain=a.example", "--json=false", "--file",
                d.path("anon"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Subject: \n", self.x509_text(d.path("anon_cert.pem")))

        # A negative expiry gives a certificate that has already expired.
        r = ctl("cert", "--expire=-1h", "--json=false", "--file", d.path("old"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([self.openssl, "x509", "-noout", "-in", d.path("old_cert.pem"), "-checkend", "0"])
        self.assertEqual(r.returncode, 1, r.stdout)

    def test_norrix_tls_inbound_serves_with_the_certificate(self):
        curl = require_tool("curl")
        d = Dir(self)
        r = ctl("cert", "--ca", "--name=Test CA", "--json=false", "--file", d.path("ca"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = ctl("cert", "--ca-cert", d.path("ca_cert.pem"), "--ca-key", d.path("ca_key.pem"),
                "--domain=localhost")
        self.assertEqual(r.returncode, 0, r.stderr)
        leaf = json.loads(r.stdout)  # pasted into the configuration as it is
        web = HttpFileServer(d.name, size=100 * 1024 + 3)
        self.addCleanup(web.close)
        port = free_port()
        config = {
            "inbounds": [{
                "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": port,
                "settings": {"address": "127.0.0.1", "port": web.port, "network": "tcp"},
                "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [leaf]}}}],
            "outbounds": [{"protocol": "freedom"}],
        }
        server = Process([NORRIX, "-config", d.write("config.json", json.dumps(config))])
        self.addCleanup(server.close)
        wait_port(port, proc=server.proc)
        out = d.path("download")
        # The inbound offers HTTP/2 by ALPN; the web server behind it speaks HTTP/1.1.
        r = run([curl, "--http1.1", "--silent", "--show-error", "--max-time", "30", "--cacert",
                 d.path("ca_cert.pem"), "--resolve", f"localhost:{port}:127.0.0.1",
                 "--output", out, f"https://localhost:{port}/file.bin"])
        self.assertEqual(r.returncode, 0, r.stderr + server.output())
        self.assertEqual(sha256_file(out), web.digest)

    def test_bad_input(self):
        d = Dir(self)
        d.write("garbage.pem", "not a certificate\n")
        r = ctl("cert", "--json=false", "--file", d.path("plain"))
        self.assertEqual(r.returncode, 0, r.stderr)
        too_long = "n" * 100
        cases = [
            (["--expire=soon"], 'invalid value "soon" for flag -expire: parse error'),
            (["--expire=100000000h"], 'invalid value "100000000h" for flag -expire: parse error'),
            (["--expire=2500000h"],
             "norrix/ext/tools/control: expire too far in the future: 2500000h"),
            (["--domain="], 'invalid value "" for flag -domain: empty value'),
            (["--json=maybe"], 'invalid value "maybe" for flag -json: parse error'),
            (["--nope"], "flag provided but not defined: -nope"),
            (["--name", too_long],
             "norrix/ext/tools/control: failed to generate TLS certificate > "
             "norrix/core/common/protocol/tls/cert: failed to create certificate > "),
            (["--ca-cert", d.path("garbage.pem")],
             "norrix/ext/tools/control: ca-cert and ca-key go together"),
            (["--ca-cert", d.path("garbage.pem"), "--ca-key", d.path("garbage.pem")],
             "norrix/ext/tools/control: invalid CA > "
             "norrix/core/common/protocol/tls/cert: failed to decode certificate"),
            (["--ca-cert", d.path("nothing.pem"), "--ca-key", d.path("garbage.pem")],
             "norrix/ext/tools/control: failed to read CA certificate " + d.path("nothing.pem")),
            (["--ca-cert", "/dev/zero", "--ca-key", "/dev/zero"],
             "norrix/ext/tools/control: failed to read CA certificate /dev/zero > "),
            # A certificate that may not sign others, and a key that is not the CA's.
            (["--ca-cert", d.path("plain_cert.pem"), "--ca-key", d.path("plain_key.pem")],
             "norrix/ext/tools/control: not a CA certificate: " + d.path("plain_cert.pem")),
            (["--json=false", "--file", d.path("no", "such", "dir")],
             "open " + d.path("no", "such", "dir") + "_cert.pem: No such file or directory"),
        ]
        for args, want in cases:
            r = ctl("cert", *args)
            self.assertEqual(r.returncode, 255, args)
            self.assertTrue(r.stderr.splitlines()[-2].startswith(want) if "flag" in want
                            else r.stderr.startswith(want), (args, r.stderr))
            self.assertEqual(r.stdout, CERT_USAGE, args)
        r = ctl("cert", "-h")
        self.assertEqual((r.returncode, r.stdout), (0, CERT_USAGE))
        self.assertIn("  -expire duration\n", r.stderr)

        # A CA whose key belongs to another certificate.
        r = ctl("cert", "--ca", "--json=false", "--file", d.path("ca"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = ctl("cert", "--ca-cert", d.path("ca_cert.pem"), "--ca-key", d.path("plain_key.pem"))
        self.assertEqual(r.returncode, 255)
        self.assertIn("parent private key does not match parent certificate", r.stderr)


class GpgKeys:
    """Throwaway signing keys made by gpg in a home directory of the test's own."""

    def __init__(self, test, directory):
        self.gpg = require_tool("gpg")
        self.home = os.path.join(directory, "gnupg")
        os.mkdir(self.home, 0o700)
        self.test = test

    def gpg_run(self, *args):
        r = run([self.gpg, "--homedir", self.home, "--batch", "--pinentry-mode", "loopback",
                 "--passphrase", "", *args], timeout=120)
        self.test.assertEqual(r.returncode, 0, r.stderr)
        return r

    def make(self, uid, public_path):
        self.gpg_run("--quick-gen-key", uid, "ed25519", "sign", "never")
        self.gpg_run("--output", public_path, "--armor", "--export", uid)
        return uid

    def sign(self, uid, path, sig_path):
        self.gpg_run("--local-user", uid, "--output", sig_path, "--detach-sign", path)

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], capture_output=True,
                       check=False)


class VerifyTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(NORRIXCTL_TESTKEY):
            self.skipTest("norrixctl_testkey is not built (it is built with NORRIX_TESTS on)")
        self.d = Dir(self)
        self.keys = GpgKeys(self, self.d.name)
        self.addCleanup(self.keys.close)
        self.mine = self.keys.make("Test Signer <signer@norrix.test>", self.d.path("mine.asc"))
        self.other = self.keys.make("Other Signer <other@norrix.test>", self.d.path("other.asc"))
        self.file = self.d.write("release.tar", os.urandom(300 * 1024 + 7))
        self.keys.sign(self.mine, self.file, self.file + ".sig")

    def verify(self, *args, key="mine.asc", program=NORRIXCTL_TESTKEY, env=None):
        full = dict(os.environ, NORRIX_TEST_VERIFY_KEY=self.d.path(key), **(env or {}))
        return run([program, "verify", *args], env=full)

    def assertFails(self, r, want):
        self.assertEqual((r.returncode, r.stdout), (255, VERIFY_USAGE), r.stderr)
        self.assertTrue(r.stderr.startswith(want), r.stderr)
        self.assertTrue(r.stderr.endswith("\n\n"), r.stderr)

    def test_signature_of_the_built_in_key(self):
        r = self.verify(self.file)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Signed by: Test Signer <signer@norrix.test>\n", ""))
        # The signature named explicitly, and the path through an environment variable.
        r = self.verify("--sig", self.file + ".sig", "$HOME/release.tar",
                        env={"HOME": self.d.name})
        self.assertEqual((r.returncode, r.stdout), (0, "Signed by: Test Signer "
                                                       "<signer@norrix.test>\n"), r.stderr)
        # The shipped tool trusts the project's release key only.
        r = run([NORRIXCTL, "verify", self.file])
        self.assertFails(r, "norrix/ext/tools/control: failed to verify signature > ")

    def test_refusals(self):
        fail = "norrix/ext/tools/control: failed to verify signature > "
        # Another key's signature; the same signature over a changed file.
        self.keys.sign(self.other, self.file, self.d.path("other.sig"))
        self.assertFails(self.verify("--sig", self.d.path("other.sig"), self.file), fail)
        self.assertFails(self.verify(self.file, key="other.asc"), fail)
        tampered = bytearray(open(self.file, "rb").read())
        tampered[1000] ^= 1
        self.d.write("tampered.tar", bytes(tampered))
        self.assertFails(self.verify("--sig", self.file + ".sig", self.d.path("tampered.tar")),
                         fail)
        # Garbage and oversized signatures, a garbage key.
        self.d.write("garbage.sig", b"\x89garbage" * 10)
        self.assertFails(self.verify("--sig", self.d.path("garbage.sig"), self.file), fail)
        self.d.write("big.sig", b"\0" * (2 << 20))
        self.assertFails(self.verify("--sig", self.d.path("big.sig"), self.file),
                         fail + "norrix/ext/sysio: input larger than 1048576 bytes")
        self.assertFails(self.verify("--sig", "/dev/zero", self.file),
                         fail + "norrix/ext/sysio: input larger than 1048576 bytes")
        self.d.write("garbage.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxx\n")
        self.assertFails(self.verify(self.file, key="garbage.asc"),
                         "norrix/ext/tools/control: failed to create keyring > ")
        # Missing files and arguments.
        self.assertFails(self.verify(), "norrix/ext/tools/control: empty file path.\n")
        self.assertFails(self.verify(""), "norrix/ext/tools/control: empty file path.\n")
        self.assertFails(self.verify(self.d.path("nothing")),
                         "norrix/ext/tools/control: failed to open file: " +
                         self.d.path("nothing") + " > open " + self.d.path("nothing") +
                         ": No such file or directory")
        self.assertFails(self.verify(self.d.path("mine.asc")),
                         "norrix/ext/tools/control: failed to open file " +
                         self.d.path("mine.asc.sig") + " > ")
        self.assertFails(self.verify("--nope", self.file), "flag provided but not defined: -nope")
        r = self.verify("-help")
        self.assertEqual((r.returncode, r.stdout), (0, VERIFY_USAGE))


class SmallCommandsTest(unittest.TestCase):
    def test_uuid_is_a_random_version_4_uuid(self):
        seen = set()
        for _ in range(3):
            r = ctl("uuid", "ignored")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertRegex(r.stdout, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       r"[0-9a-f]{12}\n$")
            seen.add(r.stdout)
        self.assertEqual(len(seen), 3)

    def test_greeting_is_hidden(self):
        r = ctl("lovemerrow", "anything")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("norrix", r.stdout)
        self.assertGreater(len(r.stdout.splitlines()), 10)
        listing = ctl().stderr
        self.assertNotIn("lovemerrow", listing)
        for line in ("    uuid \t\t\t {Generate new UUIDs [norrixctl uuid]}\n",
                     "    cert \t\t\t {Generate TLS certificates. [" +
                     CERT_USAGE.replace("\n", " ").strip() + "]}\n",
                     "    verify \t\t\t {Verify if a binary is officially signed. [" +
                     VERIFY_USAGE.replace("\n", " ").strip() + "]}\n"):
            self.assertIn(line, listing)


class FetchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openssl = require_tool("openssl")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.web = HttpFileServer(cls.tmp.name, size=200 * 1024 + 1)
        os.mkdir(os.path.join(cls.web.root, "sub"))
        with open(os.path.join(cls.web.root, "sub", "index.html"), "w") as f:
            f.write("the index\n")

    @classmethod
    def tearDownClass(cls):
        cls.web.close()
        cls.tmp.cleanup()

    def fetch(self, url, env=None):
        return subprocess.run([NORRIXCTL, "fetch", url], capture_output=True, timeout=60,
                              env=dict(os.environ, **(env or {})))

    def test_http(self):
        r = self.fetch(self.web.url())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.web.content)
        # http.server redirects a directory to its name with a slash: followed.
        r = self.fetch(f"http://127.0.0.1:{self.web.port}/sub")
        self.assertEqual((r.returncode, r.stdout), (0, b"the index\n"), r.stderr)
        r = self.fetch(f"http://127.0.0.1:{self.web.port}/missing")
        self.assertEqual((r.returncode, r.stdout), (255, b"norrixctl fetch <url>\n"))
        self.assertEqual(r.stderr,
                         b"norrix/ext/tools/control: unexpected HTTP status code: 404\n\n")

    def test_bad_urls(self):
        closed = free_port()
        cases = [
            ("http://", b"norrix/ext/tools/control: invalid URL: http:// > "),
            ("gopher://127.0.0.1/", b"norrix/ext/tools/control: invalid scheme: gopher\n"),
            ("http://127.0.0.1:" + str(closed) + "/",
             b"norrix/ext/tools/control: failed to dial to http://127.0.0.1:" +
             str(closed).encode() + b"/ > Connection refused"),
            ("http://127.0.0.1:1/" + "x" * 100000, b"norrix/ext/tools/control: failed to dial"),
        ]
        for url, want in cases:
            r = self.fetch(url)
            self.assertEqual((r.returncode, r.stdout), (255, b"norrixctl fetch <url>\n"), url[:40])
            self.assertTrue(r.stderr.startswith(want), r.stderr[:300])

    def test_server_that_never_answers(self):
        # The kernel completes the connection; nobody ever reads the request. The tool's own
        # deadline (30 s for the whole fetch) ends it.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            url = f"http://127.0.0.1:{listener.getsockname()[1]}/config.json"
            start = time.monotonic()
            r = self.fetch(url)
            elapsed = time.monotonic() - start
        self.assertEqual((r.returncode, r.stdout), (255, b"norrixctl fetch <url>\n"))
        self.assertTrue(r.stderr.startswith(
            b"norrix/ext/tools/control: failed to dial to " + url.encode() + b" > "), r.stderr)
        self.assertLess(elapsed, 50)

    def serve_tls(self, cert, key):
        for _ in range(5):
            port = free_port()
            proc = Process([self.openssl, "s_server", "-www", "-accept", f"127.0.0.1:{port}",
                            "-cert", cert, "-key", key])
            try:
                wait_port(port, proc=proc.proc)
            except AssertionError:
                proc.close()
                continue
            self.addCleanup(proc.close)
            return port
        raise AssertionError("openssl s_server did not start")

    def test_https(self):
        d = Dir(self)
        self.assertEqual(ctl("cert", "--ca", "--name=Fetch CA", "--json=false", "--file",
                             d.path("ca")).returncode, 0)
        self.assertEqual(ctl("cert", "--ca-cert", d.path("ca_cert.pem"), "--ca-key",
                             d.path("ca_key.pem"), "--domain=localhost", "--json=false",
                             "--file", d.path("leaf")).returncode, 0)
        port = self.serve_tls(d.path("leaf_cert.pem"), d.path("leaf_key.pem"))
        url = f"https://localhost:{port}/"
        # The peer is checked against the system's roots, which do not hold this CA.
        r = self.fetch(url)
        self.assertEqual((r.returncode, r.stdout), (255, b"norrixctl fetch <url>\n"))
        self.assertTrue(r.stderr.startswith(
            b"norrix/ext/tools/control: failed to dial to " + url.encode() +
            b" > certificate verify failed"), r.stderr)
        # OpenSSL's own variable for the roots names the test CA: accepted.
        r = self.fetch(url, env={"SSL_CERT_FILE": d.path("ca_cert.pem")})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"<HTML>"), r.stdout[:200])
        # The name must match the certificate.
        r = self.fetch(f"https://127.0.0.1:{port}/", env={"SSL_CERT_FILE": d.path("ca_cert.pem")})
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"failed to dial to", r.stderr)


if __name__ == "__main__":
    unittest.main()
