#!/usr/bin/env python3
"""What an idle MQTT connection costs a cluster node, against a single node.

    python3 bench/cluster_conns.py build-release/src/quro [--clients 18500] [--storm] [--skip-single]

Everything runs on this machine over loopback; quro-loadgen's `connections`
scenario opens the idle clients (keepalive 600, clean session). Phases:

  single   one quro without cluster settings takes --clients connections:
           broker CPU and RSS per connection while they connect, rate.
  cluster  nats-server and three nodes A, B, C. A takes --clients
           connections (CPU and RSS per connection of A); then B and C take
           as many each, in parallel: their cost per connection, and how
           much A's memory grows because of the other nodes' clients. The
           CPU of all three nodes and nats-server over the whole fill is
           recorded too.
  storm    (--storm) nats-server, three nodes and two HAProxy fronts (tcp
           mode, leastconn over the three nodes, health checks every
           500 ms, one failure takes a node out). Nodes 1 and 2 hold idle
           loadgen clients; --clients victims (storm-<i>) connect straight
           to node 3, which is then killed with SIGKILL. Every victim
           reconnects at once, half through each front, at most 1,000
           attempts in flight per front; a failed attempt or a refused
           CONNACK is retried after a short back-off. Reported: the time
           until all are back, how many never came back, and how many
           offline notices a watcher on node 1 saw per victim.

Per-connection figures are differences of /proc samples of the node's
process (utime+stime, VmRSS) before the fill and once the node holds all
its clients (counted as its open descriptors), divided by the clients.

Targets: no refused or failed connection; per-connection CPU of each node
<= 1.5x and memory <= 1.2x the single node; A grows <= 10 % when B and C
fill; storm: all back <= 20 s, each victim announced offline exactly once.

Limits of this box: a process may hold 20,000 descriptors (hard limit), so
a node holds at most ~19,900 clients, and an HAProxy, which needs two
descriptors per proxied connection, at most ~9,900 (maxconn 9950 here):
hence two fronts for the storm. After the kill the surviving nodes each
take half of the victims on top of their idle clients, so the storm gives
them --storm-idle idle clients each (by default as many as fit beside
the victims). Loopback has 28k ephemeral ports per source address: the
storm's clients and each HAProxy connect from addresses of their own
(127.0.0.2-6). Nodes, NATS, HAProxy, the load generators and this script
share two cores: the figures compare paths, they do not measure capacity.
"""

from __future__ import annotations

import argparse
import heapq
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")
PRESENCE = "$SYS/broker/connection/clients/"
KEEP = False  # --keep
# Loopback connections from 127.0.0.1 alone would share its ephemeral ports
# (28k here): with more connections than that, every connect() searches a
# long time for a free port, and the one doing it (HAProxy) burns its CPU.
# So each party of the storm connects from an address of its own.
SOURCES = {"victims": "127.0.0.6", "front-1": "127.0.0.2", "front-2": "127.0.0.3",
           "haproxy-1": "127.0.0.4", "haproxy-2": "127.0.0.5"}
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port: int, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listening on {port}")


def cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def sample(pid: int) -> dict:
    return {"cpu_s": cpu_s(pid), "rss_kb": rss_kb(pid)}


