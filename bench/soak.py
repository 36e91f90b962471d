#!/usr/bin/env python3
"""Soak test of the norrix release build (not part of CI).

Mixed load for --minutes (30 by default) through two set-ups on loopback:
  socks:  client -> norrix (SOCKS 5 inbound, freedom outbound) -> local targets
  quorm:  client -> norrix client (SOCKS 5 in, Quorm out) -> norrix server (Quorm in, freedom)
          -> local targets
The load: churning connections (connect, one echo exchange, close), bulk downloads, idle
connections held open, and malformed clients (garbage, half a greeting, nothing). Every 10 s each
norrix process is sampled (open descriptors, resident memory, CPU) with the churn rate into a CSV.

Faults played during the run (see the summary printed at the end):
  - descriptors: a separate norrix under `ulimit -n 96` is flooded with idle connections; its CPU
    must stay low while it is out of descriptors, and it must serve again once they are freed;
  - a target that resets every connection, one that accepts and never answers, and one that stops
    reading (SIGSTOP) for a while: bounded memory, other sessions unaffected;
  - a burst of 4,000 clients that connect and send nothing or half a greeting: resident memory
    before, at the peak and 30 s after;
  - SIGTERM under load at the end: exit status 0 within a bound, and every access line of a
    session that was served is in the access log.

  scripts/build.sh release norrix && bench/soak.py --minutes 2 --csv /tmp/soak.csv
"""

import argparse
import asyncio
import csv
import os
import random
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "e2e"))
import pbconfig  # noqa: E402
from harness import free_port, wait_port  # noqa: E402

pbconfig.PROTOS = pbconfig.PROTOS + [
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
]
SOCKS = "norrix.core.proxy.socks.ServerConfig"
FREEDOM = "norrix.core.proxy.freedom.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
ACCOUNT = "norrix.core.proxy.quorm.Account"

CHUNK = 64 * 1024


# ---------------------------------------------------------------------------------------------
# Targets: each runs in its own process (`soak.py target KIND PORT`) so one can be stopped.

async def target_main(kind, port):
    async def serve(reader, writer):
        try:
            if kind == "silent":  # accepts, never reads, never answers
                await asyncio.sleep(3600)
                return
            if kind == "reset":  # RST at once
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            op = await reader.readexactly(1)
            if op == b"B":  # bulk: send N bytes, then close
                (n,) = struct.unpack("!I", await reader.readexactly(4))
                block = os.urandom(CHUNK)
                while n > 0:
                    writer.write(block[:min(n, CHUNK)])
                    n -= min(n, CHUNK)
                    await writer.drain()
            else:  # echo until the end
                writer.write(op)
                while data := await reader.read(CHUNK):
                    writer.write(data)
                    await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
    async with server:
        await server.serve_forever()


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---------------------------------------------------------------------------------------------
# Configurations.

def quorm_user(user_id):
    account = pbconfig.typed(
        ACCOUNT, f'id: "{user_id}" alter_id: 0 security_settings {{ type: AES128_GCM }}')
    return f'user {{ email: "soak@norrix.invalid" level: 0 account {{ {account} }} }}'


def socks_freedom(port, access_log=None):
    apps = []
    if access_log:
        apps = [("norrix.core.app.log.Config",
                 f'error_log_type: None access_log_type: File access_log_path: "{access_log}"')]
    return pbconfig.server_config(
        pbconfig.inbound("socks-in", port, SOCKS) + pbconfig.outbound("direct", FREEDOM),
        apps=apps)


def quorm_server(port, user):
    return pbconfig.server_config(
        pbconfig.inbound("quorm-in", port, QUORM_IN, user) + pbconfig.outbound("direct", FREEDOM))


def quorm_client(port, server_port, user):
    receiver = f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {server_port} {user} }}"
    return pbconfig.server_config(
        pbconfig.inbound("socks-in", port, SOCKS) + pbconfig.outbound("quorm-out", QUORM_OUT,
                                                                       receiver))


