"""Quorm end to end: curl -> norrix client (SOCKS inbound, Quorm outbound over TCP or TLS) ->
norrix server (Quorm inbound, freedom) -> a local HTTP server, for every body security, with and
without size masking and padding; and SOCKS UDP ASSOCIATE through the same pair to a UDP echo."""

import hashlib
import os
import socket
import sys
import tempfile
import threading
import time
import unittest
import uuid

import pbconfig
from harness import (NORRIX, Process, free_port, make_certificate, require_tool, run,
                     serve_directory, wait_port, wait_udp_port)

try:
    import socks
except ImportError:  # the Debian package sits outside a private Python's path
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import socks
    except ImportError:
        socks = None

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
    "core/transport/internet/tls/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
TLS = "norrix.core.transport.internet.tls.Config"
SERVER_NAME = "norrix.test"

USER_ID = str(uuid.uuid4())

# The transports the download test goes through. The emulated MIPS run (scripts/mipsel.sh) keeps
# to TCP: under emulation a TLS handshake can outlast the server's handshake deadline.
TRANSPORTS = os.environ.get("NORRIX_E2E_QUORM_TRANSPORTS", "tcp tls").split()


def user(security, email="", user_id=USER_ID):
    account = pbconfig.typed(
        ACCOUNT, f'id: "{user_id}" alter_id: 4 security_settings {{ type: {security} }}')
    return f'user {{ email: "{email}" level: 0 account {{ {account} }} }}'


def tls_stream(tls_text):
    return (f'stream_settings {{ security_type: "{TLS}" '
            f"security_settings {{ {pbconfig.typed(TLS, tls_text)} }} }}")


def inbound(tag, port, proxy_type, proxy_text="", stream=""):
    receiver = pbconfig.typed(
        "norrix.core.app.proxyman.ReceiverConfig",
        f"port_range {{ From: {port} To: {port} }} listen {{ {pbconfig.ip('127.0.0.1')} }} "
        + stream)
    return (f'inbound {{ tag: "{tag}" receiver_settings {{ {receiver} }} '
            f"proxy_settings {{ {pbconfig.typed(proxy_type, proxy_text)} }} }}\n")


def outbound(tag, proxy_type, proxy_text="", stream=""):
    sender = pbconfig.typed("norrix.core.app.proxyman.SenderConfig", stream)
    return (f'outbound {{ tag: "{tag}" sender_settings {{ {sender} }} '
            f"proxy_settings {{ {pbconfig.typed(proxy_type, proxy_text)} }} }}\n")