class Procs:
    """The processes of one phase and their temporary directory."""

    def __init__(self, phase: str):
        self.procs: list[subprocess.Popen] = []
        self.dir = Path(tempfile.mkdtemp(prefix=f"quro-bench-conns-{phase}-"))

    def start(self, name: str, argv: list[str], cwd: Path | None = None, stdout=None) -> subprocess.Popen:
        out = open(self.dir / f"{name}.log", "wb")
        p = subprocess.Popen(argv, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else out, stderr=out)
        p.name = name  # type: ignore[attr-defined]
        self.procs.append(p)
        return p

    def stop(self, failed: bool = False) -> None:
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if failed:  # the last words of every process, before the directory goes
            for f in sorted(self.dir.glob("*.log")):
                tail = f.read_bytes()[-600:].decode(errors="replace").strip()
                if tail:
                    log(f"--- {f.name}\n{tail}")
        if KEEP:
            log(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def start_nats(ps: Procs) -> tuple[subprocess.Popen, str]:
    nats = shutil.which("nats-server") or "/usr/sbin/nats-server"
    port = free_port()
    p = ps.start("nats", [nats, "-a", HOST, "-p", str(port)])
    wait_port(port)
    return p, f"nats://{HOST}:{port}"


def start_node(ps: Procs, binary: str, name: str, nats_url: str | None) -> tuple[subprocess.Popen, int]:
    d = ps.dir / name
    (d / "data").mkdir(parents=True)
    port = free_port()
    cfg: dict = {"host": HOST, "port": str(port), "httpPort": ""}
    if nats_url:
        cfg["cluster"] = {"nats": nats_url, "node": name}
    (d / "quro.json").write_text(json.dumps(cfg))
    p = ps.start(name, [binary, "-c", "quro.json"], cwd=d)
    wait_port(port)
    return p, port


def start_haproxy(ps: Procs, name: str, ports: list[int], source: str) -> int:
    front = free_port()
    servers = "\n".join(f"    server n{i + 1} {HOST}:{p} check inter 500 fall 1 rise 2" for i, p in enumerate(ports))
    cfg = ps.dir / f"{name}.cfg"
    # One thread: two fronts of two threads each would spin on their locks
    # against everything else on two cores.
    cfg.write_text(f"""global
    maxconn 9950
    nbthread 1
defaults
    mode tcp
    retries 3
    option redispatch
    timeout connect 2s
    timeout client 10m
    timeout server 10m
frontend mqtt
    bind {HOST}:{front}
    maxconn 9950
    default_backend quro
backend quro
    balance leastconn
    source {source}
{servers}
""")
    ps.start(name, ["haproxy", "-f", str(cfg), "-db"])
    wait_port(front)
    return front


# ---- quro-loadgen connections --------------------------------------------------

def loadgen(ps: Procs, a, name: str, port: int, pid: int, n: int, hold: float) -> subprocess.Popen:
    argv = [a.loadgen, "connections", "--host", HOST, "--port", str(port), "--pid", str(pid),
            "--connections", str(n), "--concurrency", "200", "--hold", str(hold), "--timeout", str(a.timeout),
            "--client-prefix", f"{name}-"]
    return ps.start(f"loadgen-{name}", argv, stdout=subprocess.PIPE)


def loadgen_result(p: subprocess.Popen, timeout: float) -> dict:
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise RuntimeError(f"{p.name} did not end within {timeout:.0f} s")  # type: ignore[attr-defined]
    lines = out.decode(errors="replace").strip().splitlines()
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"{p.name} exited with {p.returncode}")  # type: ignore[attr-defined]
    return json.loads(lines[-1])


def wait_held(watch: list[tuple[int, int, subprocess.Popen]], timeout: float) -> float:
    """Waits until every (pid, descriptors, loadgen) has that many open
    descriptors; returns the seconds it took. Raises if a loadgen ends first
    or the time runs out."""
    t0 = time.monotonic()
    while True:
        if all(fds(pid) >= want for pid, want, _ in watch):
            return time.monotonic() - t0
        for pid, want, lg in watch:
            if lg.poll() is not None:
                raise RuntimeError(f"{lg.name} ended with {fds(pid)} of {want} descriptors open "  # type: ignore
                                   f"on pid {pid}")
        if time.monotonic() - t0 > timeout:
            raise RuntimeError("clients not all held within %.0f s: %s" % (
                timeout, ", ".join(f"pid {pid} {fds(pid)}/{want}" for pid, want, _ in watch)))
        time.sleep(0.1)


def per_conn(s0: dict, s1: dict, n: int) -> dict:
    n = max(1, n)
    return {"cpu_per_conn_us": round((s1["cpu_s"] - s0["cpu_s"]) * 1e6 / n, 2),
            "rss_per_conn_bytes": round((s1["rss_kb"] - s0["rss_kb"]) * 1024 / n, 1),
            "rss_before_kb": s0["rss_kb"], "rss_held_kb": s1["rss_kb"]}


def lg_summary(r: dict) -> dict:
    return {"connected": r.get("connected"), "failures": r.get("failures"),
            "failure_kinds": {k: v for k, v in (r.get("failure_kinds") or {}).items() if v},
            "first_error": r.get("first_error"), "dropped_during_hold": r.get("dropped_during_hold"),
            "connections_per_s": r.get("connections_per_s"), "connects_over_1s": r.get("connects_over_1s"),
            "host_listen_drops": r.get("host_listen_drops"),
            "loadgen_rss_per_conn_bytes": r.get("rss_per_conn_bytes"),
            "loadgen_cpu_per_conn_us": round(r["broker_cpu_connect_s"] * 1e6 / r["connected"], 2)
            if r.get("connected") and r.get("broker_cpu_connect_s") is not None else None}