class Norrix:
    def __init__(self, name, binary, config, workdir, nofile=None):
        self.name = name
        path = os.path.join(workdir, name + ".pb")
        with open(path, "wb") as f:
            f.write(config)
        self.log = open(os.path.join(workdir, name + ".log"), "wb")

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            else:
                raise_nofile()
        self.proc = subprocess.Popen([binary, "-config", path], stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=limits)
        self.last_cpu = None

    def sample(self):
        """(open descriptors, resident KiB, CPU % since the last sample)."""
        pid = self.proc.pid
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            rss = 0
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
        except (FileNotFoundError, ProcessLookupError):
            return (0, 0, 0.0)
        now = time.monotonic()
        cpu = 0.0
        if self.last_cpu:
            t0, k0 = self.last_cpu
            cpu = 100.0 * (ticks - k0) / os.sysconf("SC_CLK_TCK") / max(now - t0, 1e-3)
        self.last_cpu = (now, ticks)
        return (fds, rss, cpu)

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


# ---------------------------------------------------------------------------------------------
# Clients.

async def socks_open(proxy_port, port, timeout=10, stats=None):
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", proxy_port), timeout)
    try:
        writer.write(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", port))
        head = await asyncio.wait_for(reader.readexactly(12), timeout)
        if head[:2] != b"\x05\x00" or head[2:4] != b"\x05\x00":
            raise ConnectionError(f"SOCKS refused: {head.hex()}")
    except BaseException:
        writer.close()
        raise
    if stats is not None:
        stats.opened += 1
    return reader, writer


class Stats:
    def __init__(self):
        self.churn = 0
        self.churn_errors = 0
        self.bulk_bytes = 0
        self.bulk_errors = 0
        self.fault_sessions = 0
        self.malformed = 0
        self.opened = 0  # SOCKS sessions the proxy accepted
        self.last = (0, time.monotonic())
        self.last_rate = 0.0

    def rate(self):
        n0, t0 = self.last
        now = time.monotonic()
        self.last = (self.churn, now)
        return (self.churn - n0) / max(now - t0, 1e-3)


async def churn(stats, proxy_port, target_port, stop_at):
    payload = os.urandom(512)
    while time.monotonic() < stop_at:
        try:
            reader, writer = await socks_open(proxy_port, target_port, stats=stats)
            try:
                writer.write(b"E" + payload)
                got = await asyncio.wait_for(reader.readexactly(1 + len(payload)), 10)
                if got[1:] != payload:
                    raise ConnectionError("echo mismatch")
                stats.churn += 1
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            stats.churn_errors += 1
            await asyncio.sleep(0.05)


async def bulk(stats, proxy_port, target_port, stop_at, size=8 << 20):
    while time.monotonic() < stop_at:
        try:
            reader, writer = await socks_open(proxy_port, target_port, stats=stats)
            try:
                writer.write(b"B" + struct.pack("!I", size))
                got = 0
                while got < size:
                    data = await asyncio.wait_for(reader.read(CHUNK), 10)
                    if not data:
                        raise ConnectionError("short bulk")
                    got += len(data)
                stats.bulk_bytes += got
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError, ConnectionError):
            stats.bulk_errors += 1
            await asyncio.sleep(0.2)


async def idle(stats, proxy_port, target_port, count, stop_at):
    """Holds `count` relayed connections open, one echo each minute."""
    conns = []
    for _ in range(count):
        try:
            conns.append(await socks_open(proxy_port, target_port, stats=stats))
        except (OSError, asyncio.TimeoutError, ConnectionError):
            pass
    while time.monotonic() < stop_at:
        await asyncio.sleep(min(60, max(0.0, stop_at - time.monotonic())))
        for reader, writer in conns:
            try:
                writer.write(b"E")
                await asyncio.wait_for(reader.readexactly(1), 10)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
    for _, writer in conns:
        writer.close()


MALFORMED = [b"", b"\x05", b"\x05\x02", b"\x04\x01", b"\x05\x01\x00\x05\x01\x00\x09",
             b"GET / HTTP/1.1\r\n\r\n", b"\x16\x03\x01\x00\x05hello"]


