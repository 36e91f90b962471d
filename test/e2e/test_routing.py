"""Routing and DNS end to end: curl through norrix's SOCKS inbound to local HTTP servers that
answer with the address the connection came from, so each answer tells which outbound carried
it (freedom outbounds sending from different loopback addresses, or a blackhole that drops the
session). Names are resolved by the DNS app: static hosts, and a real name server (dnsmasq)
serving a local zone on a loopback address and a high port."""

import http.server
import os
import shutil
import socket
import threading
import time
import unittest
import uuid

import geodata
import pbconfig
from harness import (NORRIX, NorrixTestCase, Process, free_dual_port, free_port, require_tool, run,
                     wait_port)

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
BLACKHOLE = "norrix.core.proxy.blackhole.Config"
ROUTER = "norrix.core.app.router.Config"
DNS = "norrix.core.app.dns.Config"


class WhoServer:
    """An HTTP server on one loopback address whose every answer is "<client ip> <own ip>"."""

    def __init__(self, host, port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = f"{self.client_address[0]} {host}".encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def ip_bytes(address):
    return pbconfig.quote(socket.inet_aton(address))


def freedom_out(tag, via, strategy="USE_IP4"):
    return pbconfig.outbound(tag, FREEDOM, f"domain_strategy: {strategy}",
                             f"via {{ ip: {ip_bytes(via)} }}")


def hosts(mapping):
    """static_hosts fields: name -> address, full-name matches."""
    return "".join(f'static_hosts {{ type: Full domain: "{name}" ip: {ip_bytes(addr)} }} '
                   for name, addr in mapping.items())


class RoutedTestCase(NorrixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")

    def fetch(self, url, socks_port, timeout=20):
        """What the server answered, or None when curl got nothing."""
        r = run([self.curl, "--silent", "--show-error", "--max-time", str(timeout), "--proxy",
                 f"socks5h://127.0.0.1:{socks_port}", url], timeout=timeout + 10)
        return r.stdout if r.returncode == 0 else None


class RoutingTest(RoutedTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.who = {host: WhoServer(host) for host in ("127.0.0.1", "127.0.0.5", "127.0.0.6",
                                                      "127.0.0.9")}
        # A second server on 127.0.0.1 whose port a rule blocks.
        cls.blocked_port = WhoServer("127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        for w in list(cls.who.values()) + [cls.blocked_port]:
            w.close()

    def start(self, strategy="AsIs"):
        self.socks = free_port()
        self.socks2 = free_port()
        rules = (
            f'domain_strategy: {strategy} '
            f'rule {{ tag: "block" {geodata.geosite_rule("ZZ-BLOCK")} }} '
            'rule { tag: "out-b" domain { type: RootDomain value: "via-b.test" } } '
            'rule { balancing_tag: "pool" domain { type: Full value: "pool.test" } } '
            f'rule {{ tag: "out-b" cidr {{ ip: {ip_bytes("127.0.0.5")} prefix: 32 }} }} '
            f'rule {{ tag: "block" {geodata.geoip_rule("ZZ-LOOP")} }} '
            f'rule {{ tag: "block" port_range {{ From: {self.blocked_port.port} '
            f'To: {self.blocked_port.port} }} }} '
            'rule { tag: "out-b" inbound_tag: "socks-2" } '
            f'rule {{ tag: "out-b" cidr {{ ip: {ip_bytes("127.0.0.9")} prefix: 32 }} }} '
            'balancing_rule { tag: "pool" outbound_selector: "pool-" }')
        dns = hosts({"plain.test": "127.0.0.1", "via-b.test": "127.0.0.1",
                     "x.blocked.test": "127.0.0.1", "pool.test": "127.0.0.1",
                     "nine.test": "127.0.0.9"})
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-1", self.socks, SOCKS) +
            pbconfig.inbound("socks-2", self.socks2, SOCKS) +
            freedom_out("direct", "127.0.0.2") + freedom_out("out-b", "127.0.0.3") +
            pbconfig.outbound("block", BLACKHOLE) +
            freedom_out("pool-1", "127.0.0.7") + freedom_out("pool-2", "127.0.0.8"),
            apps=[(ROUTER, rules), (DNS, dns)], log_level="Info"), self.socks)

    def test_rules_choose_the_outbound(self):
        self.start()
        p1 = self.who["127.0.0.1"].port
        cases = [
            ("default", f"http://plain.test:{p1}/", self.socks, "127.0.0.2 127.0.0.1"),
            ("ip target, default", f"http://127.0.0.1:{p1}/", self.socks, "127.0.0.2 127.0.0.1"),
            ("domain", f"http://via-b.test:{p1}/", self.socks, "127.0.0.3 127.0.0.1"),
            ("geosite list", f"http://x.blocked.test:{p1}/", self.socks, None),
            ("cidr", f"http://127.0.0.5:{self.who['127.0.0.5'].port}/", self.socks,
             "127.0.0.3 127.0.0.5"),
            ("geoip list", f"http://127.0.0.6:{self.who['127.0.0.6'].port}/", self.socks, None),
            ("port", f"http://127.0.0.1:{self.blocked_port.port}/", self.socks, None),
            ("inbound tag", f"http://plain.test:{p1}/", self.socks2, "127.0.0.3 127.0.0.1"),
            # AsIs: a domain is never resolved for routing.
            ("AsIs", f"http://nine.test:{self.who['127.0.0.9'].port}/", self.socks,
             "127.0.0.2 127.0.0.9"),
        ]
        for name, url, port, want in cases:
            with self.subTest(name):
                self.assertEqual(self.fetch(url, port), want, self.norrix_log(3000))
        self.assertIn("taking detour [out-b]", self.server.output())

    def test_balancer_spreads_over_its_outbounds(self):
        self.start()
        seen = set()
        for _ in range(40):
            got = self.fetch(f"http://pool.test:{self.who['127.0.0.1'].port}/", self.socks)
            self.assertIsNotNone(got, self.norrix_log(3000))
            seen.add(got.split()[0])
            if len(seen) == 2:
                break
        self.assertEqual(seen, {"127.0.0.7", "127.0.0.8"})

    def test_ip_if_non_match_routes_a_domain_by_its_address(self):
        self.start("IpIfNonMatch")
        got = self.fetch(f"http://nine.test:{self.who['127.0.0.9'].port}/", self.socks)
        self.assertEqual(got, "127.0.0.3 127.0.0.9", self.norrix_log(3000))
        self.assertIn("looking for IP for domain: nine.test", self.server.output())


QUORM_PROTOS = ["core/proxy/quorm/account.proto", "core/proxy/quorm/inbound/config.proto",
                "core/proxy/quorm/outbound/config.proto"]


def quorm_user(user_id, email=""):
    account = pbconfig.typed("norrix.core.proxy.quorm.Account",
                             f'id: "{user_id}" alter_id: 4 security_settings {{ type: AES128_GCM }}')
    return f'user {{ email: "{email}" level: 0 account {{ {account} }} }}'


class UserRoutingTest(RoutedTestCase):
    """Users authenticated by the Quorm inbound are routed by their e-mail: a norrix client per
    user (SOCKS in, Quorm out) in front of the routing server."""

    def setUp(self):
        super().setUp()
        self.protos = pbconfig.PROTOS
        pbconfig.PROTOS = pbconfig.PROTOS + QUORM_PROTOS
        self.addCleanup(setattr, pbconfig, "PROTOS", self.protos)
        self.who = WhoServer("127.0.0.1")
        self.addCleanup(self.who.close)

    def client(self, server_port, user_id):
        port = free_port()
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {server_port} "
                 f"{quorm_user(user_id)} }}")
        path = os.path.join(self.dir, f"client-{user_id}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(
                pbconfig.inbound("socks-in", port, SOCKS) +
                pbconfig.outbound("quorm-out", "norrix.core.proxy.quorm.outbound.Config", quorm)))
        proc = Process([NORRIX, "-config", path])
        self.addCleanup(proc.close)
        wait_port(port, proc=proc.proc)
        return port

    def test_rules_by_user(self):
        alice, bob = str(uuid.uuid4()), str(uuid.uuid4())
        port = free_port()
        users = quorm_user(alice, "alice@example.com") + quorm_user(bob, "Bob@example.com")
        rules = ('rule { tag: "out-b" user_email: "alice@example.com" } '
                 'rule { tag: "block" user_email: "bob@example.com" }')  # case matters
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("quorm-in", port, "norrix.core.proxy.quorm.inbound.Config", users) +
            freedom_out("direct", "127.0.0.2") + freedom_out("out-b", "127.0.0.3") +
            pbconfig.outbound("block", BLACKHOLE), apps=[(ROUTER, rules)]), port)
        url = f"http://127.0.0.1:{self.who.port}/"
        self.assertEqual(self.fetch(url, self.client(port, alice)), "127.0.0.3 127.0.0.1",
                         self.norrix_log(3000))
        self.assertEqual(self.fetch(url, self.client(port, bob)), "127.0.0.2 127.0.0.1",
                         self.norrix_log(3000))