SETTLE = 0.5  # after the last descriptor appears, for its CONNACK to go out


def phase_single(a) -> dict:
    ps = Procs("single")
    ok = False
    try:
        p, port = start_node(ps, a.quro, "single", None)
        time.sleep(0.5)
        s0, base = sample(p.pid), fds(p.pid)
        lg = loadgen(ps, a, "single", port, p.pid, a.clients, hold=a.settle_hold)
        fill_s = wait_held([(p.pid, base + a.clients, lg)], a.timeout + 10)
        time.sleep(SETTLE)
        s1 = sample(p.pid)
        r = lg_summary(loadgen_result(lg, a.timeout + a.settle_hold + 30))
        out = {**r, **per_conn(s0, s1, r["connected"] or a.clients), "fill_s": round(fill_s, 2)}
        log(f"single: {out['connected']} connected, {out['failures']} failed, {out['connections_per_s']} conn/s, "
            f"CPU {out['cpu_per_conn_us']} µs/conn, RSS {out['rss_per_conn_bytes']:.0f} B/conn")
        ok = True
        return out
    finally:
        ps.stop(failed=not ok)


def phase_cluster(a) -> dict:
    ps = Procs("cluster")
    ok = False
    n = a.clients
    try:
        nats, url = start_nats(ps)
        nodes = {name: start_node(ps, a.quro, name, url) for name in ("A", "B", "C")}
        time.sleep(1.0)  # the nodes have met
        pid = {k: v[0].pid for k, v in nodes.items()}
        everyone = [nats.pid, *pid.values()]
        total0, nats0 = sum(cpu_s(x) for x in everyone), sample(nats.pid)

        a0, base_a = sample(pid["A"]), fds(pid["A"])
        lg_a = loadgen(ps, a, "A", nodes["A"][1], pid["A"], n, hold=a.hold)
        fill_a = wait_held([(pid["A"], base_a + n, lg_a)], a.timeout + 10)
        time.sleep(SETTLE)
        a1 = sample(pid["A"])
        log(f"cluster: A holds {n} after {fill_a:.1f} s; CPU {(a1['cpu_s'] - a0['cpu_s']) * 1e6 / n:.2f} µs/conn, "
            f"RSS {(a1['rss_kb'] - a0['rss_kb']) * 1024 / n:.0f} B/conn")

        b0, c0 = sample(pid["B"]), sample(pid["C"])
        base_b, base_c = fds(pid["B"]), fds(pid["C"])
        lg_b = loadgen(ps, a, "B", nodes["B"][1], pid["B"], n, hold=a.settle_hold)
        lg_c = loadgen(ps, a, "C", nodes["C"][1], pid["C"], n, hold=a.settle_hold)
        fill_bc = wait_held([(pid["B"], base_b + n, lg_b), (pid["C"], base_c + n, lg_c)], a.timeout + 10)
        time.sleep(SETTLE)
        b1, c1, a2 = sample(pid["B"]), sample(pid["C"]), sample(pid["A"])
        total1, nats1 = sum(cpu_s(x) for x in everyone), sample(nats.pid)
        a_still = fds(pid["A"]) - base_a
        if a_still < n:
            raise RuntimeError(f"A held only {a_still} of its clients when B and C were full: raise --hold")
        growth = (a2["rss_kb"] - a1["rss_kb"]) * 100.0 / a1["rss_kb"]
        log(f"cluster: B and C hold {n} each after {fill_bc:.1f} s; A grew {growth:+.1f} % "
            f"({a1['rss_kb']} -> {a2['rss_kb']} kB), its CPU meanwhile {a2['cpu_s'] - a1['cpu_s']:.2f} s")

        res = {k: lg_summary(loadgen_result(lg, a.timeout + a.settle_hold + 30))
               for k, lg in (("B", lg_b), ("C", lg_c))}
        # A's loadgen holds until its --hold runs out.
        res["A"] = lg_summary(loadgen_result(lg_a, a.hold + a.timeout + 60))
        out = {"nodes": {}}
        for k, s0, s1 in (("A", a0, a1), ("B", b0, b1), ("C", c0, c1)):
            out["nodes"][k] = {**res[k], **per_conn(s0, s1, res[k]["connected"] or n)}
        out["nodes"]["A"]["fill_s"] = round(fill_a, 2)
        out["fill_bc_s"] = round(fill_bc, 2)
        out["a_rss_full_kb"], out["a_rss_after_bc_kb"] = a1["rss_kb"], a2["rss_kb"]
        out["a_growth_pct"] = round(growth, 2)
        out["a_cpu_during_bc_s"] = round(a2["cpu_s"] - a1["cpu_s"], 3)
        out["total_cpu_s"] = round(total1 - total0, 3)
        out["total_cpu_per_conn_us"] = round((total1 - total0) * 1e6 / (3 * n), 2)
        out["nats_cpu_s"] = round(nats1["cpu_s"] - nats0["cpu_s"], 3)
        out["nats_rss_kb"] = [nats0["rss_kb"], nats1["rss_kb"]]
        for k in ("A", "B", "C"):
            x = out["nodes"][k]
            log(f"cluster: {k}: {x['connected']} connected, {x['failures']} failed, {x['connections_per_s']} conn/s, "
                f"CPU {x['cpu_per_conn_us']} µs/conn, RSS {x['rss_per_conn_bytes']:.0f} B/conn")
        log(f"cluster: all nodes + NATS over the fill: {out['total_cpu_s']:.2f} s CPU "
            f"({out['total_cpu_per_conn_us']} µs/conn), of which NATS {out['nats_cpu_s']:.2f} s; NATS RSS "
            f"{nats0['rss_kb']} -> {nats1['rss_kb']} kB")
        ok = True
        return out
    finally:
        ps.stop(failed=not ok)


