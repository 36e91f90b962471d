"""The JSON example configurations in test/e2e/json, compiled by norrixctl and carrying curl's
traffic: the Quorm server with one inbound per transport (TCP, TLS, WebSocket, HTTP/2, mKCP,
QUIC) and a client per transport; a Shadowsocks server with ss-local (shadowsocks-libev) as its
client; an HTTP proxy with Basic credentials. Only the ports are rewritten (to free ones); the
certificate files the examples name are generated into the working directory of norrix."""

import json
import os
import socket
import tempfile
import unittest

from harness import (NORRIX, HttpFileServer, Process, free_dual_port, free_port, make_certificate,
                     require_tool, run, socks_download, wait_port, wait_udp_port)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json")
TRANSPORTS = ("tcp", "tls", "ws", "h2", "mkcp", "quic")
DATAGRAM = ("mkcp", "quic")


def load(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return json.load(f)


class JsonExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.openssl = require_tool("openssl")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.http = None
        try:
            cls.http = HttpFileServer(cls.dir)
            make_certificate(cls.openssl, cls.dir, "norrix.test")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.http is not None:
            cls.http.close()
        cls.tmp.cleanup()

    def start(self, name, config):
        """Writes the configuration, has `norrix -test` accept it, then runs it (in the directory
        holding cert.pem and key.pem, which the examples name relative to it)."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(config, f)
        r = run([NORRIX, "-test", "-config", path], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        proc = Process([NORRIX, "-config", path], cwd=self.dir)
        self.addCleanup(proc.close)
        return proc

    def test_quorm_over_each_transport(self):
        server_config = load("quorm-server.json")
        ports = {}
        for inbound in server_config["inbounds"]:
            kind = socket.SOCK_DGRAM if inbound["tag"] in DATAGRAM else socket.SOCK_STREAM
            inbound["port"] = ports[inbound["tag"]] = free_port(kind)
        self.assertEqual(sorted(ports), sorted(TRANSPORTS))
        server = self.start("quorm-server.json", server_config)
        for tag, port in ports.items():
            if tag in DATAGRAM:
                wait_udp_port(server, port)
            else:
                wait_port(port, proc=server.proc)
        for transport in TRANSPORTS:
            with self.subTest(transport=transport):
                config = load(f"quorm-client-{transport}.json")
                socks_port = config["inbounds"][0]["port"] = free_port()
                config["outbounds"][0]["settings"]["qnext"][0]["port"] = ports[transport]
                client = self.start(f"quorm-client-{transport}.json", config)
                wait_port(socks_port, proc=client.proc)
                r, digest = socks_download(self.curl, socks_port, self.http.url(),
                                           os.path.join(self.dir, f"download-{transport}"))
                logs = (r.stderr + "\n--- client ---\n" + client.output()[-3000:] +
                        "\n--- server ---\n" + server.output()[-3000:])
                self.assertEqual(r.returncode, 0, logs)
                self.assertEqual(digest, self.http.digest, logs)
                client.close()

    def test_shadowsocks_server_with_ss_local(self):
        ss_local = require_tool("ss-local")
        config = load("shadowsocks-server.json")
        settings = config["inbounds"][0]["settings"]
        port = config["inbounds"][0]["port"] = free_dual_port()
        server = self.start("shadowsocks-server.json", config)
        wait_port(port, proc=server.proc)
        local_port = free_port()
        local = Process([ss_local, "-s", "127.0.0.1", "-p", str(port), "-b", "127.0.0.1",
                         "-l", str(local_port), "-k", settings["password"], "-m",
                         settings["method"]])
        self.addCleanup(local.close)
        wait_port(local_port, proc=local.proc)
        r, digest = socks_download(self.curl, local_port, self.http.url(),
                                   os.path.join(self.dir, "download-ss"))
        logs = r.stderr + local.output()[-2000:] + server.output()[-3000:]
        self.assertEqual(r.returncode, 0, logs)
        self.assertEqual(digest, self.http.digest, logs)

    def test_http_proxy_with_basic_credentials(self):
        config = load("http-proxy.json")
        account = config["inbounds"][0]["settings"]["accounts"][0]
        port = config["inbounds"][0]["port"] = free_port()
        server = self.start("http-proxy.json", config)
        wait_port(port, proc=server.proc)
        out = os.path.join(self.dir, "download-http")
        right = f"{account['user']}:{account['pass']}"
        cases = (("right credentials", ["--proxy-user", right], "200"),
                 ("no credentials", [], "407"),
                 ("wrong password", ["--proxy-user", f"{account['user']}:guess"], "407"))
        for what, extra, status in cases:
            with self.subTest(what):
                if os.path.exists(out):
                    os.unlink(out)
                r = run([self.curl, "--silent", "--max-time", "60", "--proxy",
                         f"http://127.0.0.1:{port}", *extra, "--output", out, "--write-out",
                         "%{http_code}", self.http.url()])
                self.assertEqual(r.stdout, status, r.stderr + server.output()[-3000:])
                if status == "200":
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), self.http.content)


if __name__ == "__main__":
    unittest.main()
