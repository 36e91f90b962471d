"""Network namespaces that a test makes for itself and removes again: commands run inside with
`ip netns exec`, sockets are opened inside by moving the calling thread there for a moment."""

import contextlib
import ctypes
import os
import subprocess
import unittest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netns:
    """One named network namespace with its loopback up. Raises unittest.SkipTest, with the
    reason, when the system does not let the test make it."""

    def __init__(self, name):
        self.name = name
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest(f"cannot create a network namespace: {r.stderr.strip()}")
        self.must("ip link set lo up")

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)

    def prefix(self):
        """The command prefix that runs a program inside."""
        return ["ip", "netns", "exec", self.name]

    def run(self, cmd, stdin=None):
        """Runs a shell command inside; returns the CompletedProcess."""
        return subprocess.run([*self.prefix(), "sh", "-c", cmd], capture_output=True, text=True,
                              input=stdin, timeout=60)

    def must(self, cmd, stdin=None, what=None):
        """Runs a set-up command inside; skips the test with the kernel's answer when refused."""
        r = self.run(cmd, stdin)
        if r.returncode != 0:
            raise unittest.SkipTest(f"{what or 'the kernel refused'}: `{cmd}`: "
                                    f"{(r.stderr or r.stdout).strip()}")

    @contextlib.contextmanager
    def inside(self):
        """Moves the calling thread into the namespace for the block; sockets made there stay in
        the namespace."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(home)
        finally:
            os.close(target)
            os.close(home)
