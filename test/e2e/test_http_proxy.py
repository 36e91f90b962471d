"""The HTTP proxy inbound with real clients: curl through plain forwarding and CONNECT tunnels
(to python's http.server, plain and over TLS), with and without Basic proxy credentials, several
requests on one kept connection and request bodies; headless Chromium loading a page with an image
and a script through norrix; and a flood of malformed requests that leaves the server serving."""

import os
import shutil
import socket
import struct
import sys
import tempfile
import unittest

import pbconfig
import sockswire
from harness import (NorrixTestCase, Process, exchange, flood, free_port, require_tool, run,
                     sha256_file, wait_port)

HTTP = "norrix.core.proxy.http.ServerConfig"
SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
WEBPEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webpeer.py")

AUTH_REQUIRED = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                 b'Proxy-Authenticate: Basic realm="proxy"\r\n\r\n')
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nProxy-Connection: close\r\nConnection: close\r\n"
               b"Content-Length: 0\r\n\r\n")
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"

PAGE = """<!DOCTYPE html>
<html><head><title>through norrix</title><script src="app.js"></script></head>
<body><img id="pixel" src="pixel.png" onload="document.body.dataset.image='loaded'">
<p id="out">script did not run</p></body></html>
"""
SCRIPT = """window.addEventListener('DOMContentLoaded', function () {
  document.getElementById('out').textContent = 'script ran';
});
"""