class UdpEcho:
    """Sends every datagram back to where it came from."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


class QuormTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.openssl = require_tool("openssl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.content = os.urandom(2 * 1024 * 1024 + 33)
        cls.digest = hashlib.sha256(cls.content).hexdigest()
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "file.bin"), "wb") as f:
            f.write(cls.content)
        cls.http = None
        cls.server = None
        cls.echo = UdpEcho()
        try:
            cls.http_port, cls.http = serve_directory(www)
            cls.make_certificate()
            cls.start_server()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("server", "http"):
            if getattr(cls, name, None) is not None:
                getattr(cls, name).close()
        cls.echo.close()
        cls.tmp.cleanup()

    @classmethod
    def make_certificate(cls):
        _, cls.cert_pem, cls.key_pem = make_certificate(cls.openssl, cls.dir, SERVER_NAME)

    @classmethod
    def start_server(cls):
        """One server for every case: the client chooses the body security and options."""
        cls.tcp_port = free_port()
        cls.tls_port = free_port()
        server_tls = tls_stream(
            f"certificate {{ Certificate: {pbconfig.quote(cls.cert_pem)} "
            f"Key: {pbconfig.quote(cls.key_pem)} }}")
        users = user("AES128_GCM", "alice@example.com")
        handlers = (inbound("quorm-tcp", cls.tcp_port, QUORM_IN, users) +
                    inbound("quorm-tls", cls.tls_port, QUORM_IN, users, server_tls) +
                    outbound("direct", FREEDOM))
        path = os.path.join(cls.dir, "server.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers))
        cls.server = Process([NORRIX, "-config", path])
        wait_port(cls.tcp_port, proc=cls.server.proc)
        wait_port(cls.tls_port, proc=cls.server.proc)

    def start_client(self, security, transport, padding, user_id=USER_ID):
        """A client norrix whose SOCKS inbound leads into the Quorm outbound; its SOCKS port."""
        port = free_port()
        stream = ""
        server_port = self.tcp_port
        if transport == "tls":
            server_port = self.tls_port
            stream = tls_stream(
                f'server_name: "{SERVER_NAME}" certificate {{ '
                f"Certificate: {pbconfig.quote(self.cert_pem)} usage: AUTHORITY_VERIFY }}")
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {server_port} "
                 f"{user(security, user_id=user_id)} }}")
        socks_text = f"udp_enabled: true address {{ {pbconfig.ip('127.0.0.1')} }}"
        handlers = (inbound("socks-in", port, SOCKS, socks_text) +
                    outbound("quorm-out", QUORM_OUT, quorm, stream))
        name = f"client-{security}-{transport}-{int(padding)}.pb"
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers))
        env = {"NORRIX_QUORM_PADDING": "1"} if padding else {}
        client = Process([NORRIX, "-config", path], env=env)
        self.addCleanup(client.close)
        wait_port(port, proc=client.proc)
        return port, client

    def log(self, client, extra=""):
        return (extra + "\n--- client ---\n" + client.output()[-3000:] +
                "\n--- server ---\n" + self.server.output()[-3000:])

    def curl_digest(self, socks_port):
        out = os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--proxy", f"socks5h://127.0.0.1:{socks_port}",
                 f"http://127.0.0.1:{self.http_port}/file.bin"])
        digest = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        return r, digest

    def test_download_through_every_security(self):
        # NONE is size-masked only with the padding flag off and padded with it on; the AEAD
        # securities are always masked and padded, LEGACY never.
        cases = [(security, transport, padding)
                 for transport in TRANSPORTS
                 for security, padding in (("LEGACY", False), ("AES128_GCM", False),
                                           ("CHACHA20_POLY1305", False), ("NONE", False),
                                           ("NONE", True))]
        for security, transport, padding in cases:
            with self.subTest(security=security, transport=transport, padding=padding):
                port, client = self.start_client(security, transport, padding)
                r, digest = self.curl_digest(port)
                self.assertEqual(r.returncode, 0, self.log(client, r.stderr))
                self.assertEqual(digest, self.digest, self.log(client))
                client.close()

    def test_udp_associate(self):
        if socks is None:
            self.skipTest("PySocks (python3-socks) is not installed")
        for security in ("AES128_GCM", "NONE"):
            with self.subTest(security=security):
                port, client = self.start_client(security, "tcp", False)
                # The association's datagrams go to the inbound's UDP socket, bound after its TCP
                # one: a datagram sent before would be refused.
                wait_udp_port(client, port)
                s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
                s.set_proxy(socks.SOCKS5, "127.0.0.1", port)
                s.settimeout(10)
                try:
                    datagrams = [b"ping", os.urandom(1200), b"last"]
                    got = []
                    for d in datagrams:
                        s.sendto(d, ("127.0.0.1", self.echo.port))
                        data, _ = s.recvfrom(65536)
                        got.append(data)
                    self.assertEqual(got, datagrams, self.log(client))
                except OSError as e:
                    self.fail(self.log(client, repr(e)))
                finally:
                    s.close()
                client.close()

    def test_wrong_user_is_refused(self):
        # A client whose ID the server does not know gets nothing through, and the server logs the
        # refusal.
        port, client = self.start_client("AES128_GCM", "tcp", False, user_id=str(uuid.uuid4()))
        r, digest = self.curl_digest(port)
        self.assertNotEqual(r.returncode, 0, self.log(client))
        self.assertIn(digest, (None, hashlib.sha256(b"").hexdigest()))
        # The server's log is written asynchronously: wait for the line, boundedly.
        deadline = time.monotonic() + 10
        while "invalid user" not in self.server.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("invalid user", self.server.output(), self.log(client))


if __name__ == "__main__":
    unittest.main()
