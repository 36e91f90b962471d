"""JSON configurations of test/config compiled by norrixctl and served by norrix, with real
clients: curl through SOCKS with routing by domain, by a GeoSite list and by resolved addresses
(the DNS app's static hosts, a data file named with "ext:"); the management API called with
`norrixctl api` after traffic; the reverse-proxy app compiled from JSON."""

import os
import re
import subprocess
import tempfile
import unittest

import geodata
import pbconfig
from harness import NORRIX, NORRIXCTL, Process, free_port, require_tool, run, wait_port
from test_routing import WhoServer

CONFIGS = os.path.join(os.path.dirname(__file__), "..", "config")


def config(name):
    return os.path.abspath(os.path.join(CONFIGS, name))


class ConfAppsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        # The data files the routing example names: our own lists, never third-party data.
        with open(os.path.join(cls.tmp.name, "geosite.dat"), "wb") as f:
            f.write(geodata.geosite_list())
        with open(os.path.join(cls.tmp.name, "test-ips.dat"), "wb") as f:
            f.write(geodata.geoip_list())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve(self, name, ports):
        """norrix on test/config/<name> with the ports in the environment; the process."""
        env = {"NORRIX_LOCATION_ASSET": self.tmp.name}
        env.update({k: str(v) for k, v in ports.items()})
        r = run([NORRIX, "-test", "-config", config(name)], env={**os.environ, **env})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Configuration OK.", r.stdout)
        server = Process([NORRIX, "-config", config(name)], env=env)
        self.addCleanup(server.close)
        for port in ports.values():
            wait_port(port, proc=server.proc)
        return server

    def fetch(self, url, socks_port):
        """The body curl got through the SOCKS port, or None."""
        r = run([self.curl, "--silent", "--show-error", "--max-time", "20", "--proxy",
                 f"socks5h://127.0.0.1:{socks_port}", url], timeout=40)
        return r.stdout if r.returncode == 0 else None

    def test_routing_by_domain_with_the_dns_app(self):
        who = WhoServer("127.0.0.6")
        self.addCleanup(who.close)
        socks = free_port()
        server = self.serve("routing-dns.json", {"NORRIX_EXAMPLE_SOCKS_PORT": socks})
        cases = [
            # a domain rule sends the name to freedom, which resolves it through the DNS app (the
            # peer answers with its own address last)
            ("allowed.test", " 127.0.0.6"),
            # the GeoSite list sends it to the blackhole
            ("blocked.test", None),
            # no domain rule: the address rule resolves the name (DNS app) and finds it listed
            ("hidden.test", None),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                got = self.fetch(f"http://{name}:{who.port}/", socks)
                if want is None:
                    self.assertIsNone(got, server.output()[-3000:])
                else:
                    self.assertTrue(got and got.endswith(want), server.output()[-3000:])

    def test_api_compiled_from_json(self):
        who = WhoServer("127.0.0.1")
        self.addCleanup(who.close)
        api, socks = free_port(), free_port()
        server = self.serve("api.json", {"NORRIX_EXAMPLE_API_PORT": api,
                                         "NORRIX_EXAMPLE_SOCKS_PORT": socks})
        body = self.fetch(f"http://127.0.0.1:{who.port}/", socks)
        self.assertEqual(body, "127.0.0.1 127.0.0.1", server.output()[-3000:])
        name = "inbound>>>socks-in>>>traffic>>>downlink"
        r = run([NORRIXCTL, "api", f"--server=127.0.0.1:{api}", "StatsService.GetStats",
                 f'name: "{name}"'])
        self.assertEqual((r.returncode, r.stderr), (0, ""), server.output()[-3000:])
        value = re.search(r"value: (\d+)", r.stdout)
        self.assertIsNotNone(value, r.stdout)
        self.assertGreaterEqual(int(value.group(1)), len(body))
        r = run([NORRIXCTL, "api", f"--server=127.0.0.1:{api}", "LoggerService.RestartLogger", ""])
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_reverse_compiles(self):
        with open(config("reverse.json"), "rb") as f:
            r = subprocess.run([NORRIXCTL, "config"], stdin=f, capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        text = pbconfig.decode("norrix.core.Config", r.stdout)
        self.assertIn('type: "norrix.core.app.reverse.Config"', text)
        r = run([NORRIX, "-test", "-config", config("reverse.json")])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
