"""SOCKS 5 UDP ASSOCIATE through the SOCKS inbound and freedom to local UDP echo servers: PySocks
as the client, and hand-made datagrams for what the relay must drop."""

import os
import socket
import unittest

import pbconfig
import sockswire
from harness import NorrixTestCase, UdpEcho, free_dual_port, import_pysocks, require_tool

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"


class SocksUdpTest(NorrixTestCase):
    def setUp(self):
        super().setUp()
        require_tool("protoc")
        self.socks = import_pysocks()
        self.echo = UdpEcho()
        self.addCleanup(self.echo.close)
        self.other_echo = UdpEcho()
        self.addCleanup(self.other_echo.close)

    def start(self, text=""):
        port = free_dual_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS, "udp_enabled: true " + text) +
            pbconfig.outbound("direct", FREEDOM), log_level="Info"), port)
        # The TCP port takes connections before the UDP one is bound: a datagram sent in between
        # is lost. Every listener is up once the start is logged.
        self.wait_log(" started")
        return port

    def test_pysocks_udp_associate(self):
        accounts = 'auth_type: PASSWORD accounts { key: "alice" value: "s3cret" }'
        for name, text, credentials in (("no authentication", "", {}),
                                        ("username and password", accounts,
                                         {"username": "alice", "password": "s3cret"})):
            with self.subTest(name):
                port = self.start(text)
                s = self.socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(20)
                s.set_proxy(self.socks.SOCKS5, "127.0.0.1", port, rdns=True, **credentials)
                self.addCleanup(s.close)
                echo_port = self.echo.address[1]
                other_port = self.other_echo.address[1]
                heard = len(self.other_echo.payloads())
                # A reply names the destination as the client named it: a domain stays a domain.
                cases = [(("127.0.0.1", echo_port), b"x"),
                         (("127.0.0.1", other_port), os.urandom(1000)),
                         (("localhost", echo_port), os.urandom(1400)),
                         (("127.0.0.1", echo_port), os.urandom(1400))]
                for dest, payload in cases:
                    s.sendto(payload, dest)
                    data, source = s.recvfrom(4096)
                    self.assertEqual(data, payload, self.norrix_log())
                    host = source[0].decode() if isinstance(source[0], bytes) else source[0]
                    self.assertEqual((host, source[1]), dest)
                self.assertEqual(len(self.other_echo.payloads()), heard + 1)
                s.close()
                self.server.close()

    def test_relay_drops_malformed_and_unassociated_datagrams(self):
        port = self.start()
        echo_host, echo_port = self.echo.address
        # A client at 127.0.0.2 sends before it holds any association: the relay drops it.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.settimeout(20)
        stranger.bind(("127.0.0.2", 0))
        stranger.sendto(sockswire.udp_datagram(echo_host, echo_port, b"unasked"),
                        ("127.0.0.1", port))
        self.wait_log(f"client UDP connection from udp:127.0.0.2:{stranger.getsockname()[1]}")
        control, relay = sockswire.associate(port, source="127.0.0.2")
        self.addCleanup(control.close)
        self.assertEqual(relay, ("127.0.0.1", port))
        # Each bad datagram is dropped on its own; the good one behind them still goes through.
        for bad in (sockswire.udp_datagram(echo_host, echo_port, b"fragment", frag=1),
                    b"\x00\x00\x00\x01",
                    b"\x00\x00\x00\x09" + b"\x7f\x00\x00\x01\x00\x07data",
                    sockswire.udp_datagram(echo_host, echo_port, b"")[:8]):
            stranger.sendto(bad, relay)
        stranger.sendto(sockswire.udp_datagram(echo_host, echo_port, b"welcome"), relay)
        data, _ = stranger.recvfrom(4096)
        self.assertEqual(sockswire.parse_udp_datagram(data), (echo_host, echo_port, b"welcome"))
        self.assertEqual(self.echo.payloads(), [b"welcome"], self.norrix_log())
        self.wait_log("discarding fragmented payload.")
        self.wait_log("insufficient length of packet.")
        self.wait_log("failed to read UDP header")


if __name__ == "__main__":
    unittest.main()
