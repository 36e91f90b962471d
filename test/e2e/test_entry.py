"""The norrix program entry: version lines, configuration choice, exit statuses, signals."""

import os
import signal
import stat
import tempfile
import time
import unittest

from harness import NORRIX, Process, run


def write_tool(directory, script):
    """A stand-in control tool: a shell script named norrixctl."""
    path = os.path.join(directory, "norrixctl")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, stat.S_IRWXU)
    return path


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        # An empty file is a valid, empty protobuf configuration: the server has only its
        # default features and opens no listener.
        self.empty_pb = os.path.join(self.dir, "empty.pb")
        open(self.empty_pb, "wb").close()
        self.env = dict(os.environ, NORRIX_LOCATION_CONFIG=self.dir,
                        NORRIX_LOCATION_TOOL=self.dir, NORRIX_LOCATION_PLUGIN=self.dir)

    def tearDown(self):
        self.tmp.cleanup()

    def norrix(self, *args):
        return run([NORRIX, *args], env=self.env, cwd=self.dir)

    def test_version_prints_two_lines(self):
        r = self.norrix("-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("Norrix 4.6.0 ("), lines[0])
        self.assertTrue(lines[0].endswith(") 20181122"), lines[0])

    def test_test_flag_with_valid_protobuf(self):
        r = self.norrix("-test", "-config", self.empty_pb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[2:], ["Configuration OK."])

    def test_format_flag_any_case(self):
        path = os.path.join(self.dir, "conf")
        open(path, "wb").close()
        r = self.norrix("-test", "-format", "PB", "-config", path)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_missing_configuration_is_status_23(self):
        r = self.norrix("-test")
        self.assertEqual(r.returncode, 23, r.stdout)
        self.assertIn("norrix/core/main: failed to load config:  > "
                      "norrix/core/main/confloader/external: config file not readable",
                      r.stdout)

    def test_bad_flag_is_status_2(self):
        r = self.norrix("-nosuchflag")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Usage of", r.stderr)

    def test_plugins(self):
        r = self.norrix("-plugin", "-test", "-config", self.empty_pb)
        self.assertEqual(r.returncode, 0, r.stdout)
        open(os.path.join(self.dir, "x.so"), "w").close()
        r = self.norrix("-plugin", "-test", "-config", self.empty_pb)
        self.assertEqual(r.returncode, 255)
        self.assertIn("Failed to load plugins: plugin: not implemented", r.stdout)

    def test_json_goes_through_the_control_tool(self):
        # The stand-in tool answers "config" with an empty protobuf configuration.
        write_tool(self.dir, 'test "$1" = config || exit 9\ncat >/dev/null')
        conf = os.path.join(self.dir, "config.json")
        with open(conf, "w") as f:
            f.write("{}")
        r = self.norrix("-test")  # config.json in the working directory
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Configuration OK.", r.stdout)

    def test_failing_control_tool_reports_its_error(self):
        write_tool(self.dir, 'cat >/dev/null\necho "bad json at line 1" >&2\nexit 255')
        conf = os.path.join(self.dir, "c.json")
        with open(conf, "w") as f:
            f.write("{")
        r = self.norrix("-test", "-config", conf)
        self.assertEqual(r.returncode, 23)
        self.assertIn("failed to execute norrixctl to convert config file. > "
                      "norrix/core/common/platform/ctlcmd: failed to execute norrixctl: "
                      "bad json at line 1", r.stdout)

    def test_missing_control_tool(self):
        conf = os.path.join(self.dir, "c.json")
        with open(conf, "w") as f:
            f.write("{}")
        r = self.norrix("-test", "-config", conf)
        self.assertEqual(r.returncode, 23)
        self.assertIn("norrixctl doesn't exist", r.stdout)

    def test_sigterm_after_start_ends_with_status_0(self):
        p = Process([NORRIX, "-config", self.empty_pb], env=self.env, cwd=self.dir)
        try:
            deadline = time.monotonic() + 20
            while "started" not in p.output() and time.monotonic() < deadline:
                self.assertIsNone(p.proc.poll(), p.output())
                time.sleep(0.05)
            self.assertIn("[Warning] norrix/core: Norrix 4.6.0 started", p.output())
            self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        finally:
            p.close()


if __name__ == "__main__":
    unittest.main()
