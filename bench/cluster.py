#!/usr/bin/env python3
"""The cost of crossing between broker nodes.

    python3 bench/cluster.py build-release/src/quro [--rate 5000] [--duration 5] [--rounds 3] [--haproxy]

Starts nats-server and two quro nodes (A and B) on free loopback ports, all
on this machine, then runs quro-loadgen's latency-load (one QoS 1 publisher
at a fixed rate, one subscriber) in turn:

  same-node   publisher and subscriber on A (B idle beside it)
  cross-node  publisher on A, subscriber on B
  haproxy     (--haproxy) both through HAProxy, which puts them on
              different nodes (least connections)

and prints, per path, the medians over the rounds of p50/p99 latency and of
the broker CPU per delivered message (both nodes' CPU, read from /proc),
with cross-node against same-node. Targets: cross-node p99 <= 2 ms and CPU
per message <= 1.5x the same-node path. On this 2-core machine the nodes,
NATS, HAProxy and the load generator share the cores: the figures are per
message, not a claim about scaling out.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")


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


class Procs:
    def __init__(self):
        self.procs: list[subprocess.Popen] = []
        self.dir = Path(tempfile.mkdtemp(prefix="quro-bench-cluster-"))

    def start(self, name: str, argv: list[str], cwd: Path | None = None) -> subprocess.Popen:
        out = open(self.dir / f"{name}.log", "wb")
        p = subprocess.Popen(argv, cwd=cwd or self.dir, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.procs.append(p)
        return p

    def stop(self) -> None:
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(2)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_node(ps: Procs, binary: str, name: str, nats_url: str) -> tuple[subprocess.Popen, int]:
    d = ps.dir / name
    (d / "data").mkdir(parents=True)
    port = free_port()
    (d / "quro.json").write_text(json.dumps({"host": HOST, "port": str(port), "httpPort": "",
                                             "cluster": {"nats": nats_url, "node": name}}))
    p = ps.start(name, [binary, "-c", "quro.json"], cwd=d)
    wait_port(port)
    return p, port


def start_haproxy(ps: Procs, ports: list[int]) -> int:
    front = free_port()
    servers = "\n".join(f"    server n{i} {HOST}:{p} check" for i, p in enumerate(ports))
    cfg = ps.dir / "haproxy.cfg"
    cfg.write_text(f"""global
    maxconn 1000
defaults
    mode tcp
    timeout connect 2s
    timeout client 5m
    timeout server 5m
frontend mqtt
    bind {HOST}:{front}
    tcp-request inspect-delay 5s
    tcp-request content reject unless {{ req.payload(0,0),mqtt_is_valid }}
    default_backend quro
backend quro
    balance leastconn
    stick-table type string len 256 size 10k expire 30m
    stick on req.payload(0,0),mqtt_field_value(connect,client_identifier)
{servers}
""")
    ps.start("haproxy", ["haproxy", "-f", str(cfg), "-db"])
    wait_port(front)
    return front


def run_path(a, pub_port: int, sub_port: int, pids: list[int]) -> dict:
    cpu0 = sum(cpu_s(p) for p in pids)
    argv = [a.loadgen, "latency-load", "--host", HOST, "--port", str(pub_port), "--sub-port", str(sub_port),
            "--rate", str(a.rate), "--duration", str(a.duration), "--qos", "1", "--settle", "0.5",
            "--timeout", str(a.duration + 30)]
    res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=a.duration + 90)
    cpu1 = sum(cpu_s(p) for p in pids)
    if res.returncode != 0:
        raise RuntimeError(f"loadgen exited with {res.returncode}: {res.stderr.strip()}")
    r = json.loads(res.stdout.strip().splitlines()[-1])
    lat = r.get("latency", {})
    delivered = max(1, r.get("delivered", 0))
    return {"p50_us": lat.get("p50_us"), "p99_us": lat.get("p99_us"), "msgs_per_s": r.get("msgs_per_s"),
            "cpu_per_msg_us": (cpu1 - cpu0) * 1e6 / delivered, "lost": r.get("lost"),
            "duplicated": r.get("duplicated")}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("quro")
    ap.add_argument("--loadgen", default=None)
    ap.add_argument("--rate", type=float, default=5000)
    ap.add_argument("--duration", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--haproxy", action="store_true")
    a = ap.parse_args()
    a.quro = str(Path(a.quro).resolve())
    a.loadgen = a.loadgen or str(Path(a.quro).parent.parent / "bench" / "quro-loadgen")
    nats = shutil.which("nats-server") or "/usr/sbin/nats-server"
    ps = Procs()
    try:
        nport = free_port()
        ps.start("nats", [nats, "-a", HOST, "-p", str(nport)])
        wait_port(nport)
        url = f"nats://{HOST}:{nport}"
        (pa, port_a), (pb, port_b) = start_node(ps, a.quro, "A", url), start_node(ps, a.quro, "B", url)
        pids = [pa.pid, pb.pid]
        paths = {"same-node": (port_a, port_a), "cross-node": (port_a, port_b)}
        if a.haproxy:
            front = start_haproxy(ps, [port_a, port_b])
            paths["haproxy"] = (front, front)
        time.sleep(1.0)  # the nodes have met
        runs: dict[str, list[dict]] = {k: [] for k in paths}
        for rnd in range(a.rounds):
            for name, (pub, sub) in paths.items():
                r = run_path(a, pub, sub, pids)
                runs[name].append(r)
                print(f"round {rnd + 1}/{a.rounds} {name}: p50 {r['p50_us']:.0f} µs p99 {r['p99_us']:.0f} µs "
                      f"CPU/msg {r['cpu_per_msg_us']:.1f} µs lost {r['lost']} dup {r['duplicated']}",
                      file=sys.stderr, flush=True)
        med = {k: {m: statistics.median(x[m] for x in v) for m in ("p50_us", "p99_us", "cpu_per_msg_us")}
               for k, v in runs.items()}
        print(f"cluster: QoS 1 at {a.rate:,.0f} msg/s, {a.duration:g} s, medians of {a.rounds} rounds "
              f"(CPU: both nodes)")
        print(f"{'path':<12} {'p50 µs':>8} {'p99 µs':>8} {'CPU/msg µs':>11} {'lost':>5} {'dup':>4}")
        for k, m in med.items():
            lost = sum(x["lost"] or 0 for x in runs[k])
            dup = sum(x["duplicated"] or 0 for x in runs[k])
            print(f"{k:<12} {m['p50_us']:>8.0f} {m['p99_us']:>8.0f} {m['cpu_per_msg_us']:>11.1f} {lost:>5} {dup:>4}")
        same, cross = med["same-node"], med["cross-node"]
        cpu_ratio = cross["cpu_per_msg_us"] / same["cpu_per_msg_us"] if same["cpu_per_msg_us"] else float("nan")
        ok_p99 = cross["p99_us"] <= 2000
        ok_cpu = cpu_ratio <= 1.5
        print(f"summary: cross-node p99 {cross['p99_us'] / 1000:.2f} ms (target <= 2 ms "
              f"{'met' if ok_p99 else 'MISSED'}); CPU/msg {cpu_ratio:.2f}x same-node (target <= 1.5x "
              f"{'met' if ok_cpu else 'MISSED'})")
        return 0
    finally:
        ps.stop()


if __name__ == "__main__":
    sys.exit(main())
