"""The SOCKS outbound against an independent SOCKS 5 server, dante (danted), run in the foreground
as a child on a loopback port with a configuration written here: TCP (curl through our SOCKS
inbound, out through dante) and UDP (our dokodemo UDP inbound, out through dante's UDP relay)."""

import os
import shutil
import socket
import tempfile
import unittest

import pbconfig
from harness import (HttpFileServer, NorrixTestCase, Process, UdpEcho, free_dual_port, free_port,
                     require_tool, run, sha256_file, wait_port)

SOCKS_IN = "norrix.core.proxy.socks.ServerConfig"
SOCKS_OUT = "norrix.core.proxy.socks.ClientConfig"
DOKODEMO = "norrix.core.proxy.dokodemo.Config"


def dante_config(port):
    """A dante configuration: no authentication, loopback clients only, CONNECT and UDP."""
    text = ("logoutput: stderr\n"
            f"internal: 127.0.0.1 port = {port}\n"
            "external: 127.0.0.1\n"
            "clientmethod: none\n"
            "socksmethod: none\n")
    if os.geteuid() == 0:
        # dante refuses to serve as root without being told which user to become.
        text += "user.privileged: root\nuser.unprivileged: nobody\n"
    text += ("client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
             "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
             "  command: connect udpassociate\n  log: connect error\n}\n"
             "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
             "  command: udpreply\n  log: connect error\n}\n")
    return text


class DanteUpstreamTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        danted = shutil.which("danted") or shutil.which("danted", path="/usr/sbin:/sbin")
        if danted is None:
            raise unittest.SkipTest("dante-server (danted) is not installed; "
                                    "run scripts/install-deps.sh --test")
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.www = HttpFileServer(cls.tmp.name)
        cls.echo = UdpEcho()
        cls.dante_port = free_dual_port()
        conf = os.path.join(cls.tmp.name, "danted.conf")
        with open(conf, "w") as f:
            f.write(dante_config(cls.dante_port))
        cls.dante = Process([danted, "-f", conf, "-p", os.path.join(cls.tmp.name, "danted.pid")])
        try:
            wait_port(cls.dante_port, proc=cls.dante.proc)
        except AssertionError as e:
            out = cls.dante.output()
            cls.dante.close()
            cls.www.close()
            cls.echo.close()
            if conf in out:
                # dante names its configuration file when it cannot parse it: our fault.
                raise AssertionError(f"danted refuses the configuration: {out[-2000:]}") from e
            raise unittest.SkipTest(f"danted cannot run here ({e}): {out[-2000:]}") from e

    @classmethod
    def tearDownClass(cls):
        cls.dante.close()
        cls.echo.close()
        cls.www.close()
        cls.tmp.cleanup()

    def outbound(self, servers):
        text = "".join(f"server {{ {pbconfig.server_endpoint('127.0.0.1', p)} }} " for p in servers)
        return pbconfig.outbound("upstream", SOCKS_OUT, text)

    def log(self, extra=""):
        return extra + self.norrix_log(4000) + "\n--- danted ---\n" + self.dante.output()[-3000:]

    def test_tcp_through_dante(self):
        port = free_port()
        # The first server refuses connections: every session's first attempt fails there and
        # the next attempt goes to dante.
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", port, SOCKS_IN) +
            self.outbound([free_port(), self.dante_port]), log_level="Info"), port)
        out = os.path.join(self.dir, "download")
        for scheme, host in (("socks5", "127.0.0.1"), ("socks5h", "localhost")):
            with self.subTest(scheme):
                if os.path.exists(out):
                    os.unlink(out)
                r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                         "--proxy", f"{scheme}://127.0.0.1:{port}", self.www.url(host)])
                self.assertEqual(r.returncode, 0, self.log(r.stderr))
                self.assertEqual(sha256_file(out), self.www.digest)
        self.assertIn("tcp/connect", self.dante.output(), self.log())

    def test_udp_through_dante(self):
        port = free_dual_port()
        echo_host, echo_port = self.echo.address
        forward = (f"address {{ {pbconfig.ip(echo_host)} }} port: {echo_port} networks: UDP")
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("forward", port, DOKODEMO, forward) +
            self.outbound([self.dante_port]), log_level="Info"))
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(client.close)
        client.settimeout(20)
        for payload in (b"one", os.urandom(1200), b"three"):
            client.sendto(payload, ("127.0.0.1", port))
            try:
                data, source = client.recvfrom(4096)
            except socket.timeout:
                self.fail("no answer through dante" + self.log())
            self.assertEqual((data, source), (payload, ("127.0.0.1", port)))
        self.assertIn("udp/udpassociate", self.dante.output(), self.log())


if __name__ == "__main__":
    unittest.main()
