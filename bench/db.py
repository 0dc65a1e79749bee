#!/usr/bin/env python3
"""Database paths of quro: logging in through the local database, and paging
through a large message table.

    python3 bench/db.py QURO [--part connections,messages] [--rounds 3] [options]

connections: round after round, a fresh quro without an authenticator and
then a fresh quro with "authlocal" (the user bench/bench in its database)
open --connections connections (default 10000) with quro-loadgen's
connections scenario and hold them idle; prints the medians of connections/s,
resident memory per idle connection, threads and broker CPU, and the ratio
authlocal / none.

messages: fills the message table of a fresh database with --rows rows
(default 1,000,000) of the user bench over --topics topics, plus --others rows
of other users, before quro starts (so start-up meets a large table without
its indexes, as after an upgrade, and the time it takes is reported); then
logs in over HTTP and times pages of GET /api/v2/messages and POST
/api/v2/messages/getMsgByTopic (100 rows with their "total") over --requests
requests each, reporting p50/p99/max in milliseconds.

Exit status: 0 when every run completed, 1 otherwise.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402  (broker start-up and load generator helpers)

BENCH_USER, BENCH_PASSWORD = "bench", "bench"


def write_config(workdir: Path, port: int, http_port: int | None, auth: str | None) -> Path:
    conf = {"host": compare.HOST, "port": str(port), "httpPort": str(http_port) if http_port else ""}
    if auth:
        conf["plugins"] = {"auth": auth}
    path = workdir / "quro.json"
    path.write_text(json.dumps(conf))
    return path


def add_bench_user(db: Path) -> None:
    """The user bench/bench; its digest uses the salt given to quro through
    QURO_TOKEN_SECRET (set by main for every quro started here)."""
    digest = hashlib.md5((BENCH_PASSWORD + os.environ["QURO_TOKEN_SECRET"]).encode()).hexdigest()
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("insert or ignore into user(username,password) values(?,?)", (BENCH_USER, digest))


# ---------------------------------------------------------------- connections


def connections_round(a: argparse.Namespace, auth: str | None) -> dict:
    workdir = Path(tempfile.mkdtemp(prefix="quro-bench-db-"))
    broker = None
    try:
        (workdir / "data").mkdir()
        port = compare.free_port()
        conf = write_config(workdir, port, None, auth)
        broker = compare.spawn("quro", [a.quro, "-c", str(conf)], workdir, port, [port],
                               [f"启动客户端侦听器: {port}"])
        broker.wait_ready()
        if auth:
            add_bench_user(workdir / "data" / "quro.db")
        broker.wait_settled()
        argv = [a.loadgen, "connections", "--host", compare.HOST, "--port", str(port), "--pid", str(broker.pid),
                "--timeout", str(a.timeout), "--connections", str(a.connections), "--concurrency",
                str(a.concurrency), "--hold", str(a.hold)]
        if auth:
            argv += ["--username", BENCH_USER, "--password", BENCH_PASSWORD]
        res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=a.timeout + a.hold + 60, preexec_fn=compare.raise_nofile)
        if res.returncode != 0:
            raise RuntimeError(f"loadgen exited with {res.returncode}: {res.stderr.strip()}")
        r = json.loads(res.stdout.strip().splitlines()[-1])
        if r.get("failures"):
            raise RuntimeError(f"{r['failures']} failed connections: {r.get('first_error', '')}")
        cpu = r.get("broker_cpu_connect_s")
        r["cpu_per_connect_us"] = cpu * 1e6 / a.connections if cpu is not None else None
        return r
    finally:
        if broker is not None:
            broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


CONN_FIGURES = [
    ("connections_per_s", "connections/s", 0),
    ("rss_per_conn_bytes", "RSS per idle conn (B)", 0),
    ("threads_max", "threads max", 0),
    ("threads_after", "threads all idle", 0),
    ("cpu_per_connect_us", "broker CPU / CONNECT (µs)", 1),
    ("connack_latency.p99_ms", "CONNACK p99 (ms)", 2),
]


def connections(a: argparse.Namespace) -> bool:
    runs: dict[str, list[dict]] = {"none": [], "authlocal": []}
    ok = True
    for rnd in range(1, a.rounds + 1):
        for name, auth in (("none", None), ("authlocal", "authlocal")):
            compare.log(f"connections round {rnd}/{a.rounds} {name} ...")
            try:
                r = connections_round(a, auth)
            except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired, sqlite3.Error) as e:
                compare.log(f"  PROBLEM {e}")
                ok = False
                continue
            compare.log("  " + " ".join(f"{k}={compare.lookup(r, k)}" for k, _, _ in CONN_FIGURES))
            runs[name].append(r)
    med = {name: {} for name in runs}
    for name, rs in runs.items():
        for key, _, _ in CONN_FIGURES:
            vals = [compare.lookup(r, key) for r in rs if compare.lookup(r, key) is not None]
            med[name][key] = statistics.median(vals) if vals else None
    print(f"connections={a.connections} concurrency={a.concurrency} hold={a.hold}s rounds={a.rounds}")
    w = max(len(label) for _, label, _ in CONN_FIGURES)
    print(f"{'figure (median)':<{w}}  {'none':>12}  {'authlocal':>12}  {'ratio':>8}")
    for key, label, d in CONN_FIGURES:
        n, l = med["none"][key], med["authlocal"][key]
        fmt = lambda v: "n/a" if v is None else f"{v:,.{d}f}"  # noqa: E731
        print(f"{label:<{w}}  {fmt(n):>12}  {fmt(l):>12}  {compare.ratio(l, n):>8}")
    n, l = med["none"]["connections_per_s"], med["authlocal"]["connections_per_s"]
    rss = med["authlocal"]["rss_per_conn_bytes"]
    print(f"summary: authlocal {compare.ratio(l, n)} the connections/s of none (gate >= 0.50x); "
          f"RSS per idle authlocal connection {compare.num(rss)} B (gate <= 2048 B)")
    return ok


# ---------------------------------------------------------------- messages


def fill_messages(db: Path, rows: int, others: int, topics: int) -> None:
    con = sqlite3.connect(db)
    try:
        con.executescript(
            "create table if not exists message(id integer primary key autoincrement, username text,"
            "device_id text,topic_name text,content text,timestamp integer);")
        t0 = 1_700_000_000
        batch = 50_000
        payload = "x" * 64
        total = rows + others
        for start in range(0, total, batch):
            chunk = []
            for i in range(start, min(total, start + batch)):
                # The other users' rows are spread through the table, as they would be.
                user = BENCH_USER if (others == 0 or i % max(1, total // others) != 0) else f"other{i % 7}"
                chunk.append((user, f"dev-{i % 100}", f"/{user}/t{i % topics}", payload, t0 + i // 10))
            con.executemany("insert into message(username,device_id,topic_name,content,timestamp) "
                            "values(?,?,?,?,?)", chunk)
        con.commit()
    finally:
        con.close()


def http(url: str, method: str = "GET", body: dict | None = None, token: str | None = None) -> tuple[dict, float]:
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", token)
    t = time.perf_counter()
    with urllib.request.urlopen(req, timeout=60) as resp:
        out = json.loads(resp.read())
    return out, (time.perf_counter() - t) * 1000.0


def messages(a: argparse.Namespace) -> bool:
    workdir = Path(tempfile.mkdtemp(prefix="quro-bench-db-msg-"))
    broker = None
    try:
        (workdir / "data").mkdir()
        db = workdir / "data" / "quro.db"
        compare.log(f"filling {a.rows:,} rows of {BENCH_USER} and {a.others:,} of others ...")
        t = time.monotonic()
        fill_messages(db, a.rows, a.others, a.topics)
        compare.log(f"  filled in {time.monotonic() - t:.1f} s")
        port, hport = compare.free_port(), compare.free_port()
        conf = write_config(workdir, port, hport, None)
        t = time.monotonic()
        broker = compare.spawn("quro", [a.quro, "-c", str(conf)], workdir, port, [port, hport],
                               [f"启动客户端侦听器: {port}"])
        broker.wait_ready()
        startup_s = time.monotonic() - t
        add_bench_user(db)
        base = f"http://{compare.HOST}:{hport}/api/v2"
        login, _ = http(f"{base}/login", "POST", {"username": BENCH_USER, "password": BENCH_PASSWORD})
        token = login["data"]["token"]
        cases = [
            ("GET messages, first page", lambda: http(f"{base}/messages?offset=0&length=100", token=token)),
            ("GET messages, offset 10000", lambda: http(f"{base}/messages?offset=10000&length=100", token=token)),
            ("GET messages, time window", lambda: http(
                f"{base}/messages?offset=0&length=100&startTime=1700050000&endTime=1700060000", token=token)),
            ("getMsgByTopic, first page", lambda: http(f"{base}/messages/getMsgByTopic?offset=0&length=100", "POST",
                                                       {"topic": f"/{BENCH_USER}/t1"}, token)),
        ]
        print(f"message table: {a.rows + a.others:,} rows, {a.rows:,} of the caller over {a.topics} topics; "
              f"quro start-up (index build included) {startup_s:.2f} s")
        print(f"{'page of 100 with total':<28}  {'p50 ms':>8}  {'p99 ms':>8}  {'max ms':>8}  {'rows':>5}  {'total':>9}")
        worst = 0.0
        for label, call in cases:
            times = []
            out = {}
            for _ in range(a.requests):
                out, ms = call()
                times.append(ms)
            if out.get("code") != 0:
                raise RuntimeError(f"{label}: {out}")
            times.sort()
            p50 = times[len(times) // 2]
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            if "first page" in label:
                worst = max(worst, p50)
            print(f"{label:<28}  {p50:>8.2f}  {p99:>8.2f}  {times[-1]:>8.2f}  "
                  f"{len(out['data']['messages']):>5}  {out['data']['total']:>9,}")
        print(f"summary: first page of 100 with total, p50 {worst:.2f} ms (gate <= 50 ms)")
        return True
    except (RuntimeError, OSError, ValueError, KeyError, sqlite3.Error) as e:
        compare.log(f"PROBLEM {e}")
        if broker is not None:
            compare.log(broker.tail())
        return False
    finally:
        if broker is not None:
            broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("quro", help="path to the quro binary")
    p.add_argument("--loadgen", help="path to quro-loadgen (default: <build>/bench/quro-loadgen)")
    p.add_argument("--part", default="connections,messages", help="connections, messages or both")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--concurrency", type=int, default=200)
    p.add_argument("--hold", type=float, default=3)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--rows", type=int, default=1_000_000, help="message rows of the caller")
    p.add_argument("--others", type=int, default=100_000, help="message rows of other users")
    p.add_argument("--topics", type=int, default=20)
    p.add_argument("--requests", type=int, default=20, help="requests per page kind")
    a = p.parse_args(argv)
    a.quro = os.path.abspath(a.quro)
    a.loadgen = os.path.abspath(a.loadgen or compare.default_loadgen(a.quro))
    os.environ["QURO_TOKEN_SECRET"] = "quro-bench-salt"  # inherited by every quro started here
    parts = {x.strip() for x in a.part.split(",") if x.strip()}
    ok = True
    if "connections" in parts:
        ok = connections(a) and ok
    if "messages" in parts:
        ok = messages(a) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
