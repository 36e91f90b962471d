"""WebSocket and HTTP/2 transports end to end: curl -> norrix client (SOCKS inbound, Quorm outbound
over ws, wss or h2) -> norrix server (Quorm inbound over the same transport, freedom) -> a local
HTTP server, checksum compared; the same pair through nginx as the WebSocket reverse proxy, with
its X-Forwarded-For in the server's access log; 16 parallel fetches sharing one HTTP/2 connection;
and independent clients (python3-websockets, curl --http2, nghttp) against the server side."""

import concurrent.futures
import os
import re
import subprocess
import tempfile
import unittest
import uuid

import pbconfig
from harness import (HttpFileServer, NORRIX, Process, free_port, make_certificate, require_tool,
                     run, socks_download, wait_port)

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
    "core/transport/internet/tls/config.proto",
    "core/transport/internet/websocket/config.proto",
    "core/transport/internet/http/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
TLS = "norrix.core.transport.internet.tls.Config"
WS = "norrix.core.transport.internet.websocket.Config"
H2 = "norrix.core.transport.internet.http.Config"
SERVER_NAME = "norrix.test"
USER_ID = str(uuid.uuid4())
SYSTEM_PYTHON = "/usr/bin/python3"


def user():
    account = pbconfig.typed(
        ACCOUNT, f'id: "{USER_ID}" alter_id: 4 security_settings {{ type: AES128_GCM }}')
    return f'user {{ email: "alice@example.com" level: 0 account {{ {account} }} }}'


def stream(protocol, settings_type, settings_text, tls_text=None):
    text = (f'stream_settings {{ protocol_name: "{protocol}" transport_settings {{ '
            f'protocol_name: "{protocol}" '
            f"settings {{ {pbconfig.typed(settings_type, settings_text)} }} }} ")
    if tls_text is not None:
        text += (f'security_type: "{TLS}" '
                 f"security_settings {{ {pbconfig.typed(TLS, tls_text)} }} ")
    return text + "}"


def inbound(tag, port, proxy_type, proxy_text="", stream_text=""):
    return pbconfig.inbound(tag, port, proxy_type, proxy_text, receiver_extra=stream_text)


def outbound(tag, proxy_type, proxy_text="", sender_text=""):
    return pbconfig.outbound(tag, proxy_type, proxy_text, sender_text)


class WsH2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.openssl = require_tool("openssl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.http = cls.server = None
        try:
            cls.http = HttpFileServer(cls.dir)
            cls.http_port, cls.digest = cls.http.port, cls.http.digest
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
        cls.tmp.cleanup()

    @classmethod
    def make_certificate(cls):
        cls.cert_file, cls.cert_pem, cls.key_pem = make_certificate(cls.openssl, cls.dir,
                                                                    SERVER_NAME)

    @classmethod
    def server_tls(cls):
        return (f"certificate {{ Certificate: {pbconfig.quote(cls.cert_pem)} "
                f"Key: {pbconfig.quote(cls.key_pem)} }}")

    def client_tls(self):
        return (f'server_name: "{SERVER_NAME}" certificate {{ '
                f"Certificate: {pbconfig.quote(self.cert_pem)} usage: AUTHORITY_VERIFY }}")

    @classmethod
    def start_server(cls):
        cls.ports = {name: free_port() for name in ("ws", "wss", "h2")}
        handlers = (
            inbound("ws", cls.ports["ws"], QUORM_IN, user(),
                    stream("websocket", WS, 'path: "/ws"')) +
            inbound("wss", cls.ports["wss"], QUORM_IN, user(),
                    stream("websocket", WS, 'path: "wss"', cls.server_tls())) +
            inbound("h2", cls.ports["h2"], QUORM_IN, user(),
                    stream("http", H2, f'host: "{SERVER_NAME}" path: "/h2"', cls.server_tls())) +
            outbound("direct", FREEDOM))
        path = os.path.join(cls.dir, "server.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, log_level="Info", access_log=True))
        cls.server = Process([NORRIX, "-config", path])
        for port in cls.ports.values():
            wait_port(port, proc=cls.server.proc)

    def start_client(self, name, protocol, settings_type, settings_text, port, tls=False,
                     via=None):
        socks_port = free_port()
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {port} "
                 f"{user()} }}")
        sender = stream(protocol, settings_type, settings_text,
                        self.client_tls() if tls else None)
        if via:
            sender = f"via {{ {pbconfig.ip(via)} }} " + sender
        handlers = (inbound("socks-in", socks_port, SOCKS,
                            f"address {{ {pbconfig.ip('127.0.0.1')} }}") +
                    outbound("quorm-out", QUORM_OUT, quorm, sender))
        path = os.path.join(self.dir, f"client-{name}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, log_level="Info"))
        client = Process([NORRIX, "-config", path])
        self.addCleanup(client.close)
        wait_port(socks_port, proc=client.proc)
        return socks_port, client

    def log(self, client, extra=""):
        return (extra + "\n--- client ---\n" + client.output()[-3000:] +
                "\n--- server ---\n" + self.server.output()[-3000:])

    def fetch(self, socks_port, index=0):
        return socks_download(self.curl, socks_port, f"http://127.0.0.1:{self.http_port}/file.bin",
                              os.path.join(self.dir, f"download-{socks_port}-{index}"))

    def test_download_over_each_transport(self):
        cases = [
            ("ws", "websocket", WS, 'path: "ws"', self.ports["ws"], False),
            ("wss", "websocket", WS, 'path: "/wss"', self.ports["wss"], True),
            ("h2", "http", H2, f'host: "{SERVER_NAME}" path: "/h2"', self.ports["h2"], True),
        ]
        for name, protocol, settings_type, text, port, tls in cases:
            with self.subTest(transport=name):
                socks_port, client = self.start_client(name, protocol, settings_type, text, port,
                                                       tls)
                r, digest = self.fetch(socks_port)
                self.assertEqual(r.returncode, 0, self.log(client, r.stderr))
                self.assertEqual(digest, self.digest, self.log(client))
                client.close()

    def test_parallel_h2_fetches_share_one_connection(self):
        socks_port, client = self.start_client(
            "h2-parallel", "http", H2, f'host: "{SERVER_NAME}" path: "/h2/"', self.ports["h2"],
            True)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda i: self.fetch(socks_port, i), range(16)))
        for r, digest in results:
            self.assertEqual(r.returncode, 0, self.log(client, r.stderr))
            self.assertEqual(digest, self.digest, self.log(client))
        self.assertEqual(client.output().count("opened HTTP/2 connection to "), 1,
                         self.log(client))
        self.assertGreaterEqual(client.output().count("dialing HTTP/2 to "), 16, self.log(client))

    def test_behind_nginx(self):
        nginx = require_tool("nginx")
        nginx_port = free_port()
        prefix = os.path.join(self.dir, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log info;
events {{ worker_connections 64; }}
http {{
  access_log {prefix}/logs/access.log;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{nginx_port};
    location /ws {{
      proxy_pass http://127.0.0.1:{self.ports["ws"]};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_read_timeout 120s;
    }}
  }}
}}
""")
        proc = Process([nginx, "-p", prefix, "-c", conf])
        self.addCleanup(proc.close)
        wait_port(nginx_port, proc=proc.proc)
        # The client dials nginx from 127.0.0.5, which only nginx's X-Forwarded-For tells the
        # server (nginx itself connects from 127.0.0.1).
        socks_port, client = self.start_client("nginx", "websocket", WS, 'path: "/ws"',
                                               nginx_port, via="127.0.0.5")
        r, digest = self.fetch(socks_port)
        self.assertEqual(r.returncode, 0, self.log(client, r.stderr))
        self.assertEqual(digest, self.digest, self.log(client))
        self.assertRegex(self.server.output(),
                         re.compile(r"127\.0\.0\.5:\d+ accepted tcp:127\.0\.0\.1:" +
                                    str(self.http_port)), self.log(client))
        with open(os.path.join(prefix, "logs", "access.log")) as f:
            self.assertIn('"GET /ws HTTP/1.1" 101', f.read())

    def test_websocket_clients(self):
        if subprocess.run([SYSTEM_PYTHON, "-c", "import websockets"],
                          capture_output=True).returncode != 0:
            self.skipTest("python3-websockets is not installed")
        script = """
