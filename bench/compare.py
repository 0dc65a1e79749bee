#!/usr/bin/env python3
"""Compare quro with mosquitto under quro-loadgen.

For each round a fresh quro and a fresh mosquitto are started (interleaved:
quro, mosquitto, quro, ...), the load generator runs one scenario against
each, and the broker is stopped.  The medians over the rounds are printed as
a table with the ratio quro/mosquitto, then one summary line.

Exit status: 0 all runs complete without failures, 1 a run failed (broker
did not start or died, load generator error, failed or dropped connections),
2 usage error, 77 mosquitto is not installed (test skipped).

    python3 bench/compare.py build-release/src/quro --rounds 3 --connections 10000
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

SKIP = 77
HOST = "127.0.0.1"
STARTUP_TIMEOUT_S = 15.0
STOP_TIMEOUT_S = 5.0


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------- brokers


def raise_nofile() -> None:
    """preexec_fn: soft descriptor limit up to the hard one."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    """True when some socket listens on `port` (seen in /proc/net/tcp*),
    checked without opening a connection to the broker."""
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state = parts[1], parts[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


def proc_threads(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


@dataclass
class Broker:
    name: str
    proc: subprocess.Popen
    port: int
    workdir: Path
    ready_marker: str | None  # text the broker prints once listening

    @property
    def pid(self) -> int:
        return self.proc.pid

    def output(self) -> str:
        text = []
        for fn in ("stdout.log", "stderr.log"):
            p = self.workdir / fn
            if p.exists():
                text.append(p.read_text(encoding="utf-8", errors="replace"))
        return "\n".join(text)

    def tail(self, lines: int = 20) -> str:
        return "\n".join(self.output().splitlines()[-lines:])

    def wait_ready(self) -> None:
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited with {self.proc.returncode} at startup")
            marked = self.ready_marker is None or self.ready_marker in self.output()
            if marked and listening(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError(f"not listening on {self.port} after {STARTUP_TIMEOUT_S}s")

    def wait_settled(self, max_s: float = 5.0) -> None:
        """Wait until the thread count stops changing (worker pools started)."""
        deadline = time.monotonic() + max_s
        last, stable = None, 0
        while time.monotonic() < deadline and stable < 5:
            n = proc_threads(self.pid)
            stable = stable + 1 if n == last else 0
            last = n
            time.sleep(0.1)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def spawn(name: str, argv: list[str], workdir: Path, port: int, marker: str | None) -> Broker:
    out = open(workdir / "stdout.log", "wb")
    err = open(workdir / "stderr.log", "wb")
    try:
        proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=raise_nofile)
    finally:
        out.close()
        err.close()
    return Broker(name, proc, port, workdir, marker)


def start_quro(binary: str, workdir: Path) -> Broker:
    (workdir / "data").mkdir()
    port = free_port()
    return spawn("quro", [binary, "-p", str(port), "-hp", ""], workdir, port, f"启动客户端侦听器: {port}")


def start_mosquitto(binary: str, workdir: Path) -> Broker:
    port = free_port()
    conf = workdir / "mosquitto.conf"
    conf.write_text(
        f"listener {port} {HOST}\n"
        "persistence false\n"
        "max_queued_messages 0\n"
        "set_tcp_nodelay true\n"
        "allow_anonymous true\n"
        "max_connections -1\n"
    )
    return spawn("mosquitto", [binary, "-c", str(conf)], workdir, port, None)


# --------------------------------------------------------------- scenarios


@dataclass
class Metric:
    key: str  # dotted path into the loadgen JSON
    label: str
    decimals: int = 0


@dataclass
class Scenario:
    loadgen_args: Callable[[argparse.Namespace], list[str]]
    metrics: list[Metric]
    # Problems that make a run count as failed (correctness, not speed).
    problems: Callable[[dict], list[str]]
    summary: Callable[[argparse.Namespace, dict[str, dict[str, float | None]]], str]
    max_run_s: Callable[[argparse.Namespace], float] = lambda a: a.timeout + 60


def connections_args(a: argparse.Namespace) -> list[str]:
    return ["--connections", str(a.connections), "--concurrency", str(a.concurrency), "--hold", str(a.hold),
            "--keepalive", str(a.keepalive)]


def connections_problems(r: dict) -> list[str]:
    out = []
    if r.get("failures"):
        out.append(f"{r['failures']} failed connections {r.get('failure_kinds')} {r.get('first_error', '')}".strip())
    if r.get("dropped_during_hold"):
        out.append(f"{r['dropped_during_hold']} connections dropped while idle")
    if not out and r.get("connected", 0) != r.get("connections"):
        out.append(f"connected {r.get('connected')} of {r.get('connections')}")
    return out


RSS_TARGET_BYTES = 2048


def connections_summary(a: argparse.Namespace, med: dict[str, dict[str, float | None]]) -> str:
    q, m = med["quro"], med["mosquitto"]

    def num(v, d=0):
        return "n/a" if v is None else f"{v:,.{d}f}"

    rss = q.get("rss_per_conn_bytes")
    target = "n/a" if rss is None else ("met" if rss <= RSS_TARGET_BYTES else "MISSED")
    tb, ta, tm = q.get("threads_before"), q.get("threads_after"), q.get("threads_max")
    constant = "n/a" if None in (tb, ta, tm) else ("constant" if tb == ta == tm else "NOT constant")
    return (f"summary: connections N={a.connections} rounds={a.rounds}: "
            f"quro {num(q.get('connections_per_s'))} conn/s vs mosquitto {num(m.get('connections_per_s'))} conn/s "
            f"({ratio(q.get('connections_per_s'), m.get('connections_per_s'))}); "
            f"RSS/idle conn quro {num(rss)} B vs mosquitto {num(m.get('rss_per_conn_bytes'))} B, "
            f"target <= {RSS_TARGET_BYTES} B {target}; "
            f"quro threads {num(tb)} -> {num(ta)} (max {num(tm)}, {constant}); "
            f"failures quro {num(q.get('failures'))}, mosquitto {num(m.get('failures'))}")


SCENARIOS: dict[str, Scenario] = {
    "connections": Scenario(
        loadgen_args=connections_args,
        metrics=[
            Metric("connections_per_s", "connections/s", 0),
            Metric("connect_s", "connect time (s)", 3),
            Metric("connack_latency.p50_ms", "CONNACK p50 (ms)", 2),
            Metric("connack_latency.p99_ms", "CONNACK p99 (ms)", 2),
            Metric("connects_over_1s", "connects > 1 s (SYN retry)", 0),
            Metric("host_listen_overflows", "listen queue overflows", 0),
            Metric("connected", "connected", 0),
            Metric("failures", "failures", 0),
            Metric("dropped_during_hold", "dropped while idle", 0),
            Metric("rss_before_kb", "RSS before (KiB)", 0),
            Metric("rss_after_kb", "RSS all idle (KiB)", 0),
            Metric("rss_per_conn_bytes", "RSS per idle conn (B)", 0),
            Metric("threads_before", "threads before", 0),
            Metric("threads_after", "threads all idle", 0),
            Metric("threads_max", "threads max", 0),
            Metric("broker_cpu_s", "broker CPU (s)", 3),
            Metric("broker_cpu_connect_s", "broker CPU connecting (s)", 3),
            Metric("broker_cpu_hold_s", "broker CPU idle (s)", 3),
            Metric("loadgen_cpu_s", "loadgen CPU (s)", 3),
        ],
        problems=connections_problems,
        summary=connections_summary,
        max_run_s=lambda a: a.timeout + a.hold + 30,
    ),
}


# --------------------------------------------------------------- running


def lookup(d: dict, dotted: str):
    for part in dotted.split("."):
        if not isinstance(d, dict) or part not in d:
            return None
        d = d[part]
    return d if isinstance(d, (int, float)) and not isinstance(d, bool) else None


def ratio(q, m) -> str:
    if q is None or m is None:
        return "n/a"
    if m == 0:
        return "=" if q == 0 else "inf"
    return f"{q / m:.2f}x"


def run_loadgen(a: argparse.Namespace, sc: Scenario, broker: Broker) -> dict:
    argv = [a.loadgen, a.scenario, "--host", HOST, "--port", str(broker.port), "--pid", str(broker.pid),
            "--timeout", str(a.timeout), "--threads", str(a.threads)] + sc.loadgen_args(a)
    try:
        res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=sc.max_run_s(a))
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"loadgen did not finish within {sc.max_run_s(a)}s")
    if res.returncode != 0:
        raise RuntimeError(f"loadgen exited with {res.returncode}: {res.stderr.strip()}")
    lines = [ln for ln in res.stdout.splitlines() if ln.strip()]
    if len(lines) != 1:
        raise RuntimeError(f"loadgen printed {len(lines)} lines, expected one JSON line")
    return json.loads(lines[0])


def one_run(a: argparse.Namespace, sc: Scenario, name: str) -> tuple[dict | None, list[str]]:
    workdir = Path(tempfile.mkdtemp(prefix=f"quro-bench-{name}-"))
    broker = None
    try:
        if name == "quro":
            broker = start_quro(a.quro, workdir)
        else:
            broker = start_mosquitto(a.mosquitto, workdir)
        broker.wait_ready()
        broker.wait_settled()
        result = run_loadgen(a, sc, broker)
        problems = [f"{name}: {msg}" for msg in sc.problems(result)]
        if broker.proc.poll() is not None:
            problems.append(f"{name} exited with {broker.proc.returncode} during the run")
        if problems:
            problems[-1] += f"\n{name} output tail:\n{broker.tail()}"
        return result, problems
    except (RuntimeError, OSError, ValueError) as e:
        tail = f"\n{name} output tail:\n{broker.tail()}" if broker is not None else ""
        return None, [f"{name}: {e}{tail}"]
    finally:
        if broker is not None:
            broker.stop()
        if a.keep_dirs:
            log(f"  kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def short(name: str, r: dict, sc: Scenario) -> str:
    parts = []
    for m in sc.metrics[:1] + [x for x in sc.metrics if x.key in ("failures", "rss_per_conn_bytes", "threads_after")]:
        v = lookup(r, m.key)
        parts.append(f"{m.key}={'n/a' if v is None else round(v, m.decimals)}")
    return f"{name}: " + " ".join(parts)


def table(sc: Scenario, med: dict[str, dict[str, float | None]]) -> str:
    def fmt(v, d):
        return "n/a" if v is None else f"{v:,.{d}f}"

    rows = [("figure (median)", "quro", "mosquitto", "quro/mosquitto")]
    for m in sc.metrics:
        q, mo = med["quro"].get(m.key), med["mosquitto"].get(m.key)
        rows.append((m.label, fmt(q, m.decimals), fmt(mo, m.decimals), ratio(q, mo)))
    w = [max(len(r[i]) for r in rows) for i in range(4)]
    out = []
    for i, r in enumerate(rows):
        out.append(f"{r[0]:<{w[0]}}  {r[1]:>{w[1]}}  {r[2]:>{w[2]}}  {r[3]:>{w[3]}}")
        if i == 0:
            out.append("-" * (sum(w) + 6))
    return "\n".join(out)


def default_loadgen(quro: str) -> str:
    # build/src/quro -> build/bench/quro-loadgen
    cand = Path(quro).resolve().parent.parent / "bench" / "quro-loadgen"
    return str(cand)


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("quro", help="path to the quro binary")
    p.add_argument("--loadgen", help="path to quro-loadgen (default: <build>/bench/quro-loadgen)")
    p.add_argument("--mosquitto", default="/usr/sbin/mosquitto", help="mosquitto binary")
    p.add_argument("--scenario", default="connections", choices=sorted(SCENARIOS))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", type=int, help="connections to open (default 10000, --quick 200)")
    p.add_argument("--concurrency", type=int, default=200, help="connection attempts in flight")
    p.add_argument("--hold", type=float, help="seconds to hold connections idle (default 3, --quick 0.5)")
    p.add_argument("--keepalive", type=int, default=600)
    p.add_argument("--threads", type=int, default=1, help="loadgen threads")
    p.add_argument("--timeout", type=float, default=60, help="bound on each loadgen run's active phase")
    p.add_argument("--quick", action="store_true", help="small run for a CI smoke test")
    p.add_argument("--json-out", help="write every run's raw JSON and the medians here")
    p.add_argument("--keep-dirs", action="store_true", help="keep the brokers' temporary directories")
    a = p.parse_args(argv)
    if a.connections is None:
        a.connections = 200 if a.quick else 10000
    if a.hold is None:
        a.hold = 0.5 if a.quick else 3.0
    if a.quick:
        a.timeout = min(a.timeout, 30)
    if a.rounds < 1 or a.connections < 1 or a.concurrency < 1:
        p.error("--rounds, --connections and --concurrency must be positive")
    if a.loadgen is None:
        a.loadgen = default_loadgen(a.quro)
    a.quro = os.path.abspath(a.quro)  # brokers run in their own directories
    a.loadgen = os.path.abspath(a.loadgen)
    for what, path in (("quro", a.quro), ("loadgen", a.loadgen)):
        if not os.access(path, os.X_OK):
            p.error(f"{what} binary not executable: {path}")
    return a


def main(argv: list[str]) -> int:
    a = parse_args(argv)
    if not os.access(a.mosquitto, os.X_OK):
        log(f"mosquitto not found at {a.mosquitto}: skipped")
        return SKIP
    sc = SCENARIOS[a.scenario]
    load_start = os.getloadavg()[0]
    results: dict[str, list[dict]] = {"quro": [], "mosquitto": []}
    problems: list[str] = []
    for rnd in range(1, a.rounds + 1):
        for name in ("quro", "mosquitto"):
            log(f"round {rnd}/{a.rounds}: {name} ...")
            r, p = one_run(a, sc, name)
            if r is not None:
                results[name].append(r)
                log("  " + short(name, r, sc))
            for msg in p:
                log(f"  PROBLEM round {rnd} {msg}")
                problems.append(f"round {rnd} {msg}")

    med: dict[str, dict[str, float | None]] = {}
    for name, runs in results.items():
        med[name] = {}
        for m in sc.metrics:
            vals = [v for v in (lookup(r, m.key) for r in runs) if v is not None]
            med[name][m.key] = statistics.median(vals) if vals else None

    print(f"scenario {a.scenario}: connections={a.connections} concurrency={a.concurrency} hold={a.hold}s "
          f"keepalive={a.keepalive} rounds={a.rounds} (quro runs {len(results['quro'])}, "
          f"mosquitto runs {len(results['mosquitto'])}); host load avg {load_start:.2f} -> {os.getloadavg()[0]:.2f} "
          f"on {os.cpu_count()} CPUs")
    print(table(sc, med))
    print(sc.summary(a, med) + ("" if not problems else f"; {len(problems)} PROBLEM(S)"))
    if a.json_out:
        Path(a.json_out).write_text(json.dumps({"args": vars(a), "runs": results, "medians": med}, indent=1))
    return 1 if problems or not results["quro"] or not results["mosquitto"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