async def malformed(stats, proxy_port, stop_at):
    rnd = random.Random(7)
    while time.monotonic() < stop_at:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", proxy_port), 5)
            pick = rnd.randrange(len(MALFORMED) + 1)
            writer.write(MALFORMED[pick] if pick < len(MALFORMED) else os.urandom(rnd.randrange(1, 300)))
            await asyncio.wait_for(reader.read(1024), rnd.choice([0.1, 1, 6]))
            writer.close()
            stats.malformed += 1
        except (OSError, asyncio.TimeoutError):
            stats.malformed += 1
        await asyncio.sleep(0.05)


async def fault_client(stats, proxy_port, target_port, stop_at, write=True):
    """Sessions to a faulty target: each one writes (for a stopped reader: until the write
    blocks) and gives up after a while."""
    block = os.urandom(CHUNK)
    while time.monotonic() < stop_at:
        try:
            reader, writer = await socks_open(proxy_port, target_port, stats=stats)
            stats.fault_sessions += 1
            try:
                writer.write(b"E")
                if write:
                    for _ in range(64):
                        writer.write(block)
                        await asyncio.wait_for(writer.drain(), 2)
                await asyncio.wait_for(reader.read(1), 5)
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
            pass
        await asyncio.sleep(0.5)


async def handshake_burst(proxy_port, count=4000, hold=8.0):
    """`count` clients that connect and send nothing (even ones) or half a greeting (odd ones),
    then wait to be closed (the handshake deadline) for at most `hold` seconds."""
    conns = []
    for i in range(count):
        try:
            _, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", proxy_port), 5)
            if i % 2:
                writer.write(b"\x05\x02")
            conns.append(writer)
        except (OSError, asyncio.TimeoutError):
            pass
    await asyncio.sleep(hold)
    for w in conns:
        w.close()
    return len(conns)


# ---------------------------------------------------------------------------------------------
# Faults with their own processes.

async def descriptor_limit(binary, workdir, echo_port, nofile=96, flood=160):
    """A norrix with few descriptors flooded with idle connections: its CPU while it is out of
    descriptors, and whether it serves again once they are freed."""
    port = free_port()
    n = Norrix("nofile", binary, socks_freedom(port), workdir, nofile=nofile)
    result = {}
    try:
        wait_port(port, proc=n.proc)
        # Relayed idle sessions hold two descriptors each (client and target side) until the
        # idle timeout; more connections than that wait in the backlog or are refused.
        held, waiting = [], []
        flood_until = time.monotonic() + 10  # accepts back off at the limit: bound the flood
        for _ in range(flood):
            if time.monotonic() > flood_until:
                break
            try:
                held.append(await socks_open(port, echo_port, timeout=2))
            except (OSError, asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
                break
        for _ in range(flood):
            try:
                _, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 1)
                waiting.append(w)
            except (OSError, asyncio.TimeoutError):
                break
        n.sample()
        await asyncio.sleep(3)
        fds, rss, cpu = n.sample()
        result["socks_replies"] = len(held)  # the reply precedes the dial
        result["fds_at_limit"] = fds
        result["cpu_at_limit_pct"] = round(cpu, 1)
        for _, w in held:
            w.close()
        for w in waiting:
            w.close()
        await asyncio.sleep(0.2)
        # Service resumes: a relayed echo within 10 s of the descriptors being freed.
        t0 = time.monotonic()
        result["resumed_after_s"] = None
        while time.monotonic() - t0 < 10:
            try:
                r, w = await socks_open(port, echo_port, timeout=2)
                w.write(b"Ex")
                if await asyncio.wait_for(r.readexactly(2), 2) == b"Ex":
                    result["resumed_after_s"] = round(time.monotonic() - t0, 2)
                    w.close()
                    break
                w.close()
            except (OSError, asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.2)
        _, _, cpu = n.sample()
        result["cpu_after_pct"] = round(cpu, 1)
    finally:
        result["exit"] = n.stop()
    return result


