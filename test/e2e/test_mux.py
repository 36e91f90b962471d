"""Multiplexing end to end: curl -> norrix client (SOCKS inbound, Quorm outbound with
multiplexing, concurrency 8) -> norrix server (Quorm inbound, freedom) -> a local HTTP server.
64 fetches held open together must share 8 proxy connections; UDP ASSOCIATE travels over a
multiplexed connection; one session's abort leaves the others on its connection intact."""

import hashlib
import http.server
import os
import socket
import socketserver
import struct
import subprocess
import threading
import time
import unittest
import uuid

import pbconfig
import sockswire
from harness import (NorrixTestCase, Process, NORRIX, UdpEcho, free_port, import_pysocks,
                     require_tool, wait_port)

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
MARKER_REQUEST = "received request for tcp:v1.mux.norrix.invalid"

FETCHES = 64
CONCURRENCY = 8
BODY = 200 * 1024


def body_of(path):
    """The body served for a path: bytes that differ per path."""
    seed = hashlib.sha256(path.encode()).digest()
    out = bytearray()
    while len(out) < BODY:
        seed = hashlib.sha256(seed).digest()
        out += seed * 32
    return bytes(out[:BODY])


def established(port):
    """How many TCP connections to the local port `port` are established (server ends only)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] == "01":
                    count += 1
    return count


class BarrierHandler(http.server.BaseHTTPRequestHandler):
    """Answers only once every fetch of a round has arrived, so that all are open at once."""
    barrier = None

    def do_GET(self):  # noqa: N802 (the library's name)
        try:
            self.barrier.wait(timeout=30)
        except threading.BrokenBarrierError:
            pass
        data = body_of(self.path)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class ThreadingHttp(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128  # every fetch connects at once


class TcpEcho:
    """Echoes every connection on a thread of its own."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def user(security="AES128_GCM"):
    account = pbconfig.typed(
        ACCOUNT, f'id: "{MuxTest.user_id}" alter_id: 0 security_settings {{ type: {security} }}')
    return f'user {{ level: 0 account {{ {account} }} }}'


def socks_connect(port, host, target_port, timeout=10):
    """A SOCKS 5 CONNECT without authentication; the connected socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    assert sockswire.recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00" + sockswire.ipv4_address(host, target_port))
    reply = sockswire.recv_exact(s, 10)
    assert reply[:2] == b"\x05\x00", reply
    return s


class MuxTest(NorrixTestCase):
    user_id = str(uuid.uuid4())

    def setUp(self):
        super().setUp()
        self.curl = require_tool("curl")
        require_tool("protoc")
        server_port = free_port()
        handlers = (pbconfig.inbound("quorm-in", server_port, QUORM_IN, user()) +
                    pbconfig.outbound("direct", FREEDOM))
        self.server_port = server_port
        self.start_norrix(pbconfig.server_config(handlers, log_level="Info"), server_port)
        self.socks_port = free_port()
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {server_port} "
                 f"{user()} }}")
        socks_text = f"udp_enabled: true address {{ {pbconfig.ip('127.0.0.1')} }}"
        client_handlers = (
            pbconfig.inbound("socks-in", self.socks_port, SOCKS, socks_text) +
            pbconfig.outbound("quorm-mux", QUORM_OUT, quorm,
                              f"multiplex_settings {{ enabled: true concurrency: {CONCURRENCY} }}"))
        path = os.path.join(self.dir, "client.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(client_handlers))
        self.client = Process([NORRIX, "-config", path])
        self.addCleanup(self.client.close)
        wait_port(self.socks_port, proc=self.client.proc)

    def logs(self, extra=""):
        return (f"{extra}\n--- client ---\n{self.client.output()[-3000:]}" + self.norrix_log())

    def proxy_connections(self):
        """The proxy connections between the two norrix processes (the log may drop lines under
        load, so the sockets are counted)."""
        return established(self.server_port)

    def test_parallel_fetches_share_connections(self):
        # Counted when the last fetch has arrived and none has been answered: every session is open.
        seen = []
        BarrierHandler.barrier = threading.Barrier(
            FETCHES, action=lambda: seen.append(self.proxy_connections()))
        httpd = ThreadingHttp(("127.0.0.1", 0), BarrierHandler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        port = httpd.server_address[1]

        procs = []
        for i in range(FETCHES):
            out = os.path.join(self.dir, f"fetch-{i}")
            procs.append((i, out, subprocess.Popen(
                [self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--proxy", f"socks5://127.0.0.1:{self.socks_port}",
                 f"http://127.0.0.1:{port}/file-{i}"],
                stderr=subprocess.PIPE)))
        for i, out, proc in procs:
            _, err = proc.communicate(timeout=90)
            self.assertEqual(proc.returncode, 0, self.logs(err.decode(errors="replace")))
            with open(out, "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
            self.assertEqual(got, hashlib.sha256(body_of(f"/file-{i}")).hexdigest(), self.logs())

        self.assertEqual(seen, [-(-FETCHES // CONCURRENCY)], self.logs())
        self.assertIn(MARKER_REQUEST, self.server.output(), self.logs())

    def test_udp_associate_over_mux(self):
        socks = import_pysocks()
        echo = UdpEcho()
        self.addCleanup(echo.close)
        s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        s.set_proxy(socks.SOCKS5, "127.0.0.1", self.socks_port)
        s.settimeout(10)
        self.addCleanup(s.close)
        datagrams = [b"ping", os.urandom(1400), b"", b"last"]
        got = []
        try:
            for d in datagrams:
                if not d:
                    continue
                s.sendto(d, echo.address)
                data, _ = s.recvfrom(65536)
                got.append(data)
        except OSError as e:
            self.fail(self.logs(repr(e)))
        self.assertEqual(got, [d for d in datagrams if d], self.logs())
        self.assertEqual(self.proxy_connections(), 1, self.logs())
        self.assertIn("received request for udp:127.0.0.1:", self.server.output(), self.logs())

    def test_one_abort_leaves_the_others(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        conns = [socks_connect(self.socks_port, "127.0.0.1", echo.port) for _ in range(3)]
        for c in conns:
            self.addCleanup(c.close)
        for i, c in enumerate(conns):
            c.sendall(b"hello %d" % i)
            self.assertEqual(sockswire.recv_exact(c, 7), b"hello %d" % i, self.logs())
        # A reset of the first: the client's session aborts.
        conns[0].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conns[0].close()
        for round_ in range(3):
            for i, c in enumerate(conns[1:], 1):
                payload = os.urandom(3000 + round_)
                c.sendall(payload)
                self.assertEqual(sockswire.recv_exact(c, len(payload)), payload, self.logs())
        self.assertEqual(self.proxy_connections(), 1, self.logs())


if __name__ == "__main__":
    unittest.main()
