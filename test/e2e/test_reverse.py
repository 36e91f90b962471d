"""Reverse proxy end to end: a bridge norrix that accepts nothing dials a portal norrix through a
Quorm outbound; curl asks the portal's SOCKS inbound for a file that only the bridge side can
reach (the portal's own default outbound is a blackhole), so every byte crosses the reverse
tunnel. Also: 32 parallel fetches, the bridge coming back after the portal restarts, and a
connection that carried more than 256 sessions being drained for a new one."""

import os
import re
import socket
import time
import unittest
import uuid
from concurrent.futures import ThreadPoolExecutor

import pbconfig
import sockswire
from harness import (NORRIX, HttpFileServer, NorrixTestCase, Process, free_port, require_tool,
                     run, socks_download, wait_port)

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/app/reverse/config.proto",
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
]

SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
BLACKHOLE = "norrix.core.proxy.blackhole.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"
ROUTER = "norrix.core.app.router.Config"
REVERSE = "norrix.core.app.reverse.Config"

DOMAIN = "tunnel.reverse.test"
# The portal logs this once per bridge connection it has taken (the control session opening).
CONTROL_OPENED = "dispatching request to udp:control.reverse.norrix.invalid:0"
PARALLEL = 32


def quorm_user(user_id):
    account = pbconfig.typed(
        ACCOUNT, f'id: "{user_id}" alter_id: 0 security_settings {{ type: AES128_GCM }}')
    return f'user {{ level: 0 account {{ {account} }} }}'


def portal_config(quorm_port, socks_port, user_id):
    """Quorm inbound for bridges, SOCKS inbound for users, both routed to the portal; anything
    else goes to the default blackhole."""
    handlers = (pbconfig.inbound("tunnel-in", quorm_port, QUORM_IN, quorm_user(user_id)) +
                pbconfig.inbound("user-in", socks_port, SOCKS,
                                 f"address {{ {pbconfig.ip('127.0.0.1')} }}") +
                pbconfig.outbound("block", BLACKHOLE))
    # Users may not name the bridges' domain: they would become a bridge.
    router = (f'rule {{ tag: "block" domain {{ type: Full value: "{DOMAIN}" }} '
              'inbound_tag: "user-in" } '
              f'rule {{ tag: "portal" domain {{ type: Full value: "{DOMAIN}" }} '
              'inbound_tag: "tunnel-in" } '
              'rule { tag: "portal" inbound_tag: "user-in" }')
    reverse = f'portal_config {{ tag: "portal" domain: "{DOMAIN}" }}'
    return pbconfig.server_config(handlers, apps=[(ROUTER, router), (REVERSE, reverse)],
                                  log_level="Info")


def bridge_config(quorm_port, user_id):
    """No inbound at all: the bridge's connection to the portal goes out through Quorm, the
    sessions the portal opens leave through freedom."""
    quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {quorm_port} "
             f"{quorm_user(user_id)} }}")
    handlers = pbconfig.outbound("direct", FREEDOM) + pbconfig.outbound("to-portal", QUORM_OUT,
                                                                       quorm)
    router = (f'rule {{ tag: "to-portal" domain {{ type: Full value: "{DOMAIN}" }} }} '
              'rule { tag: "direct" inbound_tag: "bridge" }')
    reverse = f'bridge_config {{ tag: "bridge" domain: "{DOMAIN}" }}'
    return pbconfig.server_config(handlers, apps=[(ROUTER, router), (REVERSE, reverse)],
                                  log_level="Warning")


def tunnel_connections(port):
    """The established connections to the portal's Quorm port (server ends) with the bytes each
    has received so far, keyed by the peer's port."""
    r = run(["ss", "-Htin", "state", "established", f"( sport = :{port} )"])
    out = {}
    peer = None
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4 and ":" in fields[-1] and not line.startswith(("\t", " ")):
            peer = int(fields[-1].rsplit(":", 1)[1])
            out[peer] = 0
            continue
        m = re.search(r"bytes_received:(\d+)", line)
        if m and peer is not None:
            out[peer] = int(m.group(1))
    return out


