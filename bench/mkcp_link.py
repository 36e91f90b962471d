#!/usr/bin/env python3
"""mKCP against TCP (BBR, the host's default, and CUBIC), one connection of the Quorm pair (curl -> SOCKS -> Quorm client -> transport
-> Quorm server -> freedom -> HTTP server), in one run:

  * across the lossy link (test/lossylink: two namespaces, --loss 1 and 5, --delay-ms 30 each way):
    throughput of a download bounded by time;
  * on clean loopback: throughput and CPU seconds (both norrix processes) per GB;
  * memory per connection (RSS of both processes over N connections, idle and with full windows).

Run as root from the repository root after `scripts/build.sh release norrix lossylink`:
    python3 bench/mkcp_link.py [--bin build/release/bin] [--seconds 15]
"""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "e2e"))

parser = argparse.ArgumentParser()
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "bin"))
parser.add_argument("--seconds", type=float, default=15)
parser.add_argument("--conns", type=int, default=200)
args = parser.parse_args()
os.environ["NORRIX_BIN_DIR"] = os.path.abspath(args.bin)

import harness  # noqa: E402
import test_mkcp  # noqa: E402
from netns import Netns  # noqa: E402

FAST = "uplink_capacity { value: 100 } downlink_capacity { value: 100 }"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def curl(prefix, socks_port, url, seconds):
    r = subprocess.run([*prefix, "curl", "--silent", "--output", "/dev/null", "--max-time",
                        str(seconds), "--proxy", f"socks5h://127.0.0.1:{socks_port}", "-w",
                        "%{size_download} %{time_total}", url], capture_output=True, text=True,
                       timeout=seconds + 60)
    size, total = r.stdout.split()
    return int(size), float(total)


RAW_SENDER = '''
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"cubic")
s.bind(("10.202.0.2", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"cubic")
block = b"x" * 65536
end = time.monotonic() + float(sys.argv[1])
try:
    while time.monotonic() < end:
        c.sendall(block)
except OSError:
    pass
c.close()
'''

RAW_RECEIVER = '''
import socket, sys, time
c = socket.create_connection(("10.202.0.2", int(sys.argv[1])))
start = time.monotonic()
n = 0
while True:
    b = c.recv(1 << 20)
    if not b:
        break
    n += len(b)
print(n / (time.monotonic() - start))
'''


def raw_cubic(a, b):
    """Plain TCP with CUBIC (the host's default is BBR, which loss hardly slows): bytes per
    second of one connection from b to a."""
    sender = subprocess.Popen([*b.prefix(), sys.executable, "-c", RAW_SENDER, str(args.seconds)],
                              stdout=subprocess.PIPE, text=True)
    port = sender.stdout.readline().strip()
    r = subprocess.run([*a.prefix(), sys.executable, "-c", RAW_RECEIVER, port],
                       capture_output=True, text=True, timeout=args.seconds + 60)
    sender.wait(30)
    return float(r.stdout.strip())


def lossy(directory, www, loss):
    out = {}
    tag = uuid.uuid4().hex[:6]
    a, b = Netns(f"bench-a-{tag}"), Netns(f"bench-b-{tag}")
    link = subprocess.Popen([os.path.join(args.bin, "lossylink"), "--ns-a", a.name, "--ns-b",
                             b.name, "--addr-a", "10.202.0.1/24", "--addr-b", "10.202.0.2/24",
                             "--loss", str(loss), "--delay-ms", "30", "--seed", "7"],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert link.stdout.readline().strip() == "ready"
        port, http = harness.serve_directory(www, host="10.202.0.2", prefix=b.prefix(), netns=b)
        try:
            out["tcp-cubic"] = raw_cubic(a, b)
            for name, transport in (("tcp", "tcp"), ("mkcp", "mkcp")):
                pair = test_mkcp.Pair(directory, transport, "10.202.0.2", a.prefix(), b.prefix(),
                                      client_netns=a)
                try:
                    size, total = curl(a.prefix(), pair.socks_port,
                                       f"http://10.202.0.2:{port}/big.bin", args.seconds)
                    out[name] = size / total
                finally:
                    pair.close()
        finally:
            http.close()
    finally:
        link.terminate()
        link.wait(10)
        a.delete()
        b.delete()
    return out


def loopback(directory, www, transport, kcp_text=""):
    port, http = harness.serve_directory(www)
    pair = test_mkcp.Pair(directory, transport, "127.0.0.1", kcp_text=kcp_text)
    try:
        pids = [pair.client.proc.pid, pair.server.proc.pid]
        before = sum(cpu_seconds(p) for p in pids)
        size, total = curl((), pair.socks_port, f"http://127.0.0.1:{port}/big.bin", args.seconds)
        cpu = sum(cpu_seconds(p) for p in pids) - before
        return size / total, cpu / (size / 1e9)
    finally:
        pair.close()
        http.close()


def memory(directory, www, transport, full, kcp_text=""):
    """RSS per connection of both processes: N SOCKS connections that each fetched their first
    bytes and then stop reading (full windows) or a tiny file (idle)."""
    port, http = harness.serve_directory(www)
    pair = test_mkcp.Pair(directory, transport, "127.0.0.1", kcp_text=kcp_text)
    socks_mod = harness.import_pysocks()
    conns = []
    try:
        pids = [pair.client.proc.pid, pair.server.proc.pid]
        time.sleep(1)
        base = sum(rss_kib(p) for p in pids)
        n = 20 if full else args.conns
        path = "big.bin" if full else "small.bin"
        for _ in range(n):
            s = socks_mod.socksocket()
            s.set_proxy(socks_mod.SOCKS5, "127.0.0.1", pair.socks_port)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.recv(1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conns.append(s)
        time.sleep(5 if full else 2)
        grown = sum(rss_kib(p) for p in pids) - base
        return grown / n
    finally:
        for s in conns:
            s.close()
        pair.close()
        http.close()


def main():
    with tempfile.TemporaryDirectory() as directory:
        www = os.path.join(directory, "www")
        os.mkdir(www)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            for _ in range(512):
                f.write(os.urandom(1 << 20))
        with open(os.path.join(www, "small.bin"), "wb") as f:
            f.write(b"x" * 100)
        for loss in (1, 5):
            r = lossy(directory, www, loss)
            print(f"lossy link {loss}% loss, 30 ms each way: tcp (bbr) {r['tcp'] / 1e6:.3f} MB/s, "
                  f"plain tcp (cubic) {r['tcp-cubic'] / 1e6:.3f} MB/s, mkcp {r['mkcp'] / 1e6:.3f} MB/s; "
                  f"mkcp/bbr {r['mkcp'] / r['tcp']:.2f}x, mkcp/cubic "
                  f"{r['mkcp'] / r['tcp-cubic']:.2f}x", flush=True)
        for name, transport, text in (("tcp", "tcp", ""), ("mkcp default", "mkcp", ""),
                                      ("mkcp capacity 100", "mkcp", FAST)):
            rate, cpu = loopback(directory, www, transport, text)
            print(f"loopback {name}: {rate / 1e6:.1f} MB/s, {cpu:.1f} CPU s per GB", flush=True)
        for name, transport, full in (("tcp idle", "tcp", False), ("mkcp idle", "mkcp", False),
                                      ("tcp full", "tcp", True), ("mkcp full", "mkcp", True)):
            print(f"memory per connection, {name}: "
                  f"{memory(directory, www, transport, full):.0f} KiB", flush=True)


if __name__ == "__main__":
    main()
