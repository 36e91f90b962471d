"""The shipped default configuration (bin/config.pb, built from release/config/config.txtpb): it
passes -test as built, and, moved to a free port, serves a SOCKS 5 fetch through freedom."""

import hashlib
import os
import re
import signal
import socket
import sys
import tempfile
import unittest

import pbconfig
from harness import BIN_DIR, NORRIX, Process, free_port, require_tool, run, wait_port

DEFAULT_CONFIG = os.path.join(BIN_DIR, "config.pb")
RECEIVER = "norrix.core.app.proxyman.ReceiverConfig"

# One typed message of the decoded configuration: its type and its value as a string literal (an
# empty value is not written at all).
TYPED = re.compile(r'type: "(?P<type>[^"]+)"(?:\s*value: "(?P<value>(?:[^"\\]|\\.)*)")?')


def typed_values(config_text):
    """(type, decoded value text, literal span) of every typed message of the configuration."""
    return [(m["type"], pbconfig.decode(m["type"], pbconfig.unquote(m["value"] or "")),
             m.span("value")) for m in TYPED.finditer(config_text)]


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

    def test_passes_the_check_as_built(self):
        # No listener is opened, so this holds even when port 1080 is taken.
        r = run([NORRIX, "-test", "-config", DEFAULT_CONFIG], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[2:], ["Configuration OK."])

    def test_serves_socks5_on_loopback_and_goes_direct(self):
        with open(DEFAULT_CONFIG, "rb") as f:
            text = pbconfig.decode("norrix.core.Config", f.read())
        values = typed_values(text)
        by_type = {t: v for t, v, _ in values}
        # What the README promises: SOCKS on 127.0.0.1:1080 without authentication or UDP, out
        # through freedom, warnings to the console.
        self.assertEqual(by_type[RECEIVER].split(),
                         "port_range { From: 1080 To: 1080 } listen { ip: \"\\177\\000\\000\\001\" }"
                         .split())
        self.assertEqual(by_type["norrix.core.proxy.socks.ServerConfig"].strip(), "")
        self.assertIn("norrix.core.proxy.freedom.Config", by_type)
        self.assertEqual(by_type["norrix.core.app.log.Config"].split(),
                         ["error_log_type:", "Console", "error_log_level:", "Warning"])

        # The same configuration on a free port: only the receiver's value changes.
        port = free_port()
        start, end = next(span for t, _, span in values if t == RECEIVER)
        receiver = by_type[RECEIVER].replace("From: 1080", f"From: {port}").replace(
            "To: 1080", f"To: {port}")
        literal = pbconfig.quote(pbconfig.encode(RECEIVER, receiver))[1:-1]
        path = os.path.join(self.dir, "moved.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.encode("norrix.core.Config", text[:start] + literal + text[end:]))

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