def png(width, height):
    """A valid, uncompressed-content PNG of one colour (zlib-wrapped rows)."""
    import zlib  # pylint: disable=import-outside-toplevel

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b"".join(b"\x00" + b"\x20\x80\xe0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def start_webpeer(root, cert=None, key=None):
    """python's http.server (webpeer.py) on a free port; (port, Process)."""
    for _ in range(5):
        port = free_port()
        args = [sys.executable, WEBPEER, str(port), root] + ([cert, key] if cert else [])
        proc = Process(args)
        try:
            wait_port(port, proc=proc.proc)
            return port, proc
        except AssertionError:
            proc.close()
    raise AssertionError("webpeer did not start")


class HttpProxyTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.openssl = require_tool("openssl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "www")
        os.makedirs(cls.root)
        cls.content = os.urandom(2 * 1024 * 1024 + 11)
        cls.path = os.path.join(cls.root, "file.bin")
        with open(cls.path, "wb") as f:
            f.write(cls.content)
        cls.digest = sha256_file(cls.path)
        for name, data in (("index.html", PAGE.encode()), ("app.js", SCRIPT.encode()),
                           ("pixel.png", png(4, 3))):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.cert = os.path.join(cls.tmp.name, "cert.pem")
        cls.key = os.path.join(cls.tmp.name, "key.pem")
        r = run([cls.openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                 "-keyout", cls.key, "-out", cls.cert])
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        cls.http_port, cls.http_proc = start_webpeer(cls.root)
        cls.https_port, cls.https_proc = start_webpeer(cls.root, cls.cert, cls.key)

    @classmethod
    def tearDownClass(cls):
        cls.http_proc.close()
        cls.https_proc.close()
        cls.tmp.cleanup()

    def proxy(self, text="", extra="", freedom=""):
        """norrix with one HTTP inbound (settings in text form), the further inbounds `extra`, and
        freedom (settings in text form); its port."""
        port = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("http-in", port, HTTP, text) + extra +
            pbconfig.outbound("direct", FREEDOM, freedom), log_level="Info", access_log=True),
            port)
        return port

    def curl_run(self, *args, out=None):
        out = out or os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 *args])
        return r, sha256_file(out)

    def show(self, r):
        return r.stderr + r.stdout + self.norrix_log(4000)

    def test_plain_and_tunnelled_downloads(self):
        port = self.proxy()
        proxy = f"http://127.0.0.1:{port}"
        cases = [
            ("plain", [f"http://127.0.0.1:{self.http_port}/file.bin"]),
            ("plain to a name", [f"http://localhost:{self.http_port}/file.bin"]),
            ("plain through a tunnel", ["--proxytunnel",
                                        f"http://127.0.0.1:{self.http_port}/file.bin"]),
            ("https through a tunnel", ["--cacert", self.cert,
                                        f"https://localhost:{self.https_port}/file.bin"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r, digest = self.curl_run("--proxy", proxy, *args)
                self.assertEqual(r.returncode, 0, self.show(r))
                self.assertEqual(digest, self.digest)
        self.wait_log(f"accepted //localhost:{self.https_port}")
        self.wait_log(f"request to Method [GET] Host [127.0.0.1:{self.http_port}] with URL "
                      f"[http://127.0.0.1:{self.http_port}/file.bin]")

    def test_several_requests_on_one_kept_connection(self):
        port = self.proxy()
        url = f"http://127.0.0.1:{self.http_port}/file.bin"
        out = os.path.join(self.dir, "two")
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--proxy",
                 f"http://127.0.0.1:{port}", "--write-out", "%{http_code} %{num_connects}\n",
                 "--output", out + "1", url, "--output", out + "2", url])
        self.assertEqual(r.returncode, 0, self.show(r))
        # The second request went over the connection the first one opened.
        self.assertEqual(r.stdout.split("\n")[:2], ["200 1", "200 0"], self.show(r))
        self.assertEqual(sha256_file(out + "1"), self.digest)
        self.assertEqual(sha256_file(out + "2"), self.digest)

    def test_request_bodies(self):
        port = self.proxy()
        url = f"http://127.0.0.1:{self.http_port}/upload"
        for name, extra in (("with a length", []),
                            ("chunked", ["--header", "Transfer-Encoding: chunked"])):
            with self.subTest(name):
                r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--proxy",
                         f"http://127.0.0.1:{port}", "--data-binary", f"@{self.path}", *extra,
                         url])
                self.assertEqual(r.returncode, 0, self.show(r))
                self.assertEqual(r.stdout, self.digest, self.show(r))

    def test_proxy_authentication(self):
        port = self.proxy('accounts { key: "alice" value: "s3cret" } '
                          'accounts { key: "bob" value: "pa:ss" }')
        plain = f"http://127.0.0.1:{self.http_port}/file.bin"
        tls = f"https://localhost:{self.https_port}/file.bin"
        # (case, curl arguments, the status curl reports, whether the file arrives)
        cases = [
            ("right password", ["--proxy-user", "alice:s3cret", plain], "200", True),
            ("colon in the password", ["--proxy-user", "bob:pa:ss", plain], "200", True),
            ("tunnel with the right password", ["--proxy-user", "alice:s3cret", "--cacert",
                                                self.cert, tls], "200", True),
            ("wrong password", ["--proxy-user", "alice:guess", plain], "407", False),
            ("another user's password", ["--proxy-user", "bob:s3cret", plain], "407", False),
            ("no credentials", [plain], "407", False),
            ("tunnel without credentials", ["--cacert", self.cert, tls], "407", False),
        ]
        for name, args, status, served in cases:
            with self.subTest(name):
                r, digest = self.curl_run("--proxy", f"http://127.0.0.1:{port}", "--write-out",
                                          "%{http_code} %{http_connect}", *args)
                codes = r.stdout.split()
                if served:
                    self.assertEqual(r.returncode, 0, self.show(r))
                    self.assertEqual(digest, self.digest)
                else:
                    self.assertIn(status, codes, self.show(r))
                    self.assertNotEqual(digest, self.digest)
        self.assertNotIn("s3cret", self.server.output())
        self.assertNotIn("pa:ss", self.server.output())

    def test_browser_loads_a_page_through_norrix(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed; run scripts/install-deps.sh --test")
        socks_port = free_port()
        # A browser also asks for things of its own (time, updates, accounts) from hosts on the
        # internet; everything norrix dials goes to the local web server instead, so that nothing
        # leaves the machine, not even a name lookup.
        local = (f"destination_override {{ server {{ address {{ {pbconfig.ip('127.0.0.1')} }} "
                 f"port: {self.http_port} }} }}")
        http_port = self.proxy(extra=pbconfig.inbound("socks-in", socks_port, SOCKS),
                               freedom=local)
        page = f"http://127.0.0.1:{self.http_port}/index.html"

        def browse(proxy, *extra):
            profile = tempfile.mkdtemp(dir=self.dir)
            return run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                        "--disable-quic", "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync",
                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                        f"--user-data-dir={profile}", f"--proxy-server={proxy}",
                        "--proxy-bypass-list=<-loopback>", *extra, page], timeout=120)

        for name, proxy in (("http", f"http://127.0.0.1:{http_port}"),
                            ("socks5", f"socks5://127.0.0.1:{socks_port}")):
            with self.subTest(name):
                r = browse(proxy, "--dump-dom")
                if r.returncode != 0 and "<html" not in r.stdout:
                    self.skipTest("chromium cannot start here: " + r.stderr[-500:])
                self.assertIn('<p id="out">script ran</p>', r.stdout, self.show(r))
                self.assertIn('data-image="loaded"', r.stdout, self.show(r))
        shot = os.path.join(self.dir, "page.png")
        r = browse(f"http://127.0.0.1:{http_port}", f"--screenshot={shot}",
                   "--window-size=640,480")
        self.assertEqual(png_size(shot), (640, 480), self.show(r))
        # Every request of the page went through the HTTP inbound.
        for name in ("index.html", "app.js", "pixel.png"):
            self.wait_log(f"accepted http://127.0.0.1:{self.http_port}/{name}")

        # Without norrix the same page does not load: the browser took no other way.
        self.server.stop()
        r = browse(f"http://127.0.0.1:{http_port}", "--dump-dom")
        self.assertNotIn("script ran", r.stdout, self.show(r))


