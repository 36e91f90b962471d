"""Shared helpers for the end-to-end tests: the real programs, real peers, loopback only."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get(
    "NORRIX_BIN_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "asan", "bin"))
NORRIX = os.path.join(BIN_DIR, "norrix")
NORRIXCTL = os.path.join(BIN_DIR, "norrixctl")


def free_port(kind=socket.SOCK_STREAM):
    """A port the kernel just handed out on 127.0.0.1 (closed again before use)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=20.0, proc=None):
    """Waits until something accepts TCP connections on host:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process exited early with status {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s")


def require_tool(name):
    """Skips the test, loudly, when a peer program is not installed."""
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed; run scripts/install-deps.sh --test")
    return path


class Process:
    """A child process whose output is kept in a file and shown when a test fails."""

    def __init__(self, args, env=None, cwd=None, stdin=None):
        self.log = tempfile.NamedTemporaryFile(prefix="norrix-e2e-", suffix=".log", delete=False)
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.args = args
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, env=full_env,
                                     cwd=cwd, stdin=stdin if stdin is not None else subprocess.DEVNULL)

    def output(self):
        self.log.flush()
        with open(self.log.name, "r", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.log.close()
        with contextlib.suppress(OSError):
            os.unlink(self.log.name)


def run(args, timeout=60, **kw):
    """Runs a program to its end and returns the CompletedProcess (text output)."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
