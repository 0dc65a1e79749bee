#!/usr/bin/env python3
"""Compare quro with mosquitto under quro-loadgen.

Usage:

    python3 bench/compare.py QURO [--scenario NAMES] [--rounds N] [--transports tcp,tls,ws] [--quick] [options]

QURO is the quro binary (build-release/src/quro); the load generator comes
from the same build tree (<build>/bench/quro-loadgen, or --loadgen) and
mosquitto from /usr/sbin/mosquitto (--mosquitto), which is only run, as the
comparison peer.

For each scenario, round after round, a fresh quro and then a fresh
mosquitto are started, quro-loadgen runs the scenario against each and the
broker is stopped (quro, mosquitto, quro, mosquitto, ...: interleaved, so a
change in the machine's load hits both).  Each scenario gets a table of the
medians over its rounds (default 3) with the ratio quro/mosquitto and a line
of its own; the output ends with one summary line.

Scenarios (--scenario takes a comma-separated list; `all` is the standard
set connections,fanin-q0,fanin-q1,fanin-q2,fanout-q1,shared,latency,latency-load):

  connections   open N connections (--connections, default 10000) with bounded
                concurrency and hold them idle (--hold, 3 s): connections/s,
                resident memory per idle connection, threads, CPU
  fanin         P publishers (--publishers, 8) -> 1 subscriber on bench/fanin/#,
                closed loop (QoS 0: at most --window messages per publisher not
                yet seen at the subscriber, default 64; QoS 1/2: at most 16
                unacknowledged); QoS from --qos (default 1), or fanin-q0,
                fanin-q1, fanin-q2; N messages in all (--messages; 200k QoS 0,
                100k QoS 1, 50k QoS 2) or for --duration seconds
  fanout        1 publisher -> S subscribers on bench/fanout/# (--subscribers,
                50), QoS 1 (fanout-q0/-q2 or --qos for others); N messages
                published (default 10000), deliveries N x S counted at the
                subscribers
  shared        P publishers -> a share group $share/g/bench/shared/# of K
                members (--members, 4), QoS 1: each message must arrive exactly
                once across the group (shared-q0/-q2 or --qos for others)
  latency       ping-pong: one client publishes QoS 1 to a topic it subscribes
                to, waits for its own message, repeats (--round-trips, 20000):
                round-trip p50/p99
  latency-load  a fixed-rate QoS 1 stream (--rate, 10000 msgs/s) from 1
                publisher to 1 subscriber for --duration seconds (5):
                latency p50/p99 at the subscriber

Store scenarios (store-all = all three): QoS 1 fan-in as above against quro
with the local authenticator and the local message store ("plugins":
{"auth": "authlocal", "bridge": "local"}), clients logged in as the
administrator; afterwards the rows of the message table are counted against
the published messages (stored rows/s, lost and duplicated rows, CPU per row):

  store               the fan-in topics registered (every publication stored),
                      against mosquitto without any store
  store-unregistered  the same plug-ins, no topic registered (every publication
                      looked up, none stored), against quro without plug-ins
  store-mixed         store while --api-readers HTTP clients (2) page through
                      GET /api/v2/messages every 100 ms: API answer times and
                      "database is locked" in the log, against store alone

--store-wal switches the database file to WAL journal mode before each store
run (readers then never block the store writer).

Every message carries its publisher index, sequence number and send time
(steady clock) in its payload (--payload bytes, default 64), so the message
scenarios report delivered msgs/s, latency p50/p99 in microseconds, lost /
duplicated / reordered messages, and the broker's CPU time per delivered
message and resident memory (from /proc/<pid>).

Examples:

    python3 bench/compare.py build-release/src/quro                      # connections, 3 rounds
    python3 bench/compare.py build-release/src/quro --scenario all
    python3 bench/compare.py build-release/src/quro --scenario fanin --qos 2 --rounds 5
    python3 bench/compare.py build-release/src/quro --scenario fanin-q0,shared --duration 10
    python3 bench/compare.py build-release/src/quro --scenario latency-load --rate 20000
    python3 bench/compare.py build-release/src/quro --scenario all --tls
    python3 bench/compare.py build-release/src/quro --scenario fanin-q1,latency --transports all
    python3 bench/compare.py build-release/src/quro --scenario all --quick --rounds 1   # smoke

--transports runs every scenario over each transport named (comma-separated
tcp, tls, ws; all = tcp,tls,ws; default tcp), one after the other, and
puts them side by side: one table per scenario with the columns of each
transport, a line per transport under it, and a summary line with every
transport's ratio (`fanin-q1 tcp 1.20x msg/s tls 0.90x msg/s ws 3.10x msg/s`).
--tls is the same as --transports tls.

tls: a throwaway CA and a server certificate for 127.0.0.1 are made with the
openssl command line in a temporary directory; each broker gets a TLS
listener besides its plain one (quro through a JSON config file passed as
-c, mosquitto through a second listener) and quro-loadgen connects to it
with --tls --cafile, verifying the chain and the name.

ws: MQTT over WebSocket on the path /mqtt, subprotocol mqtt, a binary frame
per packet: quro gets its WebSocket listener (-ws/-wsp) besides its plain
one, mosquitto a second listener with "protocol websockets", and
quro-loadgen connects with --ws.  Where mosquitto's websockets listener
does not start (a build without it; checked once before the runs), quro
over ws is compared with quro over plain TCP in the same rounds instead,
labelled "quro over tcp", and the summary marks it "(vs quro tcp)".
(mosquitto 2.0.11 delivers large messages to WebSocket subscribers very
slowly: keep --payload small over ws.)

The brokers: quro with its defaults on a plain listener (-p, no HTTP
listener); mosquitto with persistence off, TCP_NODELAY, no connection limit
and no queue limit (max_queued_messages 0: with its default of 1000 it drops
QoS 1/2 messages under fanin even with a few hundred in flight).  Each run
starts in a fresh temporary directory; the load generator talks to
127.0.0.1 only.

--quick: small counts (a few seconds per run) for the CI smoke test.
--json-out FILE: every run's raw JSON, the medians, problems and notes.

Exit status: 0 all runs complete without failures; 1 a run failed (broker
did not start or died, load generator error, failed or dropped connections,
lost (QoS 1/2), duplicated, corrupted or unexpected messages, a stall);
2 usage error; 77 mosquitto is not installed (test skipped).  Reordered
messages, lost QoS 0 messages and a load generator that fell behind its
--rate schedule are NOTEs, not failures.

The numbers are worth comparing only on an otherwise idle machine: each
table's header shows the load average before and after.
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
    port: int                 # where the load generator connects
    ports: list[int]          # every listener that must be up
    workdir: Path
    markers: list[str]        # texts the broker prints once listening
    http_port: int | None = None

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
            out = self.output() if self.markers else ""
            if all(m in out for m in self.markers) and all(listening(p) for p in self.ports):
                return
            time.sleep(0.05)
        raise RuntimeError(f"not listening on {self.ports} after {STARTUP_TIMEOUT_S}s")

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


def spawn(name: str, argv: list[str], workdir: Path, port: int, ports: list[int], markers: list[str]) -> Broker:
    out = open(workdir / "stdout.log", "wb")
    err = open(workdir / "stderr.log", "wb")
    try:
        proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=raise_nofile)
    finally:
        out.close()
        err.close()
    return Broker(name, proc, port, ports, workdir, markers)


@dataclass
class TlsFiles:
    dir: Path
    ca: Path      # CA certificate, for the load generator's --cafile
    cert: Path    # server certificate (SAN IP:127.0.0.1, DNS:localhost)
    key: Path     # its key


def make_tls_files() -> TlsFiles:
    """A throwaway CA and a server certificate signed by it, made with the
    openssl command line in a temporary directory."""
    if shutil.which("openssl") is None:
        raise RuntimeError("--tls needs the openssl command")
    d = Path(tempfile.mkdtemp(prefix="quro-bench-tls-"))

    def openssl(*args: str) -> None:
        res = subprocess.run(["openssl", *args], cwd=d, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed: {res.stderr.strip()}")

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=quro-bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "server.ext").write_text(f"subjectAltName=IP:{HOST},DNS:localhost\n"
                                  "basicConstraints=CA:FALSE\n"
                                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    # mosquitto started as root switches to its own user before it reads
    # the certificate and key: they must be readable by anyone (they are
    # made for this run only and removed after it).
    os.chmod(d, 0o755)
    for f in d.iterdir():
        os.chmod(f, 0o644)
    return TlsFiles(d, d / "ca.pem", d / "server.pem", d / "server.key")


@dataclass
class Transport:
    """How the load generator reaches the broker: "tcp", "tls" or "ws"."""
    name: str
    tls: TlsFiles | None = None  # the certificates, for "tls"


TCP = Transport("tcp")
TRANSPORTS = ("tcp", "tls", "ws")
WS_PATH = "/mqtt"


def ws_marker(port: int) -> str:
    return f"启动Websocket侦听器: 端口-- {port}"


def start_quro(binary: str, workdir: Path, tr: Transport) -> Broker:
    (workdir / "data").mkdir()
    port = free_port()
    if tr.name == "ws":
        wport = free_port()
        return spawn("quro", [binary, "-p", str(port), "-hp", "", "-ws", str(wport), "-wsp", WS_PATH], workdir,
                     wport, [port, wport], [f"启动客户端侦听器: {port}", ws_marker(wport)])
    tls = tr.tls
    if tls is None:
        return spawn("quro", [binary, "-p", str(port), "-hp", ""], workdir, port, [port],
                     [f"启动客户端侦听器: {port}"])
    tport = free_port()
    conf = workdir / "quro.json"
    conf.write_text(json.dumps({
        "host": HOST, "port": str(port),
        "tlsHost": HOST, "tlsPort": str(tport),
        "tlsInfo": {"certFile": str(tls.cert), "keyFile": str(tls.key)},
        "workerNum": 1024,
    }, indent=1))
    return spawn("quro", [binary, "-c", str(conf)], workdir, tport, [port, tport],
                 [f"启动客户端侦听器: {port}", f"启动 TLS 客户端侦听器: {tport}"])


def start_mosquitto(binary: str, workdir: Path, tr: Transport) -> Broker:
    tls = tr.tls
    port = free_port()
    conf = workdir / "mosquitto.conf"
    text = ("persistence false\n"
            "max_queued_messages 0\n"   # no limit: a full queue would drop QoS 1/2 messages
            "set_tcp_nodelay true\n"
            "allow_anonymous true\n"
            f"listener {port} {HOST}\n"
            "max_connections -1\n")
    tport = None
    if tls is not None:
        tport = free_port()
        text += (f"listener {tport} {HOST}\n"
                 "max_connections -1\n"
                 f"certfile {tls.cert}\n"
                 f"keyfile {tls.key}\n")
    if tr.name == "ws":
        tport = free_port()
        text += (f"listener {tport} {HOST}\n"
                 "protocol websockets\n"
                 "max_connections -1\n")
    conf.write_text(text)
    ports = [port] if tport is None else [port, tport]
    return spawn("mosquitto", [binary, "-c", str(conf)], workdir, tport or port, ports, [])


# --------------------------------------------------------------- scenarios


@dataclass
class Metric:
    key: str  # dotted path into the loadgen JSON
    label: str
    decimals: int = 0


Medians = dict[str, dict[str, float | None]]  # broker -> metric key -> median


@dataclass
class Scenario:
    name: str
    loadgen: str                                          # quro-loadgen scenario
    loadgen_args: Callable[[argparse.Namespace], list[str]]
    describe: Callable[[argparse.Namespace], str]         # the settings, for the table header
    metrics: list[Metric]
    # Problems make a run count as failed (correctness, not speed); notes do not.
    problems: Callable[[dict], list[str]]
    notes: Callable[[dict], list[str]]
    verdict: Callable[[argparse.Namespace, Medians], str]  # the line under the table
    headline: Callable[[Medians], str]                     # its piece of the summary line
    log_keys: list[str]                                    # figures shown per run on stderr
    max_run_s: Callable[[argparse.Namespace], float] = lambda a: a.timeout + 60
    # The broker measured and the one it is compared with (see start_broker).
    subject: str = "quro"
    peer: str = "mosquitto"


def num(v, d=0) -> str:
    return "n/a" if v is None else f"{v:,.{d}f}"


def ratio(q, m) -> str:
    if q is None or m is None:
        return "n/a"
    if m == 0:
        return "=" if q == 0 else "inf"
    return f"{q / m:.2f}x"


# ---- connections


def connections_args(a: argparse.Namespace) -> list[str]:
    return ["--threads", str(a.threads), "--connections", str(a.connections), "--concurrency", str(a.concurrency),
            "--hold", str(a.hold), "--keepalive", str(a.keepalive)]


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


def connections_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, m = med["quro"], med["mosquitto"]
    rss = q.get("rss_per_conn_bytes")
    target = "n/a" if rss is None else ("met" if rss <= RSS_TARGET_BYTES else "MISSED")
    tb, ta, tm = q.get("threads_before"), q.get("threads_after"), q.get("threads_max")
    constant = "n/a" if None in (tb, ta, tm) else ("constant" if tb == ta == tm else "NOT constant")
    return (f"connections N={a.connections} rounds={a.rounds}: "
            f"quro {num(q.get('connections_per_s'))} conn/s vs mosquitto {num(m.get('connections_per_s'))} conn/s "
            f"({ratio(q.get('connections_per_s'), m.get('connections_per_s'))}); "
            f"RSS/idle conn quro {num(rss)} B vs mosquitto {num(m.get('rss_per_conn_bytes'))} B, "
            f"target <= {RSS_TARGET_BYTES} B {target}; "
            f"quro threads {num(tb)} -> {num(ta)} (max {num(tm)}, {constant}); "
            f"failures quro {num(q.get('failures'))}, mosquitto {num(m.get('failures'))}")


CONNECTIONS = Scenario(
    name="connections",
    loadgen="connections",
    loadgen_args=connections_args,
    describe=lambda a: (f"connections={a.connections} concurrency={a.concurrency} hold={a.hold}s "
                        f"keepalive={a.keepalive} loadgen threads={a.threads}"),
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
    notes=lambda r: [],
    verdict=connections_verdict,
    headline=lambda med: f"connections {ratio(med['quro'].get('connections_per_s'), med['mosquitto'].get('connections_per_s'))} conn/s",
    log_keys=["connections_per_s", "failures", "rss_per_conn_bytes", "threads_after"],
    max_run_s=lambda a: a.timeout + a.hold + 30,
)


# ---- message scenarios

QUICK_MESSAGES = {"fanin": {0: 20000, 1: 10000, 2: 5000}, "shared": {0: 20000, 1: 10000, 2: 5000},
                  "fanout": {0: 500, 1: 500, 2: 500}}
DEFAULT_MESSAGES = {"fanin": {0: 200000, 1: 100000, 2: 50000}, "shared": {0: 200000, 1: 100000, 2: 50000},
                    "fanout": {0: 10000, 1: 10000, 2: 10000}}


def message_problems(r: dict) -> list[str]:
    out = []
    if r.get("error"):
        out.append(f"error: {r['error']}")
    if r.get("timed_out"):
        out.append("did not finish within --timeout")
    if r.get("stalled"):
        out.append(f"stalled: nothing moved for {r.get('quiet_s', '--quiet')} s")
    if r.get("lost") and r.get("qos", 1) > 0:
        out.append(f"{r['lost']} of {r.get('expected')} QoS {r.get('qos')} messages lost")
    for key, what in (("duplicated", "messages duplicated"),
                      ("qos_mismatch", "messages delivered at another QoS"),
                      ("corrupt", "messages with a wrong topic or payload size"),
                      ("foreign", "messages this run never sent"),
                      ("retained", "messages with the retain flag"),
                      ("unexpected_acks", "unexpected acknowledgements"),
                      ("packet_id_reuse", "packet ids reused while pending"),
                      ("qos2_id_reuse", "QoS 2 messages from the broker reusing a packet id still in flight"),
                      ("unexpected_pubrel", "PUBRELs from the broker for no pending QoS 2 message"),
                      ("unexpected_pubrec", "PUBRECs from the broker for no pending QoS 2 publish"),
                      ("unexpected_closes", "unexpected disconnects")):
        if r.get(key):
            out.append(f"{r[key]} {what}")
    if r.get("granted_lower_qos"):
        out.append("subscription granted a lower QoS than asked")
    if not out and not r.get("completed"):
        out.append("did not complete")
    return out


def message_notes(r: dict) -> list[str]:
    out = []
    if r.get("lost") and r.get("qos", 1) == 0:
        out.append(f"{r['lost']} of {r.get('expected')} QoS 0 messages lost")
    if r.get("reordered"):
        out.append(f"{r['reordered']} messages reordered (arrived after a later one from the same publisher)")
    published = r.get("published") or 0
    if r.get("late_sends") and published and r["late_sends"] > published / 100:
        out.append(f"load generator sent {r['late_sends']} of {published} messages > 1 ms behind the --rate schedule")
    return out


def message_metrics(rate_label: str, lat_label: str, extra: list[Metric]) -> list[Metric]:
    return [
        Metric("msgs_per_s", rate_label, 0),
        Metric("latency.p50_us", f"{lat_label} p50 (µs)", 1),
        Metric("latency.p99_us", f"{lat_label} p99 (µs)", 1),
        Metric("latency.max_us", f"{lat_label} max (µs)", 0),
        Metric("published", "published", 0),
        Metric("delivered", "delivered", 0),
        Metric("lost", "lost", 0),
        Metric("duplicated", "duplicated", 0),
        Metric("reordered", "reordered", 0),
    ] + extra + [
        Metric("broker_cpu_s", "broker CPU (s)", 3),
        Metric("broker_cpu_per_msg_us", "broker CPU / delivered msg (µs)", 2),
        Metric("rss_before_kb", "broker RSS before (KiB)", 0),
        Metric("rss_max_kb", "broker RSS max (KiB)", 0),
        Metric("rss_end_kb", "broker RSS end (KiB)", 0),
        Metric("threads", "broker threads", 0),
        Metric("loadgen_cpu_s", "loadgen CPU (s)", 3),
    ]


def flow_settings(a: argparse.Namespace, kind: str, qos: int) -> tuple[int | None, float | None]:
    """(messages, duration) for fanin, fanout and shared."""
    if a.messages is not None:
        return a.messages, a.duration
    if a.duration is not None:
        return None, a.duration
    table = QUICK_MESSAGES if a.quick else DEFAULT_MESSAGES
    return table[kind][qos], None


def flow_args(a: argparse.Namespace, kind: str, qos: int) -> list[str]:
    n, dur = flow_settings(a, kind, qos)
    out = ["--qos", str(qos)]
    if n is not None:
        out += ["--messages", str(n)]
    if dur is not None:
        out += ["--duration", str(dur)]
    if kind in ("fanin", "shared") and a.publishers is not None:
        out += ["--publishers", str(a.publishers)]
    if kind == "fanout" and a.subscribers is not None:
        out += ["--subscribers", str(a.subscribers)]
    if kind == "shared" and a.members is not None:
        out += ["--members", str(a.members)]
    if a.window is not None:
        out += ["--window", str(a.window)]
    if a.max_unseen is not None:
        out += ["--max-unseen", str(a.max_unseen)]
    if a.payload is not None:
        out += ["--payload", str(a.payload)]
    return out


def flow_describe(a: argparse.Namespace, kind: str, qos: int) -> str:
    n, dur = flow_settings(a, kind, qos)
    who = {"fanin": f"publishers={a.publishers or 8} -> 1 subscriber",
           "fanout": f"1 publisher -> subscribers={a.subscribers or 50}",
           "shared": f"publishers={a.publishers or 8} -> share group of members={a.members or 4}"}[kind]
    size = f"messages={n}" if n is not None else "messages=unbounded"
    if dur is not None:
        size += f" duration={dur}s"
    window = a.window if a.window is not None else (64 if qos == 0 else 16)
    return f"{who} qos={qos} {size} window={window} payload={a.payload or 64}B"


def pair(med: Medians, key: str, d: int = 0) -> str:
    return f"{num(med['quro'].get(key), d)} vs {num(med['mosquitto'].get(key), d)}"


def flow_verdict(name: str) -> Callable[[argparse.Namespace, Medians], str]:
    def verdict(a: argparse.Namespace, med: Medians) -> str:
        q, m = med["quro"], med["mosquitto"]
        return (f"{name}: quro {num(q.get('msgs_per_s'))} msg/s vs mosquitto {num(m.get('msgs_per_s'))} msg/s "
                f"({ratio(q.get('msgs_per_s'), m.get('msgs_per_s'))}); "
                f"latency p50 {pair(med, 'latency.p50_us', 1)} µs, p99 {pair(med, 'latency.p99_us', 1)} µs; "
                f"broker CPU/msg {pair(med, 'broker_cpu_per_msg_us', 2)} µs; RSS max {pair(med, 'rss_max_kb')} KiB; "
                f"lost {pair(med, 'lost')}, duplicated {pair(med, 'duplicated')}, "
                f"reordered {pair(med, 'reordered')} (quro vs mosquitto)")
    return verdict


def flow_scenario(name: str, kind: str, qos: int | None) -> Scenario:
    """fanin / fanout / shared; qos None: from --qos (default 1)."""
    def q(a: argparse.Namespace) -> int:
        return qos if qos is not None else (a.qos if a.qos is not None else 1)

    extra = []
    if kind == "fanout":
        extra = [Metric("per_subscriber_min", "fewest delivered to one subscriber", 0)]
    if kind == "shared":
        extra = [Metric("per_subscriber_min", "fewest delivered to one member", 0),
                 Metric("per_subscriber_max", "most delivered to one member", 0)]
    return Scenario(
        name=name,
        loadgen=kind,
        loadgen_args=lambda a: flow_args(a, kind, q(a)),
        describe=lambda a: flow_describe(a, kind, q(a)),
        metrics=message_metrics("delivered msgs/s", "latency", extra),
        problems=message_problems,
        notes=message_notes,
        verdict=flow_verdict(name),
        headline=lambda med: f"{name} {ratio(med['quro'].get('msgs_per_s'), med['mosquitto'].get('msgs_per_s'))} msg/s",
        log_keys=["msgs_per_s", "latency.p50_us", "latency.p99_us", "lost", "duplicated", "reordered"],
    )


def latency_args(a: argparse.Namespace) -> list[str]:
    n = a.round_trips if a.round_trips is not None else (1000 if a.quick else 20000)
    out = ["--round-trips", str(n), "--qos", str(a.qos if a.qos is not None else 1)]
    if a.payload is not None:
        out += ["--payload", str(a.payload)]
    return out


def latency_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, m = med["quro"], med["mosquitto"]
    return (f"latency: round trip p50 quro {num(q.get('latency.p50_us'), 1)} µs vs mosquitto "
            f"{num(m.get('latency.p50_us'), 1)} µs ({ratio(q.get('latency.p50_us'), m.get('latency.p50_us'))}, "
            f"lower is better), p99 {pair(med, 'latency.p99_us', 1)} µs "
            f"({ratio(q.get('latency.p99_us'), m.get('latency.p99_us'))}); round trips/s {pair(med, 'msgs_per_s')}; "
            f"broker CPU/msg {pair(med, 'broker_cpu_per_msg_us', 2)} µs; lost {pair(med, 'lost')}, "
            f"duplicated {pair(med, 'duplicated')}")


LATENCY = Scenario(
    name="latency",
    loadgen="latency",
    loadgen_args=latency_args,
    describe=lambda a: (f"ping-pong qos={a.qos if a.qos is not None else 1} round_trips="
                        f"{a.round_trips if a.round_trips is not None else (1000 if a.quick else 20000)} "
                        f"payload={a.payload or 64}B"),
    metrics=message_metrics("round trips/s", "round trip", []),
    problems=message_problems,
    notes=message_notes,
    verdict=latency_verdict,
    headline=lambda med: (f"latency p50 {ratio(med['quro'].get('latency.p50_us'), med['mosquitto'].get('latency.p50_us'))}"
                          f" p99 {ratio(med['quro'].get('latency.p99_us'), med['mosquitto'].get('latency.p99_us'))}"
                          " (lower is better)"),
    log_keys=["msgs_per_s", "latency.p50_us", "latency.p99_us", "lost", "duplicated"],
)


def load_duration(a: argparse.Namespace) -> float:
    return a.duration if a.duration is not None else (1.0 if a.quick else 5.0)


def latency_load_args(a: argparse.Namespace) -> list[str]:
    out = ["--rate", str(a.rate), "--duration", str(load_duration(a)),
           "--qos", str(a.qos if a.qos is not None else 1)]
    if a.payload is not None:
        out += ["--payload", str(a.payload)]
    return out


def latency_load_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, m = med["quro"], med["mosquitto"]
    return (f"latency-load at {a.rate:,.0f} msg/s: p50 quro {num(q.get('latency.p50_us'), 1)} µs vs mosquitto "
            f"{num(m.get('latency.p50_us'), 1)} µs ({ratio(q.get('latency.p50_us'), m.get('latency.p50_us'))}, "
            f"lower is better), p99 {pair(med, 'latency.p99_us', 1)} µs "
            f"({ratio(q.get('latency.p99_us'), m.get('latency.p99_us'))}); delivered msg/s {pair(med, 'msgs_per_s')}; "
            f"broker CPU/msg {pair(med, 'broker_cpu_per_msg_us', 2)} µs; lost {pair(med, 'lost')}, "
            f"duplicated {pair(med, 'duplicated')}, reordered {pair(med, 'reordered')}")


LATENCY_LOAD = Scenario(
    name="latency-load",
    loadgen="latency-load",
    loadgen_args=latency_load_args,
    describe=lambda a: (f"1 -> 1 qos={a.qos if a.qos is not None else 1} rate={a.rate:g}/s "
                        f"duration={load_duration(a)}s payload={a.payload or 64}B"),
    metrics=message_metrics("delivered msgs/s", "latency", [Metric("late_sends", "sends > 1 ms late (loadgen)", 0)]),
    problems=message_problems,
    notes=message_notes,
    verdict=latency_load_verdict,
    headline=lambda med: (f"latency-load p50 {ratio(med['quro'].get('latency.p50_us'), med['mosquitto'].get('latency.p50_us'))}"
                          f" p99 {ratio(med['quro'].get('latency.p99_us'), med['mosquitto'].get('latency.p99_us'))}"
                          " (lower is better)"),
    log_keys=["msgs_per_s", "latency.p50_us", "latency.p99_us", "lost", "duplicated", "late_sends"],
    max_run_s=lambda a: a.timeout + load_duration(a) + 60,
)


# ---- store: quro with the local authenticator and the local message store

# quro-store        local authenticator + local bridge, the fan-in topics registered (every row stored)
# quro-store-unreg  the same plug-ins, nothing registered (every publication looked up, none stored)
# quro-store-mixed  quro-store with an HTTP listener whose message API is read during the run
STORE_KINDS = ("quro-store", "quro-store-unreg", "quro-store-mixed")
STORE_USER = "quro"  # the administrator: the local authenticator lets it publish and subscribe anywhere
STORE_PASSWORD = os.environ.get("ADMIN_INIT_PASSWORD") or "wexhalm"
API_MAX_MS = 100
STORE_P99_MS = 20


def start_quro_store(binary: str, workdir: Path, tr: Transport, http: bool) -> Broker:
    tls = tr.tls
    (workdir / "data").mkdir()
    port = free_port()
    conf = {"host": HOST, "port": str(port), "httpPort": "",
            "plugins": {"auth": "authlocal", "bridge": "local"}}
    ports, markers, target = [port], [f"启动客户端侦听器: {port}"], port
    if tls is not None:
        target = free_port()
        conf.update({"tlsHost": HOST, "tlsPort": str(target),
                     "tlsInfo": {"certFile": str(tls.cert), "keyFile": str(tls.key)}})
        ports.append(target)
        markers.append(f"启动 TLS 客户端侦听器: {target}")
    if tr.name == "ws":
        target = free_port()
        conf.update({"wsPort": str(target), "wsPath": WS_PATH})
        ports.append(target)
        markers.append(ws_marker(target))
    http_port = None
    if http:
        http_port = free_port()
        conf["httpPort"] = str(http_port)
        ports.append(http_port)
    (workdir / "quro.json").write_text(json.dumps(conf, indent=1))
    b = spawn("quro", [binary, "-c", str(workdir / "quro.json")], workdir, target, ports, markers)
    b.http_port = http_port
    return b


def start_broker(a: argparse.Namespace, kind: str, workdir: Path, tr: Transport) -> Broker:
    if kind == "quro":
        return start_quro(a.quro, workdir, tr)
    if kind == "mosquitto":
        return start_mosquitto(a.mosquitto, workdir, tr)
    if kind in STORE_KINDS:
        b = start_quro_store(a.quro, workdir, tr, http=kind == "quro-store-mixed")
        b.name = kind
        return b
    raise ValueError(f"unknown broker kind {kind}")


def store_db(broker: Broker):
    import sqlite3
    return sqlite3.connect(broker.workdir / "data" / "quro.db", timeout=30)


def prepare_store(a: argparse.Namespace, broker: Broker, registered: bool) -> None:
    """Registers the fan-in topics (quro made the tables at start-up)."""
    con = store_db(broker)
    try:
        if a.store_wal:
            con.execute("pragma journal_mode=wal").fetchall()
        if not registered:
            return
        with con:
            con.executemany("insert or ignore into topic(name,username,description) values(?,?,?)",
                            [(f"bench/fanin/{p}", STORE_USER, "bench") for p in range(a.publishers or 8)])
    finally:
        con.close()


class ApiReaders:
    """Threads that page through GET /api/v2/messages, one request every
    100 ms each, timing every answer."""

    def __init__(self, port: int, n: int):
        import threading
        self.port, self.n = port, max(1, n)
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.times_ms: list[float] = []
        self.failures: list[str] = []
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(self.n)]

    def start(self) -> None:
        for t in self.threads:
            t.start()

    def stop(self) -> None:
        self.stop_event.set()
        for t in self.threads:
            t.join(10)

    def run(self) -> None:
        import http.client
        try:
            con = http.client.HTTPConnection(HOST, self.port, timeout=10)
            con.request("POST", "/api/v2/login", json.dumps({"username": STORE_USER, "password": STORE_PASSWORD}),
                        {"Content-Type": "application/json"})
            token = json.loads(con.getresponse().read())["data"]["token"]
            offset = 0
            while not self.stop_event.wait(0.1):
                t0 = time.monotonic()
                con.request("GET", f"/api/v2/messages?offset={offset}&length=100", headers={"Authorization": token})
                answer = con.getresponse()
                body = json.loads(answer.read())
                ms = (time.monotonic() - t0) * 1000
                with self.lock:
                    self.times_ms.append(ms)
                    if answer.status != 200 or body.get("code") != 0:
                        self.failures.append(f"{answer.status} {body.get('code')} {body.get('msg')}")
                total = (body.get("data") or {}).get("total") or 0
                offset = offset + 100 if offset + 100 < total else 0
        except (OSError, ValueError, KeyError, TypeError) as e:
            with self.lock:
                self.failures.append(repr(e))

    def figures(self) -> dict:
        with self.lock:
            t = sorted(self.times_ms)
            return {"api_requests": len(t), "api_failures": len(self.failures),
                    "api_p99_ms": t[min(len(t) - 1, int(len(t) * 0.99))] if t else None,
                    "api_max_ms": t[-1] if t else None, "api_first_failure": self.failures[0] if self.failures else ""}


def store_figures(broker: Broker, r: dict, readers: ApiReaders | None) -> dict:
    con = store_db(broker)
    try:
        rows, distinct = con.execute("select count(*), count(distinct content) from message "
                                     "where topic_name like 'bench/fanin/%'").fetchone()
    finally:
        con.close()
    published = int(r.get("published") or 0)
    run_s = r.get("publish_s") or 0
    out_text = broker.output()
    cpu = r.get("broker_cpu_s")
    f = {"rows": rows, "rows_per_s": rows / run_s if run_s and rows else None,
         "lost_rows": max(0, published - distinct) if broker.name != "quro-store-unreg" else None,
         "duplicate_rows": rows - distinct,
         "cpu_per_row_us": cpu * 1e6 / rows if cpu and rows else None,
         "locked_logged": out_text.count("database is locked"),
         "store_errors_logged": out_text.count("存储消息错误")}
    if readers is not None:
        f.update(readers.figures())
    return f


def store_problems(f: dict, kind: str) -> list[str]:
    out = []
    if f.get("lost_rows"):
        out.append(f"{f['lost_rows']} published messages have no row")
    if f.get("duplicate_rows"):
        out.append(f"{f['duplicate_rows']} rows stored twice")
    if kind == "quro-store-unreg" and f.get("rows"):
        out.append(f"{f['rows']} rows stored for unregistered topics")
    if kind == "quro-store-mixed":
        if f.get("locked_logged"):
            out.append(f"\"database is locked\" logged {f['locked_logged']} times")
        if f.get("api_failures"):
            out.append(f"{f['api_failures']} API reads failed, first: {f.get('api_first_failure')}")
    return out


STORE_METRICS = [
    Metric("store.rows_per_s", "stored rows/s", 0),
    Metric("store.rows", "stored rows", 0),
    Metric("store.lost_rows", "lost rows", 0),
    Metric("store.duplicate_rows", "duplicated rows", 0),
    Metric("store.cpu_per_row_us", "broker CPU / stored row (µs)", 2),
    Metric("store.store_errors_logged", "store failures logged", 0),
    Metric("store.locked_logged", "\"database is locked\" logged", 0),
]
API_METRICS = [
    Metric("store.api_requests", "API reads", 0),
    Metric("store.api_p99_ms", "API read p99 (ms)", 1),
    Metric("store.api_max_ms", "API read max (ms)", 1),
    Metric("store.api_failures", "API reads failed", 0),
]


def gate(ok: bool | None) -> str:
    return "n/a" if ok is None else ("met" if ok else "MISSED")


def store_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, m = med["quro-store"], med["mosquitto"]
    rows, mrate = q.get("store.rows_per_s"), m.get("msgs_per_s")
    cpu, mcpu = q.get("store.cpu_per_row_us"), m.get("broker_cpu_per_msg_us")
    p99 = q.get("latency.p99_us")
    lost, dup = q.get("store.lost_rows"), q.get("store.duplicate_rows")
    return (f"store (registered topics, local authenticator + bridge): {num(rows)} stored rows/s vs mosquitto "
            f"{num(mrate)} msgs/s without a store ({ratio(rows, mrate)}, target >= 3x "
            f"{gate(None if None in (rows, mrate) else rows >= 3 * mrate)}); CPU/stored row {num(cpu, 2)} µs vs "
            f"{num(mcpu, 2)} µs/msg ({ratio(cpu, mcpu)}, target <= 0.5x "
            f"{gate(None if None in (cpu, mcpu) else cpu <= 0.5 * mcpu)}); p99 {num(p99 / 1000 if p99 else None, 1)} "
            f"ms (target <= {STORE_P99_MS} ms {gate(None if p99 is None else p99 <= STORE_P99_MS * 1000)}); "
            f"lost rows {num(lost)}, duplicated rows {num(dup)} "
            f"({gate(None if None in (lost, dup) else lost == 0 and dup == 0)})")


def store_unreg_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, p = med["quro-store-unreg"], med["quro"]
    rate, prate = q.get("msgs_per_s"), p.get("msgs_per_s")
    cpu, pcpu = q.get("broker_cpu_per_msg_us"), p.get("broker_cpu_per_msg_us")
    return (f"store-unregistered (same plug-ins, nothing registered): {num(rate)} msgs/s vs quro without plug-ins "
            f"{num(prate)} ({ratio(rate, prate)}, target >= 0.5x "
            f"{gate(None if None in (rate, prate) else rate >= 0.5 * prate)}); CPU/msg {num(cpu, 2)} vs "
            f"{num(pcpu, 2)} µs ({ratio(cpu, pcpu)}, target <= 3x "
            f"{gate(None if None in (cpu, pcpu) else cpu <= 3 * pcpu)}); rows {num(q.get('store.rows'))} (want 0)")


def store_mixed_verdict(a: argparse.Namespace, med: Medians) -> str:
    q, p = med["quro-store-mixed"], med["quro-store"]
    locked, amax, lost = q.get("store.locked_logged"), q.get("store.api_max_ms"), q.get("store.lost_rows")
    return (f"store-mixed ({a.api_readers} API readers every 100 ms): \"database is locked\" logged {num(locked)} "
            f"({gate(None if locked is None else locked == 0)}); API read max {num(amax, 1)} ms, p99 "
            f"{num(q.get('store.api_p99_ms'), 1)} ms (target <= {API_MAX_MS} ms "
            f"{gate(None if amax is None else amax <= API_MAX_MS)}); lost rows {num(lost)} "
            f"({gate(None if lost is None else lost == 0)}); stored rows/s {num(q.get('store.rows_per_s'))} vs "
            f"{num(p.get('store.rows_per_s'))} without readers")


def store_scenarios() -> dict[str, Scenario]:
    def scenario(name, subject, peer, extra, verdict, headline) -> Scenario:
        return Scenario(
            name=name, loadgen="fanin",
            loadgen_args=lambda a: flow_args(a, "fanin", 1),
            describe=lambda a: flow_describe(a, "fanin", 1) + f"; {subject}: local authenticator + local bridge",
            metrics=message_metrics("delivered msgs/s", "latency", []) + STORE_METRICS + extra,
            problems=message_problems, notes=message_notes, verdict=verdict, headline=headline,
            log_keys=["msgs_per_s", "store.rows_per_s", "latency.p99_us", "store.lost_rows", "store.duplicate_rows"],
            subject=subject, peer=peer)

    return {
        "store": scenario("store", "quro-store", "mosquitto", [], store_verdict,
                          lambda med: f"store {ratio(med['quro-store'].get('store.rows_per_s'), med['mosquitto'].get('msgs_per_s'))} rows/s vs msgs/s"),
        "store-unregistered": scenario("store-unregistered", "quro-store-unreg", "quro", [], store_unreg_verdict,
                                       lambda med: f"store-unregistered {ratio(med['quro-store-unreg'].get('msgs_per_s'), med['quro'].get('msgs_per_s'))} msg/s vs quro plain"),
        "store-mixed": scenario("store-mixed", "quro-store-mixed", "quro-store", API_METRICS, store_mixed_verdict,
                                lambda med: f"store-mixed API max {num(med['quro-store-mixed'].get('store.api_max_ms'), 1)} ms"),
    }


def build_scenarios() -> dict[str, Scenario]:
    out = {"connections": CONNECTIONS}
    for kind in ("fanin", "fanout", "shared"):
        out[kind] = flow_scenario(kind, kind, None)
        for q in (0, 1, 2):
            out[f"{kind}-q{q}"] = flow_scenario(f"{kind}-q{q}", kind, q)
    out["latency"] = LATENCY
    out["latency-load"] = LATENCY_LOAD
    out.update(store_scenarios())
    return out


SCENARIOS = build_scenarios()
STANDARD = ["connections", "fanin-q0", "fanin-q1", "fanin-q2", "fanout-q1", "shared", "latency", "latency-load"]
STORE_SET = ["store", "store-unregistered", "store-mixed"]


# --------------------------------------------------------------- running


def lookup(d: dict, dotted: str):
    for part in dotted.split("."):
        if not isinstance(d, dict) or part not in d:
            return None
        d = d[part]
    return d if isinstance(d, (int, float)) and not isinstance(d, bool) else None


def run_loadgen(a: argparse.Namespace, sc: Scenario, broker: Broker, tr: Transport,
                store: bool = False) -> dict:
    argv = [a.loadgen, sc.loadgen, "--host", HOST, "--port", str(broker.port), "--pid", str(broker.pid),
            "--timeout", str(a.timeout)]
    if store:  # the local authenticator: the administrator may publish and subscribe anywhere
        argv += ["--username", STORE_USER, "--password", STORE_PASSWORD]
    if tr.tls is not None:
        argv += ["--tls", "--cafile", str(tr.tls.ca)]
    if tr.name == "ws":
        argv += ["--ws", "--ws-path", WS_PATH]
    argv += sc.loadgen_args(a)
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


def one_run(a: argparse.Namespace, sc: Scenario, name: str,
            tr: Transport) -> tuple[dict | None, list[str], list[str]]:
    """(result, problems, notes) of one run against a fresh broker."""
    workdir = Path(tempfile.mkdtemp(prefix=f"quro-bench-{name}-"))
    broker = None
    readers = None
    try:
        broker = start_broker(a, name, workdir, tr)
        broker.wait_ready()
        broker.wait_settled()
        if name in STORE_KINDS:
            prepare_store(a, broker, registered=name != "quro-store-unreg")
        if name == "quro-store-mixed":
            readers = ApiReaders(broker.http_port, a.api_readers)
            readers.start()
        try:
            result = run_loadgen(a, sc, broker, tr, store=name in STORE_KINDS)
        finally:
            if readers is not None:
                readers.stop()
        problems = [f"{name}: {msg}" for msg in sc.problems(result)]
        notes = [f"{name}: {msg}" for msg in sc.notes(result)]
        if broker.proc.poll() is not None:
            problems.append(f"{name} exited with {broker.proc.returncode} during the run")
        if name in STORE_KINDS:
            broker.stop()
            result["store"] = store_figures(broker, result, readers)
            problems += [f"{name}: {msg}" for msg in store_problems(result["store"], name)]
        if problems:
            problems[-1] += f"\n{name} output tail:\n{broker.tail()}"
        return result, problems, notes
    except (RuntimeError, OSError, ValueError) as e:
        tail = f"\n{name} output tail:\n{broker.tail()}" if broker is not None else ""
        return None, [f"{name}: {e}{tail}"], []
    finally:
        if broker is not None:
            broker.stop()
        if a.keep_dirs:
            log(f"  kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def short(name: str, r: dict, sc: Scenario) -> str:
    parts = []
    for key in sc.log_keys:
        m = next((x for x in sc.metrics if x.key == key), Metric(key, key, 0))
        v = lookup(r, key)
        parts.append(f"{key}={'n/a' if v is None else round(v, m.decimals)}")
    return f"{name}: " + " ".join(parts)


@dataclass
class Column:
    """One transport's columns of a scenario's table."""
    subject: str  # headers
    peer: str
    ratio: str
    med: Medians


def table(sc: Scenario, cols: list[Column]) -> str:
    def fmt(v, d):
        return "n/a" if v is None else f"{v:,.{d}f}"

    head = ["figure (median)"]
    for c in cols:
        head += [c.subject, c.peer, c.ratio]
    rows = [tuple(head)]
    for m in sc.metrics:
        row = [m.label]
        for c in cols:
            q, mo = c.med[sc.subject].get(m.key), c.med[sc.peer].get(m.key)
            row += [fmt(q, m.decimals), fmt(mo, m.decimals), ratio(q, mo)]
        rows.append(tuple(row))
    w = [max(len(r[i]) for r in rows) for i in range(len(head))]
    out = []
    for i, r in enumerate(rows):
        out.append("  ".join([f"{r[0]:<{w[0]}}"] + [f"{v:>{w[j + 1]}}" for j, v in enumerate(r[1:])]))
        if i == 0:
            out.append("-" * (sum(w) + 2 * (len(w) - 1)))
    return "\n".join(out)


def default_loadgen(quro: str) -> str:
    # build/src/quro -> build/bench/quro-loadgen
    cand = Path(quro).resolve().parent.parent / "bench" / "quro-loadgen"
    return str(cand)


def scenario_list(text: str) -> list[str]:
    names: list[str] = []
    for part in (p.strip() for p in text.split(",")):
        if not part:
            continue
        group = {"all": STANDARD, "store-all": STORE_SET}.get(part, [part])
        for n in group:
            if n not in SCENARIOS:
                raise argparse.ArgumentTypeError(
                    f"unknown scenario {n!r} (choose from all, {', '.join(SCENARIOS)})")
            if n not in names:
                names.append(n)
    if not names:
        raise argparse.ArgumentTypeError("no scenario given")
    return names


def transport_list(text: str) -> list[str]:
    names: list[str] = []
    for part in (p.strip() for p in text.split(",")):
        if not part:
            continue
        for n in (TRANSPORTS if part == "all" else [part]):
            if n not in TRANSPORTS:
                raise argparse.ArgumentTypeError(f"unknown transport {n!r} (choose from all, {', '.join(TRANSPORTS)})")
            if n not in names:
                names.append(n)
    if not names:
        raise argparse.ArgumentTypeError("no transport given")
    return names


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                epilog="See the top of bench/compare.py for the scenarios and examples.")
    p.add_argument("quro", help="path to the quro binary")
    p.add_argument("--loadgen", help="path to quro-loadgen (default: <build>/bench/quro-loadgen)")
    p.add_argument("--mosquitto", default="/usr/sbin/mosquitto", help="mosquitto binary")
    p.add_argument("--scenario", type=scenario_list, default=["connections"],
                   help=f"comma-separated: {', '.join(SCENARIOS)}; all = {','.join(STANDARD)}; store-all = {','.join(STORE_SET)} "
                        "(default connections)")
    p.add_argument("--rounds", type=int, default=3, help="rounds per scenario (default 3)")
    p.add_argument("--transports", type=transport_list, default=None,
                   help="comma-separated transports to run every scenario over: tcp, tls, ws; all = tcp,tls,ws "
                        "(default tcp)")
    p.add_argument("--tls", action="store_true", help="the same as --transports tls")
    g = p.add_argument_group("connections")
    g.add_argument("--connections", type=int, help="connections to open (default 10000, --quick 200)")
    g.add_argument("--concurrency", type=int, default=200, help="connection attempts in flight")
    g.add_argument("--hold", type=float, help="seconds to hold connections idle (default 3, --quick 0.5)")
    g.add_argument("--keepalive", type=int, default=600)
    g.add_argument("--threads", type=int, default=1, help="loadgen threads (connections only)")
    g = p.add_argument_group("message scenarios")
    g.add_argument("--qos", type=int, choices=(0, 1, 2),
                   help="QoS for fanin, fanout, shared, latency, latency-load (default 1; "
                        "the -qN names fix it)")
    g.add_argument("--messages", type=int, help="fanin/fanout/shared: messages published in all "
                   "(defaults: fanin and shared 200k/100k/50k for QoS 0/1/2, fanout 10k; --quick much fewer)")
    g.add_argument("--duration", type=float, help="fanin/fanout/shared: publish for this many seconds "
                   "(instead of a count unless --messages is given too); latency-load: seconds (default 5)")
    g.add_argument("--publishers", type=int, help="fanin, shared: publishers (default 8)")
    g.add_argument("--subscribers", type=int, help="fanout: subscribers (default 50)")
    g.add_argument("--members", type=int, help="shared: members of the share group (default 4)")
    g.add_argument("--window", type=int, help="per publisher in flight (QoS 0 default 64; QoS 1/2 default and "
                   "at most 16)")
    g.add_argument("--max-unseen", type=int, help="QoS 1/2: at most this many per publisher not yet "
                   "delivered (default 64, 0: no bound)")
    g.add_argument("--payload", type=int, help="payload bytes, at least 20 (default 64)")
    g.add_argument("--round-trips", type=int, help="latency: measured round trips (default 20000, --quick 1000)")
    g.add_argument("--rate", type=float, default=10000, help="latency-load: messages/s (default 10000)")
    g = p.add_argument_group("store scenarios")
    g.add_argument("--api-readers", type=int, default=2, help="store-mixed: HTTP API readers, each paging through "
                   "the stored messages every 100 ms (default 2)")
    g.add_argument("--store-wal", action="store_true", help="switch the database file to WAL journal mode before "
                   "the run (readers then never block the store writer)")
    p.add_argument("--timeout", type=float, default=60, help="bound on each loadgen run's active phase")
    p.add_argument("--quick", action="store_true", help="small counts for a CI smoke test")
    p.add_argument("--json-out", help="write every run's raw JSON, the medians, problems and notes here")
    p.add_argument("--keep-dirs", action="store_true", help="keep the brokers' temporary directories")
    a = p.parse_args(argv)
    if a.tls:
        if a.transports not in (None, ["tls"]):
            p.error("--tls is --transports tls: give one or the other")
        a.transports = ["tls"]
    if a.transports is None:
        a.transports = ["tcp"]
    if a.connections is None:
        a.connections = 200 if a.quick else 10000
    if a.hold is None:
        a.hold = 0.5 if a.quick else 3.0
    if a.quick:
        a.timeout = min(a.timeout, 30)
    if a.rounds < 1 or a.connections < 1 or a.concurrency < 1:
        p.error("--rounds, --connections and --concurrency must be positive")
    for opt in ("messages", "publishers", "subscribers", "members", "round_trips"):
        v = getattr(a, opt)
        if v is not None and v < 1:
            p.error(f"--{opt.replace('_', '-')} must be positive")
    if (a.duration is not None and a.duration <= 0) or a.rate <= 0:
        p.error("--duration and --rate must be positive")
    if a.loadgen is None:
        a.loadgen = default_loadgen(a.quro)
    a.quro = os.path.abspath(a.quro)  # brokers run in their own directories
    a.loadgen = os.path.abspath(a.loadgen)
    for what, path in (("quro", a.quro), ("loadgen", a.loadgen)):
        if not os.access(path, os.X_OK):
            p.error(f"{what} binary not executable: {path}")
    return a


OVER = {"tcp": "", "tls": " over TLS", "ws": " over WebSocket"}
REFERENCE = "quro over tcp"  # stands in for mosquitto where its WebSocket listener does not start


def run_pass(a: argparse.Namespace, sc: Scenario, tr: Transport) -> dict:
    """The rounds of one scenario over one transport, and their medians.
    Over ws without mosquitto's WebSocket listener, quro over TCP takes the
    peer's place (same rounds, interleaved) as the reference."""
    reference = tr.name == "ws" and sc.peer == "mosquitto" and not a.mosquitto_ws
    runs = [(sc.subject, sc.subject, tr), (sc.peer, "quro", TCP) if reference else (sc.peer, sc.peer, tr)]
    label = {sc.subject: sc.subject, sc.peer: REFERENCE if reference else sc.peer}
    results: dict[str, list[dict]] = {sc.subject: [], sc.peer: []}
    problems: list[str] = []
    notes: list[str] = []
    where = "" if a.transports == ["tcp"] else f" [{tr.name}]"
    for rnd in range(1, a.rounds + 1):
        for slot, kind, run_tr in runs:
            log(f"{sc.name}{where} round {rnd}/{a.rounds}: {label[slot]} ...")
            r, p, n = one_run(a, sc, kind, run_tr)
            if r is not None:
                results[slot].append(r)
                log("  " + short(label[slot], r, sc))
            for msg in p:
                log(f"  PROBLEM round {rnd}{where} {msg}")
                problems.append(f"round {rnd}{where} {msg}")
            for msg in n:
                log(f"  NOTE round {rnd}{where} {msg}")
                notes.append(f"round {rnd}{where} {msg}")

    med: Medians = {}
    for name, rs in results.items():
        med[name] = {}
        for m in sc.metrics:
            vals = [v for v in (lookup(r, m.key) for r in rs) if v is not None]
            med[name][m.key] = statistics.median(vals) if vals else None
    verdict = sc.verdict(a, med)
    if reference:
        verdict = verdict.replace("mosquitto", REFERENCE) + \
            " (mosquitto's WebSocket listener did not start: quro over TCP is the reference)"
    ok = not problems and results[sc.subject] and results[sc.peer]
    return {"transport": tr.name, "reference": reference, "labels": label, "runs": results, "medians": med,
            "problems": problems, "notes": notes, "ok": bool(ok), "verdict": verdict, "headline": sc.headline(med)}