# ---- MQTT 3.1.1, just what the storm needs ----------------------------------------

def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b, n = n % 128, n // 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mstr(s: str) -> bytes:
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def pkt(first: int, body: bytes) -> bytes:
    return bytes([first]) + varint(len(body)) + body


def connect_pkt(cid: str) -> bytes:  # clean session, keepalive 60
    return pkt(0x10, mstr("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 60) + mstr(cid))


class Client:
    """A non-blocking connection; tells its owner each packet (owner.packet)
    and its end (owner.closed with the state it was in: "connecting" until
    the CONNACK, "up" after)."""

    def __init__(self, cid: str, owner, idx: int = 0, rcvbuf: int = 0):
        self.cid, self.owner, self.idx, self.rcvbuf = cid, owner, idx, rcvbuf
        self.sock: socket.socket | None = None
        self.state = "down"
        self.buf = bytearray()
        self.out = bytearray()
        self.front = 0
        self.started = self.up_at = 0.0
        self.attempts = 0

    def open(self, sel: selectors.BaseSelector, port: int, first: bytes, source: str | None = None) -> None:
        self.attempts += 1
        self.started = time.monotonic()
        self.buf, self.out, self.state = bytearray(), bytearray(first), "connecting"
        try:
            s = socket.socket()
        except OSError:
            self.owner.closed(self, "connecting", "no socket")
            return
        self.sock = s
        s.setblocking(False)
        if source:  # the port is picked at connect, among those of this address
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source, 0))
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        err = s.connect_ex((HOST, port))
        if err not in (0, 115, 11):  # EINPROGRESS, EAGAIN
            self.drop(sel, os.strerror(err))
            return
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def close(self, sel: selectors.BaseSelector) -> None:
        if self.sock:
            try:
                sel.unregister(self.sock)
            except (KeyError, ValueError):
                pass
            self.sock.close()
        self.sock, self.state = None, "down"

    def drop(self, sel: selectors.BaseSelector, why: str) -> None:
        was = self.state
        self.close(sel)
        self.owner.closed(self, was, why)

    def send(self, sel: selectors.BaseSelector, data: bytes) -> None:
        self.out += data
        self.flush(sel)

    def flush(self, sel: selectors.BaseSelector) -> None:
        if not self.sock:
            return
        try:
            while self.out:
                n = self.sock.send(self.out)
                del self.out[:n]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            self.drop(sel, e.strerror or "send error")
            return
        sel.modify(self.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0), self)

    def readable(self, sel: selectors.BaseSelector) -> None:
        try:
            data = self.sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.drop(sel, e.strerror or "recv error")
            return
        if not data:
            self.drop(sel, "closed by peer")
            return
        self.buf += data
        at = 0
        while self.sock is not None:
            if len(self.buf) - at < 2:
                break
            n, mult, i = 0, 1, at + 1
            while i < len(self.buf):
                b = self.buf[i]
                n += (b & 127) * mult
                mult *= 128
                i += 1
                if not b & 128:
                    break
            else:
                break
            if len(self.buf) < i + n:
                break
            first, body = self.buf[at], bytes(self.buf[i:i + n])
            at = i + n
            self.owner.packet(self, first, body)
        if self.sock is not None:
            del self.buf[:at]


