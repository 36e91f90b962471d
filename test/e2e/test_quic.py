"""The QUIC transport end to end: curl -> norrix client (SOCKS inbound, Quorm outbound over QUIC)
-> norrix server (Quorm inbound over QUIC, freedom) -> a local HTTP server, checksums compared;
16 parallel fetches sharing one QUIC connection; the server killed and started again with the
client reconnecting on its own."""

import concurrent.futures
import os
import signal
import socket
import tempfile
import time
import unittest
import uuid

import pbconfig
from harness import (HttpFileServer, NORRIX, Process, free_port, make_certificate, require_tool,
                     run, socks_download, wait_port, wait_udp_port)

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
    "core/transport/internet/tls/config.proto",
    "core/transport/internet/quic/config.proto",
    "core/transport/internet/headers/tls/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
TLS = "norrix.core.transport.internet.tls.Config"
QUIC = "norrix.core.transport.internet.quic.Config"
DTLS = "norrix.core.transport.internet.headers.tls.PacketConfig"
SERVER_NAME = "norrix.test"
USER_ID = str(uuid.uuid4())
QUIC_SETTINGS = (f'key: "e2e quic key" security {{ type: AES128_GCM }} '
                 f"header {{ {pbconfig.typed(DTLS)} }}")


def user():
    account = pbconfig.typed(
        ACCOUNT, f'id: "{USER_ID}" alter_id: 4 security_settings {{ type: AES128_GCM }}')
    return f'user {{ email: "alice@example.com" level: 0 account {{ {account} }} }}'


def stream(tls_text):
    return (f'stream_settings {{ protocol_name: "quic" transport_settings {{ '
            f'protocol_name: "quic" settings {{ {pbconfig.typed(QUIC, QUIC_SETTINGS)} }} }} '
            f'security_type: "{TLS}" security_settings {{ {pbconfig.typed(TLS, tls_text)} }} }}')


class QuicTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.openssl = require_tool("openssl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.http = None
        try:
            cls.http = HttpFileServer(cls.dir)
            cls.http_port, cls.digest = cls.http.port, cls.http.digest
            cls.cert_file, cls.cert_pem, cls.key_pem = make_certificate(cls.openssl, cls.dir,
                                                                        SERVER_NAME)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "http", None) is not None:
            cls.http.close()
        cls.tmp.cleanup()

    def start_server(self, port, name="server"):
        tls = (f"certificate {{ Certificate: {pbconfig.quote(self.cert_pem)} "
               f"Key: {pbconfig.quote(self.key_pem)} }}")
        handlers = (pbconfig.inbound("quic-in", port, QUORM_IN, user(), receiver_extra=stream(tls))
                    + pbconfig.outbound("direct", FREEDOM))
        path = os.path.join(self.dir, f"{name}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, log_level="Info"))
        server = Process([NORRIX, "-config", path])
        self.addCleanup(server.close)
        wait_udp_port(server, port)
        return server

    def start_client(self, name, port):
        socks_port = free_port()
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {port} "
                 f"{user()} }}")
        tls = (f'server_name: "{SERVER_NAME}" certificate {{ '
               f"Certificate: {pbconfig.quote(self.cert_pem)} usage: AUTHORITY_VERIFY }}")
        handlers = (pbconfig.inbound("socks-in", socks_port, SOCKS,
                                     f"address {{ {pbconfig.ip('127.0.0.1')} }}") +
                    pbconfig.outbound("quorm-out", QUORM_OUT, quorm, stream(tls)))
        path = os.path.join(self.dir, f"client-{name}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, log_level="Info"))
        client = Process([NORRIX, "-config", path])
        self.addCleanup(client.close)
        wait_port(socks_port, proc=client.proc)
        return socks_port, client

    def fetch(self, socks_port, index=0):
        return socks_download(self.curl, socks_port, f"http://127.0.0.1:{self.http_port}/file.bin",
                              os.path.join(self.dir, f"download-{socks_port}-{index}"))

    def log(self, client, server, extra=""):
        return (extra + "\n--- client ---\n" + client.output()[-3000:] +
                "\n--- server ---\n" + server.output()[-3000:])

    def test_download_and_sixteen_sessions_on_one_connection(self):
        port = free_port(socket.SOCK_DGRAM)
        server = self.start_server(port)
        socks_port, client = self.start_client("parallel", port)
        r, digest = self.fetch(socks_port)
        self.assertEqual(r.returncode, 0, self.log(client, server, r.stderr))
        self.assertEqual(digest, self.digest, self.log(client, server))
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda i: self.fetch(socks_port, i), range(16)))
        for r, digest in results:
            self.assertEqual(r.returncode, 0, self.log(client, server, r.stderr))
            self.assertEqual(digest, self.digest, self.log(client, server))
        # One QUIC connection carried all 17 sessions as streams.
        self.assertEqual(client.output().count("opened QUIC connection to "), 1,
                         self.log(client, server))
        self.assertGreaterEqual(client.output().count("dialing QUIC to "), 17,
                                self.log(client, server))

    def test_client_reconnects_after_a_server_restart(self):
        port = free_port(socket.SOCK_DGRAM)
        server = self.start_server(port, "first")
        socks_port, client = self.start_client("restart", port)
        r, digest = self.fetch(socks_port)
        self.assertEqual(digest, self.digest, self.log(client, server, r.stderr))
        # Killed: no close reaches the client, whose connection is left for dead on the wire.
        server.stop(signal.SIGKILL)
        server = self.start_server(port, "second")
        # The new server answers the old connection's next packet with a stateless reset: the
        # session that found the old connection fails, and the next one opens a new connection.
        for attempt in range(3):
            r, digest = self.fetch(socks_port, 1 + attempt)
            if digest == self.digest:
                break
        self.assertEqual(r.returncode, 0, self.log(client, server, r.stderr))
        self.assertEqual(digest, self.digest, self.log(client, server))
        self.assertEqual(client.output().count("opened QUIC connection to "), 2,
                         self.log(client, server))


if __name__ == "__main__":
    unittest.main()