def run_scenario(a: argparse.Namespace, sc: Scenario, transports: list[Transport]) -> dict[str, dict]:
    """Every transport's pass of one scenario, then one table of them all."""
    load_start = os.getloadavg()[0]
    passes = {tr.name: run_pass(a, sc, tr) for tr in transports}
    single = len(passes) == 1
    ws, tcp = passes.get("ws"), passes.get("tcp")
    if ws is not None and tcp is not None and not ws["reference"] and sc.subject == "quro":
        # Over ws against mosquitto: how quro's own cost over ws compares with its TCP figures.
        w, t = ws["medians"]["quro"], tcp["medians"]["quro"]
        ws["verdict"] += ("; quro ws/tcp: " + ", ".join(
            f"{what} {ratio(w.get(key), t.get(key))}" for what, key in
            (("msg/s", "msgs_per_s"), ("conn/s", "connections_per_s"), ("p50", "latency.p50_us"),
             ("p99", "latency.p99_us"), ("CPU/msg", "broker_cpu_per_msg_us"),
             ("RSS/idle conn", "rss_per_conn_bytes"))
            if w.get(key) is not None))
    cols, counts = [], []
    for t, r in passes.items():
        subj, peer = r["labels"][sc.subject], r["labels"][sc.peer]
        n_subj, n_peer = len(r["runs"][sc.subject]), len(r["runs"][sc.peer])
        if single:
            cols.append(Column(subj, peer, f"{subj}/{peer}", r["medians"]))
            counts.append(f"{subj} runs {n_subj}, {peer} runs {n_peer}")
        else:
            cols.append(Column(f"{subj} {t}" if not r["reference"] else subj,
                               f"{peer} {t}" if not r["reference"] else peer, f"{t} ratio", r["medians"]))
            counts.append(f"{t}: {subj} runs {n_subj}, {peer} runs {n_peer}")
    over = OVER[transports[0].name] if single else " over " + ", ".join(passes)
    print(f"scenario {sc.name}{over}: {sc.describe(a)} rounds={a.rounds} ({'; '.join(counts)}); "
          f"host load avg {load_start:.2f} -> {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    print(table(sc, cols))
    for t, r in passes.items():
        print(r["verdict"] if single else f"[{t}] {r['verdict']}")
    for r in passes.values():
        for msg in r["problems"]:
            print(f"  PROBLEM {msg.splitlines()[0]}")
    for r in passes.values():
        for msg in r["notes"]:
            print(f"  NOTE {msg}")
    print(flush=True)
    return passes


def mosquitto_serves_ws(a: argparse.Namespace) -> tuple[bool, str]:
    """Whether mosquitto starts with a websockets listener here (Debian's
    build may lack it)."""
    workdir = Path(tempfile.mkdtemp(prefix="quro-bench-mosquitto-ws-"))
    broker = None
    try:
        broker = start_mosquitto(a.mosquitto, workdir, Transport("ws"))
        broker.wait_ready()
        return True, ""
    except (RuntimeError, OSError) as e:
        tail = broker.tail(5) if broker is not None else ""
        return False, " | ".join(x.strip() for x in [str(e), *tail.splitlines()] if x.strip())
    finally:
        if broker is not None:
            broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


LOWER_BETTER = " (lower is better)"


def summary_piece(name: str, passes: dict[str, dict]) -> str:
    """`fanin-q1 tcp 1.20x msg/s tls 0.90x msg/s ws 3.10x msg/s(vs quro tcp)`."""
    parts, lower = [], False
    for t, r in passes.items():
        piece = r["headline"]
        piece = piece[len(name) + 1:] if piece.startswith(name + " ") else piece
        if piece.endswith(LOWER_BETTER):
            piece, lower = piece[:-len(LOWER_BETTER)], True
        parts.append(f"{t} {piece}" + ("(vs quro tcp)" if r["reference"] else ""))
    return f"{name} " + " ".join(parts) + (LOWER_BETTER if lower else "")


def main(argv: list[str]) -> int:
    a = parse_args(argv)
    if not os.access(a.mosquitto, os.X_OK):
        log(f"mosquitto not found at {a.mosquitto}: skipped")
        return SKIP
    transports: list[Transport] = []
    for t in a.transports:
        if t == "tls":
            try:
                transports.append(Transport("tls", make_tls_files()))
            except (RuntimeError, OSError) as e:
                log(f"TLS set-up failed: {e}")
                return 1
        else:
            transports.append(Transport(t))
    a.mosquitto_ws = False
    if "ws" in a.transports and any(SCENARIOS[n].peer == "mosquitto" for n in a.scenario):
        a.mosquitto_ws, why = mosquitto_serves_ws(a)
        if not a.mosquitto_ws:
            log(f"mosquitto's websockets listener did not start ({why}): over ws quro is compared with "
                "quro over tcp in the same rounds")
    out: dict[str, dict[str, dict]] = {}
    try:
        for name in a.scenario:
            out[name] = run_scenario(a, SCENARIOS[name], transports)
    finally:
        for tr in transports:
            if tr.tls is not None:
                shutil.rmtree(tr.tls.dir, ignore_errors=True)

    passes = [r for s in out.values() for r in s.values()]
    n_problems = sum(len(r["problems"]) for r in passes)
    n_notes = sum(len(r["notes"]) for r in passes)
    if len(transports) == 1:
        t = transports[0].name
        if len(out) == 1:
            body = passes[0]["verdict"]
        else:
            body = (f"quro/mosquitto medians over {a.rounds} round(s){OVER[t]}: "
                    + "; ".join(r[t]["headline"] + ("(vs quro tcp)" if r[t]["reference"] else "")
                                for r in out.values()))
    else:
        body = (f"quro/mosquitto medians over {a.rounds} round(s): "
                + "; ".join(summary_piece(name, r) for name, r in out.items()))
    tail = "".join([f"; {n_problems} PROBLEM(S)" if n_problems else "", f"; {n_notes} NOTE(S)" if n_notes else ""])
    print("summary: " + body + tail)
    if a.json_out:
        args = {k: v for k, v in vars(a).items()}
        # One transport: scenario -> its results, as always; several:
        # scenario -> transport -> results.
        scen = {n: (next(iter(r.values())) if len(transports) == 1 else r) for n, r in out.items()}
        Path(a.json_out).write_text(json.dumps({"args": args, "scenarios": scen}, indent=1, default=str))
    return 0 if all(r["ok"] for r in passes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