def pump(sel: selectors.BaseSelector, seconds: float) -> None:
    for key, ev in sel.select(seconds):
        c: Client = key.data
        if c.sock is not None and ev & selectors.EVENT_WRITE:
            c.flush(sel)
        if c.sock is not None and ev & selectors.EVENT_READ:
            c.readable(sel)


class Watcher:
    """Counts presence notices per client id, from `since` on."""

    def __init__(self, sel: selectors.BaseSelector, port: int):
        self.sel = sel
        self.client = Client("storm-watcher", self, rcvbuf=8 << 20)
        self.subscribed = False
        self.since = float("inf")
        self.offline: Counter = Counter()
        self.online: Counter = Counter()
        self.client.open(sel, port, connect_pkt("storm-watcher"))

    def packet(self, c: Client, first: int, body: bytes) -> None:
        kind = first >> 4
        if kind == 2:
            if body[1] != 0:
                raise RuntimeError(f"watcher refused with {body[1]}")
            c.state = "up"
            c.send(self.sel, pkt(0x82, struct.pack(">H", 1) + mstr(PRESENCE + "+") + bytes([0])))
        elif kind == 9:
            self.subscribed = True
        elif kind == 3 and time.monotonic() >= self.since:
            tl = struct.unpack(">H", body[:2])[0]
            cid = body[2 + len(PRESENCE):2 + tl].decode(errors="replace")
            at = 2 + tl + (2 if (first >> 1) & 3 else 0)
            try:
                online = json.loads(body[at:]).get("online")
            except ValueError:
                return
            (self.online if online else self.offline)[cid] += 1

    def closed(self, c: Client, was: str, why: str) -> None:
        raise RuntimeError("the watcher lost its connection")


class Victims:
    """The clients of the node that dies; `ports` are where they (re)connect,
    client i through ports[i % len(ports)], at most `cap` attempts in
    flight per port."""

    BACKOFF = 0.25
    MAX_ATTEMPTS = 100

    def __init__(self, sel: selectors.BaseSelector, n: int, attempt_timeout: float):
        self.sel, self.attempt_timeout = sel, attempt_timeout
        self.clients = [Client(f"storm-{i}", self, i) for i in range(n)]
        self.start([], 0, 0.0, [])

    def start(self, ports: list[int], cap: int, at: float, sources: list[str]) -> None:
        self.ports, self.cap, self.sources = ports, cap, sources
        self.queue: list[list[tuple[float, int]]] = [[] for _ in ports]
        self.inflight = [0] * len(ports)
        self.up = 0
        self.failed_attempts = self.dropped_after_up = self.gave_up = 0
        self.refused: Counter = Counter()
        self.failures: Counter = Counter()
        for c in self.clients:
            c.close(self.sel)
            c.attempts = 0
            c.front = c.idx % len(ports) if ports else 0
            if ports:
                self.queue[c.front].append((at, c.idx))

    def launch(self, now: float) -> None:
        for f, q in enumerate(self.queue):
            while q and q[0][0] <= now and self.inflight[f] < self.cap:
                c = self.clients[heapq.heappop(q)[1]]
                self.inflight[f] += 1
                c.open(self.sel, self.ports[c.front], connect_pkt(c.cid), self.sources[c.front])

    def expire(self, now: float) -> None:
        for c in self.clients:
            if c.state == "connecting" and now - c.started > self.attempt_timeout:
                c.drop(self.sel, "no CONNACK in time")

    def packet(self, c: Client, first: int, body: bytes) -> None:
        if first >> 4 != 2 or c.state != "connecting":
            return
        if body[1] != 0:
            self.refused[body[1]] += 1
            c.drop(self.sel, f"CONNACK {body[1]}")
            return
        c.state, c.up_at = "up", time.monotonic()
        self.up += 1
        self.inflight[c.front] -= 1

    def closed(self, c: Client, was: str, why: str) -> None:
        if was == "up":
            self.up -= 1
            self.dropped_after_up += 1
            self.failures["up, then " + why] += 1
        else:
            self.inflight[c.front] -= 1
            self.failed_attempts += 1
            self.failures[why] += 1
        if c.attempts >= self.MAX_ATTEMPTS:
            self.gave_up += 1
            return
        heapq.heappush(self.queue[c.front], (time.monotonic() + self.BACKOFF, c.idx))

    def run(self, until: float) -> bool:
        """Pumps until every client is up or `until`; True when all are up."""
        last_expire = time.monotonic()
        while True:
            now = time.monotonic()
            if self.up == len(self.clients):
                return True
            if now >= until:
                return False
            self.launch(now)
            if now - last_expire >= 0.5:
                self.expire(now)
                last_expire = now
            pump(self.sel, 0.005)