class Dnsmasq:
    """dnsmasq in the foreground on one loopback address and port, answering a local zone and
    nothing else (no upstream, no hosts file), logging each query."""

    def __init__(self, address, port, records, ttl=600):
        exe = shutil.which("dnsmasq") or shutil.which("dnsmasq", path="/usr/sbin:/sbin")
        if exe is None:
            raise unittest.SkipTest("dnsmasq is not installed; run scripts/install-deps.sh --test")
        args = [exe, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--no-poll", f"--listen-address={address}", "--bind-interfaces", f"--port={port}",
                f"--local-ttl={ttl}", "--log-queries=extra", "--log-facility=-", "--pid-file=",
                "--user=root" if os.geteuid() == 0 else "--user=nobody"]
        for name, addr in records.items():
            args.append(f"--host-record={name},{addr}")
        self.proc = Process(args)
        self.address, self.port = address, port
        deadline = time.monotonic() + 20
        while "started, version" not in self.proc.output():
            if self.proc.proc.poll() is not None or time.monotonic() > deadline:
                out = self.proc.output()
                self.proc.close()
                raise AssertionError("dnsmasq did not start:\n" + out)
            time.sleep(0.05)

    def queries(self):
        return [line for line in self.proc.output().splitlines() if "query[" in line]

    def close(self):
        self.proc.close()


