"""mKCP end to end: curl -> norrix client (SOCKS inbound, Quorm outbound over mKCP) -> norrix
server (Quorm inbound over mKCP, freedom) -> a local HTTP server, with the downloads' checksums
compared; on loopback, and across the lossy link (lossylink: 5% loss and 30 ms delay each way)
between two network namespaces."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

import pbconfig
from harness import BIN_DIR, NORRIX, Process, free_port, require_tool, run, serve_directory, \
    wait_port
from netns import Netns

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
    "core/transport/internet/kcp/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
KCP = "norrix.core.transport.internet.kcp.Config"
LOSSYLINK = os.path.join(BIN_DIR, "lossylink")
USER_ID = str(uuid.uuid4())


def user():
    account = pbconfig.typed(
        ACCOUNT, f'id: "{USER_ID}" alter_id: 4 security_settings {{ type: AES128_GCM }}')
    return f'user {{ level: 0 account {{ {account} }} }}'


def stream(transport, kcp_text=""):
    if transport == "tcp":
        return 'stream_settings { protocol_name: "tcp" }'
    return (f'stream_settings {{ protocol_name: "mkcp" transport_settings {{ protocol_name: "mkcp" '
            f"settings {{ {pbconfig.typed(KCP, kcp_text)} }} }} }}")


def server_config(listen, port, transport, kcp_text=""):
    receiver = pbconfig.typed(
        "norrix.core.app.proxyman.ReceiverConfig",
        f"port_range {{ From: {port} To: {port} }} listen {{ {pbconfig.ip(listen)} }} "
        + stream(transport, kcp_text))
    handlers = (f'inbound {{ tag: "quorm-in" receiver_settings {{ {receiver} }} '
                f"proxy_settings {{ {pbconfig.typed(QUORM_IN, user())} }} }}\n" +
                pbconfig.outbound("direct", FREEDOM))
    return pbconfig.server_config(handlers)


def client_config(socks_port, server, port, transport, kcp_text=""):
    quorm = f"Receiver {{ address {{ {pbconfig.ip(server)} }} port: {port} {user()} }}"
    handlers = (pbconfig.inbound("socks-in", socks_port, SOCKS,
                                 f"address {{ {pbconfig.ip('127.0.0.1')} }}") +
                pbconfig.outbound("quorm-out", QUORM_OUT, quorm, stream(transport, kcp_text)))
    return pbconfig.server_config(handlers)


def wait_started(proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if " started" in proc.output():
            return
        if proc.proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError("norrix did not start:\n" + proc.output()[-3000:])


class Pair:
    """A Quorm server and client norrix over the given transport; each may run in a namespace."""

    def __init__(self, directory, transport, server_ip, client_prefix=(), server_prefix=(),
                 kcp_text="", client_netns=None):
        self.procs = []
        self.port = free_port()
        self.socks_port = free_port()
        spath = os.path.join(directory, f"server-{transport}.pb")
        with open(spath, "wb") as f:
            f.write(server_config(server_ip, self.port, transport, kcp_text))
        cpath = os.path.join(directory, f"client-{transport}.pb")
        with open(cpath, "wb") as f:
            f.write(client_config(self.socks_port, server_ip, self.port, transport, kcp_text))
        self.server = Process([*server_prefix, NORRIX, "-config", spath])
        self.procs.append(self.server)
        wait_started(self.server)
        self.client = Process([*client_prefix, NORRIX, "-config", cpath])
        self.procs.append(self.client)
        wait_port(self.socks_port, proc=self.client.proc, netns=client_netns)

    def logs(self):
        return ("\n--- client ---\n" + self.client.output()[-3000:] +
                "\n--- server ---\n" + self.server.output()[-3000:])

    def close(self):
        for p in self.procs:
            p.close()


class MkcpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.www = os.path.join(cls.dir, "www")
        os.mkdir(cls.www)
        cls.content = os.urandom(3 * 1024 * 1024 + 77)
        cls.digest = hashlib.sha256(cls.content).hexdigest()
        with open(os.path.join(cls.www, "file.bin"), "wb") as f:
            f.write(cls.content)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def download(self, socks_port, http_host, http_port, prefix=(), timeout=120):
        out = os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([*prefix, self.curl, "--silent", "--show-error", "--max-time", str(timeout),
                 "--output", out, "--proxy", f"socks5h://127.0.0.1:{socks_port}",
                 f"http://{http_host}:{http_port}/file.bin"], timeout=timeout + 30)
        digest = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        return r, digest

    def test_download_on_loopback(self):
        http_port, http = serve_directory(self.www)
        self.addCleanup(http.close)
        for kcp_text in ("", "mtu { value: 1200 } tti { value: 20 } congestion: true"):
            pair = Pair(self.dir, "mkcp", "127.0.0.1", kcp_text=kcp_text)
            self.addCleanup(pair.close)
            for _ in range(2):
                r, digest = self.download(pair.socks_port, "127.0.0.1", http_port)
                self.assertEqual(r.returncode, 0, r.stderr + pair.logs())
                self.assertEqual(digest, self.digest, pair.logs())
            pair.close()

    def test_download_across_a_lossy_link(self):
        if not os.path.exists(LOSSYLINK):
            self.skipTest(f"{LOSSYLINK} is not built")
        if not os.path.exists("/dev/net/tun"):
            self.skipTest("no /dev/net/tun")
        tag = uuid.uuid4().hex[:6]
        a, b = Netns(f"mkcp-a-{tag}"), Netns(f"mkcp-b-{tag}")
        self.addCleanup(a.delete)
        self.addCleanup(b.delete)
        link = subprocess.Popen([LOSSYLINK, "--ns-a", a.name, "--ns-b", b.name,
                                 "--addr-a", "10.201.0.1/24", "--addr-b", "10.201.0.2/24",
                                 "--loss", "5", "--delay-ms", "30", "--reorder", "1",
                                 "--seed", "19"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (link.terminate(), link.wait(10)))
        ready = link.stdout.readline()
        if ready.strip() != "ready":
            link.wait(10)
            self.skipTest(f"lossylink could not make its devices: {link.stderr.read()}")
        http_port, http = serve_directory(self.www, host="10.201.0.2", prefix=b.prefix(),
                                          netns=b)
        self.addCleanup(http.close)
        pair = Pair(self.dir, "mkcp", "10.201.0.2", client_prefix=a.prefix(),
                    server_prefix=b.prefix(), client_netns=a)
        self.addCleanup(pair.close)
        r, digest = self.download(pair.socks_port, "10.201.0.2", http_port, prefix=a.prefix(),
                                  timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr + pair.logs())
        self.assertEqual(digest, self.digest, pair.logs())


if __name__ == "__main__":
    unittest.main()
