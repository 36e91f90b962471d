"""The shipped default configuration (bin/config.json, copied from release/config/config.json):
norrix finds it beside itself without -config and passes -test with it; norrixctl compiles it to
SOCKS on 127.0.0.1:1080 -> freedom with warnings on the console; moved to a free port, it serves
a SOCKS 5 fetch through freedom."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import pbconfig
from harness import BIN_DIR, NORRIX, NORRIXCTL, Process, free_port, require_tool, run, wait_port

DEFAULT_CONFIG = os.path.join(BIN_DIR, "config.json")
RECEIVER = "norrix.core.app.proxyman.ReceiverConfig"

# One typed message of the decoded configuration: its type and its value as a string literal (an
# empty value is not written at all).
TYPED = re.compile(r'type: "(?P<type>[^"]+)"(?:\s*value: "(?P<value>(?:[^"\\]|\\.)*)")?')


def typed_values(config_text):
    """(type, decoded value text) of every typed message of the configuration."""
    return [(m["type"], pbconfig.decode(m["type"], pbconfig.unquote(m["value"] or "")))
            for m in TYPED.finditer(config_text)]


class DefaultConfigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        if not os.path.exists(DEFAULT_CONFIG):
            raise AssertionError(f"{DEFAULT_CONFIG} was not built with norrix")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        cls.content = os.urandom(256 * 1024 + 3)
        with open(os.path.join(www, "file.bin"), "wb") as f:
            f.write(cls.content)
        cls.http_port = free_port()
        cls.http = Process([sys.executable, "-m", "http.server", str(cls.http_port), "--bind",
                            "127.0.0.1", "--directory", www])
        wait_port(cls.http_port, proc=cls.http.proc)

    @classmethod
    def tearDownClass(cls):
        cls.http.close()
        cls.tmp.cleanup()

    def test_found_beside_the_program_and_passes_the_check(self):
        # No -config and no config.json in the working directory: the one beside the program.
        # No listener is opened, so this holds even when port 1080 is taken.
        r = run([NORRIX, "-test"], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[2:], ["Configuration OK."])

    def test_compiles_to_socks5_on_loopback_going_direct(self):
        with open(DEFAULT_CONFIG, "rb") as f:
            r = subprocess.run([NORRIXCTL, "config"], stdin=f, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        by_type = dict(typed_values(pbconfig.decode("norrix.core.Config", r.stdout)))
        # What the README promises: SOCKS on 127.0.0.1:1080 without authentication or UDP, out
        # through freedom, warnings to the console.
        self.assertEqual(by_type[RECEIVER].split(),
                         "port_range { From: 1080 To: 1080 } listen { ip: \"\\177\\000\\000\\001\" }"
                         .split())
        self.assertEqual(by_type["norrix.core.proxy.socks.ServerConfig"].strip(), "")
        self.assertEqual(by_type["norrix.core.proxy.freedom.Config"].split(), ["timeout:", "600"])
        self.assertEqual(by_type["norrix.core.app.log.Config"].split(),
                         ["error_log_type:", "Console", "error_log_level:", "Warning"])

    def test_serves_socks5_on_a_free_port(self):
        port = free_port()
        with open(DEFAULT_CONFIG) as f:
            text = f.read()
        self.assertEqual(text.count('"port": 1080'), 1)
        path = os.path.join(self.dir, "moved.json")
        with open(path, "w") as f:
            f.write(text.replace('"port": 1080', f'"port": {port}'))

        # -test opens no listener: it succeeds while another socket holds the port.
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", port))
            holder.listen()
            r = run([NORRIX, "-test", "-config", path], cwd=self.dir)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Configuration OK.", r.stdout)

        server = Process([NORRIX, "-config", path], cwd=self.dir)
        self.addCleanup(server.close)
        wait_port(port, proc=server.proc)
        out = os.path.join(self.dir, "download")
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--socks5-hostname", f"127.0.0.1:{port}",
                 f"http://127.0.0.1:{self.http_port}/file.bin"])
        self.assertEqual(r.returncode, 0, r.stderr + server.output())
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(),
                             hashlib.sha256(self.content).digest())

        # SIGTERM closes the server with status 0; the console log held warnings only, each line
        # stamped with the date and time.
        self.assertEqual(server.stop(signal.SIGTERM), 0, server.output())
        lines = server.output().splitlines()
        self.assertTrue(lines[0].startswith("Norrix 4.6.0 ("), lines)
        logged = lines[2:]
        self.assertTrue(any(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Warning\] "
                                         r"norrix/core: Norrix 4\.6\.0 started", line)
                            for line in logged), logged)
        self.assertFalse([line for line in logged if "[Info]" in line or "[Debug]" in line])


if __name__ == "__main__":
    unittest.main()
