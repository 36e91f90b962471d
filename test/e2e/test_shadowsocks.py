"""Shadowsocks against shadowsocks-libev, for every cipher both implement: ss-local as the client
of the norrix inbound, and the norrix outbound (behind the norrix SOCKS inbound) as the client of
ss-server; curl downloads with checksums over TCP and PySocks datagrams to a UDP echo."""

import os
import socket
import tempfile
import unittest

import pbconfig
from harness import (HttpFileServer, NorrixTestCase, Process, UdpEcho, free_dual_port, free_port,
                     import_pysocks, require_tool, run, sha256_file, wait_port)

pbconfig.PROTOS = pbconfig.PROTOS + ["core/proxy/shadowsocks/config.proto"]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
SS_IN = "norrix.core.proxy.shadowsocks.ServerConfig"
SS_OUT = "norrix.core.proxy.shadowsocks.ClientConfig"
ACCOUNT = "norrix.core.proxy.shadowsocks.Account"

# Our cipher types and shadowsocks-libev's names for them.
CIPHERS = [
    ("AES_128_CFB", "aes-128-cfb"),
    ("AES_256_CFB", "aes-256-cfb"),
    ("CHACHA20", "chacha20"),
    ("CHACHA20_IETF", "chacha20-ietf"),
    ("AES_128_GCM", "aes-128-gcm"),
    ("AES_256_GCM", "aes-256-gcm"),
    ("CHACHA20_POLY1305", "chacha20-ietf-poly1305"),
]
PASSWORD = "correct horse battery staple"


def account(cipher, password=PASSWORD, ota="Disabled"):
    return pbconfig.typed(ACCOUNT, f'password: "{password}" cipher_type: {cipher} ota: {ota}')


def ss_inbound(tag, port, cipher, password=PASSWORD):
    text = f"udp_enabled: true user {{ account {{ {account(cipher, password)} }} }}"
    return pbconfig.inbound(tag, port, SS_IN, text)


class ShadowsocksTest(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.ss_local = require_tool("ss-local")
        cls.ss_server = require_tool("ss-server")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.www = HttpFileServer(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.www.close()
        cls.tmp.cleanup()

    def setUp(self):
        super().setUp()
        self.socks = import_pysocks()
        self.echo = UdpEcho()
        self.addCleanup(self.echo.close)

    def peer(self, args, port):
        """Starts a shadowsocks-libev program and waits for its TCP port."""
        proc = Process(args)
        self.addCleanup(proc.close)
        try:
            wait_port(port, proc=proc.proc)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{proc.output()}") from e
        return proc

    def fetch_through(self, socks_port, what):
        out = os.path.join(self.dir, "download")
        if os.path.exists(out):
            os.unlink(out)
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--socks5-hostname", f"127.0.0.1:{socks_port}", self.www.url()])
        self.assertEqual(r.returncode, 0, f"{what}: {r.stderr}{self.norrix_log(3000)}")
        self.assertEqual(sha256_file(out), self.www.digest, what)

    def udp_through(self, socks_port, what):
        s = self.socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(20)
        s.set_proxy(self.socks.SOCKS5, "127.0.0.1", socks_port)
        self.addCleanup(s.close)
        for payload in (b"x", os.urandom(1200)):
            s.sendto(payload, self.echo.address)
            data, _ = s.recvfrom(4096)
            self.assertEqual(data, payload, f"{what}{self.norrix_log(3000)}")
        s.close()

    def test_ss_local_to_norrix_inbound(self):
        ports = {cipher: free_dual_port() for cipher, _ in CIPHERS}
        handlers = "".join(ss_inbound(f"ss-{c}", ports[c], c) for c, _ in CIPHERS)
        self.start_norrix(pbconfig.server_config(
            handlers + pbconfig.outbound("direct", FREEDOM), log_level="Info"))
        for cipher, method in CIPHERS:
            with self.subTest(cipher):
                local = free_dual_port()
                self.peer([self.ss_local, "-s", "127.0.0.1", "-p", str(ports[cipher]), "-b",
                           "127.0.0.1", "-l", str(local), "-k", PASSWORD, "-m", method, "-u"],
                          local)
                self.fetch_through(local, cipher)
                self.udp_through(local, cipher)

    def test_norrix_outbound_to_ss_server(self):
        for cipher, method in CIPHERS:
            with self.subTest(cipher):
                server = free_dual_port()
                self.peer([self.ss_server, "-s", "127.0.0.1", "-p", str(server), "-k", PASSWORD,
                           "-m", method, "-u"], server)
                port = free_dual_port()
                endpoint = (f"address {{ {pbconfig.ip('127.0.0.1')} }} port: {server} "
                            f"user {{ account {{ {account(cipher)} }} }}")
                self.start_norrix(pbconfig.server_config(
                    pbconfig.inbound("socks-in", port, SOCKS, "udp_enabled: true") +
                    pbconfig.outbound("ss-out", SS_OUT, f"server {{ {endpoint} }}")))
                self.fetch_through(port, cipher)
                self.udp_through(port, cipher)
                self.server.close()

    def test_bad_clients_end_alone(self):
        port = free_dual_port()
        self.start_norrix(pbconfig.server_config(
            ss_inbound("ss", port, "AES_256_GCM") + pbconfig.outbound("direct", FREEDOM),
            log_level="Info"))
        local = free_dual_port()
        self.peer([self.ss_local, "-s", "127.0.0.1", "-p", str(port), "-b", "127.0.0.1", "-l",
                   str(local), "-k", PASSWORD, "-m", "aes-256-gcm", "-u"], local)
        # A wrong password (a forged tag as far as the server can tell), a short salt, garbage:
        # each connection ends on its own and the good client behind them is served.
        wrong = free_dual_port()
        self.peer([self.ss_local, "-s", "127.0.0.1", "-p", str(port), "-b", "127.0.0.1", "-l",
                   str(wrong), "-k", "not the password", "-m", "aes-256-gcm"], wrong)
        r = run([self.curl, "--silent", "--max-time", "20", "--output", os.devnull,
                 "--socks5-hostname", f"127.0.0.1:{wrong}", self.www.url()])
        self.assertNotEqual(r.returncode, 0)
        for junk in (os.urandom(10), os.urandom(300)):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                c.sendall(junk)
                c.shutdown(socket.SHUT_WR)
                self.assertEqual(c.recv(100), b"")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(os.urandom(40), ("127.0.0.1", port))
        self.wait_log("failed to create request from: ")
        self.wait_log("message authentication failed")
        self.wait_log("dropping invalid UDP packet from: ")
        self.fetch_through(local, "after bad clients")
        self.udp_through(local, "after bad clients")


if __name__ == "__main__":
    unittest.main()
