#!/usr/bin/env python3
"""Head-of-line blocking of multiplexing, measured: a norrix pair (SOCKS in -> Quorm out -> Quorm
in -> freedom) carries FAST downloads from a local source that sends without end, with and without
one more session whose reader takes nothing, with multiplexing on (every session on one
connection) and off. Prints the fast sessions' total MB/s in each case.

    python3 bench/mux_hol.py [--norrix build/release/bin/norrix] [--seconds 3] [--fast 4]

Frames of all sessions share one connection and are read in order: once the stalled session's
pipe is full, the frame reader waits on it and every other session on that connection waits too.
"""

import argparse
import os
import socket
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "e2e"))

import pbconfig  # noqa: E402
from harness import Process, free_port, wait_port  # noqa: E402

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
]


def source_server():
    """Sends zeros to every connection until it closes; returns the port."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    chunk = b"\0" * 65536

    def serve(conn):
        with conn:
            try:
                while True:
                    conn.sendall(chunk)
            except OSError:
                return

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock.getsockname()[1]


def socks_connect(port, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
    got = b""
    while len(got) < 10:
        got += s.recv(10 - len(got))
    s.settimeout(1)
    return s


def start_pair(norrix, tmp, mux):
    user_id = str(uuid.uuid4())
    account = pbconfig.typed("norrix.core.proxy.quorm.Account",
                             f'id: "{user_id}" security_settings {{ type: AES128_GCM }}')
    user = f"user {{ account {{ {account} }} }}"
    server_port, socks_port = free_port(), free_port()
    server = pbconfig.server_config(
        pbconfig.inbound("in", server_port, "norrix.core.proxy.quorm.inbound.Config", user) +
        pbconfig.outbound("out", "norrix.core.proxy.freedom.Config"))
    sender = "multiplex_settings { enabled: true concurrency: 64 }" if mux else ""
    client = pbconfig.server_config(
        pbconfig.inbound("socks", socks_port, "norrix.core.proxy.socks.ServerConfig") +
        pbconfig.outbound("quorm", "norrix.core.proxy.quorm.outbound.Config",
                          f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} "
                          f"port: {server_port} {user} }}", sender))
    procs = []
    for name, data, port in (("server", server, server_port), ("client", client, socks_port)):
        path = os.path.join(tmp, f"{name}.pb")
        with open(path, "wb") as f:
            f.write(data)
        procs.append(Process([norrix, "-config", path]))
        wait_port(port, proc=procs[-1].proc)
    return procs, socks_port


def measure(socks_port, target, fast, seconds, stalled):
    conns = [socks_connect(socks_port, target) for _ in range(fast)]
    idle = socks_connect(socks_port, target) if stalled else None
    # The stalled session fills its buffers first.
    time.sleep(0.5)
    counts = [0] * fast
    stop = time.monotonic() + seconds

    def reader(i):
        while time.monotonic() < stop:
            try:
                n = len(conns[i].recv(262144))
            except OSError:
                return
            if n == 0:
                return
            counts[i] += n

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(fast)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in conns + ([idle] if idle else []):
        c.close()
    return sum(counts) / seconds / 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--norrix", default=os.path.join(HERE, "..", "build", "release", "bin",
                                                    "norrix"))
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--fast", type=int, default=4)
    args = p.parse_args()
    import tempfile
    target = source_server()
    with tempfile.TemporaryDirectory() as tmp:
        for mux in (False, True):
            procs, socks_port = start_pair(args.norrix, tmp, mux)
            try:
                alone = measure(socks_port, target, args.fast, args.seconds, False)
                with_stall = measure(socks_port, target, args.fast, args.seconds, True)
            finally:
                for proc in procs:
                    proc.close()
            print(f"mux={'on ' if mux else 'off'} {args.fast} fast readers: {alone:8.1f} MB/s "
                  f"alone, {with_stall:8.1f} MB/s beside one stalled reader")


if __name__ == "__main__":
    main()