class UdpRecorder:
    """A UDP relay in front of a name server that keeps every query it passes on."""

    def __init__(self, upstream):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.upstream = upstream
        self.queries = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data, client = self.sock.recvfrom(4096)
            except OSError:
                return
            self.queries.append(data)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
                up.settimeout(5)
                up.sendto(data, self.upstream)
                try:
                    self.sock.sendto(up.recv(4096), client)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


class DnsAppTest(RoutedTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.www1 = WhoServer("127.0.0.1")
        cls.www5 = WhoServer("127.0.0.5", cls.www1.port)

    @classmethod
    def tearDownClass(cls):
        cls.www1.close()
        cls.www5.close()

    def dnsmasq(self, address, records, ttl=600):
        d = Dnsmasq(address, free_dual_port(), records, ttl)
        self.addCleanup(d.close)
        return d

    def start(self, dns_text):
        self.socks = free_port()
        self.start_norrix(pbconfig.server_config(
            pbconfig.inbound("socks-in", self.socks, SOCKS) + freedom_out("direct", "127.0.0.2"),
            apps=[(DNS, dns_text)], log_level="Debug"), self.socks)

    @staticmethod
    def name_server(address, port, extra=""):
        return (f"name_server {{ address {{ network: UDP address {{ ip: {ip_bytes(address)} }} "
                f"port: {port} }} {extra} }} ")

    def url(self, name):
        return f"http://{name}:{self.www1.port}/"

    def test_names_resolve_through_a_real_name_server_and_stay_cached(self):
        dig = shutil.which("dig")
        ns = self.dnsmasq("127.0.0.53", {"www.zone.test": "127.0.0.1"})
        if dig:  # the zone as an independent client sees it
            r = run([dig, "+short", "-p", str(ns.port), "@127.0.0.53", "www.zone.test", "A"])
            self.assertEqual(r.stdout.strip(), "127.0.0.1", r.stderr)
        self.start(self.name_server("127.0.0.53", ns.port))
        self.assertEqual(self.fetch(self.url("www.zone.test"), self.socks),
                         "127.0.0.2 127.0.0.1", self.norrix_log(3000) + ns.proc.output())
        self.assertTrue(any("www.zone.test" in q for q in ns.queries()), ns.proc.output())
        # The name server is gone; the answer is still cached (TTL 600).
        ns.close()
        self.assertEqual(self.fetch(self.url("www.zone.test"), self.socks), "127.0.0.2 127.0.0.1",
                         self.norrix_log(3000))
        # A name it never answered now fails.
        self.assertIsNone(self.fetch(self.url("other.zone.test"), self.socks, timeout=30))

    def test_static_hosts_win_and_prioritized_servers_are_asked_first(self):
        first = self.dnsmasq("127.0.0.53", {"www.zone.test": "127.0.0.1",
                                            "pick.zone.test": "127.0.0.1"})
        second = self.dnsmasq("127.0.0.54", {"pick.zone.test": "127.0.0.5"})
        self.start(hosts({"www.zone.test": "127.0.0.5"}) +
                   self.name_server("127.0.0.53", first.port) +
                   self.name_server("127.0.0.54", second.port,
                               'prioritized_domain { type: Subdomain domain: "pick.zone.test" }'))
        self.assertEqual(self.fetch(self.url("www.zone.test"), self.socks), "127.0.0.2 127.0.0.5",
                         self.norrix_log(3000))
        self.assertFalse(any("www.zone.test" in q for q in first.queries()))
        self.assertEqual(self.fetch(self.url("pick.zone.test"), self.socks),
                         "127.0.0.2 127.0.0.5", self.norrix_log(3000))
        self.assertFalse(any("pick.zone.test" in q for q in first.queries()))

    def test_client_subnet_reaches_the_server(self):
        ns = self.dnsmasq("127.0.0.53", {"www.zone.test": "127.0.0.1"})
        relay = UdpRecorder(("127.0.0.53", ns.port))
        self.addCleanup(relay.close)
        self.start(self.name_server("127.0.0.1", relay.port) + f"client_ip: {ip_bytes('192.0.2.77')}")
        self.assertEqual(self.fetch(self.url("www.zone.test"), self.socks), "127.0.0.2 127.0.0.1",
                         self.norrix_log(3000) + ns.proc.output())
        self.assertTrue(relay.queries)
        option = bytes.fromhex("0008" "0007" "0001" "18" "00" "c00002")
        for q in relay.queries:
            self.assertTrue(q.endswith(option), q.hex())

    def test_a_silent_server_times_out_and_the_next_one_answers(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        ns = self.dnsmasq("127.0.0.53", {"www.zone.test": "127.0.0.1"})
        self.start(self.name_server("127.0.0.1", silent.getsockname()[1]) +
                   self.name_server("127.0.0.53", ns.port))
        start = time.monotonic()
        self.assertEqual(self.fetch(self.url("www.zone.test"), self.socks), "127.0.0.2 127.0.0.1",
                         self.norrix_log(3000))
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 3.5)
        self.assertLess(took, 15)
        self.assertIn("failed to lookup ip for domain www.zone.test at server udp:127.0.0.1:",
                      self.server.output())


if __name__ == "__main__":
    unittest.main()