def socks_get(socks_port, http_port, path):
    """One HTTP/1.0 GET through the SOCKS inbound; the response's bytes."""
    with socket.create_connection(("127.0.0.1", socks_port), timeout=20) as s:
        s.sendall(b"\x05\x01\x00")
        assert sockswire.recv_exact(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00" + sockswire.ipv4_address("127.0.0.1", http_port))
        reply = sockswire.recv_exact(s, 10)
        assert reply[:2] == b"\x05\x00", reply
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        return sockswire.read_to_end(s)


class ReverseTest(NorrixTestCase):
    def setUp(self):
        super().setUp()
        self.curl = require_tool("curl")
        require_tool("protoc")
        require_tool("ss")
        self.user_id = str(uuid.uuid4())
        self.files = HttpFileServer(self.dir)
        self.addCleanup(self.files.close)
        with open(os.path.join(self.files.root, "small.txt"), "wb") as f:
            f.write(b"small")
        self.quorm_port = free_port()
        self.socks_port = free_port()
        self.portal_pb = portal_config(self.quorm_port, self.socks_port, self.user_id)
        self.start_norrix(self.portal_pb, self.socks_port)
        path = os.path.join(self.dir, "bridge.pb")
        with open(path, "wb") as f:
            f.write(bridge_config(self.quorm_port, self.user_id))
        self.bridge = Process([NORRIX, "-config", path])
        self.addCleanup(self.bridge.close)
        self.wait_bridges(1)

    def logs(self, extra=""):
        return (f"{extra}\n--- bridge ---\n{self.bridge.output()[-3000:]}" + self.norrix_log())

    def wait_bridges(self, n, timeout=20.0):
        """Waits until the portal has taken n bridge connections since it started."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.server.output().count(CONTROL_OPENED) >= n:
                return
            time.sleep(0.05)
        self.fail(f"the portal never took {n} bridge connections" + self.logs())

    def wait_tunnels(self, n, timeout=20.0, exactly=False):
        """Waits until n bridge connections (at least, or exactly) are established; returns
        them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            conns = tunnel_connections(self.quorm_port)
            if len(conns) == n or (len(conns) > n and not exactly):
                return conns
            time.sleep(0.05)
        self.fail(f"never {n} bridge connections" + self.logs())

    def fetch(self, name="fetch"):
        r, digest = socks_download(self.curl, self.socks_port, self.files.url(),
                                   os.path.join(self.dir, name))
        return r, digest

    def assert_fetch(self, name="fetch"):
        r, digest = self.fetch(name)
        self.assertEqual(r.returncode, 0, self.logs(r.stderr))
        self.assertEqual(digest, self.files.digest, self.logs())

    def test_fetch_through_the_bridge(self):
        self.assert_fetch()
        # Without the bridge the portal has nowhere to send users' sessions.
        self.assertEqual(self.bridge.stop(), 0, self.logs())
        self.assertNotIn("Sanitizer", self.bridge.output())
        self.wait_tunnels(0, exactly=True)
        r, digest = self.fetch("after")
        self.assertNotEqual(r.returncode, 0)
        self.assertIsNone(digest)
        self.wait_log("failed to process reverse connection")

    def test_parallel_fetches(self):
        with ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(lambda i: self.fetch(f"fetch-{i}"), range(PARALLEL)))
        for r, digest in results:
            self.assertEqual(r.returncode, 0, self.logs(r.stderr))
            self.assertEqual(digest, self.files.digest, self.logs())

    def test_bridge_reconnects_after_portal_restart(self):
        self.assert_fetch()
        # The portal stops while the bridge's connection is open: cleanly, and the bridge stays.
        self.assertEqual(self.server.stop(), 0, self.logs())
        self.assertNotIn("Sanitizer", self.server.output())
        self.start_norrix(self.portal_pb, self.socks_port)
        self.wait_bridges(1)
        self.assert_fetch("again")
        self.assertIsNone(self.bridge.proc.poll())

    def test_drain_moves_new_sessions_to_a_new_connection(self):
        first = self.wait_tunnels(1)
        self.assertEqual(len(first), 1)
        # 256 sessions and the control session: the next heartbeat drains the connection.
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(
                lambda i: socks_get(self.socks_port, self.files.port, "/small.txt"), range(256)))
        self.assertTrue(all(a.endswith(b"\r\n\r\nsmall") for a in answers), self.logs())
        self.wait_bridges(2)
        conns = self.wait_tunnels(2)
        new = [p for p in conns if p not in first]
        self.assertEqual(len(new), 1, conns)
        before = tunnel_connections(self.quorm_port)
        # A large download goes over the new connection only (the drained one carries nothing).
        self.assert_fetch("after-drain")
        after = tunnel_connections(self.quorm_port)
        old = next(iter(first))
        grown = {p: after.get(p, 0) - before.get(p, 0) for p in after}
        self.assertGreater(grown[new[0]], len(self.files.content), (before, after))
        self.assertLess(grown.get(old, 0), 65536, (before, after))


if __name__ == "__main__":
    unittest.main()