# (case, bytes sent before the client ends its side, the server's whole answer). None of them
# reaches the upstream.
BAD = [
    ("TLS instead of HTTP", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 64, b""),
    ("SOCKS instead of HTTP", b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", b""),
    ("garbage line", b"\x00\x01\x02 hello\r\n\r\n", b""),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b""),
    ("field without colon", b"GET http://a.test/ HTTP/1.1\r\nNoColon\r\n\r\n", b""),
    ("oversized head", b"GET http://a.test/ HTTP/1.1\r\nX: " + b"a" * 40000 + b"\r\n\r\n", b""),
    ("endless request line", b"GET /" + b"a" * 20000, b""),
    ("head cut short", b"GET http://a.test/ HTTP/1.1\r\nHost: a", b""),
    ("length and coding together", b"POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b""),
    ("port beyond 16 bits", b"GET http://127.0.0.1:65979/ HTTP/1.1\r\n\r\n", b""),
    ("CONNECT to an unbracketed IPv6 address", b"CONNECT ::1 HTTP/1.1\r\n\r\n", b""),
    ("control bytes in the host", b"CONNECT a\x01b:80 HTTP/1.1\r\n\r\n", b""),
    ("origin form", b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", BAD_REQUEST),
    ("pipelined garbage after a refused request",
     b"GET / HTTP/1.1\r\nHost: x\r\n\r\n\x00\xff" * 50, BAD_REQUEST),
]


class HttpProxyBadInputTest(NorrixTestCase):
    def setUp(self):
        super().setUp()
        require_tool("protoc")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        with open(os.path.join(self.tmp.name, "file.bin"), "wb") as f:
            self.content = os.urandom(64 * 1024 + 5)
            f.write(self.content)
        self.web_port, web = start_webpeer(self.tmp.name)
        self.addCleanup(web.close)
        self.port = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("http-in", self.port, HTTP) +
            pbconfig.outbound("direct", FREEDOM), log_level="Info"), self.port)

    def test_each_bad_request_is_refused(self):
        for name, data, answer in BAD:
            with self.subTest(name):
                self.assertEqual(exchange(self.port, data), answer)
        self.assertNotIn("request to Method [GET] Host [a.test]", self.server.output())

    def test_flood_of_bad_requests(self):
        pid = self.server.proc.pid
        tunnel = self.open_tunnel()
        self.assertEqual(self.flood(threads=4, per_thread=250), [], self.norrix_log())
        files = self.settled_open_files(pid, None)
        self.assertEqual(self.flood(threads=4, per_thread=250), [], self.norrix_log())
        self.assertIsNone(self.server.proc.poll(), self.norrix_log())
        # Every refused connection was closed: the open files come back to the count before.
        self.settled_open_files(pid, files)
        # The tunnel opened before the flood still carries a request, and a new one works too.
        self.use_tunnel(tunnel)
        self.use_tunnel(self.open_tunnel())

    def open_tunnel(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(s.close)
        s.sendall(f"CONNECT 127.0.0.1:{self.web_port} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(sockswire.recv_exact(s, len(ESTABLISHED)), ESTABLISHED)
        return s

    def use_tunnel(self, s):
        s.sendall(b"GET /file.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, body = sockswire.read_to_end(s).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(body, self.content)

    def flood(self, threads, per_thread):
        """Sends the bad requests round robin from several threads; returns what went wrong."""
        def attempt(case):
            got = exchange(self.port, case[1])
            if got != case[2]:
                raise AssertionError(f"answer {got[:200]!r}")
        return flood(BAD, attempt, threads, per_thread, stride=5)


if __name__ == "__main__":
    unittest.main()
