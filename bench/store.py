#!/usr/bin/env python3
"""Store scenario: QoS 1 fan-in to topics registered with the local bridge.

    python3 bench/store.py QURO [--rounds 3] [--messages 5000] [--publishers 8]

Each round starts a fresh quro with the local message store
("plugins": {"bridge": "local"}) in a temporary working directory, registers
the topics bench/fanin/0 .. bench/fanin/<P-1> in its database, runs
quro-loadgen's fanin scenario at QoS 1 against it and then counts the rows
the store kept for those topics. Informational: there is no peer to compare
with. Prints a line per round and a table of medians, ending in one summary
line; exits 1 when a round lost or duplicated a row (or a message).

Also runs quro-store-ops once (when built): what one stored publication
costs with a database handle per call against one kept open, on disk and
under /dev/shm.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402  (shares the broker start-up and load generator helpers)

FIGURES = [
    ("rows_per_s", "stored rows/s", 0),
    ("msgs_per_s", "delivered msgs/s", 0),
    ("latency_p50_us", "latency p50 (µs)", 1),
    ("latency_p99_us", "latency p99 (µs)", 1),
    ("published", "published", 0),
    ("rows", "stored rows", 0),
    ("lost_rows", "lost rows", 0),
    ("duplicate_rows", "duplicated rows", 0),
    ("lost", "lost messages (subscriber)", 0),
    ("duplicated", "duplicated messages (subscriber)", 0),
    ("broker_cpu_per_msg_us", "broker CPU / msg (µs)", 1),
]


def one_round(a: argparse.Namespace) -> dict:
    workdir = Path(tempfile.mkdtemp(prefix="quro-bench-store-"))
    broker = None
    try:
        (workdir / "data").mkdir()
        port = compare.free_port()
        conf = workdir / "quro.json"
        conf.write_text(json.dumps({"host": compare.HOST, "port": str(port), "httpPort": "",
                                    "plugins": {"bridge": "local"}}))
        broker = compare.spawn("quro", [a.quro, "-c", str(conf)], workdir, port, [port],
                               [f"启动客户端侦听器: {port}"])
        broker.wait_ready()
        db = workdir / "data" / "quro.db"
        with sqlite3.connect(db, timeout=10) as con:
            con.executemany("insert or ignore into topic(name,username,description) values(?,?,?)",
                            [(f"bench/fanin/{p}", "bench", "") for p in range(a.publishers)])
        argv = [a.loadgen, "fanin", "--host", compare.HOST, "--port", str(port), "--pid", str(broker.pid),
                "--timeout", str(a.timeout), "--qos", "1", "--messages", str(a.messages),
                "--publishers", str(a.publishers)]
        res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=a.timeout + 60)
        if res.returncode != 0:
            raise RuntimeError(f"loadgen exited with {res.returncode}: {res.stderr.strip()}")
        r = json.loads(res.stdout.strip().splitlines()[-1])
        broker.stop()
        with sqlite3.connect(db, timeout=10) as con:
            rows, distinct = con.execute(
                "select count(*), count(distinct content) from message where topic_name like 'bench/fanin/%'"
            ).fetchone()
        published = int(r.get("published", 0))
        run_s = r.get("publish_s") or 0  # the PUBACK of a stored message follows its row
        lat = r.get("latency") or {}
        return {
            "rows_per_s": rows / run_s if run_s else None,
            "msgs_per_s": r.get("msgs_per_s"),
            "latency_p50_us": lat.get("p50_us"),
            "latency_p99_us": lat.get("p99_us"),
            "published": published,
            "rows": rows,
            "lost_rows": max(0, published - distinct),
            "duplicate_rows": rows - distinct,
            "lost": r.get("lost"),
            "duplicated": r.get("duplicated"),
            "broker_cpu_per_msg_us": r.get("broker_cpu_per_msg_us"),
            "errors_logged": broker.output().count("错误"),
        }
    finally:
        if broker is not None:
            broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("quro", help="path to the quro binary")
    p.add_argument("--loadgen", help="path to quro-loadgen (default: <build>/bench/quro-loadgen)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--messages", type=int, default=5000, help="messages published in all (default 5000)")
    p.add_argument("--publishers", type=int, default=8)
    p.add_argument("--timeout", type=float, default=120, help="bound on each loadgen run's active phase")
    p.add_argument("--ops", type=int, default=1000, help="quro-store-ops calls per measurement (0: skip it)")
    a = p.parse_args(argv)
    if a.rounds < 1 or a.messages < 1 or a.publishers < 1:
        p.error("--rounds, --messages and --publishers must be positive")
    a.quro = os.path.abspath(a.quro)
    a.loadgen = os.path.abspath(a.loadgen or compare.default_loadgen(a.quro))

    runs, failed = [], False
    for rnd in range(1, a.rounds + 1):
        compare.log(f"store round {rnd}/{a.rounds} ...")
        try:
            r = one_round(a)
        except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired, sqlite3.Error) as e:
            compare.log(f"  PROBLEM {e}")
            failed = True
            continue
        compare.log("  " + " ".join(f"{k}={r[k]}" for k in ("rows_per_s", "rows", "lost_rows", "duplicate_rows",
                                                          "lost", "duplicated", "errors_logged")))
        if r["lost_rows"] or r["duplicate_rows"] or r["lost"] or r["duplicated"]:
            failed = True
        runs.append(r)

    med = {}
    for key, _, _ in FIGURES:
        vals = [r[key] for r in runs if r.get(key) is not None]
        med[key] = statistics.median(vals) if vals else None
    print(f"scenario store: fanin qos=1 publishers={a.publishers} messages={a.messages} to registered topics, "
          f"local bridge; rounds={a.rounds} (runs {len(runs)})")
    w = max(len(label) for _, label, _ in FIGURES)
    print(f"{'figure (median)':<{w}}  {'quro':>12}")
    print("-" * (w + 14))
    for key, label, d in FIGURES:
        v = med[key]
        print(f"{label:<{w}}  {'n/a' if v is None else f'{v:,.{d}f}':>12}")

    ops_line = ""
    ops_bin = Path(a.loadgen).parent / "quro-store-ops"
    if a.ops > 0 and os.access(ops_bin, os.X_OK):
        res = subprocess.run([str(ops_bin), "--ops", str(a.ops)], capture_output=True, text=True, timeout=300)
        if res.returncode == 0:
            o = json.loads(res.stdout.strip().splitlines()[-1])
            print("\nper stored publication (quro-store-ops, mean µs):")
            print(f"{'':<10}  {'open+close':>10}  {'per-call handle':>15}  {'pooled handle':>13}  {'open share':>10}")
            for where in ("disk", "shm"):
                x = o.get(where)
                if x:
                    print(f"{where:<10}  {x['open_close_us']:>10.1f}  {x['publish_us']:>15.1f}  "
                          f"{x['publish_pooled_us']:>13.1f}  {x['open_share']:>10.0%}")
            d = o.get("disk", {})
            ops_line = (f"; per call on disk {d.get('publish_us', 0):.0f} µs with a handle per call vs "
                        f"{d.get('publish_pooled_us', 0):.0f} µs pooled (opening {d.get('open_share', 0):.0%})")
    rate = "n/a" if med["rows_per_s"] is None else f"{med['rows_per_s']:,.0f}"
    print(f"\nsummary: store {rate} rows/s, "
          f"lost rows {med['lost_rows']}, duplicated rows {med['duplicate_rows']}{ops_line}")
    return 1 if failed or not runs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
