#!/usr/bin/env python3
"""A node dying and the backplane going away, on the one-box cluster.

    python3 bench/cluster_faults.py build-release/src/quro [--clients 3000] [--outage 5]

Starts deploy/cluster/cluster.sh on free loopback ports in a temporary
directory (three NATS servers, PostgreSQL, three quro nodes, HAProxy in
front), then:

  outage    every NATS server stopped for --outage seconds while a publisher
            on node-1 sends QoS 1 to a client on node-1 (local) and to one on
            node-2 (cross-node), 100 messages a second each: local delivery
            must go on; after NATS is back, how long until cross-node
            delivery resumes, and how many cross-node messages were lost
            meanwhile (QoS 1 between nodes rides on NATS core, which keeps
            nothing for a node it cannot reach).
  failover  --clients clients connect through HAProxy (client id fo-<i>,
            each subscribed at QoS 1 to fo/<id>); node-3 is killed with
            SIGKILL. Its clients reconnect through HAProxy at once and
            subscribe again: the share of them back within 5 s, and of their
            offline notices seen within 5 s by a client on node-1; meanwhile
            a publisher on node-1 sends QoS 1 to clients of nodes 1 and 2,
            whose losses are counted.

Targets (issue: several nodes): >= 99 % back and announced offline within
5 s, no loss between clients of surviving nodes, cross-node delivery back
<= 2 s after NATS returns. Everything runs on this machine's cores: the
figures show behaviour, not capacity.
"""

from __future__ import annotations

import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HOST = "127.0.0.1"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "deploy", "cluster", "cluster.sh")
PRESENCE = "$SYS/broker/connection/clients/"