import asyncio, sys, websockets
async def main(url):
    try:
        async with websockets.connect(url, open_timeout=10) as ws:
            print("open")
    except websockets.exceptions.InvalidStatusCode as e:
        print("status", e.status_code)
asyncio.run(main(sys.argv[1]))
"""
        for path, want in (("/ws", "open"), ("/ws/", "status 404"), ("/other", "status 404")):
            with self.subTest(path=path):
                r = run([SYSTEM_PYTHON, "-c", script, f"ws://127.0.0.1:{self.ports['ws']}{path}"])
                self.assertEqual(r.stdout.strip(), want, r.stderr + self.server.output()[-2000:])

    def test_http2_clients(self):
        port = self.ports["h2"]
        connect_to = f"{SERVER_NAME}:443:127.0.0.1:{port}"
        cases = (("/h2", "PUT", "200"), ("/h2/more", "PUT", "200"), ("/h2x", "GET", "200"),
                 ("/other", "PUT", "404"), ("/", "GET", "404"))
        for path, method, want in cases:
            with self.subTest(path=path, method=method):
                # The body may still be on its way when a refused request is answered: the
                # server must not reset the stream under it (curl then drops the answer).
                r = run([self.curl, "--silent", "--show-error", "--http2", "--cacert",
                         self.cert_file, "--connect-to", connect_to, "--max-time", "10", "-X",
                         method, "--data-binary", "not quorm", "-o", "/dev/null", "-w",
                         "%{http_code}", f"https://{SERVER_NAME}/{path.lstrip('/')}"])
                self.assertEqual(r.stdout, want, r.stderr)
        # A host with a port is another host.
        r = run([self.curl, "--silent", "--http2", "--cacert", self.cert_file, "--resolve",
                 f"{SERVER_NAME}:{port}:127.0.0.1", "--max-time", "10", "-o", "/dev/null",
                 "-w", "%{http_code}", f"https://{SERVER_NAME}:{port}/h2"])
        self.assertEqual(r.stdout, "404", r.stderr)
        nghttp = require_tool("nghttp")
        r = run([nghttp, "-v", "-H", f":authority: {SERVER_NAME}",
                 f"https://127.0.0.1:{port}/other"])
        self.assertIn(":status: 404", r.stdout, r.stdout[-2000:] + r.stderr)


if __name__ == "__main__":
    unittest.main()