def phase_storm(a) -> dict:
    ps = Procs("storm")
    ok = False
    n = a.clients
    idle = a.storm_idle
    sel = selectors.DefaultSelector()
    victims = watcher = None
    try:
        nats, url = start_nats(ps)
        nodes = [start_node(ps, a.quro, f"node-{i}", url) for i in (1, 2, 3)]
        ports = [port for _, port in nodes]
        fronts = [start_haproxy(ps, f"haproxy-{i}", ports, SOURCES[f"haproxy-{i}"]) for i in (1, 2)]
        time.sleep(1.0)  # the nodes have met, the fronts have checked them
        pids = [p.pid for p, _ in nodes]

        bases = [fds(pids[0]), fds(pids[1])]
        lgs = [loadgen(ps, a, f"idle{i + 1}", ports[i], pids[i], idle, hold=600) for i in (0, 1)]
        t = wait_held([(pids[i], bases[i] + idle, lgs[i]) for i in (0, 1)], a.timeout + 10)
        log(f"storm: nodes 1 and 2 hold {idle} idle clients each after {t:.1f} s")

        victims = Victims(sel, n, a.attempt_timeout)
        victims.start([ports[2]], 300, time.monotonic(), [SOURCES["victims"]])
        t0 = time.monotonic()
        if not victims.run(t0 + a.timeout):
            raise RuntimeError(f"only {victims.up} of {n} victims connected to node-3")
        log(f"storm: {n} victims on node-3 after {time.monotonic() - t0:.1f} s")

        watcher = Watcher(sel, ports[0])
        deadline = time.monotonic() + 10
        while not watcher.subscribed and time.monotonic() < deadline:
            pump(sel, 0.05)
        if not watcher.subscribed:
            raise RuntimeError("the watcher did not subscribe")
        pump(sel, 0.5)
        before = [fds(pids[0]), fds(pids[1])]
        survivors = {p.name: p.pid for p in ps.procs  # type: ignore[attr-defined]
                     if p.name in ("nats", "node-1", "node-2") or p.name.startswith("haproxy")}
        cpu0 = {k: cpu_s(x) for k, x in survivors.items()}
        own0 = resource.getrusage(resource.RUSAGE_SELF)

        t_kill = time.monotonic()
        watcher.since = t_kill
        nodes[2][0].kill()
        nodes[2][0].wait()
        # All at once, half through each front.
        victims.start(fronts, a.inflight, time.monotonic(), [SOURCES["front-1"], SOURCES["front-2"]])
        all_back = victims.run(t_kill + a.storm_bound)
        t_back = max(c.up_at for c in victims.clients if c.state == "up") - t_kill if victims.up else None
        cpu = {k: round(cpu_s(x) - cpu0[k], 2) for k, x in survivors.items()}
        own1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu["this script"] = round(own1.ru_utime + own1.ru_stime - own0.ru_utime - own0.ru_stime, 2)
        times = sorted(c.up_at - t_kill for c in victims.clients if c.state == "up")
        log(f"storm: {victims.up} of {n} back" + (f" after {t_back:.2f} s" if t_back is not None else "")
            + f"; {victims.failed_attempts} failed attempts {dict(victims.failures)}, "
            f"{victims.dropped_after_up} dropped after their CONNACK")
        # Offline notices of the dead node's clients may trail the reconnections.
        settle = time.monotonic() + a.notice_wait
        while time.monotonic() < settle and sum(1 for c in victims.clients if watcher.offline[c.cid]) < n:
            pump(sel, 0.05)
        pump(sel, 1.0)
        counts = Counter(watcher.offline[c.cid] for c in victims.clients)
        out = {"victims": n, "idle_per_survivor": idle, "back": victims.up, "never_back": n - victims.up,
               "all_back_s": round(t_back, 3) if all_back and t_back is not None else None,
               "back_s": {f"p{q}": round(times[min(len(times) - 1, len(times) * q // 100)], 3)
                          for q in (10, 50, 90, 99)} if times else None,
               "back_within_5s": sum(1 for x in times if x <= 5.0),
               "back_by_second": [sum(1 for x in times if x <= k) for k in range(1, int(times[-1]) + 2)]
               if times else [],
               "failed_attempts": victims.failed_attempts, "failures": dict(victims.failures),
               "refused": {str(k): v for k, v in victims.refused.items()},
               "dropped_after_up": victims.dropped_after_up, "gave_up": victims.gave_up,
               "victims_on_node1": fds(pids[0]) - before[0], "victims_on_node2": fds(pids[1]) - before[1],
               "offline_once": counts.get(1, 0), "offline_none": counts.get(0, 0),
               "offline_more": sum(v for k, v in counts.items() if k > 1),
               "online_seen": sum(watcher.online[c.cid] > 0 for c in victims.clients),
               "cpu_s": cpu}
        log(f"storm: back after (s) {out['back_s']}, by the end of each second {out['back_by_second']}; "
            f"CPU until then (s) {cpu}")
        log(f"storm: offline notices: {out['offline_once']} once, {out['offline_none']} none, "
            f"{out['offline_more']} more than once; victims now on node-1 {out['victims_on_node1']}, "
            f"node-2 {out['victims_on_node2']}")
        ok = True
        return out
    finally:
        for c in (victims.clients if victims else []) + ([watcher.client] if watcher else []):
            c.close(sel)
        sel.close()
        ps.stop(failed=not ok)


# ---- report ------------------------------------------------------------------

def mark(ok: bool | None) -> str:
    return "n/a" if ok is None else ("met" if ok else "MISSED")


def report(a, single: dict | None, cluster: dict | None, storm: dict | None) -> dict:
    gates: dict[str, dict] = {}

    def gate(name: str, value, limit: str, ok: bool | None) -> None:
        gates[name] = {"value": value, "target": limit, "status": mark(ok)}

    if single:
        gate("single failures", single["failures"], "0", single["failures"] == 0)
    if cluster:
        nodes = cluster["nodes"]
        fails = sum(x["failures"] or 0 for x in nodes.values())
        gate("cluster refused/failed", fails, "0", fails == 0)
        for k, x in nodes.items():
            r_cpu = x["cpu_per_conn_us"] / single["cpu_per_conn_us"] if single and single["cpu_per_conn_us"] else None
            r_mem = (x["rss_per_conn_bytes"] / single["rss_per_conn_bytes"]
                     if single and single["rss_per_conn_bytes"] > 0 else None)
            x["cpu_vs_single"] = None if r_cpu is None else round(r_cpu, 2)
            x["mem_vs_single"] = None if r_mem is None else round(r_mem, 2)
            gate(f"{k} CPU/conn vs single", x["cpu_vs_single"], "<= 1.5x", None if r_cpu is None else r_cpu <= 1.5)
            gate(f"{k} memory/conn vs single", x["mem_vs_single"], "<= 1.2x", None if r_mem is None else r_mem <= 1.2)
        gate("A growth from B, C clients %", cluster["a_growth_pct"], "<= 10", cluster["a_growth_pct"] <= 10)
    if storm:
        gate("storm all back s", storm["all_back_s"], "<= 20",
             storm["all_back_s"] is not None and storm["all_back_s"] <= 20)
        gate("storm never back", storm["never_back"], "0", storm["never_back"] == 0)
        gate("storm offline exactly once", storm["offline_once"], f"{storm['victims']}",
             storm["offline_once"] == storm["victims"])

    print(f"idle connections: {a.clients} per node")
    if single or cluster:
        print(f"{'':<8} {'connected':>9} {'failed':>6} {'conn/s':>8} {'CPU µs/conn':>11} {'RSS B/conn':>10} "
              f"{'CPU x':>6} {'mem x':>6}")
        rows = ([("single", single)] if single else []) + (list(cluster["nodes"].items()) if cluster else [])
        for name, x in rows:
            rc, rm = x.get("cpu_vs_single"), x.get("mem_vs_single")
            print(f"{name:<8} {x['connected']:>9} {x['failures']:>6} {x['connections_per_s'] or 0:>8.0f} "
                  f"{x['cpu_per_conn_us']:>11.2f} {x['rss_per_conn_bytes']:>10.0f} "
                  f"{'-' if rc is None else f'{rc:.2f}':>6} {'-' if rm is None else f'{rm:.2f}':>6}")
    if cluster:
        print(f"A: {cluster['a_rss_full_kb']} kB with its clients, {cluster['a_rss_after_bc_kb']} kB once B and C "
              f"hold theirs ({cluster['a_growth_pct']:+.1f} %); all nodes + NATS over the fill "
              f"{cluster['total_cpu_s']:.2f} s CPU ({cluster['total_cpu_per_conn_us']} µs/conn), NATS "
              f"{cluster['nats_cpu_s']:.2f} s")
    if storm:
        print(f"storm: {storm['victims']} victims, {storm['idle_per_survivor']} idle per surviving node: "
              f"{storm['back']} back, all in {storm['all_back_s']} s "
              f"(p50 {(storm['back_s'] or {}).get('p50')} s, {storm['back_within_5s']} within 5 s), "
              f"{storm['never_back']} never; offline notices: {storm['offline_once']} once, "
              f"{storm['offline_none']} none, {storm['offline_more']} more")
    print(f"{'gate':<32} {'value':>10} {'target':>8}  status")
    for k, g in gates.items():
        print(f"{k:<32} {str(g['value']):>10} {g['target']:>8}  {g['status']}")
    return gates


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("quro")
    ap.add_argument("--loadgen", default=None)
    ap.add_argument("--clients", type=int, default=18500, help="idle clients per node, and storm victims")
    ap.add_argument("--storm", action="store_true", help="run the reconnection storm too")
    ap.add_argument("--skip-single", action="store_true")
    ap.add_argument("--skip-cluster", action="store_true")
    ap.add_argument("--storm-idle", type=int, default=None,
                    help="idle clients on each surviving node (default: as many as fit beside the victims)")
    ap.add_argument("--storm-bound", type=float, default=60, help="seconds the victims have to come back")
    ap.add_argument("--notice-wait", type=float, default=10, help="seconds to wait for trailing offline notices")
    ap.add_argument("--attempt-timeout", type=float, default=30,
                    help="seconds a storm client waits for its CONNACK before it tries again")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directories (logs)")
    ap.add_argument("--inflight", type=int, default=1000, help="reconnection attempts in flight per front")
    ap.add_argument("--hold", type=float, default=60, help="seconds A's clients stay once connected")
    ap.add_argument("--timeout", type=float, default=120, help="bound of one fill")
    a = ap.parse_args()
    a.settle_hold = 3.0
    global KEEP
    KEEP = a.keep
    a.quro = str(Path(a.quro).resolve())
    a.loadgen = a.loadgen or str(Path(a.quro).parent.parent / "bench" / "quro-loadgen")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if a.clients + 200 > hard:
        ap.error(f"--clients {a.clients}: a node or the load generator holds at most ~{hard - 200} "
                 f"(descriptor limit {hard})")
    if a.storm:
        # A surviving node takes half of the victims on top of its idle clients.
        fit = (hard - (a.clients + 1) // 2 - 700) // 100 * 100
        a.storm_idle = a.storm_idle if a.storm_idle is not None else max(0, min(a.clients, fit))
        if a.storm_idle + (a.clients + 1) // 2 + 200 > hard or (a.clients + 1) // 2 > 9950:
            ap.error("the storm does not fit the descriptor limit: lower --clients or --storm-idle")
        if a.storm_idle < a.clients:
            log(f"storm: {a.storm_idle} idle clients per surviving node, not {a.clients}: with half of the "
                f"{a.clients} victims on top they must fit {hard} descriptors")
    single = None if a.skip_single else phase_single(a)
    cluster = None if a.skip_cluster else phase_cluster(a)
    storm = phase_storm(a) if a.storm else None
    gates = report(a, single, cluster, storm)
    print(json.dumps({"clients": a.clients, "single": single, "cluster": cluster, "storm": storm,
                      "gates": gates}))
    return 0 if all(g["status"] != "MISSED" for g in gates.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
