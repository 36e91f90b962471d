"""The first proxies end to end: curl through the SOCKS inbound and the dokodemo inbound, out
through freedom to a local HTTP server, and blackhole's answer as curl sees it."""

import hashlib
import os
import re
import signal
import stat
import tempfile
import time
import unittest

import pbconfig
from harness import HttpFileServer, NorrixTestCase, free_port, require_tool, run, sha256_file

SOCKS = "norrix.core.proxy.socks.ServerConfig"
DOKODEMO = "norrix.core.proxy.dokodemo.Config"
FREEDOM = "norrix.core.proxy.freedom.Config"
BLACKHOLE = "norrix.core.proxy.blackhole.Config"
EMPTY = hashlib.sha256(b"").hexdigest()


class ProxiesTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.www = HttpFileServer(cls.tmp.name)
        cls.http_port = cls.www.port
        cls.digest = cls.www.digest

    @classmethod
    def tearDownClass(cls):
        cls.www.close()
        cls.tmp.cleanup()

    def log(self, r):
        """What to show when a check fails: curl's complaint and the server's last lines."""
        return r.stderr + self.norrix_log(4000)

    def curl_get(self, url, *args):
        """curl's exit status and the sha256 of what it wrote."""
        out = os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 *args, url])
        return r, sha256_file(out)

    def socks_server(self, auth=None, accounts=None):
        port = free_port()
        text = ""
        if auth:
            text += "auth_type: PASSWORD "
        for user, password in (accounts or {}).items():
            text += f'accounts {{ key: "{user}" value: "{password}" }} '
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS, text) +
            pbconfig.outbound("direct", FREEDOM)), port)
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
        # (case, scheme, credentials in the proxy URL, curl arguments, whether the file arrives)
        cases = [
            ("socks5", "socks5", "", ["--proxy-user", "alice:s3cret"], True),
            ("socks5h", "socks5h", "", ["--proxy-user", "alice:s3cret"], True),
            ("in the proxy URL", "socks5h", "alice:s3cret@", [], True),
            ("colon in the password", "socks5", "", ["--proxy-user", "bob:pa:ss"], True),
            ("wrong password", "socks5", "", ["--proxy-user", "alice:guess"], False),
            ("wrong password, socks5h", "socks5h", "alice:S3cret@", [], False),
            ("another user's password", "socks5", "", ["--proxy-user", "bob:s3cret"], False),
            ("unknown user", "socks5", "", ["--proxy-user", "carol:s3cret"], False),
            ("no credentials", "socks5", "", [], False),
            ("socks4", "socks4", "", [], False),
            ("socks4a", "socks4a", "", [], False),
        ]
        for name, scheme, userinfo, extra, served in cases:
            with self.subTest(name):
                host = "localhost" if scheme.endswith(("h", "a")) else "127.0.0.1"
                r, digest = self.curl_get(f"http://{host}:{self.http_port}/file.bin", "--proxy",
                                          f"{scheme}://{userinfo}127.0.0.1:{port}", *extra)
                if served:
                    self.assertEqual(r.returncode, 0, self.log(r))
                    self.assertEqual(digest, self.digest)
                else:
                    self.assertNotEqual(r.returncode, 0, self.log(r))
                    self.assertIn(digest, (None, EMPTY))

    def test_log_app_writes_error_and_access_lines_to_private_files(self):
        error_log = os.path.join(self.dir, "error.log")
        access_log = os.path.join(self.dir, "access.log")
        log_app = ("norrix.core.app.log.Config",
                   f'error_log_type: File error_log_level: Info error_log_path: "{error_log}" '
                   f'access_log_type: File access_log_path: "{access_log}"')
        port = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS,
                             'auth_type: PASSWORD accounts { key: "alice" value: "s3cret" }') +
            pbconfig.outbound("direct", FREEDOM), apps=[log_app]), port)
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
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("forward", port, DOKODEMO, text) +
            pbconfig.outbound("direct", FREEDOM)), port)
        r, digest = self.curl_get(f"http://127.0.0.1:{port}/file.bin")
        self.assertEqual(r.returncode, 0, self.log(r))
        self.assertEqual(digest, self.digest)

    def test_blackhole_answers_403(self):
        port = free_port()
        response = pbconfig.typed("norrix.core.proxy.blackhole.HTTPResponse")
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS) +
            pbconfig.outbound("block", BLACKHOLE, f"response {{ {response} }}")), port)
        r = run([self.curl, "--silent", "--max-time", "30", "--output", "/dev/null",
                 "--dump-header", "-", "--proxy", f"socks5h://127.0.0.1:{port}",
                 f"http://example.test:{self.http_port}/file.bin"])
        headers = r.stdout.replace("\r\n", "\n").split("\n")
        self.assertEqual(headers[:4], ["HTTP/1.1 403 Forbidden", "Connection: close",
                                       "Cache-Control: max-age=3600, public",
                                       "Content-Length: 0"], self.log(r))

    def test_blackhole_without_response_sends_nothing(self):
        port = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS) +
            pbconfig.outbound("block", BLACKHOLE)), port)
        r = run([self.curl, "--silent", "--max-time", "30", "--output", "/dev/null", "--write-out",
                 "%{http_code}", "--proxy", f"socks5://127.0.0.1:{port}",
                 f"http://127.0.0.1:{self.http_port}/file.bin"])
        # The session is broken off without a byte: an empty reply, or a reset when the request
        # was still unread.
        self.assertIn(r.returncode, (52, 56), self.log(r))
        self.assertEqual(r.stdout, "000", self.log(r))


if __name__ == "__main__":
    unittest.main()