async def burst_memory(n, proxy_port, count):
    """Resident memory of `n` before, at the peak of and 30 s after a handshake burst."""
    def rss():
        return n.sample()[1]
    fds_before, base, _ = n.sample()
    peak = base
    task = asyncio.ensure_future(handshake_burst(proxy_port, count))
    while not task.done():
        await asyncio.sleep(0.5)
        peak = max(peak, rss())
    opened = task.result()
    fds_peak = None
    after = []
    for _ in range(30):
        await asyncio.sleep(1)
        after.append(rss())
    fds_peak = n.sample()[0]
    return {"clients": opened, "fds_before": fds_before, "rss_before_kib": base, "rss_peak_kib": peak,
            "rss_after_30s_kib": after[-1], "fds_after_30s": fds_peak,
            "per_pending_kib": round((peak - base) / max(opened, 1), 2)}


def count_accepted(path):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if " accepted " in line)
    except FileNotFoundError:
        return 0


async def sigterm_under_load(n, stats, proxy_port, echo_port, access_log, bound=10.0):
    stop_at = time.monotonic() + 60
    workers = [asyncio.ensure_future(churn(stats, proxy_port, echo_port, stop_at))
               for _ in range(8)]
    await asyncio.sleep(3)
    t0 = time.monotonic()
    n.proc.send_signal(signal.SIGTERM)
    code = None
    while time.monotonic() - t0 < bound * 3:
        code = n.proc.poll()
        if code is not None:
            break
        await asyncio.sleep(0.05)
    took = time.monotonic() - t0
    for w in workers:
        w.cancel()
    await asyncio.gather(*workers, return_exceptions=True)
    if code is None:
        n.proc.kill()
        n.proc.wait()
    return {"exit": code, "seconds": round(took, 2), "within_bound": code == 0 and took <= bound,
            "sessions_opened": stats.opened, "access_lines": count_accepted(access_log)}


# ---------------------------------------------------------------------------------------------

