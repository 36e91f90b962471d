"""norrix with JSON configurations compiled by norrixctl: from a file, from standard input
("stdin:"), from config.json in the working directory, and from a URL fetched by norrixctl; a
broken document's exit status and message; norrixctl's own failures. Traffic goes through a real
client (curl) to a local HTTP server."""

import os
import subprocess
import tempfile
import unittest

from harness import (NORRIX, NORRIXCTL, HttpFileServer, Process, free_port, require_tool, run,
                     serve_directory, sha256_file, wait_port)


def socks_to_freedom(port):
    """A commented JSON configuration: SOCKS on 127.0.0.1:port, out through freedom."""
    return f"""// SOCKS in, freedom out
{{
  "inbounds": [{{"protocol": "socks", "listen": "127.0.0.1", "port": {port},
                 "settings": {{"auth": "noauth"}}}}],  # no UDP
  /* the first outbound is the default */
  "outbounds": [{{"protocol": "freedom"}}]
}}
"""


class JsonConfigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.http = HttpFileServer(cls.dir, size=512 * 1024 + 5)

    @classmethod
    def tearDownClass(cls):
        cls.http.close()
        cls.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def fetch_through(self, port, server):
        out = os.path.join(self.dir, f"download-{port}")
        r = run([self.curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
                 "--socks5-hostname", f"127.0.0.1:{port}", self.http.url()])
        self.assertEqual(r.returncode, 0, r.stderr + server.output())
        self.assertEqual(sha256_file(out), self.http.digest)

    def serve(self, args, port, cwd=None, stdin=None):
        server = Process([NORRIX, *args], cwd=cwd or self.dir, stdin=stdin)
        self.addCleanup(server.close)
        wait_port(port, proc=server.proc)
        return server

    def test_config_file(self):
        port = free_port()
        path = self.write("file.json", socks_to_freedom(port))
        server = self.serve(["-config", path], port)
        self.fetch_through(port, server)

    def test_any_extension_with_format_json(self):
        port = free_port()
        path = self.write("proxy.conf", socks_to_freedom(port))
        server = self.serve(["-config", path, "-format", "JSON"], port)
        self.fetch_through(port, server)

    def test_standard_input(self):
        port = free_port()
        path = self.write("stdin.json", socks_to_freedom(port))
        with open(path) as f:
            server = self.serve(["-config", "stdin:", "-format", "json"], port, stdin=f)
        self.fetch_through(port, server)

    def test_config_json_in_the_working_directory(self):
        port = free_port()
        cwd = os.path.join(self.dir, "cwd")
        os.makedirs(cwd, exist_ok=True)
        with open(os.path.join(cwd, "config.json"), "w") as f:
            f.write(socks_to_freedom(port))
        server = self.serve([], port, cwd=cwd)
        self.fetch_through(port, server)

    def test_url_fetched_by_norrixctl(self):
        port = free_port()
        root = os.path.join(self.dir, "configs")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "config.json"), "w") as f:
            f.write(socks_to_freedom(port))
        http_port, http = serve_directory(root)
        self.addCleanup(http.close)
        server = self.serve(["-config", f"http://127.0.0.1:{http_port}/config.json"], port)
        self.fetch_through(port, server)

        # A missing document: the tool's status error reaches the user; status 23.
        r = run([NORRIX, "-test", "-config", f"http://127.0.0.1:{http_port}/missing.json"],
                cwd=self.dir)
        self.assertEqual(r.returncode, 23, r.stdout)
        self.assertIn("norrix/core/common/platform/ctlcmd: failed to execute norrixctl: "
                      "norrix/ext/tools/control: unexpected HTTP status code: 404", r.stdout)

    def test_broken_documents_fail_with_the_tool_message(self):
        cases = [
            # A trailing comma: the position is the closing bracket's, on line 4.
            ('{\n  "outbounds": [\n    {"protocol": "freedom"},\n  ]\n}\n',
             "norrix/ext/tools/conf/serial: failed to read config file at line 4 char 3 > "
             "norrix/ext/encoding/json: syntax error"),
            ('{"inbounds": [{"protocol": "socks"}]}',
             "norrix/ext/tools/conf/serial: failed to parse json config > norrix/ext/tools/conf: "
             "port range not specified in InboundDetour."),
        ]
        for text, want in cases:
            path = self.write("bad.json", text)
            r = run([NORRIX, "-test", "-config", path], cwd=self.dir)
            self.assertEqual(r.returncode, 23, r.stdout + r.stderr)
            lines = r.stdout.splitlines()
            self.assertTrue(lines[2].startswith(
                f"norrix/core/main: failed to read config file: {path} > norrix/core/main/json: "
                "failed to execute norrixctl to convert config file. > "
                "norrix/core/common/platform/ctlcmd: failed to execute norrixctl: "
                "norrix/ext/tools/conf/command: failed to parse json config > "), lines)
            self.assertIn(want, r.stdout)
            self.assertNotIn("Configuration OK.", r.stdout)

    def test_protobuf_still_works_beside_json(self):
        # The compiled form of a JSON document, saved as .pb, is served without the tool.
        port = free_port()
        with open(self.write("compiled.json", socks_to_freedom(port)), "rb") as f:
            compiled = subprocess.run([NORRIXCTL, "config"], stdin=f, capture_output=True,
                                      timeout=60)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        pb = os.path.join(self.dir, "compiled.pb")
        with open(pb, "wb") as f:
            f.write(compiled.stdout)
        server = self.serve(["-config", pb], port)
        self.fetch_through(port, server)


class NorrixctlTest(unittest.TestCase):
    def test_unknown_command_fails_with_the_listing_on_standard_error(self):
        for args in ([], ["Config"], ["nosuch", "config"]):
            r = run([NORRIXCTL, *args])
            self.assertEqual(r.returncode, 255, args)
            self.assertEqual(r.stdout, "", args)
            name = args[0] if args else ""
            self.assertTrue(r.stderr.startswith(
                f"Unknown command: {name}\n\nnorrixctl <command>\nAvailable commands:\n"), r.stderr)
            self.assertIn("    config \t\t\t {Convert config among different formats. "
                          "[norrixctl config]}\n", r.stderr)
            self.assertIn("    fetch \t\t\t {Fetch resources [norrixctl fetch <url>]}\n", r.stderr)

    def test_command_failures(self):
        cases = [
            (["fetch"], "", "norrix/ext/tools/control: empty url\n\n", "norrixctl fetch <url>\n"),
            (["fetch", "ftp://127.0.0.1/x"], "",
             "norrix/ext/tools/control: invalid scheme: ftp\n\n", "norrixctl fetch <url>\n"),
            (["config"], '{"log": 5}',
             "norrix/ext/tools/conf/command: failed to parse json config > "
             "norrix/ext/tools/conf/serial: failed to read config file at line 1 char 9 > "
             "norrix/ext/encoding/json: cannot read number 5 as object\n\n",
             "norrixctl config\n"),
        ]
        for args, stdin, err, out in cases:
            r = run([NORRIXCTL, *args], input=stdin)
            self.assertEqual((r.returncode, r.stderr, r.stdout), (255, err, out), args)

    def test_special_input_is_bounded(self):
        # Endless input is refused once it passes the size limit, instead of filling memory.
        with open("/dev/zero", "rb") as zero:
            r = subprocess.run([NORRIXCTL, "config"], stdin=zero, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"input larger than 67108864 bytes", r.stderr)


if __name__ == "__main__":
    unittest.main()
