"""End-to-end test support: starts the quro binary and talks MQTT to it.

The binary comes from the QURO_BIN environment variable. Every wait here is
bounded, and all traffic stays on 127.0.0.1.

Typical use:

    with Broker() as b:
        s = connect(b.port, "cid")          # raw socket, CONNACK 0 read
        s.sendall(pingreq())
        assert read_packet(s).type == PINGRESP
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Sequence, Union

HOST = "127.0.0.1"

# Packet types (first byte >> 4).
CONNECT = 1
CONNACK = 2
PUBLISH = 3
PUBACK = 4
PUBREC = 5
PUBREL = 6
PUBCOMP = 7
SUBSCRIBE = 8
SUBACK = 9
UNSUBSCRIBE = 10
UNSUBACK = 11
PINGREQ = 12
PINGRESP = 13
DISCONNECT = 14

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def quro_bin() -> str:
    path = os.environ.get("QURO_BIN")
    if not path:
        raise RuntimeError("QURO_BIN is not set (path of the quro binary)")
    return path


def free_ports(n: int = 1) -> list[int]:
    """n distinct free loopback TCP ports (bound to port 0, then released)."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((HOST, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_until(pred: Callable[[], object], timeout: float, interval: float = 0.02):
    """Polls pred until it returns something truthy (returned) or timeout (None)."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def port_open(port: int, host: str = HOST) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


# What a ThreadSanitizer build of the broker writes to standard error when it
# sees a data race, a lock-order inversion and the like.
SANITIZER_REPORT = "WARNING: ThreadSanitizer"


def check_no_sanitizer_report(stderr: str) -> None:
    """Fails when the broker's standard error holds a ThreadSanitizer report:
    a race anywhere in the process is a failure of the test that ran it."""
    at = stderr.find(SANITIZER_REPORT)
    if at >= 0:
        raise AssertionError("the broker reported a thread-safety error:\n" + stderr[at:at + 20000])


def run_quro(args: Sequence[str], timeout: float = 10.0, cwd: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs quro to completion (e.g. -h); bytes stdout/stderr. Without a cwd it
    runs in a fresh temporary directory with a data/ subdir, since the
    database is prepared before the command line is read."""
    if cwd is None:
        with tempfile.TemporaryDirectory(prefix="quro-e2e-run-") as d:
            os.mkdir(os.path.join(d, "data"))
            r = subprocess.run([quro_bin(), *args], cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
    else:
        r = subprocess.run([quro_bin(), *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
    check_no_sanitizer_report(r.stderr.decode("utf-8", errors="replace"))
    return r


class Broker:
    """A quro process in a temporary working directory (with a data/ subdir).

    args:    full command-line arguments; "{port}", "{port2}"... "{port4}"
             inside them are replaced by the chosen free ports. Default:
             -w 8 -p {port} -hp "" (no HTTP listener).
    config:  a configuration file content (str or dict), written to
             broker.json and passed as -c broker.json (plus extra_args). A dict
             gets "port": port and "httpPort": "" unless it has them; in a str
             "{port}".. placeholders are replaced as in args.
    extra_args: appended to the default / config arguments.
    wait_ready: wait for the listener banner and an accepting port.
    workdir: start in this existing working directory (one a stopped broker
             left, with keep_dir) instead of a fresh one; it is kept.

    self.port is the MQTT port; self.ports holds it plus spare free ports
    (self.ports[1:] for TLS/WebSocket/HTTP listeners of later tests).
    self.ready_mark is the log index after start-up (see wait_ready).
    """

    def __init__(self, args: Optional[Sequence[str]] = None, config: Union[str, dict, None] = None,
                 extra_args: Sequence[str] = (), wait_ready: bool = True, keep_dir: Optional[bool] = None,
                 workdir: Optional[str] = None):
        self.ports = free_ports(4)
        self.port = self.ports[0]
        self._args = args
        self._config = config
        self._extra = list(extra_args)
        self._wait_ready = wait_ready
        self._keep = bool(os.environ.get("QURO_E2E_KEEP")) if keep_dir is None else keep_dir
        self.dir: Optional[str] = workdir  # given: a directory another broker left, kept afterwards
        if workdir is not None:
            self._keep = True
        self.proc: Optional[subprocess.Popen] = None
        self.returncode: Optional[int] = None
        self.ready_mark = 0  # log entries before this index predate readiness

    # -- placeholders ---------------------------------------------------
    def _subst(self, s: str) -> str:
        s = s.replace("{port}", str(self.port))
        for i, p in enumerate(self.ports[1:], start=2):
            s = s.replace("{port%d}" % i, str(p))
        return s

    def command(self) -> list[str]:
        if self._args is not None:
            args = [self._subst(a) for a in self._args]
        elif self._config is not None:
            args = ["-c", "broker.json"]
        else:
            args = ["-w", "8", "-p", str(self.port), "-hp", ""]
        return [quro_bin(), *args, *(self._subst(a) for a in self._extra)]

    # -- life cycle -----------------------------------------------------
    def start(self) -> "Broker":
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="quro-e2e-")
            os.mkdir(os.path.join(self.dir, "data"))
        if self._config is not None:
            if isinstance(self._config, dict):
                cfg = dict(self._config)
                cfg.setdefault("port", str(self.port))
                cfg.setdefault("httpPort", "")
                text = json.dumps(cfg)
            else:
                text = self._subst(self._config)
            with open(self.path("broker.json"), "w", encoding="utf-8") as f:
                f.write(text)
        self._out = open(self.path("stdout.txt"), "wb")
        self._err = open(self.path("stderr.txt"), "wb")
        self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err)
        if self._wait_ready:
            try:
                self.wait_ready()
            except BaseException:
                self.close()
                raise
        return self

    def wait_ready(self, timeout: float = READY_TIMEOUT) -> None:
        banner = "启动客户端侦听器: %d" % self.port

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("quro exited with status %s before it was ready\nstdout:\n%s\nstderr:\n%s"
                                   % (self.proc.returncode, self.stdout_text(), self.stderr_text()))
            return banner in self.stdout_text() and port_open(self.port)

        if not wait_until(ready, timeout, 0.02):
            raise TimeoutError("quro not ready within %.1fs\nstdout:\n%s\nstderr:\n%s"
                               % (timeout, self.stdout_text(), self.stderr_text()))
        # The probe connection above closes without sending anything, which
        # the broker logs as an error; entries from ready_mark on come after it.
        wait_until(lambda: self.find_logs("读取连接数据包错误"), 1.0)
        self.ready_mark = self.log_mark()

    def stop(self, sig: int = signal.SIGINT, timeout: float = STOP_TIMEOUT) -> Optional[int]:
        """Sends sig (default SIGINT), kills after timeout; returns the exit status."""
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self.returncode = self.proc.returncode
        for f in (self._out, self._err):
            f.close()
        return self.returncode

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def close(self) -> None:
        self.stop()
        try:
            check_no_sanitizer_report(self.stderr_text() if self.dir else "")
        finally:
            if self.dir and not self._keep:
                shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "Broker":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # -- output ---------------------------------------------------------
    def path(self, *names: str) -> str:
        return os.path.join(self.dir, *names)

    def _read(self, name: str) -> str:
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def stdout_text(self) -> str:
        return self._read("stdout.txt")

    def stderr_text(self) -> str:
        return self._read("stderr.txt")

    def log_lines(self) -> list[dict]:
        """The JSON entries of stderr, in order (other lines are skipped; so
        is a last line still being written)."""
        out = []
        for line in self.stderr_text().splitlines():
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                v = json.loads(line)
            except ValueError:
                continue
            if isinstance(v, dict):
                out.append(v)
        return out

    def log_mark(self) -> int:
        """The number of entries so far: pass as `since` to look only at later ones."""
        return len(self.log_lines())

    def find_logs(self, msg: Optional[str] = None, since: int = 0, level: Optional[str] = None,
                  **fields) -> list[dict]:
        res = []
        for e in self.log_lines()[since:]:
            if msg is not None and e.get("msg") != msg:
                continue
            if level is not None and e.get("level") != level:
                continue
            if any(e.get(k) != v for k, v in fields.items()):
                continue
            res.append(e)
        return res

    def wait_log(self, msg: str, timeout: float = 5.0, since: int = 0, level: Optional[str] = None,
                 **fields) -> Optional[dict]:
        """The first entry with this msg (and level / fields) at index >= since,
        waiting up to timeout; None if none came."""
        found = wait_until(lambda: self.find_logs(msg, since, level, **fields), timeout)
        return found[0] if found else None


# ---------------------------------------------------------------------------
# Encoding.

def encode_varint(n: int) -> bytes:
    """The remaining-length encoding of n."""
    if n < 0 or n > 268_435_455:
        raise ValueError("remaining length out of range: %d" % n)
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        if n:
            b |= 0x80
        out.append(b)
        if not n:
            return bytes(out)


def _b(v: Union[str, bytes]) -> bytes:
    return v.encode("utf-8") if isinstance(v, str) else bytes(v)


def mqtt_str(v: Union[str, bytes]) -> bytes:
    """A two-byte length followed by the bytes."""
    b = _b(v)
    return struct.pack("!H", len(b)) + b


def packet(first_byte: int, body: bytes = b"") -> bytes:
    return bytes([first_byte]) + encode_varint(len(body)) + body


def connect_packet(client_id: Union[str, bytes] = "", *, protocol_name: Union[str, bytes] = "MQTT",
                   level: int = 4, clean: bool = True, keepalive: int = 60,
                   will_topic: Union[str, bytes, None] = None, will_message: Union[str, bytes] = b"",
                   will_qos: int = 0, will_retain: bool = False,
                   username: Union[str, bytes, None] = None, password: Union[str, bytes, None] = None,
                   reserved: bool = False, flags: Optional[int] = None, raw: Optional[bytes] = None,
                   first_byte: int = 0x10) -> bytes:
    """A CONNECT packet. Flags follow from the fields given (will when
    will_topic is set, user name / password when not None); reserved sets
    the reserved bit; flags replaces the whole flags byte (the payload still
    follows the fields); raw replaces the whole body (fixed header added)."""
    if raw is not None:
        return packet(first_byte, raw)
    f = 0
    if reserved:
        f |= 0x01
    if clean:
        f |= 0x02
    if will_topic is not None:
        f |= 0x04 | ((will_qos & 3) << 3) | (0x20 if will_retain else 0)
    if password is not None:
        f |= 0x40
    if username is not None:
        f |= 0x80
    if flags is not None:
        f = flags
    body = mqtt_str(protocol_name) + bytes([level & 0xFF, f & 0xFF]) + struct.pack("!H", keepalive)
    body += mqtt_str(client_id)
    if will_topic is not None:
        body += mqtt_str(will_topic) + mqtt_str(will_message)
    if username is not None:
        body += mqtt_str(username)
    if password is not None:
        body += mqtt_str(password)
    return packet(first_byte, body)


def publish_packet(topic: Union[str, bytes], payload: Union[str, bytes] = b"", qos: int = 0, retain: bool = False,
                   dup: bool = False, mid: int = 1) -> bytes:
    fb = (PUBLISH << 4) | (0x08 if dup else 0) | ((qos & 3) << 1) | (0x01 if retain else 0)
    body = mqtt_str(topic)
    if qos > 0:
        body += struct.pack("!H", mid)
    return packet(fb, body + _b(payload))


def subscribe_packet(mid: int, topics: Iterable[tuple]) -> bytes:
    """topics: (filter, qos) pairs."""
    body = struct.pack("!H", mid)
    for t, q in topics:
        body += mqtt_str(t) + bytes([q])
    return packet(0x82, body)


def unsubscribe_packet(mid: int, topics: Iterable[Union[str, bytes]]) -> bytes:
    body = struct.pack("!H", mid)
    for t in topics:
        body += mqtt_str(t)
    return packet(0xA2, body)


def puback(mid: int) -> bytes:
    return packet(0x40, struct.pack("!H", mid))


def pubrec(mid: int) -> bytes:
    return packet(0x50, struct.pack("!H", mid))


def pubrel(mid: int) -> bytes:
    return packet(0x62, struct.pack("!H", mid))


def pubcomp(mid: int) -> bytes:
    return packet(0x70, struct.pack("!H", mid))


def pingreq() -> bytes:
    return b"\xc0\x00"


def disconnect() -> bytes:
    return b"\xe0\x00"


PINGRESP_BYTES = b"\xd0\x00"


def connack_bytes(code: int, session_present: bool = False) -> bytes:
    return bytes([0x20, 0x02, 1 if session_present else 0, code])


# ---------------------------------------------------------------------------
# Sockets and decoding.

class ConnectionClosed(EOFError):
    """The peer closed; .data holds the bytes received before that."""

    def __init__(self, msg: str, data: bytes = b""):
        super().__init__(msg)
        self.data = data


def open_socket(port: int, timeout: float = 5.0) -> socket.socket:
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(sock: socket.socket, n: int, timeout: float = 5.0) -> bytes:
    """Exactly n bytes; TimeoutError when they don't come in time,
    ConnectionClosed when the peer closes first."""
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("got %d of %d bytes in %.1fs: %r" % (len(buf), n, timeout, bytes(buf)))
        sock.settimeout(left)
        try:
            chunk = sock.recv(n - len(buf))
        except socket.timeout:
            continue
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise ConnectionClosed("closed after %d of %d bytes: %r" % (len(buf), n, bytes(buf)), bytes(buf))
        buf += chunk
    return bytes(buf)


def expect_closed(sock: socket.socket, timeout: float = 5.0) -> bool:
    """True if the peer closes (EOF or reset) within timeout having sent no
    more bytes; False if bytes arrive or it stays open."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            data = sock.recv(4096)
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
        return not data


def is_open(sock: socket.socket, wait: float = 0.2) -> bool:
    """True if nothing arrives and the peer does not close within wait."""
    sock.settimeout(wait)
    try:
        data = sock.recv(1, socket.MSG_PEEK)
    except socket.timeout:
        return True
    except OSError:
        return False
    return bool(data)


@dataclass
class Packet:
    type: int
    flags: int
    body: bytes

    @property
    def first_byte(self) -> int:
        return (self.type << 4) | self.flags


def _left(deadline: float) -> float:
    return max(0.001, deadline - time.monotonic())


def read_packet(sock: socket.socket, timeout: float = 5.0) -> Packet:
    deadline = time.monotonic() + timeout
    b0 = recv_exact(sock, 1, timeout)[0]
    n, mult = 0, 1
    for _ in range(4):
        b = recv_exact(sock, 1, _left(deadline))[0]
        n += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    else:
        raise ValueError("remaining length longer than four bytes")
    body = recv_exact(sock, n, _left(deadline)) if n else b""
    return Packet(b0 >> 4, b0 & 0x0F, body)


@dataclass
class Publish:
    topic: bytes
    payload: bytes
    qos: int
    retain: bool
    dup: bool
    mid: Optional[int]


def decode_publish(p: Packet) -> Publish:
    assert p.type == PUBLISH, "not a PUBLISH: %r" % (p,)
    qos = (p.flags >> 1) & 3
    tl = struct.unpack("!H", p.body[:2])[0]
    topic = p.body[2:2 + tl]
    pos = 2 + tl
    mid = None
    if qos:
        mid = struct.unpack("!H", p.body[pos:pos + 2])[0]
        pos += 2
    return Publish(topic, p.body[pos:], qos, bool(p.flags & 1), bool(p.flags & 8), mid)


def decode_mid(p: Packet) -> int:
    """The message id of a PUBACK/PUBREC/PUBREL/PUBCOMP/SUBACK/UNSUBACK."""
    return struct.unpack("!H", p.body[:2])[0]


def decode_suback(p: Packet) -> tuple[int, list[int]]:
    assert p.type == SUBACK, "not a SUBACK: %r" % (p,)
    return decode_mid(p), list(p.body[2:])


def decode_connack(p: Packet) -> tuple[bool, int]:
    assert p.type == CONNACK and len(p.body) == 2, "not a CONNACK: %r" % (p,)
    return bool(p.body[0] & 1), p.body[1]


def connect(port: int, client_id: Union[str, bytes] = "", timeout: float = 5.0, expect_code: int = 0,
            **kw) -> socket.socket:
    """A raw connection that sent CONNECT (connect_packet kw) and read the
    4-byte CONNACK, which must carry expect_code."""
    s = open_socket(port, timeout)
    try:
        s.sendall(connect_packet(client_id, **kw))
        got = recv_exact(s, 4, timeout)
        if got[0] != 0x20 or got[1] != 0x02 or got[3] != expect_code:
            raise AssertionError("unexpected CONNACK %s (wanted code %d)" % (got.hex(" "), expect_code))
    except BaseException:
        s.close()
        raise
    return s


def nats_session(port: int, fields: Optional[dict] = None, tls=None, timeout: float = 5.0):
    """A raw NATS client: reads the server's INFO, switches to TLS when an
    ssl.SSLContext is given, sends CONNECT (verbose, with `fields` such as
    user and pass) and a PING. Gives the socket and a function that sends
    one operation line (with its payload) followed by a PING and returns the
    lines the server answered up to the PONG, or up to the close."""
    sock = socket.create_connection((HOST, port), timeout=timeout)
    buf = bytearray()

    def line() -> Optional[bytes]:
        while b"\r\n" not in buf:
            try:
                data = sock.recv(65536)
            except (ConnectionResetError, ssl_error()):
                data = b""
            if not data:
                return None
            buf.extend(data)
        end = buf.index(b"\r\n")
        got = bytes(buf[:end])
        del buf[:end + 2]
        return got

    info = line()
    if not info or not info.startswith(b"INFO "):
        raise AssertionError("no INFO from NATS: %r" % (info,))
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=HOST)

    def send(op: bytes) -> list[bytes]:
        try:
            sock.sendall(op + b"PING\r\n")
        except OSError:
            return []
        got = []
        while True:
            ln = line()
            if ln is None or ln == b"PONG":
                return got
            if ln != b"PING":
                got.append(ln)

    connect = dict({"verbose": True, "pedantic": False, "protocol": 1}, **(fields or {}))
    return sock, send, send(b"CONNECT " + json.dumps(connect).encode() + b"\r\n")


def ssl_error():
    import ssl
    return ssl.SSLError


# ---------------------------------------------------------------------------
# Real clients.

def paho_client(client_id: str = "", protocol: Optional[int] = None, clean_session: Optional[bool] = True):
    """A paho.mqtt.client.Client (MQTTv311 by default), not yet connected."""
    import paho.mqtt.client as mqtt  # imported lazily: needs /usr/bin/python3
    if protocol is None:
        protocol = mqtt.MQTTv311
    return mqtt.Client(client_id=client_id, clean_session=clean_session, protocol=protocol)


def paho_connect(port: int, client_id: str = "", protocol: Optional[int] = None, keepalive: int = 60,
                 timeout: float = 5.0, clean_session: Optional[bool] = True):
    """A started paho client (network loop in its thread) and the CONNACK
    return code; raises TimeoutError if no CONNACK came."""
    import threading
    c = paho_client(client_id, protocol, clean_session)
    got = {}
    ev = threading.Event()

    def on_connect(client, userdata, flags, rc):
        got["rc"] = rc
        got["flags"] = flags
        ev.set()

    c.on_connect = on_connect
    c.connect(HOST, port, keepalive)
    c.loop_start()
    if not ev.wait(timeout):
        c.loop_stop()
        raise TimeoutError("paho: no CONNACK in %.1fs" % timeout)
    return c, got["rc"]


def mosquitto(tool: str, args: Sequence[str], timeout: float = 10.0) -> subprocess.CompletedProcess:
    """Runs mosquitto_pub / mosquitto_sub (text output)."""
    return subprocess.run([tool, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


# ---------------------------------------------------------------------------
# Helpers of the publish/subscribe and robustness tests.

def proc_rss_kb(pid: int) -> int:
    """VmRSS of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def proc_fd_count(pid: int) -> int:
    """The number of open file descriptors of a process."""
    return len(os.listdir("/proc/%d/fd" % pid))


class RawClient:
    """A raw connection (CONNACK 0 read) whose packets a background thread
    reads. PUBLISHes go to .publishes (acknowledged when auto_ack: PUBACK,
    PUBREC, and PUBCOMP for a PUBREL, which is then not queued); every other
    packet goes to a queue that expect() reads. .violations collects PUBLISHes a client must never
    get: QoS 3, or QoS 1/2 with packet id 0."""

    def __init__(self, port: int, client_id: Union[str, bytes], auto_ack: bool = True, timeout: float = 5.0,
                 **connect_kw):
        import queue
        import threading
        self.sock = connect(port, client_id, timeout, **connect_kw)
        self.auto_ack = auto_ack
        self.publishes: list[Publish] = []
        self.violations: list[str] = []
        self.others: "queue.Queue[Packet]" = queue.Queue()
        self.closed = threading.Event()
        self._cond = threading.Condition()
        self._wlock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            while True:
                p = read_packet(self.sock, 1e6)
                if p.type == PUBLISH:
                    pub = decode_publish(p)
                    if pub.qos == 3:
                        self.violations.append("QoS 3 PUBLISH on %r" % pub.topic)
                    elif pub.qos > 0 and pub.mid == 0:
                        self.violations.append("QoS %d PUBLISH with id 0 on %r" % (pub.qos, pub.topic))
                    if self.auto_ack and pub.qos == 1:
                        self.send(puback(pub.mid))
                    elif self.auto_ack and pub.qos == 2:
                        self.send(pubrec(pub.mid))
                    with self._cond:
                        self.publishes.append(pub)
                        self._cond.notify_all()
                    continue
                if p.type == PUBREL and self.auto_ack:
                    self.send(pubcomp(decode_mid(p)))
                    continue
                self.others.put(p)
        except (ConnectionClosed, OSError, ValueError, AssertionError):
            pass
        finally:
            self.closed.set()
            with self._cond:
                self._cond.notify_all()

    def send(self, data: bytes) -> None:
        with self._wlock:
            self.sock.sendall(data)

    def expect(self, ptype: int, timeout: float = 5.0) -> Packet:
        """The next non-PUBLISH packet, which must be of type ptype."""
        import queue
        try:
            p = self.others.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no packet of type %d in %.1fs" % (ptype, timeout)) from None
        if p.type != ptype:
            raise AssertionError("expected packet type %d, got %r" % (ptype, p))
        return p

    def subscribe(self, topics: Iterable[tuple], mid: int = 1, timeout: float = 5.0) -> list[int]:
        """SUBSCRIBE; the SUBACK's return codes."""
        self.send(subscribe_packet(mid, topics))
        got_mid, codes = decode_suback(self.expect(SUBACK, timeout))
        if got_mid != mid:
            raise AssertionError("SUBACK id %d, wanted %d" % (got_mid, mid))
        return codes

    def unsubscribe(self, topics: Iterable[Union[str, bytes]], mid: int = 1, timeout: float = 5.0) -> None:
        self.send(unsubscribe_packet(mid, topics))
        got = decode_mid(self.expect(UNSUBACK, timeout))
        if got != mid:
            raise AssertionError("UNSUBACK id %d, wanted %d" % (got, mid))

    def ping(self, timeout: float = 3.0) -> None:
        """PINGREQ, and its PINGRESP within timeout."""
        self.send(pingreq())
        self.expect(PINGRESP, timeout)

    def received(self, pred: Optional[Callable[[Publish], bool]] = None) -> list[Publish]:
        with self._cond:
            return [p for p in self.publishes if pred is None or pred(p)]

    def wait_for(self, n: int, timeout: float = 5.0,
                 pred: Optional[Callable[[Publish], bool]] = None) -> list[Publish]:
        """Waits until at least n PUBLISHes (matching pred) came; returns
        them all (fewer when the time ran out or the connection closed)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [p for p in self.publishes if pred is None or pred(p)]
                left = deadline - time.monotonic()
                if len(got) >= n or left <= 0 or self.closed.is_set():
                    return got
                self._cond.wait(min(left, 0.1))

    def close(self) -> None:
        """Drops the TCP connection (no DISCONNECT)."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5.0)



def kill_while_publishing(broker: "Broker", clients: Sequence[RawClient], topic: str, n_msg: int,
                          acks_before_kill: int, timeout: float = 30.0) -> set:
    """Has each client i publish b"i:m" (m = 1..n_msg) to topic at QoS 1 without
    waiting, kills the broker with SIGKILL once acks_before_kill PUBACKs have
    arrived (or timeout passed), and gives the payloads that were acknowledged."""

    def run(i: int, c: RawClient) -> None:
        try:
            for m in range(1, n_msg + 1):
                c.send(publish_packet(topic, b"%d:%d" % (i, m), qos=1, mid=m))
        except OSError:
            pass  # the broker is gone

    threads = [threading.Thread(target=run, args=(i, c), daemon=True) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    wait_until(lambda: sum(c.others.qsize() for c in clients) >= acks_before_kill, timeout)
    broker.stop(signal.SIGKILL)
    for t in threads:
        t.join(5.0)
    acked = set()
    for i, c in enumerate(clients):
        c.closed.wait(5.0)
        while not c.others.empty():
            p = c.others.get_nowait()
            if p.type == PUBACK:
                acked.add(b"%d:%d" % (i, decode_mid(p)))
    return acked


class MosquittoSub:
    """A running mosquitto_sub (-d, one line per message: MSG|topic|qos|retain|mid|payload).
    start() returns once the SUBACK came. A client_id of None sends no -i
    (mosquitto_sub then connects with an empty client id)."""

    def __init__(self, port: int, client_id: Optional[str], topics: Sequence[str], qos: int = 0,
                 extra: Sequence[str] = ()):
        args = ["mosquitto_sub", "-d", *(["-i", client_id] if client_id is not None else []), "-h", HOST,
                "-p", str(port), "-q", str(qos), "-F", "MSG|%t|%q|%r|%m|%p"]
        for t in topics:
            args += ["-t", t]
        self.args = args + list(extra)
        self.lines: list[str] = []
        self.proc: Optional[subprocess.Popen] = None
        self._thread = None

    def start(self, timeout: float = 5.0) -> "MosquittoSub":
        import threading
        self.proc = subprocess.Popen(["stdbuf", "-oL", *self.args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not wait_until(lambda: any("received SUBACK" in l for l in self.lines), timeout):
            self.stop()
            raise TimeoutError("mosquitto_sub: no SUBACK in %.1fs: %r" % (timeout, self.lines))
        return self

    def _run(self) -> None:
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def messages(self) -> list[dict]:
        out = []
        for l in list(self.lines):
            if l.startswith("MSG|"):
                _, topic, qos, retain, mid, payload = l.split("|", 5)
                out.append(dict(topic=topic, qos=int(qos), retain=int(retain), mid=int(mid), payload=payload))
        return out

    def wait_messages(self, n: int, timeout: float = 5.0) -> list[dict]:
        wait_until(lambda: len(self.messages()) >= n, timeout)
        return self.messages()

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)
        if self._thread:
            self._thread.join(5.0)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


# ---------------------------------------------------------------------------
# The HTTP management interface.

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class HttpBroker(Broker):
    """A Broker with the HTTP listener on self.http_port (self.ports[1]),
    started from a configuration file (workerNum 8, the MQTT port, the HTTP
    port, jwtSecret = secret; `config` entries are added to it), with the
    repository's httpsvr/static copied into its working directory. start()
    returns once the HTTP port accepts connections too."""

    def __init__(self, secret: str = "", config: Optional[dict] = None, static: bool = True, **kw):
        super().__init__(config={}, **kw)
        self.http_port = self.ports[1]
        cfg = {"workerNum": 8, "port": str(self.port), "httpPort": str(self.http_port), "jwtSecret": secret}
        cfg.update(config or {})
        self._config = cfg
        self._static = static

    def command(self) -> list[str]:
        # Called by start() once the working directory exists, just before
        # the process is started.
        if self._static and self.dir and not os.path.isdir(self.path("httpsvr", "static")):
            shutil.copytree(os.path.join(REPO_ROOT, "httpsvr", "static"), self.path("httpsvr", "static"))
        return super().command()

    def start(self) -> "HttpBroker":
        super().start()
        if self._wait_ready and not wait_until(lambda: port_open(self.http_port), READY_TIMEOUT):
            self.close()
            raise TimeoutError("HTTP port %d not open" % self.http_port)
        return self

    def sql(self, statement: str, params: Sequence = ()) -> list[tuple]:
        """Runs one statement on the broker's data/quro.db; the rows it gives."""
        import sqlite3
        con = sqlite3.connect(self.path("data", "quro.db"), timeout=5.0)
        try:
            rows = con.execute(statement, tuple(params)).fetchall()
            con.commit()
            return rows
        finally:
            con.close()


@dataclass
class HttpAnswer:
    status: int
    headers: dict  # lower-case names
    body: bytes

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def http_request(port: int, method: str, path: str, body: Union[str, bytes, dict, list, None] = None,
                 headers: Optional[dict] = None, timeout: float = 10.0, conn=None) -> HttpAnswer:
    """One HTTP request to 127.0.0.1:port (on conn when given, which stays
    open). A dict or list body is sent as JSON."""
    import http.client
    own = conn is None
    if own:
        conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        data = r.read()
        return HttpAnswer(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        if own:
            conn.close()


def hs_token(claims: dict, key: Union[str, bytes], alg: str = "HS256", header: Optional[dict] = None) -> str:
    """A compact JWT over header (default {"alg": alg, "typ": "JWT"}) and
    claims, signed with HMAC-SHA2 of alg (no signature for other algs)."""
    import base64
    import hashlib
    import hmac

    def b64(b: bytes) -> str:
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")

    hdr = header if header is not None else {"alg": alg, "typ": "JWT"}
    signing = b64(json.dumps(hdr, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(claims, separators=(",", ":")).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}.get(alg)
    sig = b"" if digest is None else hmac.new(_b(key), signing.encode(), digest).digest()
    return signing + "." + b64(sig)


class PgServer:
    """A PostgreSQL 15 server of its own in a temporary directory, reached
    through a Unix socket there only (no TCP port). Run as the user postgres
    when the tests run as root, which the server refuses to run as.
    self.conninfo is the libpq connection string; skip_reason is set (and
    nothing runs) when PostgreSQL is not installed."""

    BIN = "/usr/lib/postgresql/15/bin"

    def __init__(self):
        self.dir: Optional[str] = None
        self.conninfo = ""
        self.skip_reason = ""
        self._as: list[str] = []

    def start(self) -> "PgServer":
        if not os.path.exists(os.path.join(self.BIN, "postgres")):
            self.skip_reason = "PostgreSQL 15 is not installed (scripts/install-deps.sh installs it)"
            return self
        self.dir = tempfile.mkdtemp(prefix="quro-pg-")
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
            self._as = ["runuser", "-u", "postgres", "--"]
        data = os.path.join(self.dir, "data")
        subprocess.run(self._as + [os.path.join(self.BIN, "initdb"), "-D", data, "-U", "quro", "-A", "trust",
                                   "-E", "UTF8", "--no-sync"], check=True, capture_output=True, timeout=60)
        subprocess.run(self._as + [os.path.join(self.BIN, "pg_ctl"), "-D", data, "-l",
                                   os.path.join(self.dir, "server.log"), "-w", "-o",
                                   "-k %s -c listen_addresses= -c fsync=off" % self.dir, "start"],
                       check=True, capture_output=True, timeout=60)
        self.conninfo = "host=%s port=5432 user=quro dbname=postgres" % self.dir
        return self

    def pause(self) -> None:
        """Stops the server, keeping its data (resume starts it again)."""
        subprocess.run(self._as + [os.path.join(self.BIN, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-m",
                                   "fast", "-w", "stop"], check=True, capture_output=True, timeout=60)

    def resume(self) -> None:
        subprocess.run(self._as + [os.path.join(self.BIN, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-l",
                                   os.path.join(self.dir, "server.log"), "-w", "-o",
                                   "-k %s -c listen_addresses= -c fsync=off" % self.dir, "start"],
                       check=True, capture_output=True, timeout=60)

    def sql(self, statement: str) -> str:
        """Runs one statement with psql; its rows as unaligned text."""
        out = subprocess.run(["psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", statement, self.conninfo],
                             check=True, capture_output=True, timeout=30, text=True)
        return out.stdout.strip()

    def stop(self) -> None:
        if not self.dir:
            return
        subprocess.run(self._as + [os.path.join(self.BIN, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-m",
                                   "immediate", "stop"], capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None