async def soak(args):
    raise_nofile()
    binary = os.path.abspath(args.norrix)
    workdir = tempfile.mkdtemp(prefix="norrix-soak-")
    duration = args.minutes * 60
    targets = {}
    procs = []
    summary = {}
    for kind in ("echo", "stoppable", "reset", "silent"):
        port = free_port()
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "target",
                              "silent" if kind == "silent" else
                              "reset" if kind == "reset" else "echo", str(port)],
                             preexec_fn=raise_nofile)
        procs.append(p)
        targets[kind] = (port, p)
    for port, p in targets.values():
        wait_port(port, proc=p)
    echo = targets["echo"][0]

    norrixes = {}
    try:
        summary["descriptor_limit"] = await descriptor_limit(binary, workdir, echo)
        print("descriptor limit:", summary["descriptor_limit"], flush=True)

        socks_port, qs_port, qc_port = free_port(), free_port(), free_port()
        access_log = os.path.join(workdir, "access.log")
        user = quorm_user(str(uuid.uuid4()))
        norrixes["socks"] = Norrix("socks", binary, socks_freedom(socks_port, access_log), workdir)
        norrixes["quorm-server"] = Norrix("quorm-server", binary, quorm_server(qs_port, user),
                                          workdir)
        norrixes["quorm-client"] = Norrix("quorm-client", binary,
                                          quorm_client(qc_port, qs_port, user), workdir)
        for port, name in ((socks_port, "socks"), (qs_port, "quorm-server"),
                           (qc_port, "quorm-client")):
            wait_port(port, proc=norrixes[name].proc)
        entry = {"socks": socks_port, "quorm": qc_port}
        stats = {"socks": Stats(), "quorm": Stats()}

        t_start = time.monotonic()
        stop_at = t_start + duration
        tasks = []
        for setup, port in entry.items():
            st = stats[setup]
            tasks += [churn(st, port, echo, stop_at) for _ in range(args.churn)]
            tasks += [bulk(st, port, echo, stop_at)]
            tasks += [idle(st, port, echo, args.idle, stop_at)]
            tasks += [malformed(st, port, stop_at) for _ in range(2)]
            for kind in ("reset", "silent", "stoppable"):
                tasks.append(fault_client(st, port, targets[kind][0], stop_at,
                                          write=kind == "stoppable"))
        running = [asyncio.ensure_future(t) for t in tasks]

        phase = "warm-up"
        stop_window = (t_start + 0.3 * duration, t_start + 0.3 * duration + min(60, 0.1 * duration))
        burst_at = t_start + 0.6 * duration
        stopped = False
        burst_task = None
        out = open(args.csv, "w", newline="")
        writer = csv.writer(out)
        writer.writerow(["t_s", "phase", "process", "fds", "rss_kib", "cpu_pct", "conns_per_s",
                         "churn_errors", "bulk_mib", "malformed", "fault_sessions"])
        for n in norrixes.values():
            n.sample()
        next_sample = t_start + 10
        while time.monotonic() < stop_at:
            now = time.monotonic()
            if now > t_start + 0.1 * duration and phase == "warm-up":
                phase = "steady"
            if stop_window[0] <= now < stop_window[1] and not stopped:
                targets["stoppable"][1].send_signal(signal.SIGSTOP)
                stopped, phase = True, "target-stopped"
            if now >= stop_window[1] and stopped:
                targets["stoppable"][1].send_signal(signal.SIGCONT)
                stopped, phase = False, "steady"
            if now >= burst_at and burst_task is None:
                phase = "burst"
                burst_task = asyncio.ensure_future(
                    burst_memory(norrixes["socks"], socks_port, args.burst))
            if burst_task is not None and burst_task.done() and phase == "burst":
                summary["burst"] = burst_task.result()
                print("burst:", summary["burst"], flush=True)
                phase = "steady"
            if now >= next_sample:
                next_sample += 10
                t = round(now - t_start)
                for name, n in norrixes.items():
                    fds, rss, cpu = n.sample()
                    st = stats["socks" if name == "socks" else "quorm"]
                    if name != "quorm-server":  # the pair shares one figure
                        st.last_rate = st.rate()
                    rate = st.last_rate
                    writer.writerow([t, phase, name, fds, rss, round(cpu, 1), round(rate, 1),
                                     st.churn_errors, st.bulk_bytes >> 20, st.malformed,
                                     st.fault_sessions])
                out.flush()
                for name, n in norrixes.items():
                    if n.proc.poll() is not None:
                        raise SystemExit(f"norrix {name} exited early: {n.proc.returncode}")
            await asyncio.sleep(0.5)
        if stopped:
            targets["stoppable"][1].send_signal(signal.SIGCONT)
        if burst_task is not None and "burst" not in summary:
            summary["burst"] = await burst_task
        for t in running:
            t.cancel()
        await asyncio.gather(*running, return_exceptions=True)
        out.close()
        summary["totals"] = {k: {"churn": s.churn, "churn_errors": s.churn_errors,
                                 "bulk_mib": s.bulk_bytes >> 20, "bulk_errors": s.bulk_errors,
                                 "malformed": s.malformed, "fault_sessions": s.fault_sessions}
                             for k, s in stats.items()}
        # The logger drops a record when 16 are already queued, so a shortfall here may come from
        # a busy run rather than from the exit.
        await asyncio.sleep(1)
        summary["access_before_sigterm"] = {"sessions_opened": stats["socks"].opened,
                                            "access_lines": count_accepted(access_log)}
        term_stats = Stats()
        term_stats.opened = stats["socks"].opened
        summary["sigterm"] = await sigterm_under_load(norrixes["socks"], term_stats, socks_port,
                                                      echo, access_log)
        for name in ("quorm-client", "quorm-server"):
            summary[f"sigterm_{name}"] = norrixes[name].stop()
    finally:
        for n in norrixes.values():
            if n.proc.poll() is None:
                n.proc.kill()
        for _, p in targets.values():
            p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait()
    for key, value in summary.items():
        print(f"{key}: {value}")
    print(f"samples: {args.csv}; logs: {workdir}")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "target":
        asyncio.run(target_main(sys.argv[2], int(sys.argv[3])))
        return
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--norrix", default=os.path.join(ROOT, "build", "release", "bin", "norrix"))
    ap.add_argument("--csv", default="soak.csv")
    ap.add_argument("--churn", type=int, default=8, help="churning clients per set-up")
    ap.add_argument("--idle", type=int, default=200, help="idle connections per set-up")
    ap.add_argument("--burst", type=int, default=4000, help="clients of the handshake burst")
    asyncio.run(soak(ap.parse_args()))


if __name__ == "__main__":
    main()
