"""The SOCKS inbound under bad input: each malformed, truncated, oversized or refused request gets
the reply the protocol has for it (or none), a log line that names the fault, and a closed
connection; a flood of them from several threads leaves the server serving, with its open files
back where they were and its memory bounded, and a session opened before the flood unharmed."""

import os
import socket
import tempfile
import time
import unittest

import pbconfig
import sockswire
from harness import (HttpFileServer, NorrixTestCase, exchange, flood, free_port, open_files,
                     require_tool, run, sha256_file)

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"

REFUSED4 = b"\x00\x5b\x00\x00\x00\x00\x00\x00"
NOT_SUPPORTED5 = b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"
V4_HEAD = b"\x04\x01\x00\x50\x7f\x00\x00\x01"  # SOCKS 4 CONNECT to 127.0.0.1:80
V4A_HEAD = b"\x04\x01\x00\x50\x00\x00\x00\x01"  # SOCKS 4a: the name follows the user id
HELLO = b"\x05\x01\x00"
LOOPBACK_80 = sockswire.ipv4_address("127.0.0.1", 80)

# (case, inbound, bytes sent before the client ends its side, the server's whole answer, the
# text its log line must hold). "open" asks for no authentication, "locked" for a password.
CASES = [
    ("HTTP request", "open", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"",
     "failed to read request > norrix/core/proxy/socks: unknown Socks version: 71"),
    ("unknown version", "open", b"\x06\x01\x00", b"", "unknown Socks version: 6"),
    ("one byte", "open", b"\x05", b"", "failed to read request > "
     "norrix/core/proxy/socks: insufficient header"),
    ("methods cut short", "open", b"\x05\x03\x00", b"", "failed to read auth methods"),
    ("no methods offered", "open", b"\x05\x00", b"\x05\xff", "no matching auth method"),
    ("only password offered", "open", b"\x05\x01\x02", b"\x05\xff", "no matching auth method"),
    ("request cut short", "open", HELLO + b"\x05\x01", b"\x05\x00", "failed to read request"),
    ("address cut short", "open", HELLO + b"\x05\x01\x00\x01\x7f\x00", b"\x05\x00",
     "failed to read address"),
    ("unknown address type", "open", HELLO + b"\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50",
     b"\x05\x00", "unknown address type: 9"),
    ("empty domain", "open", HELLO + b"\x05\x01\x00\x03\x00\x00\x50", b"\x05\x00",
     "invalid domain name: "),
    ("domain with control bytes", "open",
     HELLO + b"\x05\x01\x00" + sockswire.domain_address(b"exa\x01mple.test", 80), b"\x05\x00",
     "invalid domain name: "),
    ("BIND", "open", HELLO + b"\x05\x02\x00" + LOOPBACK_80, b"\x05\x00" + NOT_SUPPORTED5,
     "TCP bind is not supported."),
    ("unknown command", "open", HELLO + b"\x05\x09\x00" + LOOPBACK_80,
     b"\x05\x00" + NOT_SUPPORTED5, "unknown command 9"),
    ("UDP not enabled", "open", HELLO + b"\x05\x03\x00" + LOOPBACK_80,
     b"\x05\x00" + NOT_SUPPORTED5, "UDP is not enabled."),
    ("SOCKS 4 cut short", "open", b"\x04\x01\x00\x50\x7f", b"", "insufficient header"),
    ("SOCKS 4 user id without end", "open", V4_HEAD + b"user", b"", "failed to read request > EOF"),
    ("SOCKS 4 oversized user id", "open", V4_HEAD + b"u" * 3000, b"", "buffer overrun"),
    ("SOCKS 4a oversized domain", "open", V4A_HEAD + b"\x00" + b"d" * 3000, b"",
     "failed to read domain for socks 4a > norrix/core/proxy/socks: buffer overrun"),
    ("SOCKS 4a bad domain", "open", V4A_HEAD + b"\x00bad name\x00", REFUSED4,
     "failed to read domain for socks 4a"),
    ("SOCKS 4 BIND", "open", b"\x04\x02\x00\x50\x7f\x00\x00\x01\x00", REFUSED4,
     "unsupported command: 2"),
    ("SOCKS 4 with a password required", "locked", V4_HEAD + b"\x00", REFUSED4,
     "socks 4 is not allowed when auth is required."),
    ("no password offered", "locked", HELLO, b"\x05\xff", "no matching auth method"),
    ("wrong password", "locked", b"\x05\x01\x02\x01\x05alice\x05guess", b"\x05\x02\x01\xff",
     "invalid username or password"),
    ("oversized user name", "locked", b"\x05\x01\x02\x01\xff" + b"u" * 255 + b"\x06s3cret",
     b"\x05\x02\x01\xff", "invalid username or password"),
    ("credentials cut short", "locked", b"\x05\x01\x02\x01\x05ali", b"\x05\x02",
     "failed to read username and password for authentication"),
]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class SocksBadInputTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.www = HttpFileServer(cls.tmp.name, size=256 * 1024 + 3)

    @classmethod
    def tearDownClass(cls):
        cls.www.close()
        cls.tmp.cleanup()

    def setUp(self):
        super().setUp()
        self.ports = {"open": free_port(), "locked": free_port()}
        locked = 'auth_type: PASSWORD accounts { key: "alice" value: "s3cret" }'
        # A small quarantine for freed memory under AddressSanitizer, so that resident memory
        # shows what the server keeps rather than what the sanitizer holds back for a while.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("open", self.ports["open"], SOCKS) +
            pbconfig.inbound("locked", self.ports["locked"], SOCKS, locked) +
            pbconfig.outbound("direct", FREEDOM), log_level="Info", access_log=True),
            env={"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=8" if asan else
                 "quarantine_size_mb=8"})
        self.wait_port_ready()

    def wait_port_ready(self):
        for port in self.ports.values():
            with socket.create_connection(("127.0.0.1", port), timeout=20):
                pass

    def wait_log_after(self, offset, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.server.output()[offset:]:
                return
            time.sleep(0.05)
        self.fail(f"norrix never logged {text!r}" + self.norrix_log())

    def fetch(self):
        out = os.path.join(self.dir, "download")
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--proxy", f"socks5h://127.0.0.1:{self.ports['open']}", self.www.url()])
        self.assertEqual(r.returncode, 0, r.stderr + self.norrix_log())
        self.assertEqual(sha256_file(out), self.www.digest)

    def test_each_bad_request_is_answered_logged_and_closed(self):
        for name, inbound, data, answer, logged in CASES:
            with self.subTest(name):
                offset = len(self.server.output())
                self.assertEqual(exchange(self.ports[inbound], data), answer)
                self.wait_log_after(offset, logged)
                # The refusal is in the access log too, with the client's address.
                self.wait_log_after(offset, " rejected ")
        self.fetch()

    def test_flood_of_bad_requests(self):
        pid = self.server.proc.pid
        held = self.open_session()
        # The first flood brings the allocator's caches and pools to their working size.
        self.assertEqual(self.flood(threads=4, per_thread=750), [], self.norrix_log())
        files = self.settled_open_files(pid, None)
        memory = resident_kib(pid)

        self.assertEqual(self.flood(threads=4, per_thread=750), [], self.norrix_log())

        self.assertIsNone(self.server.proc.poll(), self.norrix_log())
        # Every refused connection was closed: the open files come back to the count before.
        self.settled_open_files(pid, files)
        # The same flood again keeps nothing for good: a few KiB kept per refused connection
        # would be well over this.
        grown = resident_kib(pid) - memory
        self.assertLess(grown, 8 * 1024, f"resident memory grew by {grown} KiB")
        # The session opened before the flood still works, and so does a new one.
        self.use_session(held)
        self.fetch()

    def open_session(self):
        """A CONNECT session to the HTTP server, left idle during the flood."""
        s = socket.create_connection(("127.0.0.1", self.ports["open"]), timeout=20)
        self.addCleanup(s.close)
        s.sendall(HELLO + b"\x05\x01\x00" +
                  sockswire.ipv4_address("127.0.0.1", self.www.port))
        self.assertEqual(sockswire.recv_exact(s, 12),
                         b"\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x06\xb5")
        return s

    def use_session(self, s):
        s.sendall(b"GET /file.bin HTTP/1.0\r\nHost: x\r\n\r\n")
        response = sockswire.read_to_end(s)
        head, _, body = response.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(body, self.www.content)

    def flood(self, threads, per_thread):
        """Sends the bad requests round robin from several threads; returns what went wrong."""
        def attempt(case):
            _, inbound, data, answer, _ = case
            got = exchange(self.ports[inbound], data)
            if got != answer:
                raise AssertionError(f"answer {got!r}, expected {answer!r}")
        return flood(CASES, attempt, threads, per_thread, stride=7)


if __name__ == "__main__":
    unittest.main()
