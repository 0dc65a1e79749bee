#!/usr/bin/env python3
"""What a node of a 20-node cluster costs at full size, from one real node.

    python3 bench/cluster_scale.py build-release/src/quro [--filters-per-node 250000] [--clients 18500]
                                  [--seconds 30]

The cluster in mind has 20 nodes, 1,000,000 clients and 5,000,000
subscriptions: 50,000 clients and 250,000 filters per node. One real quro
node ("T", the node under test) runs with nats-server on loopback; the 19
others (n01 ... n19) are played by this script, which speaks the control
protocol of the backplane (src/cluster/backplane.cpp) on a plain NATS
connection of its own: "hello", "full", "add"/"del", "beat" with the count
and digest of each node's set (the wrapping sum of XXH3-64 of group, "\\n"
and filter, through libxxhash), "on" batches of the ids a node took, and a
"full" again whenever T asks for one ("resend"). Nothing of the other nodes
runs but their messages. Phases:

  remote   each fake node says "hello" and sends its whole set, one node
           after the other: --filters-per-node filters each, five per
           device (dev/<node>-<i>/cmd, config, ota/#, rpc/+/req, state/get)
           plus filters every node holds (fleet/z<j>/bcast), two share
           groups and, last, one of the node's own (site/<node>/status). The
           set counts as taken when a publication made on T to that last
           topic comes out on NATS on its subject (T publishes to NATS only
           for what a remote filter matches; the probe stays off the wide
           dev/ level, where every publication costs T a walk of it). RSS of
           T before and after: bytes per remote filter; and the time T took
           to take each set.
  match    T's CPU per publication of a client of its own, one at a time
           (--match-publishes of each kind), the remote sets in place: to a
           node's own topic (a narrow branch), to a remote device's topic
           (dev/<node>-<i>/cmd, next to the 19 x 50,000 other devices'
           levels), and to a device topic that nothing matches.
  clients  quro-loadgen's `connections` scenario opens --clients idle
           clients (keepalive 600, clean session) on T, the remote sets in
           place: T's CPU and RSS per connection, as bench/cluster_conns.py
           computes them, and T's RSS with them all.
  churn    the clients still held, the fake nodes send for --seconds the
           control traffic of 1,000,000 clients reconnecting at 1 % a
           minute (--reconnects-per-s, about 170): each reconnecting device
           leaves the node that holds it ("del" of its five filters) for
           another fake node ("add" of them there, and its id in that
           node's next "on" batch; each node sends one every 100 ms), while
           every node beats once a second. T's CPU per second meanwhile,
           and the NATS message rate sent. Then every fake node's set is
           probed again: T must still hold all 19, having asked for no
           "full" on the way (a digest that did not match).

Per-connection figures are differences of /proc samples of T (utime+stime,
VmRSS) before the fill and once T holds all its clients (counted as its
open descriptors), divided by the clients.

nats-server runs with max_payload 64MB, so that a set of 250,000 filters
(several MB of JSON) travels whole, not in parts. Once T's RSS passes
--max-rss-mb no more sets are sent: the figures are then those of the sets
it took, which the report says. The exit status is 1 when T lost a fake
node's set or asked for one again during the churn.

Limits of this box: a process may hold 20,000 descriptors (hard limit), so
T holds at most ~19,900 clients; the 50,000 of a real node are
extrapolated from the cost per connection. T, NATS, the load generator and
this script share the machine's cores: the figures are costs, not capacity.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")
CONTROL = "quro.c"
NODE = "T"
KEEP = False  # --keep
MASK = (1 << 64) - 1
KINDS = ("cmd", "config", "ota/#", "rpc/+/req", "state/get")  # a device's five filters
SHARES = (("ingest", "telemetry/+/up"), ("alerts", "alerts/#"))  # share groups every node holds


# The /proc readings and port helpers of the connection benchmark.
from cluster_conns import cpu_s, fds, free_port, log, rss_kb, sample, wait_port  # noqa: E402,F401


def own_cpu_s() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# ---- the digest of a set ----------------------------------------------------------

_xxh = ctypes.CDLL("libxxhash.so.0")
_xxh.XXH3_64bits.restype = ctypes.c_uint64
_xxh.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]


def key_hash(group: str, filt: str) -> int:
    b = f"{group}\n{filt}".encode()
    return _xxh.XXH3_64bits(b, len(b))


# ---- processes ----------------------------------------------------------------------

class Procs:
    """The processes of the run and their temporary directory."""

    def __init__(self):
        self.procs: list[subprocess.Popen] = []
        self.dir = Path(tempfile.mkdtemp(prefix="quro-bench-scale-"))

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
                    p.wait(10)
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


def start_nats(ps: Procs) -> tuple[subprocess.Popen, int]:
    nats = shutil.which("nats-server") or "/usr/sbin/nats-server"
    port = free_port()
    cfg = ps.dir / "nats.conf"
    # A whole set in one message: no parts.
    cfg.write_text(f"listen: {HOST}:{port}\nmax_payload: 64MB\nmax_pending: 256MB\n")
    p = ps.start("nats", [nats, "-c", str(cfg)])
    wait_port(port)
    return p, port


def start_node(ps: Procs, binary: str, nats_port: int, timeout_ms: int) -> tuple[subprocess.Popen, int]:
    d = ps.dir / NODE
    (d / "data").mkdir(parents=True)
    port = free_port()
    cfg = {"host": HOST, "port": str(port), "httpPort": "",
           "cluster": {"nats": f"nats://{HOST}:{nats_port}", "node": NODE, "nodeTimeout": timeout_ms}}
    (d / "conf.json").write_text(json.dumps(cfg))
    p = ps.start(NODE, [binary, "-c", "conf.json"], cwd=d)
    wait_port(port)
    return p, port


# ---- NATS, just what the fake nodes need ---------------------------------------------

class Nats:
    """A plain NATS connection: publications from any thread, in the order
    they were made; messages of its subscriptions handed to `on_msg` on a
    reader thread. Its own publications do not come back (no echo)."""

    def __init__(self, port: int, name: str, on_msg):
        self.sock = socket.create_connection((HOST, port), 5)
        self.on_msg = on_msg
        self.lock = threading.Lock()
        self.pongs = threading.Semaphore(0)
        self.errors: list[str] = []
        self.closed = False
        self.sent = 0
        self.sent_bytes = 0
        f = self.sock.makefile("rb")
        info = json.loads(f.readline()[5:])
        self.max_payload = info.get("max_payload", 1 << 20)
        self.sock.settimeout(None)
        connect = {"verbose": False, "pedantic": False, "echo": False, "name": name, "lang": "python",
                   "version": "0", "protocol": 1}
        self.sock.sendall(f"CONNECT {json.dumps(connect)}\r\nPING\r\n".encode())
        line = f.readline()
        if not line.startswith(b"PONG"):
            raise RuntimeError(f"NATS said {line!r}")
        self.sids = 0
        self.reader = threading.Thread(target=self.read, args=(f,), daemon=True)
        self.reader.start()

    def sub(self, subject: str) -> None:
        self.sids += 1
        with self.lock:
            self.sock.sendall(f"SUB {subject} {self.sids}\r\n".encode())

    def pub(self, subject: str, data: bytes) -> None:
        if len(data) > self.max_payload:
            raise RuntimeError(f"{len(data)} bytes on {subject}: more than the server's max_payload")
        with self.lock:
            self.sock.sendall(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(data), data))
            self.sent += 1
            self.sent_bytes += len(data)

    def flush(self, timeout: float = 30) -> None:
        """Returns once the server has taken everything sent before."""
        with self.lock:
            self.sock.sendall(b"PING\r\n")
        if not self.pongs.acquire(timeout=timeout):
            raise RuntimeError("NATS did not answer a PING")

    def read(self, f) -> None:
        try:
            while True:
                line = f.readline()
                if not line:
                    break
                if line.startswith(b"MSG ") or line.startswith(b"HMSG "):
                    parts = line.split()
                    total = int(parts[-1])
                    hdr = int(parts[-2]) if parts[0] == b"HMSG" else 0
                    body = f.read(total + 2)[hdr:total]
                    self.on_msg(parts[1].decode(), body)
                elif line.startswith(b"PING"):
                    with self.lock:
                        self.sock.sendall(b"PONG\r\n")
                elif line.startswith(b"PONG"):
                    self.pongs.release()
                elif line.startswith(b"-ERR"):
                    self.errors.append(line.decode(errors="replace").strip())
        except (OSError, ValueError):
            pass
        self.closed = True

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---- MQTT 3.1.1, just what the probe needs -------------------------------------------

# MQTT packets, as the fault benchmark writes them.
from cluster_faults import mstr, pkt, varint  # noqa: E402,F401


class Probe:
    """An MQTT client on T that publishes (QoS 0) to a topic until the
    publication comes out on NATS on the topic's subject."""

    def __init__(self, port: int, cluster: "FakeCluster"):
        self.cluster = cluster
        self.sock = socket.create_connection((HOST, port), 5)
        self.sock.sendall(pkt(0x10, mstr("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 600) + mstr("scale-probe")))
        ack = self.sock.recv(4)
        if len(ack) < 4 or ack[0] != 0x20 or ack[3] != 0:
            raise RuntimeError(f"probe refused: {ack!r}")
        self.sock.setblocking(False)

    def drain(self) -> None:
        try:
            while self.sock.recv(65536):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def publish(self, topic: str) -> None:
        self.sock.setblocking(True)
        self.sock.sendall(pkt(0x30, mstr(topic) + b"probe"))
        self.sock.setblocking(False)
        self.drain()

    def until_seen(self, topic: str, timeout: float, again: bool = True) -> float | None:
        """Seconds until a publication to `topic` came out on NATS; None
        when none did within `timeout`. Published again and again (`again`),
        ever less often: a publication that matches nothing yet may still
        cost T a walk of a wide level of its remote tree."""
        subject = "quro.t." + topic.replace("/", ".")
        ev = self.cluster.expect(subject)
        t0 = time.monotonic()
        every = 0.005
        try:
            while time.monotonic() - t0 < timeout:
                self.publish(topic)
                if ev.wait(every if again else timeout):
                    return time.monotonic() - t0
                every = min(0.25, every * 1.5)
            return None
        finally:
            self.cluster.unexpect(subject)

    def close(self) -> None:
        self.sock.close()


# ---- the fake nodes --------------------------------------------------------------------

class FakeCluster:
    """The 19 other nodes. Each holds the filters of its devices (device i
    of node k is dev/<k>-<i>) and those every node holds. A device that
    reconnects moves to another node with its five filters. Every message
    goes out under one lock, with the count and digest of the sender's set
    kept alongside, so that a beat always tells the set T has heard of."""

    def __init__(self, nats_port: int, nodes: int, filters: int, seed: int):
        self.names = [f"n{k + 1:02d}" for k in range(nodes)]
        # Five filters per device; what does not fill a device goes to the
        # filters every node holds (fleet/z<j>/bcast), about 0.1 % of them.
        # Last comes one of the node's own (site/<node>/status): once T
        # publishes for it, T has taken the whole set.
        self.devices = max(1, (filters - len(SHARES) - 1 - max(1, filters // 1000)) // 5)
        self.common = filters - len(SHARES) - 1 - 5 * self.devices
        if self.common < 1:
            raise ValueError(f"--filters-per-node {filters}: too few")
        self.filters = filters
        self.lock = threading.RLock()
        self.owner: dict[tuple[int, int], int] = {}  # devices that moved: (home, i) -> node
        self.held: list[set] = [set() for _ in self.names]  # devices moved in: (home, i)
        self.count = [0] * nodes
        self.digest = [0] * nodes
        self.announced = [False] * nodes  # "hello" sent: beats go out
        self.active = nodes  # the first ones, whose sets were sent: those the devices move between
        self.pending_on: list[list] = [[] for _ in self.names]
        self.last_stamp = 0
        self.rng = random.Random(seed)
        self.msgs = Counter()  # what we sent, by op
        self.heard = Counter()  # what T sent, by op
        self.resends: list[tuple[float, str]] = []
        self.t_ids = 0  # ids T announced
        self.wanted: dict[str, threading.Event] = {}
        self.wanted_lock = threading.Lock()
        self.resend_queue: list[int] = []
        self.nc = Nats(nats_port, "fake nodes", self.on_msg)
        self.nc.sub(CONTROL)
        self.nc.sub("quro.t.>")
        self.stop = threading.Event()
        self.beater = threading.Thread(target=self.beat_loop, daemon=True)
        self.common_keys = [("", f"fleet/z{j}/bcast") for j in range(self.common)] + list(SHARES)
        self.common_digest = sum(key_hash(g, f) for g, f in self.common_keys) & MASK

    # -- what T sends
    def on_msg(self, subject: str, body: bytes) -> None:
        if subject == CONTROL:
            try:
                m = json.loads(body)
            except ValueError:
                self.heard["malformed"] += 1
                return
            op = m.get("op", "?")
            self.heard[op] += 1
            if op == "on":
                self.t_ids += len(m.get("ids") or [])
            elif op == "resend" and m.get("to") in self.names:
                self.resends.append((time.monotonic(), m["to"]))
                with self.wanted_lock:
                    self.resend_queue.append(self.names.index(m["to"]))
            return
        self.heard["publication"] += 1
        with self.wanted_lock:
            ev = self.wanted.get(subject)
        if ev:
            ev.set()

    def expect(self, subject: str) -> threading.Event:
        ev = threading.Event()
        with self.wanted_lock:
            self.wanted[subject] = ev
        return ev

    def unexpect(self, subject: str) -> None:
        with self.wanted_lock:
            self.wanted.pop(subject, None)

    # -- what the fake nodes send
    def stamp(self) -> int:
        self.last_stamp = max(self.last_stamp + 1, time.time_ns() // 1000)
        return self.last_stamp

    def send(self, msg: dict) -> None:
        self.nc.pub(CONTROL, json.dumps(msg, separators=(",", ":")).encode())
        self.msgs[msg["op"]] += 1

    def device_keys(self, home: int, i: int) -> list[tuple[str, str]]:
        return [("", f"dev/{self.names[home]}-{i}/{kind}") for kind in KINDS]

    def probe_topic(self, k: int) -> str:
        """The topic of node k's last filter."""
        return f"site/{self.names[k]}/status"

    def full(self, k: int) -> int:
        """Sends node k's whole set; returns its size in bytes."""
        with self.lock:
            subs = [[g, f] for g, f in self.common_keys]
            digest = self.common_digest
            own = (i for i in range(self.devices) if (k, i) not in self.owner)
            for home, i in [(k, i) for i in own] + sorted(self.held[k]):
                for g, f in self.device_keys(home, i):
                    subs.append([g, f])
                    digest += key_hash(g, f)
            subs.append(["", self.probe_topic(k)])
            digest += key_hash("", self.probe_topic(k))
            self.count[k], self.digest[k] = len(subs), digest & MASK
            body = json.dumps({"op": "full", "node": self.names[k], "subs": subs, "t": self.stamp()},
                              separators=(",", ":")).encode()
            self.nc.pub(CONTROL, body)
            self.msgs["full"] += 1
            self.announced[k] = True
            return len(body)

    def hello(self, k: int) -> None:
        with self.lock:
            self.send({"op": "hello", "node": self.names[k], "o": f"{self.names[k]}#{self.rng.getrandbits(64):016x}"})
            self.announced[k] = True  # an empty set, until its "full"

    def beat(self, k: int) -> None:
        with self.lock:
            if self.announced[k]:
                self.send({"op": "beat", "node": self.names[k], "n": self.count[k], "h": self.digest[k],
                           "t": self.last_stamp})

    def beat_loop(self) -> None:
        """Each node beats once a second, the nodes spread over the second;
        sets asked for again go out from here too."""
        n = len(self.names)
        t0 = time.monotonic()
        tick = 0
        while not self.stop.is_set():
            due = t0 + tick / n
            delay = due - time.monotonic()
            if delay > 0 and self.stop.wait(delay):
                return
            self.beat(tick % n)
            tick += 1
            with self.wanted_lock:
                again, self.resend_queue = sorted(set(self.resend_queue)), []
            for k in again:
                self.full(k)

    def reconnect(self) -> None:
        """One device leaves the node that holds it for another fake node."""
        with self.lock:
            home, i = self.rng.randrange(self.active), self.rng.randrange(self.devices)
            src = self.owner.get((home, i), home)
            dst = self.rng.randrange(self.active - 1)
            dst += dst >= src
            keys = self.device_keys(home, i)
            for g, f in keys:
                self.send({"op": "del", "node": self.names[src], "g": g, "f": f})
            for g, f in keys:
                self.send({"op": "add", "node": self.names[dst], "g": g, "f": f})
            h = sum(key_hash(g, f) for g, f in keys)
            self.digest[src] = (self.digest[src] - h) & MASK
            self.digest[dst] = (self.digest[dst] + h) & MASK
            self.count[src] -= len(keys)
            self.count[dst] += len(keys)
            self.held[src].discard((home, i))
            if dst == home:
                self.owner.pop((home, i), None)
            else:
                self.owner[(home, i)] = dst
                self.held[dst].add((home, i))
            self.pending_on[dst].append([f"{self.names[home]}-{i}", self.stamp()])

    def flush_on(self, k: int) -> None:
        with self.lock:
            if self.pending_on[k]:
                self.send({"op": "on", "node": self.names[k], "t": self.last_stamp, "ids": self.pending_on[k]})
                self.pending_on[k] = []

    def close(self) -> None:
        self.stop.set()
        if self.beater.is_alive():
            self.beater.join(5)
        self.nc.close()


# ---- phases ------------------------------------------------------------------------------

def wait_stable(pid: int, seconds: float = 1.5, bound: float = 30) -> int:
    """RSS once it has not moved by more than 0.5 % for `seconds`."""
    t_end = time.monotonic() + bound
    last, since = rss_kb(pid), time.monotonic()
    while time.monotonic() < t_end:
        time.sleep(0.25)
        now = rss_kb(pid)
        if abs(now - last) > last * 0.005:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return now
    return rss_kb(pid)


def phase_remote(a, pid: int, fc: FakeCluster, probe: Probe) -> dict:
    n = len(fc.names)
    for k in range(n):
        fc.hello(k)
    fc.nc.flush()
    time.sleep(1.0)  # T has heard every "hello" and sent its own set
    fc.beater.start()
    s0 = {"rss_kb": wait_stable(pid), "cpu_s": cpu_s(pid)}
    log(f"remote: T at {s0['rss_kb']} kB with {n} empty nodes; {fc.filters} filters per node "
        f"({fc.devices} devices x 5, {fc.common} common, {len(SHARES)} share groups)")
    taken, sizes, cpus, gen = [], [], [], []
    stopped = None
    for k in range(n):
        c0 = cpu_s(pid)
        g0 = time.monotonic()
        size = fc.full(k)
        t_sent = time.monotonic()
        gen.append(t_sent - g0)
        # The last filter of the set: taken once T publishes for it.
        seen = probe.until_seen(fc.probe_topic(k), a.take_timeout)
        if seen is None:
            raise RuntimeError(f"T did not take the set of {fc.names[k]} within {a.take_timeout:.0f} s")
        took = time.monotonic() - t_sent
        taken.append(took)
        sizes.append(size)
        cpus.append(cpu_s(pid) - c0)
        rss = rss_kb(pid)
        log(f"remote: {fc.names[k]}: {size / 1e6:.1f} MB set taken in {took:.2f} s "
            f"(T CPU {cpus[-1]:.2f} s); T at {rss / 1024:.0f} MB")
        if rss > a.max_rss_mb * 1024 and k + 1 < n:
            stopped = k + 1
            log(f"remote: T passed {a.max_rss_mb} MB: the other {n - k - 1} sets are not sent")
            break
    sent_nodes = len(taken)
    fc.active = sent_nodes
    s1 = {"rss_kb": wait_stable(pid), "cpu_s": cpu_s(pid)}
    remote = sent_nodes * fc.filters
    out = {"nodes_sent": sent_nodes, "stopped_at_rss": stopped is not None, "filters_per_node": fc.filters,
           "remote_filters": remote, "rss_before_kb": s0["rss_kb"], "rss_after_kb": s1["rss_kb"],
           "bytes_per_remote_filter": round((s1["rss_kb"] - s0["rss_kb"]) * 1024 / max(1, remote), 1),
           "full_bytes": round(sum(sizes) / len(sizes)),
           "take_s": {"mean": round(sum(taken) / len(taken), 3), "max": round(max(taken), 3),
                      "first": round(taken[0], 3), "last": round(taken[-1], 3)},
           "take_cpu_s_mean": round(sum(cpus) / len(cpus), 3),
           "generate_s_mean": round(sum(gen) / len(gen), 3),
           "cpu_s": round(s1["cpu_s"] - s0["cpu_s"], 2),
           "resends": len(fc.resends)}
    log(f"remote: {remote} remote filters: T {s0['rss_kb']} -> {s1['rss_kb']} kB, "
        f"{out['bytes_per_remote_filter']:.0f} B per filter; a set taken in {out['take_s']['mean']:.2f} s "
        f"on average (max {out['take_s']['max']:.2f} s)")
    return out


def phase_match(a, pid: int, fc: FakeCluster, probe: Probe) -> dict:
    """T's CPU per publication of one of its own clients, the remote sets
    in place, one publication at a time: to a node's own filter (a narrow
    branch of the remote tree: site/<node>/status), to a remote device's
    topic (dev/<node>-<i>/cmd, under the level every device of every node
    shares), and to a device topic no filter matches (followed by one of
    the first kind, to know when T is through with it: that one's cost is
    taken off). Each waits for its publication on NATS, and T's CPU over as
    long without any publication is taken off too."""
    n = a.match_publishes
    c0, t0 = cpu_s(pid), time.monotonic()
    time.sleep(2.0)
    idle_per_s = (cpu_s(pid) - c0) / (time.monotonic() - t0)
    out = {"publishes": n, "idle_cpu_ms_per_s": round(idle_per_s * 1e3, 2)}
    cases = (("narrow_topic", None), ("remote_device", lambda i: f"dev/{fc.names[i % fc.active]}-{i}/cmd"),
             ("unmatched_device", lambda i: f"dev/local-{i}/telemetry"))
    for name, topic in cases:
        lat = []
        c0, t0 = cpu_s(pid), time.monotonic()
        for i in range(n):
            if name == "unmatched_device":
                probe.publish(topic(i))
            seen_topic = topic(i) if name == "remote_device" else fc.probe_topic(i % fc.active)
            got = probe.until_seen(seen_topic, 30.0, again=False)
            if got is None:
                raise RuntimeError(f"a publication to {seen_topic} did not come out on NATS")
            lat.append(got)
        cpu = cpu_s(pid) - c0 - idle_per_s * (time.monotonic() - t0)
        if name == "unmatched_device":
            cpu -= out["narrow_topic"]["cpu_ms_per_publish"] * n / 1e3
        out[name] = {"cpu_ms_per_publish": round(max(0.0, cpu) * 1e3 / n, 3),
                     "to_nats_ms_mean": round(sum(lat) * 1e3 / n, 2), "to_nats_ms_max": round(max(lat) * 1e3, 2)}
    log("match: T CPU per publication: " + ", ".join(f"{k} {out[k]['cpu_ms_per_publish']:.2f} ms" for k, _ in cases)
        + f"; a remote device's reached NATS after {out['remote_device']['to_nats_ms_mean']:.1f} ms on average")
    return out


def loadgen(ps: Procs, a, port: int, pid: int, n: int, hold: float) -> subprocess.Popen:
    argv = [a.loadgen, "connections", "--host", HOST, "--port", str(port), "--pid", str(pid),
            "--connections", str(n), "--concurrency", "200", "--hold", str(hold), "--timeout", str(a.timeout),
            "--client-prefix", "local-"]
    return ps.start("loadgen", argv, stdout=subprocess.PIPE)


def loadgen_result(p: subprocess.Popen, timeout: float) -> dict:
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise RuntimeError(f"the load generator did not end within {timeout:.0f} s")
    lines = out.decode(errors="replace").strip().splitlines()
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"the load generator exited with {p.returncode}")
    return json.loads(lines[-1])


def wait_held(pid: int, want: int, lg: subprocess.Popen, timeout: float) -> float:
    t0 = time.monotonic()
    while fds(pid) < want:
        if lg.poll() is not None:
            raise RuntimeError(f"the load generator ended with {fds(pid)} of {want} descriptors open on T")
        if time.monotonic() - t0 > timeout:
            raise RuntimeError(f"T holds {fds(pid)} of {want} descriptors after {timeout:.0f} s")
        time.sleep(0.1)
    return time.monotonic() - t0


SETTLE = 0.5  # after the last descriptor appears, for its CONNACK to go out


def phase_clients(a, ps: Procs, pid: int, port: int, fc: FakeCluster) -> tuple[dict, subprocess.Popen]:
    n = a.clients
    ids0 = fc.t_ids
    s0, base = sample(pid), fds(pid)
    # Held through the churn that follows.
    lg = loadgen(ps, a, port, pid, n, hold=a.seconds + 30)
    fill_s = wait_held(pid, base + n, lg, a.timeout + 10)
    time.sleep(SETTLE)
    s1 = sample(pid)
    out = {"clients": n, "fill_s": round(fill_s, 2),
           "cpu_per_conn_us": round((s1["cpu_s"] - s0["cpu_s"]) * 1e6 / n, 2),
           "rss_per_conn_bytes": round((s1["rss_kb"] - s0["rss_kb"]) * 1024 / n, 1),
           "rss_before_kb": s0["rss_kb"], "rss_held_kb": s1["rss_kb"]}
    log(f"clients: T holds {n} after {fill_s:.1f} s: CPU {out['cpu_per_conn_us']} µs/conn, "
        f"RSS {out['rss_per_conn_bytes']:.0f} B/conn, T at {s1['rss_kb'] / 1024:.0f} MB "
        f"({fc.t_ids - ids0} ids announced so far)")
    out["_ids0"] = ids0
    return out, lg


def phase_churn(a, pid: int, nats_pid: int, fc: FakeCluster) -> dict:
    n = len(fc.names)
    rate = a.reconnects_per_s
    resends0 = len(fc.resends)
    msgs0, bytes0, ops0 = fc.nc.sent, fc.nc.sent_bytes, Counter(fc.msgs)
    t0 = time.monotonic()
    c0, nats0, own0 = cpu_s(pid), cpu_s(nats_pid), own_cpu_s()
    per_s: list[float] = []
    last_cpu, next_s = c0, t0 + 1
    done = 0
    next_on = [t0 + 0.1 * (k + 1) / n for k in range(n)]
    late = 0.0
    while True:
        now = time.monotonic()
        if now >= t0 + a.seconds:
            break
        want = int((now - t0) * rate)
        while done < want:
            fc.reconnect()
            done += 1
        for k in range(n):
            if now >= next_on[k]:
                fc.flush_on(k)
                next_on[k] += 0.1
        if now >= next_s:
            c = cpu_s(pid)
            per_s.append(c - last_cpu)
            last_cpu, next_s = c, next_s + 1
        late = max(late, (want - done) / rate)
        time.sleep(0.002)
    for k in range(n):
        fc.flush_on(k)
    fc.nc.flush()
    dt = time.monotonic() - t0
    c1, nats1, own1 = cpu_s(pid), cpu_s(nats_pid), own_cpu_s()
    ops = {k: v - ops0.get(k, 0) for k, v in fc.msgs.items() if v - ops0.get(k, 0)}
    sent = fc.nc.sent - msgs0
    time.sleep(1.5)  # the last beats heard
    out = {"seconds": round(dt, 2), "reconnects": done, "reconnects_per_s": round(done / dt, 1),
           "msgs_per_s": round(sent / dt, 1), "kb_per_s": round((fc.nc.sent_bytes - bytes0) / dt / 1024, 1),
           "msgs_by_op_per_s": {k: round(v / dt, 1) for k, v in sorted(ops.items())},
           "t_cpu_ms_per_s": round((c1 - c0) * 1e3 / dt, 2),
           "t_cpu_ms_per_s_by_second": [round(x * 1e3, 1) for x in per_s],
           "nats_cpu_ms_per_s": round((nats1 - nats0) * 1e3 / dt, 2),
           "script_cpu_ms_per_s": round((own1 - own0) * 1e3 / dt, 2),
           "resends": len(fc.resends) - resends0, "moved_devices": len(fc.owner)}
    log(f"churn: {done} reconnects in {dt:.1f} s, {out['msgs_per_s']:.0f} msgs/s ({out['kb_per_s']:.0f} kB/s) "
        f"{out['msgs_by_op_per_s']}: T {out['t_cpu_ms_per_s']:.1f} ms CPU/s, NATS {out['nats_cpu_ms_per_s']:.1f} "
        f"ms/s; {out['resends']} sets asked for again")
    return out


def check_sets(fc: FakeCluster, probe: Probe, timeout: float) -> dict:
    """Whether T still holds every fake node's set: a device of each, and
    one that moved."""
    held = []
    for k in range(fc.active):
        held.append(probe.until_seen(fc.probe_topic(k), timeout) is not None)
    moved = None
    if fc.owner:
        home, i = next(iter(fc.owner))
        moved = probe.until_seen(f"dev/{fc.names[home]}-{i}/cmd", timeout, again=False) is not None
    return {"nodes_held": sum(held), "nodes": len(held), "moved_device_held": moved}


# ---- report ----------------------------------------------------------------------------------

def scan_log(path: Path) -> list[str]:
    if not path.exists():
        return []
    lines = path.read_text(errors="replace").splitlines()
    return [ln for ln in lines if any(w in ln.lower() for w in ("warn", "error", "fatal", "slow"))]


def report(a, remote: dict, match: dict | None, clients: dict | None, churn: dict | None, check: dict | None, lg: dict | None,
           log_lines: list[str]) -> None:
    per_node_clients, per_node_filters = 50_000, 250_000
    print(f"node under test + {remote['nodes_sent']} fake nodes of {remote['filters_per_node']} filters each"
          + (" (stopped at --max-rss-mb)" if remote["stopped_at_rss"] else ""))
    rows = [
        ("remote filters", f"{remote['remote_filters']:,}"),
        ("T RSS before / after the sets", f"{remote['rss_before_kb'] / 1024:.0f} / {remote['rss_after_kb'] / 1024:.0f} MB"),
        ("bytes per remote filter", f"{remote['bytes_per_remote_filter']:.0f}"),
        ("a set: JSON size", f"{remote['full_bytes'] / 1e6:.1f} MB"),
        ("a set: time to take (mean / max)", f"{remote['take_s']['mean']:.2f} / {remote['take_s']['max']:.2f} s"),
        ("a set: T CPU (mean)", f"{remote['take_cpu_s_mean']:.2f} s"),
        ("-> 19 x 250,000 remote filters", f"{remote['bytes_per_remote_filter'] * 19 * per_node_filters / 2**30:.2f} GiB"),
    ]
    if match:
        rows += [(f"publish to {k.replace('_', ' ')}: T CPU", f"{match[k]['cpu_ms_per_publish']:.3f} ms")
                 for k in ("narrow_topic", "remote_device", "unmatched_device")]
        rows.append(("publish to remote device: to NATS", f"{match['remote_device']['to_nats_ms_mean']:.1f} ms mean, "
                                                          f"{match['remote_device']['to_nats_ms_max']:.1f} max"))
    if clients:
        extra = clients["rss_per_conn_bytes"] * (per_node_clients - clients["clients"])
        rows += [
            ("local clients", f"{clients['clients']:,} in {clients['fill_s']:.1f} s"
             + (f", {lg['failures']} failed" if lg else "")),
            ("CPU per connection", f"{clients['cpu_per_conn_us']:.1f} µs"),
            ("RSS per connection", f"{clients['rss_per_conn_bytes']:.0f} B"),
            ("T RSS with the clients", f"{clients['rss_held_kb'] / 1024:.0f} MB"),
            (f"-> with {per_node_clients:,} clients", f"{(clients['rss_held_kb'] * 1024 + extra) / 2**20:.0f} MB"),
        ]
    if churn:
        rows += [
            ("churn: reconnects per s", f"{churn['reconnects_per_s']:.0f} for {churn['seconds']:.0f} s"),
            ("churn: NATS messages sent per s", f"{churn['msgs_per_s']:.0f} ({churn['kb_per_s']:.0f} kB/s)"),
            ("churn: T CPU per s", f"{churn['t_cpu_ms_per_s']:.1f} ms ({churn['t_cpu_ms_per_s'] / 10:.2f} % of a core)"),
            ("churn: NATS CPU per s", f"{churn['nats_cpu_ms_per_s']:.1f} ms"),
            ("churn: sets asked for again", f"{churn['resends']}"),
        ]
    if check:
        rows.append(("sets still held after", f"{check['nodes_held']}/{check['nodes']}"
                     + ("" if check["moved_device_held"] is None else
                        f", moved device {'held' if check['moved_device_held'] else 'MISSING'}")))
    rows.append(("T log lines warn/error", f"{len(log_lines)}"))
    w = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"{k:<{w}}  {v}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("quro")
    ap.add_argument("--loadgen", default=None)
    ap.add_argument("--nodes", type=int, default=19, help="fake nodes beside T")
    ap.add_argument("--filters-per-node", type=int, default=250_000)
    ap.add_argument("--clients", type=int, default=18_500, help="idle clients on T (0: none)")
    ap.add_argument("--seconds", type=float, default=30, help="length of the churn (0: none)")
    ap.add_argument("--reconnects-per-s", type=float, default=170,
                    help="devices reconnecting per second cluster-wide (1 %% a minute of 1,000,000 is ~167)")
    ap.add_argument("--node-timeout", type=int, default=5000, help="T's nodeTimeout, ms")
    ap.add_argument("--max-rss-mb", type=int, default=6000, help="no more sets once T's RSS passes this")
    ap.add_argument("--take-timeout", type=float, default=120, help="bound on T taking one set, s")
    ap.add_argument("--timeout", type=float, default=120, help="bound of the client fill, s")
    ap.add_argument("--match-publishes", type=int, default=20,
                    help="publications of each kind to time against the remote tree (0: none)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs)")
    a = ap.parse_args()
    global KEEP
    KEEP = a.keep
    a.quro = str(Path(a.quro).resolve())
    a.loadgen = a.loadgen or str(Path(a.quro).parent.parent / "bench" / "quro-loadgen")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if a.clients + 200 > hard:
        ap.error(f"--clients {a.clients}: T or the load generator holds at most ~{hard - 200} "
                 f"(descriptor limit {hard})")

    t_start = time.monotonic()
    ps = Procs()
    ok = False
    fc = probe = None
    lg = None
    clients = churn = check = lg_res = None
    try:
        nats, nats_port = start_nats(ps)
        node, port = start_node(ps, a.quro, nats_port, a.node_timeout)
        time.sleep(1.0)  # T is on NATS
        fc = FakeCluster(nats_port, a.nodes, a.filters_per_node, a.seed)
        probe = Probe(port, fc)
        remote = phase_remote(a, node.pid, fc, probe)
        match = phase_match(a, node.pid, fc, probe) if a.match_publishes else None
        if a.clients:
            clients, lg = phase_clients(a, ps, node.pid, port, fc)
        if a.seconds and fc.active >= 2:
            churn = phase_churn(a, node.pid, nats.pid, fc)
        check = check_sets(fc, probe, 10)
        log(f"check: T holds the sets of {check['nodes_held']} of {check['nodes']} fake nodes")
        if lg:
            r = loadgen_result(lg, a.seconds + a.timeout + 60)
            lg_res = {k: r.get(k) for k in ("connected", "failures", "connections_per_s", "dropped_during_hold",
                                             "first_error")}
            clients["loadgen"] = lg_res
            clients["t_ids_announced"] = fc.t_ids - clients.pop("_ids0")
        if node.poll() is not None:
            raise RuntimeError(f"T exited with {node.returncode}")
        fc.nc.flush()
        log_lines = scan_log(ps.dir / f"{NODE}.log")
        for ln in log_lines[:20]:
            log(f"T: {ln}")
        out = {"nodes": a.nodes, "remote": remote, "match": match, "clients": clients, "churn": churn, "check": check,
               "heard_from_t": dict(fc.heard), "nats_errors": fc.nc.errors, "t_log_warn_error": len(log_lines),
               "t_log_sample": log_lines[:10], "wall_s": round(time.monotonic() - t_start, 1)}
        report(a, remote, match, clients, churn, check, lg_res, log_lines)
        print(json.dumps(out))
        ok = True
        return 0 if check["nodes_held"] == check["nodes"] and not (churn and churn["resends"]) else 1
    finally:
        if probe:
            probe.close()
        if fc:
            fc.close()
        if lg and lg.poll() is None:
            lg.kill()
            lg.wait()
        ps.stop(failed=not ok)


if __name__ == "__main__":
    sys.exit(main())
