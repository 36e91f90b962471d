"""MTProto proxy: python3-telethon's MTProxy connections (its obfuscated header, its keys mixed
with the secret, its packet codecs) through the norrix MTProto inbound, with the datacenter's
address sent to a local echo server by freedom's destination override, so nothing ever leaves
loopback; and the norrix MTProto outbound's header opened by a stand-in datacenter that derives
its keys as the service does, with telethon's AES-CTR."""

import asyncio
import collections
import logging
import os
import socket
import sys
import threading
import unittest

import pbconfig
from harness import NorrixTestCase, free_port, import_pysocks, require_tool
from sockswire import read_to_end, recv_exact

pbconfig.PROTOS = pbconfig.PROTOS + ["core/proxy/mtproto/config.proto"]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
MTPROTO_IN = "norrix.core.proxy.mtproto.ServerConfig"
MTPROTO_OUT = "norrix.core.proxy.mtproto.ClientConfig"
ACCOUNT = "norrix.core.proxy.mtproto.Account"

SECRET = bytes.fromhex("00112233445566778899aabbccddeeff")
OTHER_SECRET = bytes.fromhex("ffeeddccbbaa99887766554433221100")


def import_telethon():
    """telethon's connection module: the running interpreter's, or Debian's python3-telethon."""
    try:
        from telethon.network.connection import tcpmtproxy  # pylint: disable=import-outside-toplevel
        return tcpmtproxy
    except ImportError:
        pass
    if "/usr/lib/python3/dist-packages" not in sys.path:
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from telethon.network.connection import tcpmtproxy  # pylint: disable=import-outside-toplevel
        return tcpmtproxy
    except ImportError as e:
        raise unittest.SkipTest(
            f"python3-telethon is not usable ({e}); run scripts/install-deps.sh --test")


class TcpServer:
    """Serves each connection on a thread with `handle(conn)`; loopback only."""

    def __init__(self, handle):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        self.seen = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                self.handle(self, conn)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def echo(server, conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        server.seen.append(data)
        conn.sendall(data)


class MTProtoTest(NorrixTestCase):
    def setUp(self):
        super().setUp()
        require_tool("protoc")
        self.tcpmtproxy = import_telethon()
        self.datacenter = TcpServer(echo)
        self.addCleanup(self.datacenter.close)

    def start_inbound(self, secrets):
        port = free_port()
        users = "".join(
            f"user {{ account {{ {pbconfig.typed(ACCOUNT, 'secret: ' + pbconfig.quote(s))} }} }} "
            for s in secrets)
        override = (f"destination_override {{ server {{ address {{ {pbconfig.ip('127.0.0.1')} }} "
                    f"port: {self.datacenter.port} }} }}")
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("mtproto-in", port, MTPROTO_IN, users) +
            pbconfig.outbound("datacenter", FREEDOM, override), log_level="Info"), port)
        return port

    async def telethon_round_trip(self, cls, port, secret, dc_id, payloads):
        loggers = collections.defaultdict(lambda: logging.getLogger("telethon-test"))
        conn = cls("149.154.167.51", 443, dc_id, loggers=loggers,
                   proxy=("127.0.0.1", port, secret.hex()))
        await conn.connect(timeout=20)
        try:
            got = []
            for p in payloads:
                await conn.send(p)
                got.append(await asyncio.wait_for(conn.recv(), 20))
            return got
        finally:
            await conn.disconnect()

    def test_telethon_through_the_inbound(self):
        # Two users: the second one's secret is served too.
        port = self.start_inbound([OTHER_SECRET, SECRET])
        payloads = [os.urandom(64), os.urandom(4000), os.urandom(1024 * 4)]
        for name, cls, dc in (("abridged", self.tcpmtproxy.ConnectionTcpMTProxyAbridged, 2),
                              ("intermediate", self.tcpmtproxy.ConnectionTcpMTProxyIntermediate,
                               -2)):
            with self.subTest(name):
                got = asyncio.run(self.telethon_round_trip(cls, port, SECRET, dc, payloads))
                self.assertEqual(got, payloads, self.norrix_log())
        # Datacenter 2 (index 1) is the one whose address the override replaced.
        self.wait_log("tcp:149.154.167.51:443")

    def test_refused_headers(self):
        port = self.start_inbound([SECRET])
        io = self.tcpmtproxy.MTProxyIO
        abridged = self.tcpmtproxy.ConnectionTcpMTProxyAbridged.packet_codec
        cases = [
            ("datacenter 0", SECRET, 0, abridged, "invalid datacenter id: 65535"),
            ("datacenter 6", SECRET, 6, abridged, "invalid datacenter id: 5"),
            ("wrong secret", OTHER_SECRET, 1, abridged, "invalid connection type: ["),
        ]
        for name, secret, dc, codec, log in cases:
            with self.subTest(name):
                header, encrypt, _ = io.init_header(secret, dc, codec)
                with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                    c.sendall(bytes(header) + encrypt.encrypt(b"\x01" + os.urandom(4)))
                    # Nothing is written to a refused client: the connection just ends (reset,
                    # when the bytes behind the header were never read).
                    self.assertEqual(read_to_end(c), b"")
                self.wait_log(log)
        # The randomized intermediate codec (DD DD DD DD) is not served.
        dd = self.tcpmtproxy.ConnectionTcpMTProxyRandomizedIntermediate
        with self.assertRaises(ConnectionError):
            asyncio.run(self.telethon_round_trip(dd, port, b"\xdd" + SECRET, 2, [b"abcd"]))
        self.wait_log("invalid connection type: [221 221 221 221]")
        self.assertEqual(self.datacenter.seen, [])

    def test_outbound_header_opens_at_a_datacenter(self):
        aes_ctr = self.tcpmtproxy.AESModeCTR
        results = []

        def obfuscated_echo(server, conn):
            # The service's own side: raw keys from the header, no secret.
            header = recv_exact(conn, 64)
            reverse = header[55:7:-1]
            decrypt = aes_ctr(header[8:40], header[40:56])
            encrypt = aes_ctr(reverse[:32], reverse[32:48])
            plain = decrypt.encrypt(header)
            results.append(plain[56:60])
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(encrypt.encrypt(decrypt.encrypt(data)))

        datacenter = TcpServer(obfuscated_echo)
        self.addCleanup(datacenter.close)
        port = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS) +
            pbconfig.outbound("mtproto-out", MTPROTO_OUT)), port)
        socks = import_pysocks()
        s = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
        s.set_proxy(socks.SOCKS5, "127.0.0.1", port)
        s.settimeout(20)
        self.addCleanup(s.close)
        s.connect(("127.0.0.1", datacenter.port))
        payload = os.urandom(100000)
        s.sendall(payload)
        self.assertEqual(recv_exact(s, len(payload)), payload, self.norrix_log())
        # A session that did not come through the MTProto inbound is abridged.
        self.assertEqual(results, [b"\xef\xef\xef\xef"])


if __name__ == "__main__":
    unittest.main()