def free_ports(n: int) -> list[int]:
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind((HOST, 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


# ---- MQTT 3.1.1, just what this needs ----------------------------------------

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


# The administrator's user name and password (the cluster runs the local
# authenticator), read from the cluster's directory once it has started.
LOGIN: tuple[str, str] = ("quro", "")


def connect_pkt(cid: str) -> bytes:
    user, password = LOGIN
    return pkt(0x10, mstr("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", 60) + mstr(cid) + mstr(user)
               + mstr(password))


def subscribe_pkt(mid: int, topic: str, qos: int) -> bytes:
    return pkt(0x82, struct.pack(">H", mid) + mstr(topic) + bytes([qos]))


def publish_pkt(topic: str, payload: bytes, qos: int, mid: int) -> bytes:
    body = mstr(topic) + (struct.pack(">H", mid) if qos else b"") + payload
    return pkt(0x30 | (qos << 1), body)


class Client:
    """A non-blocking client: connects, subscribes, acknowledges what it gets
    and records it; `state` is "connecting", "up" (SUBACK seen) or "down"."""

    def __init__(self, cid: str, port: int, topic: str | None, qos: int = 1):
        self.cid, self.port, self.topic, self.qos = cid, port, topic, qos
        self.state = "down"
        self.sock: socket.socket | None = None
        self.buf = bytearray()
        self.out = bytearray()
        self.got: list[tuple[str, bytes, float]] = []
        self.up_at = 0.0
        self.acks = 0

    def open(self, sel: selectors.BaseSelector) -> None:
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect_ex((HOST, self.port))
        self.sock, self.buf, self.state = s, bytearray(), "connecting"
        self.out = bytearray(connect_pkt(self.cid))
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def close(self, sel: selectors.BaseSelector) -> None:
        if self.sock:
            try:
                sel.unregister(self.sock)
            except (KeyError, ValueError):
                pass
            self.sock.close()
        self.sock, self.state = None, "down"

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
        except OSError:
            self.close(sel)
            return
        if self.sock:
            sel.modify(self.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0), self)

    def readable(self, sel: selectors.BaseSelector) -> None:
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close(sel)
            return
        self.buf += data
        while True:
            if len(self.buf) < 2:
                return
            n, mult, i = 0, 1, 1
            while True:
                if i >= len(self.buf):
                    return
                b = self.buf[i]
                n += (b & 127) * mult
                mult *= 128
                i += 1
                if not b & 128:
                    break
            if len(self.buf) < i + n:
                return
            first, body = self.buf[0], bytes(self.buf[i:i + n])
            del self.buf[:i + n]
            self.packet(sel, first, body)

    def packet(self, sel: selectors.BaseSelector, first: int, body: bytes) -> None:
        kind = first >> 4
        if kind == 2:  # CONNACK
            if body[1] != 0:
                self.close(sel)
            elif self.topic:
                self.send(sel, subscribe_pkt(1, self.topic, self.qos))
            else:
                self.state, self.up_at = "up", time.monotonic()
        elif kind == 9:  # SUBACK
            self.state, self.up_at = "up", time.monotonic()
        elif kind == 4:  # PUBACK
            self.acks += 1
        elif kind == 3:  # PUBLISH
            qos = (first >> 1) & 3
            tl = struct.unpack(">H", body[:2])[0]
            topic = body[2:2 + tl].decode(errors="replace")
            at = 2 + tl
            if qos:
                mid = body[at:at + 2]
                at += 2
                self.send(sel, pkt(0x40, mid))
            self.got.append((topic, body[at:], time.monotonic()))


def pump(sel: selectors.BaseSelector, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        for key, ev in sel.select(min(left, 0.05)):
            c: Client = key.data
            if c.sock is None:
                continue
            if ev & selectors.EVENT_WRITE:
                c.flush(sel)
            if c.sock is not None and ev & selectors.EVENT_READ:
                c.readable(sel)


def pump_until(sel, pred, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        pump(sel, 0.02)
    return pred()


# ---- the cluster ------------------------------------------------------------

class Cluster:
    def __init__(self, quro: str):
        self.dir = tempfile.mkdtemp(prefix="quro-faults-")
        p = free_ports(14)
        self.front, self.mqtt, self.http = p[0], p[1:4], p[10:13]
        self.env = dict(os.environ, QURO_BIN=os.path.abspath(quro), QURO_CLUSTER_DIR=self.dir,
                        FRONT_PORT=str(p[0]), NATS_PORTS=" ".join(map(str, p[4:7])),
                        ROUTE_PORTS=" ".join(map(str, p[7:10])), MQTT_PORTS=" ".join(map(str, p[1:4])),
                        HTTP_PORTS=" ".join(map(str, p[10:13])), PG_PORT=str(p[13]))

    def script(self, cmd: str) -> None:
        r = subprocess.run(["bash", SCRIPT, cmd], env=self.env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"cluster.sh {cmd}: {r.stdout}{r.stderr}")

    def pid(self, name: str) -> int:
        with open(os.path.join(self.dir, name)) as f:
            return int(f.read().strip())

    def node_clients(self, i: int) -> set[str]:
        def call(method, path, body=None, token=None):
            req = urllib.request.Request(f"http://{HOST}:{self.http[i]}{path}", method=method,
                                         data=json.dumps(body).encode() if body is not None else None,
                                         headers={"Authorization": token} if token else {})
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        token = call("POST", "/api/v2/login", {"username": LOGIN[0], "password": LOGIN[1]})["data"]["token"]
        data = call("GET", "/api/v2/broker/connections", token=token)["data"]
        return {c.get("clientID") or c.get("clientId") or c.get("client_id") for c in data["connections"]}

    def stop(self) -> None:
        try:
            self.script("stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def outage(cl: Cluster, sel, seconds: float) -> dict:
    local = Client("out-local", cl.mqtt[0], "out/local")
    cross = Client("out-cross", cl.mqtt[1], "out/cross")
    pub = Client("out-pub", cl.mqtt[0], None)
    for c in (local, cross, pub):
        c.open(sel)
    if not pump_until(sel, lambda: all(c.state == "up" for c in (local, cross, pub)), 10):
        raise RuntimeError("outage clients did not connect")
    # Interest crosses to node-1 asynchronously: wait for a first delivery.
    mid = 0

    def send(topic: str, seq: int) -> None:
        nonlocal mid
        mid = mid % 65535 + 1
        pub.send(sel, publish_pkt(topic, str(seq).encode(), 1, mid))

    seq = 0
    while not cross.got:
        seq += 1
        send("out/cross", seq)
        pump(sel, 0.05)
        if seq > 200:
            raise RuntimeError("no cross-node delivery before the outage")
    cross.got.clear()
    nats = [f"nats-{i}.pid" for i in range(3)]
    sent = {"local": [], "cross": []}
    t_stop = time.monotonic()
    for n in nats:
        os.kill(cl.pid(n), signal.SIGTERM)
    t_back = None
    next_send = time.monotonic()
    seq = 0
    while True:
        now = time.monotonic()
        if t_back is None and now - t_stop >= seconds:
            cl.script("start")  # starts the NATS servers again (the rest runs)
            t_back = time.monotonic()
        if t_back is not None and (now - t_back > 5 or (cross.got and cross.got[-1][2] >= t_back and now - t_back > 2.5)):
            break
        if now >= next_send:
            seq += 1
            for name, topic in (("local", "out/local"), ("cross", "out/cross")):
                send(topic, seq)
                sent[name].append((seq, now))
            next_send += 0.01
        pump(sel, 0.005)
    pump(sel, 1.0)
    during = [s for s, at in sent["local"] if at < (t_back or now)]
    got_local = {int(p) for _, p, _ in local.got}
    got_cross = {int(p) for _, p, _ in cross.got}
    after_back = [at for _, _, at in cross.got if at >= t_back]
    resumed = (min(after_back) - t_back) if after_back else None
    for c in (local, cross, pub):
        c.close(sel)
    return {
        "outage_s": round(t_back - t_stop, 2),
        "local_sent_during": len(during),
        "local_lost": len(set(during) - got_local),
        "cross_sent": len(sent["cross"]),
        "cross_lost": len({s for s, _ in sent["cross"]} - got_cross),
        "cross_resumed_after_s": None if resumed is None else round(resumed, 3),
    }


def failover(cl: Cluster, sel, n: int) -> dict:
    watcher = Client("fo-watcher", cl.mqtt[0], PRESENCE + "#", qos=0)
    pub = Client("fo-pub", cl.mqtt[0], None)
    for c in (watcher, pub):
        c.open(sel)
    clients = [Client(f"fo-{i}", cl.front, f"fo/fo-{i}") for i in range(n)]
    t0 = time.monotonic()
    opened = 0
    # Open in steps, so that the accept queues keep up.
    while opened < n or not all(c.state == "up" for c in clients):
        for c in clients[opened:opened + 200]:
            c.open(sel)
        opened = min(n, opened + 200)
        pump(sel, 0.05)
        if time.monotonic() - t0 > 60:
            break
    up = sum(c.state == "up" for c in clients)
    if up < n:
        raise RuntimeError(f"only {up} of {n} clients connected")
    connect_s = time.monotonic() - t0
    on3 = cl.node_clients(2) & {c.cid for c in clients}
    victims = [c for c in clients if c.cid in on3]
    survivors = [c for c in clients if c.cid not in on3]
    if not victims:
        raise RuntimeError("no client landed on node-3")
    watcher.got.clear()
    mid = 0
    sent: dict[str, list[int]] = {}
    rr = 0

    def publish_some(k: int) -> None:
        nonlocal mid, rr
        for _ in range(k):
            c = survivors[rr % len(survivors)]
            rr += 1
            mid = mid % 65535 + 1
            seq = len(sent.setdefault(c.cid, []))
            sent[c.cid].append(seq)
            pub.send(sel, publish_pkt(c.topic, b"%d" % seq, 1, mid))

    for c in survivors:
        c.got.clear()
    t_kill = time.monotonic()
    os.kill(cl.pid("node-3/quro.pid"), signal.SIGKILL)
    back_at: dict[str, float] = {}
    deadline = t_kill + 15
    while time.monotonic() < deadline and len(back_at) < len(victims):
        for c in victims:
            if c.cid in back_at:
                continue
            if c.state == "down":
                c.up_at = 0.0
                c.open(sel)  # through HAProxy again, at once
            elif c.state == "up" and c.up_at > t_kill:
                back_at[c.cid] = c.up_at - t_kill
        publish_some(5)
        pump(sel, 0.01)
    for _ in range(100):
        publish_some(5)
        pump(sel, 0.01)
    pump(sel, 2.0)
    offline_at = {}
    for topic, payload, at in watcher.got:
        try:
            notice = json.loads(payload)
        except ValueError:
            continue
        cid = topic[len(PRESENCE):]
        if cid in on3 and notice.get("online") is False and cid not in offline_at:
            offline_at[cid] = at - t_kill
    lost = 0
    total = 0
    for c in survivors:
        want = set(sent.get(c.cid, []))
        have = {int(p) for t, p, _ in c.got if t == c.topic}
        total += len(want)
        lost += len(want - have)
    back5 = sum(1 for v in back_at.values() if v <= 5.0)
    off5 = sum(1 for v in offline_at.values() if v <= 5.0)
    times = sorted(back_at.values())
    for c in clients + [watcher, pub]:
        c.close(sel)
    return {
        "clients": n, "connect_s": round(connect_s, 2), "on_killed_node": len(victims),
        "back_within_5s_pct": round(100.0 * back5 / len(victims), 2),
        "back_p50_s": round(times[len(times) // 2], 3) if times else None,
        "back_max_s": round(times[-1], 3) if times else None,
        "offline_within_5s_pct": round(100.0 * off5 / len(victims), 2),
        "survivor_msgs": total, "survivor_lost": lost,
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("quro")
    ap.add_argument("--clients", type=int, default=3000)
    ap.add_argument("--outage", type=float, default=5.0)
    a = ap.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.clients + 1000)), hard))
    cl = Cluster(a.quro)
    sel = selectors.DefaultSelector()
    global LOGIN
    try:
        cl.script("start")
        with open(os.path.join(cl.dir, "admin-password")) as f:
            LOGIN = ("quro", f.read().strip())
        out = outage(cl, sel, a.outage)
        print("outage:  " + json.dumps(out), flush=True)
        fo = failover(cl, sel, a.clients)
        print("failover: " + json.dumps(fo), flush=True)
    finally:
        cl.stop()
    ok = (fo["back_within_5s_pct"] >= 99 and fo["offline_within_5s_pct"] >= 99 and fo["survivor_lost"] == 0
          and out["local_lost"] == 0 and out["cross_resumed_after_s"] is not None
          and out["cross_resumed_after_s"] <= 2.0)
    print("summary: failover %.1f%% back and %.1f%% announced offline within 5 s (target >= 99%%), %d of %d "
          "survivor messages lost; outage: %d local lost, cross-node back %s s after NATS returned (target <= 2), "
          "%d of %d cross-node messages lost meanwhile: %s"
          % (fo["back_within_5s_pct"], fo["offline_within_5s_pct"], fo["survivor_lost"], fo["survivor_msgs"],
             out["local_lost"], out["cross_resumed_after_s"], out["cross_lost"], out["cross_sent"],
             "met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
