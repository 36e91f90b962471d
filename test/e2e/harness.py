"""Shared helpers for the end-to-end tests: the real programs, real peers, loopback only."""

import contextlib
import hashlib
import importlib.util
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import sockswire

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


def free_dual_port():
    """A port free on 127.0.0.1 for TCP and for UDP alike (for inbounds that serve both)."""
    for _ in range(100):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no port free for both TCP and UDP")


def wait_port(port, host="127.0.0.1", timeout=20.0, proc=None, netns=None):
    """Waits until something accepts TCP connections on host:port (inside `netns` when given)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process exited early with status {proc.returncode}")
        try:
            with netns.inside() if netns else contextlib.nullcontext():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            with s:
                s.settimeout(0.5)
                s.connect((host, port))
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s")


def wait_udp_port(proc, port, timeout=20.0):
    """Waits until the process holds the UDP port (binding it fails)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.proc.poll() is not None:
            raise AssertionError(f"process exited early: {proc.output()[-2000:]}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing holds UDP port {port} after {timeout}s: {proc.output()[-2000:]}")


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


def make_certificate(openssl, directory, name):
    """A self-signed EC certificate for `name` (also its DNS name), valid two days, written into
    `directory`: returns (certificate file, certificate PEM bytes, key PEM bytes)."""
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    r = run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
             "-addext", f"subjectAltName=DNS:{name}"])
    if r.returncode != 0:
        raise AssertionError("openssl req failed: " + r.stderr)
    with open(cert, "rb") as f:
        cert_pem = f.read()
    with open(key, "rb") as f:
        key_pem = f.read()
    return cert, cert_pem, key_pem


def sha256_file(path):
    """The sha256 of a file's content, or None when there is no such file."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def socks_download(curl, socks_port, url, out):
    """Downloads `url` with curl through the SOCKS 5 proxy on `socks_port` (names resolved by the
    proxy) into `out`: the finished process and the sha256 of what arrived (None for nothing). The
    file is removed afterwards."""
    r = run([curl, "--silent", "--show-error", "--max-time", "60", "--output", out,
             "--proxy", f"socks5h://127.0.0.1:{socks_port}", url])
    digest = sha256_file(out)
    if os.path.exists(out):
        os.unlink(out)
    return r, digest


def import_pysocks():
    """The PySocks module: the running interpreter's own, or Debian's python3-socks (one pure
    Python file) when this interpreter is not the system one. Skips the test without it."""
    with contextlib.suppress(ImportError):
        import socks  # pylint: disable=import-outside-toplevel
        return socks
    path = "/usr/lib/python3/dist-packages/socks.py"
    if not os.path.exists(path):
        raise unittest.SkipTest(
            "python3-socks is not installed; run scripts/install-deps.sh --test")
    spec = importlib.util.spec_from_file_location("socks", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def serve_directory(root, host="127.0.0.1", port=None, prefix=(), netns=None):
    """Starts python3 -m http.server on `root` and waits for it; returns (port, Process). A port
    picked here can be taken by another program before the server binds it: then another one is
    tried."""
    for _ in range(5):
        chosen = port or free_port()
        proc = Process([*prefix, sys.executable, "-m", "http.server", str(chosen), "--bind", host,
                        "--directory", root])
        try:
            wait_port(chosen, host=host, proc=proc.proc, netns=netns)
            return chosen, proc
        except AssertionError:
            proc.close()
            if port:
                raise
    raise AssertionError("http.server did not start on any of 5 ports")


class HttpFileServer:
    """A local HTTP server (python3 -m http.server) serving one random file, file.bin, whose
    sha256 the tests compare with what arrives. `prefix` runs it inside a network namespace."""

    def __init__(self, directory, size=3 * 1024 * 1024 + 17, host="127.0.0.1", port=None,
                 prefix=(), netns=None):
        self.content = os.urandom(size)
        self.digest = hashlib.sha256(self.content).hexdigest()
        self.root = os.path.join(directory, "www")
        os.makedirs(self.root, exist_ok=True)
        with open(os.path.join(self.root, "file.bin"), "wb") as f:
            f.write(self.content)
        self.host = host
        self.port, self.proc = serve_directory(self.root, host=host, port=port, prefix=prefix,
                                               netns=netns)

    def url(self, host=None):
        return f"http://{host or self.host}:{self.port}/file.bin"

    def close(self):
        self.proc.close()


class UdpEcho:
    """A UDP echo server on a thread: every datagram goes back to its sender unchanged and is
    kept in `received` (payload, sender). Made inside a network namespace when the caller is."""

    def __init__(self, host="127.0.0.1", port=0, reuse=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if reuse:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.address = self.sock.getsockname()
        self.received = []
        self._lock = threading.Lock()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.sock, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            data, sender = self.sock.recvfrom(65535)
            with self._lock:
                self.received.append((data, sender))
            self.sock.sendto(data, sender)

    def payloads(self):
        with self._lock:
            return [d for d, _ in self.received]

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join()
        self.sock.close()
        os.close(self._stop_r)
        os.close(self._stop_w)


def exchange(port, data, timeout=20):
    """Sends data to 127.0.0.1:port, ends the sending side, and returns everything the server
    answers until it closes (a reset counts as the end)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may have closed already
        return sockswire.read_to_end(s)


def open_files(pid):
    """How many files the process holds open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def flood(cases, attempt, threads, per_thread, stride):
    """Runs attempt(case) for the cases round robin from several threads (thread t starts at case
    t * stride); returns "name: error" for each that raised, stopping a thread after 10."""
    errors = []
    lock = threading.Lock()

    def worker(first):
        for i in range(per_thread):
            case = cases[(first + i) % len(cases)]
            try:
                attempt(case)
            except (OSError, AssertionError) as e:
                with lock:
                    errors.append(f"{case[0]}: {e}")
                    if len(errors) > 10:
                        return

    pool = [threading.Thread(target=worker, args=(t * stride,)) for t in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return errors


class NorrixTestCase(unittest.TestCase):
    """A test that runs the real norrix with a configuration it writes (see pbconfig)."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name
        self.server = None

    def start_norrix(self, config, wait_for=None, prefix=(), netns=None, env=None):
        """Starts norrix on the encoded configuration and waits until it listens on the TCP
        port `wait_for` (inside `netns` when given), or else until it logs that it started."""
        path = os.path.join(self.dir, f"config-{self._testMethodName}.pb")
        with open(path, "wb") as f:
            f.write(config)
        self.server = Process([*prefix, NORRIX, "-config", path], env=env)
        self.addCleanup(self.server.close)
        if wait_for is not None:
            wait_port(wait_for, proc=self.server.proc, netns=netns)
        else:
            self.wait_log(" started")
        return self.server

    def norrix_log(self, tail=6000):
        return "\n--- norrix ---\n" + (self.server.output()[-tail:] if self.server else "")

    def wait_log(self, text, timeout=20.0):
        """Waits until norrix's output holds `text` (it is written asynchronously)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.server.output():
                return
            if self.server.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.fail(f"norrix never logged {text!r}" + self.norrix_log())

    def settled_open_files(self, pid, at_most, timeout=30.0):
        """Waits until the process's open-file count stops changing (and, when given, is at most
        `at_most`); returns it."""
        deadline = time.monotonic() + timeout
        last = open_files(pid)
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = open_files(pid)
            if now == last and (at_most is None or now <= at_most):
                return now
            last = now
        self.fail(f"open files did not settle: {last}, expected at most {at_most}" +
                  self.norrix_log())
