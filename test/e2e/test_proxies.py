"""The first proxies end to end: curl through the SOCKS inbound and the dokodemo inbound, out
through freedom to a local HTTP server, and blackhole's answer as curl sees it."""

import hashlib
import os
import re
import signal
import stat
import sys
import tempfile
import time
import unittest

import pbconfig
from harness import NORRIX, Process, free_port, require_tool, run, wait_port

SOCKS = "norrix.core.proxy.socks.ServerConfig"
DOKODEMO = "norrix.core.proxy.dokodemo.Config"
FREEDOM = "norrix.core.proxy.freedom.Config"
BLACKHOLE = "norrix.core.proxy.blackhole.Config"


class ProxiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        # A file big enough to span many buffers and reads.
        cls.content = os.urandom(3 * 1024 * 1024 + 17)
        cls.digest = hashlib.sha256(cls.content).hexdigest()
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "file.bin"), "wb") as f:
            f.write(cls.content)
        cls.http_port = free_port()
        cls.http = Process([sys.executable, "-m", "http.server", str(cls.http_port), "--bind",
                            "127.0.0.1", "--directory", www])
        wait_port(cls.http_port, proc=cls.http.proc)

    @classmethod
    def tearDownClass(cls):
        cls.http.close()
        cls.tmp.cleanup()

    def start_norrix(self, handlers, wait_for, apps=()):
        path = os.path.join(self.dir, f"config-{self._testMethodName}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, apps))
        self.server = Process([NORRIX, "-config", path])
        self.addCleanup(self.server.close)
        wait_port(wait_for, proc=self.server.proc)

    def log(self, r):
        """What to show when a check fails: curl's complaint and the server's last lines."""
        return r.stderr + "\n--- norrix ---\n" + self.server.output()[-4000:]

    def curl_get(self, url, *args):
        """curl's exit status and the sha256 of what it wrote."""
        out = os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 *args, url])
        digest = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        return r, digest

    def socks_server(self, auth=None, accounts=None):
        port = free_port()
        text = ""
        if auth:
            text += "auth_type: PASSWORD "
        for user, password in (accounts or {}).items():
            text += f'accounts {{ key: "{user}" value: "{password}" }} '
        self.start_norrix(pbconfig.inbound("socks-in", port, SOCKS, text) +
                          pbconfig.outbound("direct", FREEDOM), port)
        return port

    def test_socks_without_authentication(self):
        port = self.socks_server()
        # socks4 and socks5 name the address; socks4a and socks5h leave the name to the server.
        # A SOCKS 4 user id is read and ignored.
        for scheme, user, host in (("socks4", "", "127.0.0.1"), ("socks4", "someone@", "127.0.0.1"),
                                   ("socks4a", "", "localhost"), ("socks5", "", "127.0.0.1"),
                                   ("socks5h", "", "localhost")):
            with self.subTest(scheme=scheme, user=user):
                url = f"http://{host}:{self.http_port}/file.bin"
                r, digest = self.curl_get(url, "--proxy", f"{scheme}://{user}127.0.0.1:{port}")
                self.assertEqual(r.returncode, 0, self.log(r))
                self.assertEqual(digest, self.digest)

    def test_socks_with_username_and_password(self):
        port = self.socks_server(auth=True, accounts={"alice": "s3cret", "bob": "pa:ss"})
        url = f"http://127.0.0.1:{self.http_port}/file.bin"
        for scheme in ("socks5", "socks5h"):
            with self.subTest(scheme=scheme):
                r, digest = self.curl_get(url, "--proxy", f"{scheme}://127.0.0.1:{port}",
                                          "--proxy-user", "alice:s3cret")
                self.assertEqual(r.returncode, 0, self.log(r))
                self.assertEqual(digest, self.digest)
        refused = [
            ("wrong password", "socks5", ["--proxy-user", "alice:guess"]),
            ("unknown user", "socks5", ["--proxy-user", "carol:s3cret"]),
            ("no credentials", "socks5", []),
            ("socks4", "socks4", []),
        ]
        for name, scheme, extra in refused:
            with self.subTest(refused=name):
                r, digest = self.curl_get(url, "--proxy", f"{scheme}://127.0.0.1:{port}", *extra)
                self.assertNotEqual(r.returncode, 0, self.log(r))
                self.assertIn(digest, (None, hashlib.sha256(b"").hexdigest()))
        # The refusals left the server as it was.
        r, digest = self.curl_get(url, "--proxy", f"socks5://127.0.0.1:{port}", "--proxy-user",
                                  "bob:pa:ss")
        self.assertEqual(r.returncode, 0, self.log(r))
        self.assertEqual(digest, self.digest)

    def test_log_app_writes_error_and_access_lines_to_private_files(self):
        error_log = os.path.join(self.dir, "error.log")
        access_log = os.path.join(self.dir, "access.log")
        log_app = ("norrix.core.app.log.Config",
                   f'error_log_type: File error_log_level: Info error_log_path: "{error_log}" '
                   f'access_log_type: File access_log_path: "{access_log}"')
        port = free_port()
        self.start_norrix(
            pbconfig.inbound("socks-in", port, SOCKS,
                             'auth_type: PASSWORD accounts { key: "alice" value: "s3cret" }') +
            pbconfig.outbound("direct", FREEDOM), port, apps=[log_app])
        url = f"http://127.0.0.1:{self.http_port}/file.bin"
        r, digest = self.curl_get(url, "--proxy", f"socks5://127.0.0.1:{port}", "--proxy-user",
                                  "alice:s3cret")
        self.assertEqual(r.returncode, 0, self.log(r))
        self.assertEqual(digest, self.digest)
        r, _ = self.curl_get(url, "--proxy", f"socks5://127.0.0.1:{port}", "--proxy-user",
                             "alice:guess")
        self.assertNotEqual(r.returncode, 0, self.log(r))

        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        rejection = r"norrix/core/proxy/socks: invalid username or password"
        wanted = {
            # from, status, to and reason: an accepted request has no reason, a rejected one no
            # destination.
            access_log: [
                stamp + rf"tcp:127\.0\.0\.1:\d+ accepted tcp:127\.0\.0\.1:{self.http_port} ",
                stamp + r"tcp:127\.0\.0\.1:\d+ rejected  " + rejection,
            ],
            # General lines: severity, then the session ID where there is one.
            error_log: [
                stamp + r"\[Warning\] norrix/core: Norrix 4\.6\.0 started",
                stamp + r"\[Info\] \[\d+\] norrix/core/app/proxyman/inbound: connection ends > "
                r"norrix/core/proxy/socks: failed to read request > " + rejection,
            ],
        }
        # The loggers write on their own thread: wait for the lines to arrive.
        deadline = time.monotonic() + 20
        while True:
            missing = []
            for path, patterns in wanted.items():
                lines = []
                if os.path.exists(path):
                    with open(path) as f:
                        lines = f.read().splitlines()
                missing += [(path, p, lines) for p in patterns
                            if not any(re.fullmatch(p, line) for line in lines)]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(missing, [], self.server.output())
        for path in wanted:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        # Nothing of either log reached the console.
        self.assertEqual(self.server.stop(signal.SIGTERM), 0, self.server.output())
        self.assertEqual(len(self.server.output().splitlines()), 2, self.server.output())

    def test_dokodemo_to_a_fixed_destination(self):
        port = free_port()
        text = f"address {{ {pbconfig.ip('127.0.0.1')} }} port: {self.http_port} networks: TCP"
        self.start_norrix(pbconfig.inbound("forward", port, DOKODEMO, text) +
                          pbconfig.outbound("direct", FREEDOM), port)
        r, digest = self.curl_get(f"http://127.0.0.1:{port}/file.bin")
        self.assertEqual(r.returncode, 0, self.log(r))
        self.assertEqual(digest, self.digest)

    def test_blackhole_answers_403(self):
        port = free_port()
        response = pbconfig.typed("norrix.core.proxy.blackhole.HTTPResponse")
        self.start_norrix(pbconfig.inbound("socks-in", port, SOCKS) +
                          pbconfig.outbound("block", BLACKHOLE, f"response {{ {response} }}"), port)
        r = run([self.curl, "--silent", "--max-time", "30", "--output", "/dev/null",
                 "--dump-header", "-", "--proxy", f"socks5h://127.0.0.1:{port}",
                 f"http://example.test:{self.http_port}/file.bin"])
        headers = r.stdout.replace("\r\n", "\n").split("\n")
        self.assertEqual(headers[:4], ["HTTP/1.1 403 Forbidden", "Connection: close",
                                       "Cache-Control: max-age=3600, public",
                                       "Content-Length: 0"], self.log(r))

    def test_blackhole_without_response_sends_nothing(self):
        port = free_port()
        self.start_norrix(pbconfig.inbound("socks-in", port, SOCKS) +
                          pbconfig.outbound("block", BLACKHOLE), port)
        r = run([self.curl, "--silent", "--max-time", "30", "--output", "/dev/null", "--write-out",
                 "%{http_code}", "--proxy", f"socks5://127.0.0.1:{port}",
                 f"http://127.0.0.1:{self.http_port}/file.bin"])
        # The session is broken off without a byte: an empty reply, or a reset when the request
        # was still unread.
        self.assertIn(r.returncode, (52, 56), self.log(r))
        self.assertEqual(r.stdout, "000", self.log(r))


if __name__ == "__main__":
    unittest.main()
