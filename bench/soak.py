#!/usr/bin/env python3
"""Soak test: hours of a busy day in minutes, then a count of what is left.

    python3 bench/soak.py QURO [--duration 120] [--clients 2000] [--pool 1600]

Starts QURO (build-release/src/quro) in a temporary working directory with the
local authenticator, the local message store and the HTTP interface, all on
127.0.0.1, and for --duration seconds keeps --clients connections busy:
each connects as the administrator with a client id from a pool smaller than
the number of clients (so ids are taken over from each other), subscribes at
QoS 0, 1 or 2, publishes at every QoS (some to registered topics, which are
stored), and after a short life disconnects or simply drops its socket.
Beside them: long-lived checkers subscribed to soak/live/# at QoS 2, one
publisher per QoS 1 and 2 sending numbered messages there, and an API reader
logging in and paging through stored messages and connections.

At the end every client is gone, and the run fails unless:
  - every numbered QoS 1/2 publication that was acknowledged reached every
    checker (QoS 2 exactly once, QoS 1 at least once);
  - every publication to a registered topic that got its PUBACK or PUBREC
    is in the message table, once;
  - its descriptors and threads are back to what they were after a
    warm-up of the same churn (what it keeps on purpose, pooled database
    handles and lane threads up to their core count, is made then; idle
    lane threads beyond it end after 10 s), its resident memory within
    --rss-slack MiB of that;
  - no API call failed and the log holds no store failure.
One summary line; exit status 0 when every check passed. Bounded in time and
count; loopback only.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HOST = "127.0.0.1"
ADMIN = ("quro", "soak-admin-password")
REGISTERED = ["soak/stored/%d" % i for i in range(8)]
FREE = 256  # unregistered topics soak/free/0 ...
# Database descriptors beyond the warm-up's: two per handle, and the shared
# pool keeps up to 16 idle handles besides the one a thread may hold for
# itself, so a busier moment than the warm-up may leave that many more open.
DB_FD_SLACK = 2 * 16 + 2 * 16


# ---- MQTT 3.1.1 packets --------------------------------------------------

def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def s(v) -> bytes:
    b = v.encode() if isinstance(v, str) else v
    return struct.pack("!H", len(b)) + b


def pkt(first: int, body: bytes = b"") -> bytes:
    return bytes([first]) + varint(len(body)) + body


def connect_pkt(cid: str) -> bytes:
    flags = 0x80 | 0x40 | 0x02
    body = s("MQTT") + bytes([4, flags]) + struct.pack("!H", 60) + s(cid) + s(ADMIN[0]) + s(ADMIN[1])
    return pkt(0x10, body)


def publish_pkt(topic: str, payload: bytes, qos: int, mid: int) -> bytes:
    body = s(topic) + (struct.pack("!H", mid) if qos else b"") + payload
    return pkt(0x30 | (qos << 1), body)


def subscribe_pkt(mid: int, filt: str, qos: int) -> bytes:
    return pkt(0x82, struct.pack("!H", mid) + s(filt) + bytes([qos]))


def ack_pkt(kind: int, mid: int) -> bytes:
    return pkt(kind, struct.pack("!H", mid))


PUBACK, PUBREC, PUBREL, PUBCOMP = 0x40, 0x50, 0x62, 0x70


async def read_pkt(r: asyncio.StreamReader):
    first = (await r.readexactly(1))[0]
    n, mul = 0, 1
    for _ in range(4):
        b = (await r.readexactly(1))[0]
        n += (b & 0x7F) * mul
        mul *= 128
        if not b & 0x80:
            break
    return first, await r.readexactly(n) if n else b""


def parse_publish(first: int, body: bytes):
    qos = (first >> 1) & 3
    tl = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + tl].decode()
    at = 2 + tl
    mid = 0
    if qos:
        mid = struct.unpack("!H", body[at:at + 2])[0]
        at += 2
    return topic, qos, mid, body[at:]


# ---- one MQTT connection -------------------------------------------------

class Conn:
    """A connection whose reader answers the broker's PUBLISHes and notes
    the acknowledgements of its own."""

    def __init__(self, stats, on_message=None):
        self.stats = stats
        self.on_message = on_message
        self.acked: dict[int, asyncio.Future] = {}
        self.w: asyncio.StreamWriter | None = None
        self.task = None
        self.closed = asyncio.Event()

    async def open(self, port: int, cid: str, timeout: float = 10.0) -> bool:
        try:
            r, self.w = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
            self.w.write(connect_pkt(cid))
            first, body = await asyncio.wait_for(read_pkt(r), timeout)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            self.stats["connect_failed"] += 1
            self.abort()
            return False
        if first >> 4 != 2 or body[1:2] != b"\0":
            self.stats["connect_refused"] += 1
            self.abort()
            return False
        self.stats["connects"] += 1
        self.task = asyncio.ensure_future(self.read_loop(r))
        return True

    async def read_loop(self, r):
        try:
            while True:
                first, body = await read_pkt(r)
                kind = first >> 4
                if kind == 3:
                    topic, qos, mid, payload = parse_publish(first, body)
                    if qos == 1:
                        self.w.write(ack_pkt(PUBACK, mid))
                    elif qos == 2:
                        self.w.write(ack_pkt(PUBREC, mid))
                    self.stats["received"] += 1
                    if self.on_message:
                        self.on_message(topic, qos, mid, payload, bool(first & 0x08))
                elif kind == 6:  # PUBREL
                    self.w.write(ack_pkt(PUBCOMP, struct.unpack("!H", body[:2])[0]))
                elif kind in (4, 5, 7, 9):  # PUBACK, PUBREC, PUBCOMP, SUBACK
                    mid = struct.unpack("!H", body[:2])[0]
                    if kind == 5:
                        self.w.write(ack_pkt(PUBREL, mid))
                    f = self.acked.get((kind, mid))
                    if f and not f.done():
                        f.set_result(True)
        except (OSError, asyncio.IncompleteReadError, asyncio.CancelledError, struct.error, IndexError):
            pass
        finally:
            self.closed.set()
            for f in self.acked.values():
                if not f.done():
                    f.set_result(False)

    def expect(self, kind: int, mid: int) -> asyncio.Future:
        f = asyncio.get_running_loop().create_future()
        self.acked[(kind, mid)] = f
        return f

    def send(self, data: bytes) -> bool:
        if self.closed.is_set() or self.w is None or self.w.is_closing():
            return False
        self.w.write(data)
        return True

    def abort(self):
        if self.w is not None:
            try:
                self.w.transport.abort()
            except Exception:
                pass

    async def disconnect(self):
        self.send(b"\xe0\x00")
        try:
            await asyncio.wait_for(self.w.drain(), 2.0)
        except Exception:
            pass
        self.abort()


# ---- the load --------------------------------------------------------------

class Soak:
    def __init__(self, a, port: int):
        self.a = a
        self.port = port
        self.stats = {k: 0 for k in ("connects", "connect_failed", "connect_refused", "published", "received",
                                     "stored_acked", "drops", "disconnects", "live_acked", "api_calls",
                                     "api_failed")}
        self.stored_acked: set[bytes] = set()
        self.live_sent = {1: set(), 2: set()}        # acknowledged numbered messages
        self.live_got: list[dict] = []                # per checker: (qos, n) -> count
        self.stop = asyncio.Event()  # replaced per run: an event belongs to one loop
        self.seq = 0

    def payload(self, tag: str) -> bytes:
        self.seq += 1
        return ("%s:%d" % (tag, self.seq)).encode()

    async def churn(self, k: int):
        rnd = random.Random(k)
        while not self.stop.is_set():
            c = Conn(self.stats)
            if not await c.open(self.port, "soak-%d" % rnd.randrange(self.a.pool)):
                await asyncio.sleep(rnd.uniform(0.05, 0.5))
                continue
            if rnd.random() < 0.5:
                filt = rnd.choice(REGISTERED) if rnd.random() < 0.2 else "soak/free/%d" % rnd.randrange(FREE)
                c.send(subscribe_pkt(1, filt, rnd.randrange(3)))
            mid = 1
            life = time.monotonic() + rnd.uniform(0.5, 6.0)
            while time.monotonic() < life and not self.stop.is_set() and not c.closed.is_set():
                qos = rnd.randrange(3)
                stored = rnd.random() < 0.3
                topic = rnd.choice(REGISTERED) if stored else "soak/free/%d" % rnd.randrange(FREE)
                mid = mid % 65535 + 1
                body = self.payload("s" if stored else "f")
                waiter = c.expect(PUBACK >> 4 if qos == 1 else PUBREC >> 4, mid) if qos else None
                done = c.expect(PUBCOMP >> 4, mid) if qos == 2 else None
                if not c.send(publish_pkt(topic, body, qos, mid)):
                    break
                self.stats["published"] += 1
                if waiter is not None:
                    try:
                        ok = await asyncio.wait_for(waiter, 10.0)
                    except asyncio.TimeoutError:
                        ok = False
                    if ok and stored:
                        self.stored_acked.add(body)
                        self.stats["stored_acked"] += 1
                    if done is not None and ok:
                        try:
                            await asyncio.wait_for(done, 10.0)
                        except asyncio.TimeoutError:
                            pass
                await asyncio.sleep(rnd.uniform(0.1, 1.0))
            if rnd.random() < 0.5:
                self.stats["drops"] += 1
                c.abort()
            else:
                self.stats["disconnects"] += 1
                await c.disconnect()
            if c.task:
                await asyncio.wait([c.task], timeout=5.0)

    async def checker(self, i: int, ready: asyncio.Event, all_ready):
        got: dict = {}
        self.live_got.append(got)

        def on_message(topic, qos, mid, payload, dup):
            if topic.startswith("soak/live/"):
                key = payload.decode()
                got[key] = got.get(key, 0) + 1

        c = Conn(self.stats, on_message)
        while not await c.open(self.port, "soak-check-%d" % i):
            await asyncio.sleep(0.2)
        f = c.expect(9, 1)
        c.send(subscribe_pkt(1, "soak/live/#", 2))
        await asyncio.wait_for(f, 10.0)
        ready.set()
        await all_ready.wait()
        await self.stop.wait()
        await asyncio.sleep(0)
        return c

    async def live_publisher(self, qos: int, all_ready):
        await all_ready.wait()
        c = Conn(self.stats)
        while not await c.open(self.port, "soak-live-%d" % qos):
            await asyncio.sleep(0.2)
        n = 0
        while not self.stop.is_set() and not c.closed.is_set():
            n += 1
            mid = n % 65535 + 1
            key = "q%d:%d" % (qos, n)
            f = c.expect(PUBACK >> 4 if qos == 1 else PUBCOMP >> 4, mid)
            c.send(publish_pkt("soak/live/q%d" % qos, key.encode(), qos, mid))
            try:
                ok = await asyncio.wait_for(f, 10.0)
            except asyncio.TimeoutError:
                ok = False
            if ok:
                self.live_sent[qos].add(key)
                self.stats["live_acked"] += 1
            await asyncio.sleep(0.002)
        return c

    def api_reader(self, http_port: int, stop: threading.Event):
        def call(method, path, body=None, token=None):
            data = json.dumps(body).encode() if body is not None else None
            req = urllib.request.Request("http://%s:%d%s" % (HOST, http_port, path), data=data, method=method)
            req.add_header("Content-Type", "application/json")
            if token:
                req.add_header("Authorization", token)
            self.stats["api_calls"] += 1
            try:
                with urllib.request.urlopen(req, timeout=10) as r:
                    env = json.loads(r.read())
                    if env.get("code") != 0:
                        self.stats["api_failed"] += 1
                    return env.get("data")
            except Exception:
                self.stats["api_failed"] += 1
                return None

        while not stop.is_set():
            d = call("POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]})
            token = d and d.get("token")
            for _ in range(20):
                if stop.is_set() or not token:
                    break
                call("GET", "/api/v2/messages?offset=0&length=100", token=token)
                call("POST", "/api/v2/messages/getMsgByTopic", {"topic": random.choice(REGISTERED)}, token)
                call("GET", "/api/v2/broker/connections", token=token)
                stop.wait(0.1)


# ---- the broker's process --------------------------------------------------

def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for x in socks:
        x.bind((HOST, 0))
    ports = [x.getsockname()[1] for x in socks]
    for x in socks:
        x.close()
    return ports


def proc_figures(pid: int) -> dict:
    """Descriptors (sockets, the database's files, others), threads, RSS."""
    out = {"fds": 0, "sockets": 0, "db_fds": 0}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        out["fds"] += 1
        if target.startswith("socket:"):
            out["sockets"] += 1
        elif "/data/quro.db" in target:
            out["db_fds"] += 1
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    return out


def wait_until(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    return pred()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("quro")
    ap.add_argument("--duration", type=float, default=120.0, help="seconds of load (default 120)")
    ap.add_argument("--clients", type=int, default=2000, help="churning connections at a time")
    ap.add_argument("--pool", type=int, default=0, help="client ids they share (default 4/5 of --clients)")
    ap.add_argument("--checkers", type=int, default=4)
    ap.add_argument("--rss-slack", type=float, default=64.0, help="MiB the resident memory may end above its start")
    ap.add_argument("--warm-up", type=float, default=0.0,
                    help="seconds of churn before the figures to compare with are taken (default duration/5, "
                         "3 to 15)")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    a = ap.parse_args()
    a.pool = a.pool or max(1, a.clients * 4 // 5)
    a.duration = min(max(a.duration, 5.0), 24 * 3600.0)
    a.clients = min(max(a.clients, 1), 20000)
    logging.getLogger("asyncio").setLevel(logging.ERROR)  # writes to sockets the broker closed are expected
    a.warm_up = a.warm_up or min(15.0, max(3.0, a.duration / 5))

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="quro-soak-")
    os.mkdir(os.path.join(work, "data"))
    port, http_port = free_ports(2)
    with open(os.path.join(work, "broker.json"), "w") as f:
        json.dump({"port": str(port), "httpPort": str(http_port), "host": HOST, "httpHost": HOST,
                   "jwtSecret": "soak-secret", "plugins": {"auth": "authlocal", "bridge": "local"}}, f)
    err = open(os.path.join(work, "stderr.txt"), "wb")
    env = dict(os.environ, ADMIN_INIT_PASSWORD=ADMIN[1])
    proc = subprocess.Popen([os.path.abspath(a.quro), "-c", "broker.json"], cwd=work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    problems: list[str] = []
    try:
        def port_open(p):
            try:
                socket.create_connection((HOST, p), 0.5).close()
                return True
            except OSError:
                return False
        if not wait_until(lambda: port_open(port) and port_open(http_port), 15.0):
            print("soak: quro did not start", file=sys.stderr)
            return 2
        db = sqlite3.connect(os.path.join(work, "data", "quro.db"), timeout=10.0)
        db.executemany("insert into topic(name,username,description) values(?,?,'soak')",
                       [(t, ADMIN[0]) for t in REGISTERED])
        db.commit()
        soak = Soak(a, port)

        # Warm-up: the same churn and API reads for a while, so that what the
        # broker keeps on purpose (pooled database handles, lane threads up
        # to their core count) is there before the figures to compare with.
        async def warm_up():
            churn = [asyncio.ensure_future(soak.churn(k)) for k in range(a.clients)]
            await asyncio.sleep(a.warm_up)
            soak.stop.set()
            await asyncio.wait(churn, timeout=30.0)
        warm_stop = threading.Event()
        warm_api = threading.Thread(target=soak.api_reader, args=(http_port, warm_stop), daemon=True)
        warm_api.start()
        asyncio.run(warm_up())
        warm_stop.set()
        warm_api.join(15.0)
        soak.stop = None
        time.sleep(12.0)  # lane threads idle beyond their core count end after 10 s
        start = proc_figures(proc.pid)
        soak.stored_acked.clear()
        soak.stats = {k: 0 for k in soak.stats}

        api_stop = threading.Event()
        api = threading.Thread(target=soak.api_reader, args=(http_port, api_stop), daemon=True)

        async def run():
            soak.stop = asyncio.Event()
            ready = [asyncio.Event() for _ in range(a.checkers)]
            all_ready = asyncio.Event()
            checkers = [asyncio.ensure_future(soak.checker(i, ready[i], all_ready)) for i in range(a.checkers)]
            await asyncio.wait_for(asyncio.gather(*(r.wait() for r in ready)), 30.0)
            all_ready.set()
            live = [asyncio.ensure_future(soak.live_publisher(q, all_ready)) for q in (1, 2)]
            churn = [asyncio.ensure_future(soak.churn(k)) for k in range(a.clients)]
            api.start()
            await asyncio.sleep(a.duration)
            soak.stop.set()
            await asyncio.wait(churn, timeout=30.0)
            pubs = await asyncio.gather(*live)

            def all_arrived():
                return all(got.get(k) for got in soak.live_got for q in (1, 2) for k in soak.live_sent[q])
            for _ in range(300):  # the last numbered messages reach the checkers: at most 30 s
                if all_arrived():
                    break
                await asyncio.sleep(0.1)
            conns = await asyncio.gather(*checkers)
            for c in pubs + conns:
                await c.disconnect()
            for c in pubs + conns:
                if c.task:
                    await asyncio.wait([c.task], timeout=5.0)

        asyncio.run(run())
        api_stop.set()
        api.join(15.0)

        # Every acknowledged numbered message at every checker.
        for i, got in enumerate(soak.live_got):
            for qos in (1, 2):
                missing = [k for k in soak.live_sent[qos] if got.get(k, 0) == 0]
                if missing:
                    problems.append("checker %d missed %d QoS %d messages" % (i, len(missing), qos))
                if qos == 2:
                    twice = [k for k in soak.live_sent[2] if got.get(k, 0) > 1]
                    if twice:
                        problems.append("checker %d got %d QoS 2 messages twice" % (i, len(twice)))
        # Every acknowledged stored publication in the table, once.
        rows = [r[0] for r in db.execute("select content from message where topic_name like 'soak/stored/%'")]
        db.close()
        rows_b = [r.encode() if isinstance(r, str) else r for r in rows]
        lost = soak.stored_acked - set(rows_b)
        if lost:
            problems.append("%d acknowledged stored publications missing" % len(lost))
        if len(rows_b) != len(set(rows_b)):
            problems.append("%d rows stored twice" % (len(rows_b) - len(set(rows_b))))

        # Nothing left behind.
        # Sockets and other descriptors come back to their number; the
        # database's files may be held by a few more pooled handles than
        # after the warm-up, up to the pool's bound.
        def others(f):
            return f["fds"] - f["sockets"] - f["db_fds"]

        def settled():
            f = proc_figures(proc.pid)
            ok = (f["sockets"] <= start["sockets"] and others(f) <= others(start)
                  and f["db_fds"] <= start["db_fds"] + DB_FD_SLACK and f["threads"] <= start["threads"])
            return f if ok else None
        end = wait_until(settled, 30.0) or proc_figures(proc.pid)
        if end["sockets"] > start["sockets"]:
            problems.append("sockets %d at the start, %d at the end" % (start["sockets"], end["sockets"]))
        if others(end) > others(start):
            problems.append("other descriptors %d at the start, %d at the end" % (others(start), others(end)))
        if end["db_fds"] > start["db_fds"] + DB_FD_SLACK:
            problems.append("database descriptors %d at the start, %d at the end" % (start["db_fds"],
                                                                                   end["db_fds"]))
        if end["threads"] > start["threads"]:
            problems.append("threads %d at the start, %d at the end" % (start["threads"], end["threads"]))
        if end["rss_kib"] > start["rss_kib"] + a.rss_slack * 1024:
            problems.append("resident memory %d KiB at the start, %d KiB at the end" % (start["rss_kib"],
                                                                                      end["rss_kib"]))
        if soak.stats["api_failed"]:
            problems.append("%d API calls failed" % soak.stats["api_failed"])
        log = open(os.path.join(work, "stderr.txt"), "rb").read().decode("utf-8", "replace")
        for bad in ("存储消息错误", "database is locked", "panic", "AddressSanitizer", "ThreadSanitizer"):
            if bad in log:
                problems.append("log holds %r" % bad)
        if proc.poll() is not None:
            problems.append("quro exited with status %s" % proc.returncode)

        st = soak.stats
        live_total = len(soak.live_sent[1]) + len(soak.live_sent[2])
        print("soak %s: %.0f s, %d clients on %d ids: %d connects (%d refused, %d failed), %d drops, "
              "%d disconnects, %d published, %d received, %d numbered QoS 1/2 to %d checkers, %d stored "
              "acknowledged (%d rows), %d API calls; fds %d->%d, threads %d->%d, RSS %d->%d KiB%s"
              % ("PASS" if not problems else "FAIL", a.duration, a.clients, a.pool, st["connects"],
                 st["connect_refused"], st["connect_failed"], st["drops"], st["disconnects"], st["published"],
                 st["received"], live_total, a.checkers, len(soak.stored_acked), len(rows_b), st["api_calls"],
                 start["fds"], end["fds"], start["threads"], end["threads"], start["rss_kib"], end["rss_kib"],
                 "" if not problems else "; " + "; ".join(problems)))
        return 0 if not problems else 1
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        err.close()
        if a.keep or problems:
            print("soak: working directory kept: %s" % work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
