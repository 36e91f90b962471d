"""dokodemo following the original destination of diverted traffic, inside network namespaces the
test makes: a client namespace (the clients and norrix, where the firewall rules divert) joined
by a veth pair to a server namespace holding 10.20.30.40 with an HTTP server and a UDP echo.
TCP through an iptables REDIRECT rule; TCP and UDP through nftables TPROXY rules. Where the
kernel refuses a step the test skips and says which."""

import os
import socket
import tempfile
import unittest

import pbconfig
import sockswire
from harness import (HttpFileServer, NorrixTestCase, UdpEcho, free_dual_port, require_tool, run,
                     sha256_file)
from netns import Netns

DOKODEMO = "norrix.core.proxy.dokodemo.Config"
FREEDOM = "norrix.core.proxy.freedom.Config"
TARGET = "10.20.30.40"
CLIENT = "10.20.30.1"
HTTP_PORT = 8443
ECHO_PORT = 9999
# norrix's own outgoing connections carry this mark, so the rules let them pass.
OWN_MARK = 255


class TransparentTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces and firewall rules need root")
        cls.curl = require_tool("curl")
        for tool in ("ip", "protoc"):
            require_tool(tool)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.namespaces = []
        try:
            cls.make_network()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def make_network(cls):
        tag = os.getpid()
        cls.client = Netns(f"norrix-e2e-c{tag}")
        cls.namespaces.append(cls.client)
        cls.remote = Netns(f"norrix-e2e-s{tag}")
        cls.namespaces.append(cls.remote)
        cls.client.must(f"ip link add vc type veth peer name vs netns {cls.remote.name}",
                        what="cannot make a veth pair")
        cls.client.must(f"ip addr add {CLIENT}/24 dev vc && ip link set vc up")
        cls.remote.must(f"ip addr add {TARGET}/24 dev vs && ip link set vs up")
        cls.www = HttpFileServer(cls.tmp.name, size=1024 * 1024 + 5, host=TARGET, port=HTTP_PORT,
                                 prefix=cls.remote.prefix(), netns=cls.remote)
        with cls.remote.inside():
            cls.echo = UdpEcho(TARGET, ECHO_PORT)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "echo", None):
            cls.echo.close()
        if getattr(cls, "www", None):
            cls.www.close()
        for ns in cls.namespaces:
            ns.delete()
        cls.tmp.cleanup()

    def start(self, port, receiver_extra):
        forward = "follow_redirect: true networks: TCP networks: UDP"
        sender = f"stream_settings {{ socket_settings {{ mark: {OWN_MARK} }} }}"
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("transparent", port, DOKODEMO, forward, listen="0.0.0.0",
                             receiver_extra="receive_original_destination: true " +
                             receiver_extra) +
            pbconfig.outbound("direct", FREEDOM, sender_text=sender), log_level="Info"),
            prefix=self.client.prefix())

    def fetch(self):
        out = os.path.join(self.dir, "download")
        r = run([*self.client.prefix(), self.curl, "--silent", "--show-error", "--max-time", "60",
                 "--output", out, self.www.url()])
        self.assertEqual(r.returncode, 0, r.stderr + self.norrix_log())
        self.assertEqual(sha256_file(out), self.www.digest)

    def check_direct_connection(self, port):
        """A client that connects to the listener itself is not forwarded back to it (which would
        repeat until the descriptors run out): with no fixed destination it is closed."""
        with self.client.inside():
            direct = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        with direct:
            direct.settimeout(20)
            direct.connect(("127.0.0.1", port))
            self.assertEqual(sockswire.read_to_end(direct), b"")
        self.wait_log(f"ignoring original destination tcp:127.0.0.1:{port}")

    def test_tcp_redirect(self):
        port = free_dual_port()
        self.client.must(f"iptables -t nat -A OUTPUT -p tcp -d {TARGET} --dport {HTTP_PORT} "
                         f"-m mark ! --mark {OWN_MARK} -j REDIRECT --to-ports {port}",
                         what="iptables REDIRECT is not available here")
        self.addCleanup(self.client.run, "iptables -t nat -F OUTPUT")
        self.start(port, "")
        self.check_direct_connection(port)
        self.fetch()
        # The file came through norrix, which dialled the address curl had asked for.
        self.wait_log(f"opening connection to tcp:{TARGET}:{HTTP_PORT}")

    def test_tcp_and_udp_tproxy(self):
        port = free_dual_port()
        # Diverted packets are marked 1 on their way out and delivered locally, where the TPROXY
        # rules hand them to norrix's transparent sockets.
        self.client.must("ip rule add fwmark 1 lookup 100 && "
                         "ip route add local 0.0.0.0/0 dev lo table 100",
                         what="cannot add the policy route for TPROXY")
        self.addCleanup(self.client.run, "ip rule del fwmark 1 lookup 100; "
                        "ip route flush table 100")
        rules = (
            "table ip norrix_e2e {\n"
            "  chain pre { type filter hook prerouting priority mangle;\n"
            f"    ip daddr {TARGET} tcp dport {HTTP_PORT} tproxy to 127.0.0.1:{port} "
            "meta mark set 1 accept\n"
            f"    ip daddr {TARGET} udp dport {ECHO_PORT} tproxy to 127.0.0.1:{port} "
            "meta mark set 1 accept\n  }\n"
            "  chain out { type route hook output priority mangle;\n"
            f"    meta mark != {OWN_MARK} ip daddr {TARGET} tcp dport {HTTP_PORT} meta mark set 1\n"
            f"    meta mark != {OWN_MARK} ip daddr {TARGET} udp dport {ECHO_PORT} meta mark set 1\n"
            "  }\n}\n")
        self.client.must("nft -f -", stdin=rules, what="nftables TPROXY is not available here")
        self.addCleanup(self.client.run, "nft delete table ip norrix_e2e")
        self.start(port, "stream_settings { socket_settings { tproxy: TProxy } }")

        self.check_direct_connection(port)
        self.fetch()
        self.wait_log(f"opening connection to tcp:{TARGET}:{HTTP_PORT}")

        with self.client.inside():
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(20)
        for payload in (b"first", os.urandom(1300)):
            udp.sendto(payload, (TARGET, ECHO_PORT))
            try:
                data, source = udp.recvfrom(4096)
            except socket.timeout:
                self.fail(f"no UDP answer; the echo heard {self.echo.received}" +
                          self.norrix_log())
            # The answer comes from the address the client wrote to (norrix's reply socket).
            self.assertEqual((data, source), (payload, (TARGET, ECHO_PORT)))
        # The echo heard norrix's own socket, never the client's.
        senders = {sender for data, sender in self.echo.received if data == b"first"}
        self.assertEqual(len(senders), 1)
        self.assertNotEqual(senders.pop()[1], udp.getsockname()[1])
        self.wait_log(f"opening connection to udp:{TARGET}:{ECHO_PORT}")


if __name__ == "__main__":
    unittest.main()
