"""TLS and WebSocket listeners: real clients over TLS / ws / wss, the
WebSocket upgrade and framing, client certificates, protocol versions, and
start-up failures of the TLS configuration."""

import base64
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h

CERTS = ""  # directory of the certificates made by setUpModule


def cert(name: str) -> str:
    return os.path.join(CERTS, name)


def _openssl(*args: str) -> None:
    r = subprocess.run(["openssl", *args], cwd=CERTS, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (" ".join(args), r.stderr))


def _ca(name: str) -> None:
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-keyout", name + ".key", "-out", name + ".pem", "-subj", "/CN=quro e2e " + name)


def _leaf(name: str, cn: str, ca: str, ext: str = "") -> None:
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
             "-out", name + ".csr", "-subj", "/CN=" + cn)
    args = ["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-days", "2", "-out", name + ".pem"]
    if ext:
        args += ["-extfile", ext]
    _openssl(*args)


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="quro-e2e-certs-")
    _ca("ca")
    _ca("otherca")
    with open(cert("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _leaf("server", "localhost", "ca", "server.ext")
    _leaf("client", "quro-e2e-client", "ca")
    _leaf("stranger", "quro-e2e-stranger", "otherca")
    open(cert("empty.pem"), "w").close()


def tearDownModule():
    if CERTS and not os.environ.get("QURO_E2E_KEEP"):
        shutil.rmtree(CERTS, ignore_errors=True)


# ---------------------------------------------------------------------------
# Helpers.

def config_text(**kw) -> str:
    """A configuration (str, so that "{port2}".. placeholders get replaced):
    TCP on 127.0.0.1:{port}, no HTTP, plus kw."""
    cfg = {"workerNum": 8, "host": h.HOST, "port": "{port}", "httpPort": ""}
    cfg.update(kw)
    return json.dumps(cfg)


def server_tls(**kw) -> dict:
    info = {"certFile": cert("server.pem"), "keyFile": cert("server.key")}
    info.update(kw)
    return info


def wait_listener(b: h.Broker, banner: str, port: int, timeout: float = 5.0) -> None:
    """Waits for the banner line of a further listener and for its port to accept."""
    ok = h.wait_until(lambda: banner in b.stdout_text().splitlines() and h.port_open(port), timeout)
    if not ok:
        raise TimeoutError("listener %r not ready\nstdout:\n%s\nstderr:\n%s"
                           % (banner, b.stdout_text(), b.stderr_text()))


def listen_addresses(port: int) -> list[str]:
    """The local addresses of the sockets listening on the TCP port, as
    /proc/net/tcp and tcp6 show them: "127.0.0.1", "::" and the like."""
    out = []
    for name, width in (("tcp", 8), ("tcp6", 32)):
        with open("/proc/net/" + name) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                addr, hexport = fields[1].split(":")
                if fields[3] != "0A" or int(hexport, 16) != port:  # 0A: listening
                    continue
                raw = bytes.fromhex(addr)
                # Each 32-bit word is in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                out.append(socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, raw))
    return out


def tls_banner(port: int) -> str:
    return "启动 TLS 客户端侦听器: %d" % port


def ws_banner(port: int, path: str) -> str:
    return "置启动Websocket侦听器: 端口-- %d | 端点-- %s" % (port, path)


def openssl_handshake(port: int, *args: str, timeout: float = 10.0) -> subprocess.CompletedProcess:
    """openssl s_client against 127.0.0.1:port with stdin closed (the session
    ends right after the handshake); returncode 0 when it succeeded."""
    return subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (h.HOST, port), "-CAfile", cert("ca.pem"),
                           *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def tls_pub(port: int, cid: str, topic: str, msg: str, *extra: str) -> subprocess.CompletedProcess:
    return h.mosquitto("mosquitto_pub", ["-i", cid, "-h", h.HOST, "-p", str(port), "--cafile", cert("ca.pem"),
                                         "-t", topic, "-m", msg, "-q", "1", *extra])


def split_packets(data: bytes) -> list:
    """The MQTT packets that data holds exactly (ValueError otherwise)."""
    out, pos = [], 0
    while pos < len(data):
        b0 = data[pos]
        n, mult, i = 0, 1, pos + 1
        while True:
            if i >= len(data) or i - pos > 4:
                raise ValueError("bad remaining length in %r" % data)
            n += (data[i] & 0x7F) * mult
            mult *= 128
            i += 1
            if not data[i - 1] & 0x80:
                break
        if i + n > len(data):
            raise ValueError("truncated packet in %r" % data)
        out.append(h.Packet(b0 >> 4, b0 & 0x0F, data[i:i + n]))
        pos = i + n
    return out


def read_http_response(sock: socket.socket, buf: bytearray, timeout: float = 5.0):
    """(status, headers with lower-case names, body); the head is read up to
    the blank line, the body by Content-Length. Bytes after it stay in buf."""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in buf:
        buf += h.recv_exact(sock, 1, max(0.01, deadline - time.monotonic()))
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    buf[:] = rest
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    if len(buf) < n:
        buf += h.recv_exact(sock, n - len(buf), max(0.01, deadline - time.monotonic()))
    body = bytes(buf[:n])
    buf[:] = buf[n:]
    return status, headers, body


def http_get(port: int, path: str, extra_headers: str = "") -> tuple:
    s = h.open_socket(port)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n%sConnection: close\r\n\r\n"
                   % (path, h.HOST, port, extra_headers)).encode())
        return read_http_response(s, bytearray())
    finally:
        s.close()


def upgrade_headers(key: str, protocols: str = "mqtt") -> str:
    t = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
         % key)
    if protocols:
        t += "Sec-WebSocket-Protocol: %s\r\n" % protocols
    return t


class RawWs:
    """A WebSocket client on a plain socket: upgrade on construction
    (.status, .headers hold the response), masked frames out, frames in."""

    def __init__(self, port: int, path: str = "/mqtt", protocols: str = "mqtt", timeout: float = 5.0):
        self.sock = h.open_socket(port, timeout)
        self.buf = bytearray()
        self.key = base64.b64encode(os.urandom(16)).decode()
        req = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n" % (path, h.HOST, port, upgrade_headers(self.key, protocols))
        try:
            self.sock.sendall(req.encode())
            self.status, self.headers, self.body = read_http_response(self.sock, self.buf, timeout)
        except BaseException:
            self.sock.close()
            raise

    def accept_ok(self) -> bool:
        want = base64.b64encode(hashlib.sha1((self.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                .digest()).decode()
        return self.status == 101 and self.headers.get("sec-websocket-accept") == want

    def send_frame(self, payload: bytes, opcode: int = 2, fin: bool = True) -> None:
        self.sock.sendall(self.frame(payload, opcode, fin))

    @staticmethod
    def frame(payload: bytes, opcode: int = 2, fin: bool = True) -> bytes:
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def _take(self, n: int, deadline: float) -> bytes:
        if len(self.buf) < n:
            self.buf += h.recv_exact(self.sock, n - len(self.buf), max(0.01, deadline - time.monotonic()))
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_frame(self, timeout: float = 5.0) -> tuple:
        """(fin, opcode, payload) of the next frame; server frames are unmasked."""
        deadline = time.monotonic() + timeout
        b0, b1 = self._take(2, deadline)
        if b1 & 0x80:
            raise AssertionError("masked frame from the server")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8, deadline))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n, deadline)

    def read_message(self, timeout: float = 5.0) -> tuple:
        """(opcode, payload, number of frames) of the next message: a first
        frame and its continuation frames."""
        deadline = time.monotonic() + timeout
        fin, op, payload = self.read_frame(timeout)
        frames = 1
        while not fin:
            fin, cont, more = self.read_frame(max(0.01, deadline - time.monotonic()))
            if cont != 0:
                raise AssertionError("expected a continuation frame, got opcode %d" % cont)
            payload += more
            frames += 1
        return op, payload, frames

    def read_packets(self, timeout: float = 5.0, single_frame: bool = True) -> list:
        """The packets of the next message, which must be binary (and, when
        single_frame, one unfragmented frame)."""
        op, payload, frames = self.read_message(timeout)
        if op != 2 or (single_frame and frames != 1):
            raise AssertionError("expected one binary frame, got opcode %d in %d frames: %r"
                                 % (op, frames, payload[:64]))
        return split_packets(payload)

    def read_packet(self, timeout: float = 5.0, single_frame: bool = True) -> h.Packet:
        """The next message, which must hold exactly one packet."""
        pkts = self.read_packets(timeout, single_frame)
        if len(pkts) != 1:
            raise AssertionError("expected one packet in the message, got %r" % ([p.type for p in pkts],))
        return pkts[0]

    def close(self) -> None:
        self.sock.close()


class PahoClient:
    """A connected paho client (own network thread) that records messages."""

    def __init__(self, port: int, cid: str, transport: str = "tcp", ws_path: str = "/mqtt", tls: bool = False,
                 timeout: float = 5.0):
        import paho.mqtt.client as mqtt
        self.messages = []
        self._cond = threading.Condition()
        self._connected = threading.Event()
        self._subscribed = threading.Event()
        self._published = threading.Event()
        self.rc = None
        c = mqtt.Client(client_id=cid, clean_session=True, protocol=mqtt.MQTTv311, transport=transport)
        if transport == "websockets":
            c.ws_set_options(path=ws_path)
        if tls:
            import ssl
            c.tls_set_context(ssl.create_default_context(cafile=cert("ca.pem")))
        c.on_connect = self._on_connect
        c.on_message = self._on_message
        c.on_subscribe = lambda *a: self._subscribed.set()
        c.on_publish = lambda *a: self._published.set()
        self.client = c
        c.connect(h.HOST, port, 30)
        c.loop_start()
        if not self._connected.wait(timeout):
            self.close()
            raise TimeoutError("paho (%s): no CONNACK in %.1fs" % (transport, timeout))

    def _on_connect(self, client, userdata, flags, rc):
        self.rc = rc
        self._connected.set()

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self.messages.append((msg.topic, bytes(msg.payload), msg.qos))
            self._cond.notify_all()

    def subscribe(self, topic: str, qos: int = 1, timeout: float = 5.0) -> None:
        self._subscribed.clear()
        self.client.subscribe(topic, qos)
        if not self._subscribed.wait(timeout):
            raise TimeoutError("paho: no SUBACK")

    def publish(self, topic: str, payload: bytes, qos: int = 1, timeout: float = 5.0) -> None:
        self._published.clear()
        self.client.publish(topic, payload, qos)
        if not self._published.wait(timeout):
            raise TimeoutError("paho: publish not acknowledged")

    def wait_messages(self, n: int, timeout: float = 5.0) -> list:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < n and time.monotonic() < deadline:
                self._cond.wait(0.05)
            return list(self.messages)

    def close(self) -> None:
        try:
            self.client.disconnect()
        finally:
            self.client.loop_stop()


# ---------------------------------------------------------------------------
# Tests.

class ListenerTest(unittest.TestCase):
    """One broker per class, from the text config() returns, in which
    "{port2}" is the TLS port and "{port3}" the WebSocket port."""

    @classmethod
    def config(cls) -> str:
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        b = h.Broker(config=cls.config())
        cls.broker = b.start()
        cls.addClassCleanup(b.close)
        cls.tls_port, cls.ws_port = b.ports[1], b.ports[2]
        cls.wait_listeners()

    @classmethod
    def wait_listeners(cls):
        pass

    def cid(self, suffix: str = "") -> str:
        return "e2e4-" + self.id().rsplit(".", 1)[-1] + suffix

    def raw_client(self, suffix: str) -> h.RawClient:
        c = h.RawClient(self.broker.port, self.cid(suffix))
        self.addCleanup(c.close)
        return c

    def raw_ws(self, path: str = "/mqtt", **kw) -> RawWs:
        ws = RawWs(self.ws_port, path, **kw)
        self.addCleanup(ws.close)
        return ws

    def ws_mqtt(self, suffix: str, path: str = "/mqtt") -> RawWs:
        """A raw WebSocket connection that sent CONNECT and got CONNACK 0."""
        ws = self.raw_ws(path)
        self.assertTrue(ws.accept_ok(), (ws.status, ws.headers))
        ws.send_frame(h.connect_packet(self.cid(suffix)))
        p = ws.read_packet()
        self.assertEqual(h.decode_connack(p), (False, 0))
        return ws

    def paho(self, suffix: str, **kw) -> PahoClient:
        c = PahoClient(self.ws_port if kw.get("transport") == "websockets" else self.broker.port, self.cid(suffix),
                       **kw)
        self.addCleanup(c.close)
        self.assertEqual(c.rc, 0)
        return c


class TlsAndWebSocket(ListenerTest):
    @classmethod
    def config(cls):
        return config_text(tlsPort="{port2}", tlsHost=h.HOST, wsPort="{port3}", wsPath="/mqtt",
                           tlsInfo=server_tls())

    @classmethod
    def wait_listeners(cls):
        wait_listener(cls.broker, tls_banner(cls.tls_port), cls.tls_port)
        wait_listener(cls.broker, ws_banner(cls.ws_port, "/mqtt"), cls.ws_port)

    # -- Clients without a client id ---------------------------------------
    def test_clients_without_id_exchange_messages_over_tls_and_websocket(self):
        # mosquitto_sub and mosquitto_pub send an empty id when given no -i.
        sub = h.MosquittoSub(self.tls_port, None, ["noid/tls"], qos=1, extra=["--cafile", cert("ca.pem")]).start()
        self.addCleanup(sub.stop)
        for i in range(2):
            r = h.mosquitto("mosquitto_pub", ["-h", h.HOST, "-p", str(self.tls_port), "--cafile", cert("ca.pem"),
                                              "-t", "noid/tls", "-m", "tls%d" % i, "-q", "1"], timeout=5.0)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([m["payload"] for m in sub.wait_messages(2)], ["tls0", "tls1"], sub.lines)
        self.assertIsNone(sub.proc.poll())
        # mosquitto's clients have no WebSocket transport: paho, with an empty id.
        ws_sub = PahoClient(self.ws_port, "", transport="websockets")
        self.addCleanup(ws_sub.close)
        ws_sub.subscribe("noid/ws", 1)
        ws_pub = PahoClient(self.ws_port, "", transport="websockets")
        self.addCleanup(ws_pub.close)
        ws_pub.publish("noid/ws", b"over ws", 1)
        self.assertEqual(ws_sub.wait_messages(1), [("noid/ws", b"over ws", 1)])
        self.assertEqual(self.broker.find_logs("客户端已存在，关闭旧客户端"), [])

    # -- TLS ------------------------------------------------------------
    def test_tls_mosquitto_exchanges_with_tcp(self):
        # TCP -> TLS subscriber.
        sub = h.MosquittoSub(self.tls_port, self.cid("-sub"), ["tls/down"], qos=1,
                             extra=["--cafile", cert("ca.pem")]).start()
        self.addCleanup(sub.stop)
        tcp = self.raw_client("-tcp")
        tcp.send(h.publish_packet("tls/down", b"to-tls", qos=1, mid=7))
        self.assertEqual(h.decode_mid(tcp.expect(h.PUBACK)), 7)
        msgs = sub.wait_messages(1)
        self.assertEqual([(m["topic"], m["payload"]) for m in msgs], [("tls/down", "to-tls")])
        # TLS publisher -> TCP.
        self.assertEqual(tcp.subscribe([("tls/up", 1)]), [1])
        r = tls_pub(self.tls_port, self.cid("-pub"), "tls/up", "from-tls")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = tcp.wait_for(1)
        self.assertEqual([(p.topic, p.payload) for p in got], [(b"tls/up", b"from-tls")])

    def test_tls_1_1_refused(self):
        r11 = openssl_handshake(self.tls_port, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
        # Either the server refuses or the local library will not offer
        # TLS 1.1: in both cases no session may be established.
        self.assertNotEqual(r11.returncode, 0, r11.stdout)
        self.assertNotRegex(r11.stdout, r"Cipher is (?!\(NONE\))")
        r12 = openssl_handshake(self.tls_port, "-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0")
        self.assertEqual(r12.returncode, 0, r12.stdout + r12.stderr)
        self.assertRegex(r12.stdout, r"Protocol\s*: TLSv1\.2")
        self.assertIn("Verify return code: 0 (ok)", r12.stdout)

    def test_silent_tls_client_blocks_nobody(self):
        silent = h.open_socket(self.tls_port)
        self.addCleanup(silent.close)
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("tls/silent", 1)]), [1])
        t0 = time.monotonic()
        r = tls_pub(self.tls_port, self.cid("-pub"), "tls/silent", "meanwhile")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertEqual([p.payload for p in tcp.wait_for(1)], [b"meanwhile"])
        # The silent one is still waiting for its handshake.
        self.assertTrue(h.is_open(silent, 0.1))

    # -- WebSocket: real client -------------------------------------------
    def test_paho_websocket_exchanges_with_tcp(self):
        ws = self.paho("-ws", transport="websockets")
        ws.subscribe("ws/down", 1)
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("ws/up", 1)]), [1])
        tcp.send(h.publish_packet("ws/down", b"to-ws", qos=1, mid=3))
        self.assertEqual(h.decode_mid(tcp.expect(h.PUBACK)), 3)
        self.assertEqual(ws.wait_messages(1), [("ws/down", b"to-ws", 1)])
        ws.publish("ws/up", b"from-ws", 1)
        self.assertEqual([(p.topic, p.payload) for p in tcp.wait_for(1)], [(b"ws/up", b"from-ws")])

    # -- WebSocket: upgrade and HTTP -------------------------------------
    def test_websocket_listens_on_every_address_without_ws_host(self):
        self.assertEqual(listen_addresses(self.ws_port), ["::"])

    def test_upgrade_echoes_subprotocol(self):
        ws = self.raw_ws(protocols="mqtt")
        self.assertTrue(ws.accept_ok(), (ws.status, ws.headers))
        self.assertEqual(ws.headers.get("sec-websocket-protocol"), "mqtt")
        self.assertEqual(ws.headers.get("upgrade", "").lower(), "websocket")

    def test_other_path_is_404(self):
        for path, extra in (("/other", ""), ("/", ""), ("/mqtt/x", ""),
                            ("/other", upgrade_headers("dGhlIHNhbXBsZSBub25jZQ=="))):
            with self.subTest(path=path, upgrade=bool(extra)):
                status, _, body = http_get(self.ws_port, path, extra)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")

    def test_query_string_ignored_in_route(self):
        ws = self.raw_ws("/mqtt?x=1")
        self.assertTrue(ws.accept_ok(), (ws.status, ws.headers))

    def test_two_subprotocols_is_400(self):
        ws = self.raw_ws(protocols="mqtt, mqttv3.1")
        self.assertEqual(ws.status, 400, (ws.headers, ws.body))
        self.assertNotIn("sec-websocket-accept", ws.headers)
        self.assertTrue(h.expect_closed(ws.sock, 3.0), "connection not closed after 400")

    # -- WebSocket: framing -----------------------------------------------
    def test_each_packet_in_own_binary_frame(self):
        ws = self.ws_mqtt("-ws")
        ws.send_frame(h.subscribe_packet(5, [("ws/frames", 0)]))
        self.assertEqual(h.decode_suback(ws.read_packet()), (5, [0]))
        tcp = self.raw_client("-tcp")
        # Two publications in one write: they reach the subscriber together.
        tcp.send(h.publish_packet("ws/frames", b"one") + h.publish_packet("ws/frames", b"two"))
        got = []
        for _ in range(2):
            p = ws.read_packet()  # one binary frame, exactly one packet
            self.assertEqual(p.type, h.PUBLISH)
            pub = h.decode_publish(p)
            got.append((pub.topic, pub.payload))
        self.assertEqual(got, [(b"ws/frames", b"one"), (b"ws/frames", b"two")])

    def test_connect_split_across_frames(self):
        pkt = h.connect_packet(self.cid())
        ws = self.raw_ws()
        self.assertTrue(ws.accept_ok())
        ws.send_frame(pkt[:5])
        time.sleep(0.05)
        ws.send_frame(pkt[5:])
        self.assertEqual(h.decode_connack(ws.read_packet()), (False, 0))
        ws.send_frame(h.pingreq())
        self.assertEqual(ws.read_packet().type, h.PINGRESP)

    def test_connect_in_fragmented_message(self):
        pkt = h.connect_packet(self.cid())
        ws = self.raw_ws()
        self.assertTrue(ws.accept_ok())
        ws.send_frame(pkt[:3], opcode=2, fin=False)
        ws.send_frame(pkt[3:], opcode=0, fin=True)
        self.assertEqual(h.decode_connack(ws.read_packet()), (False, 0))

    def test_two_packets_in_one_frame(self):
        ws = self.raw_ws()
        self.assertTrue(ws.accept_ok())
        ws.send_frame(h.connect_packet(self.cid()) + h.pingreq())
        self.assertEqual(h.decode_connack(ws.read_packet()), (False, 0))
        self.assertEqual(ws.read_packet().type, h.PINGRESP)


    def test_large_messages_over_websocket(self):
        big = os.urandom(70000)  # beyond the 16-bit frame length
        ws = self.ws_mqtt("-ws")
        ws.send_frame(h.subscribe_packet(1, [("ws/big/down", 0)]))
        self.assertEqual(h.decode_suback(ws.read_packet()), (1, [0]))
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("ws/big/up", 0)]), [0])
        ws.send_frame(h.publish_packet("ws/big/up", big))
        self.assertEqual([p.payload == big for p in tcp.wait_for(1)], [True])
        tcp.send(h.publish_packet("ws/big/down", big))
        # One binary message holding the one packet (it may come in fragments).
        pub = h.decode_publish(ws.read_packet(single_frame=False))
        self.assertEqual((pub.topic, pub.payload == big), (b"ws/big/down", True))

    def test_ping_and_close_frames(self):
        ws = self.ws_mqtt("-ws")
        ws.send_frame(b"hi", opcode=9)
        self.assertEqual(ws.read_frame(), (True, 10, b"hi"))
        ws.send_frame(h.pingreq())
        self.assertEqual(ws.read_packet().type, h.PINGRESP)
        ws.send_frame(struct.pack("!H", 1000), opcode=8)
        fin, op, _ = ws.read_frame()
        self.assertEqual((fin, op), (True, 8))
        self.assertTrue(h.expect_closed(ws.sock, 3.0))

    def test_large_messages_over_tls(self):
        import ssl
        big = os.urandom(100000)  # several TLS records
        ctx = ssl.create_default_context(cafile=cert("ca.pem"))
        s = ctx.wrap_socket(h.open_socket(self.tls_port), server_hostname=h.HOST)
        self.addCleanup(s.close)
        s.sendall(h.connect_packet(self.cid("-tls")))
        self.assertEqual(h.decode_connack(h.read_packet(s)), (False, 0))
        s.sendall(h.subscribe_packet(2, [("tls/big/down", 0)]))
        self.assertEqual(h.decode_suback(h.read_packet(s)), (2, [0]))
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("tls/big/up", 0)]), [0])
        s.sendall(h.publish_packet("tls/big/up", big))
        self.assertEqual([p.payload == big for p in tcp.wait_for(1)], [True])
        tcp.send(h.publish_packet("tls/big/down", big))
        pub = h.decode_publish(h.read_packet(s))
        self.assertEqual((pub.topic, pub.payload == big), (b"tls/big/down", True))
        # A burst larger than the socket buffers while the TLS subscriber
        # is not reading: the broker's writes wait for room and resume, and
        # every message arrives whole and in order.
        n = 200  # 20 MB: the publisher is held back until the subscriber reads
        sender = threading.Thread(
            target=lambda: [tcp.send(h.publish_packet("tls/big/down", b"%04d" % i + big)) for i in range(n)])
        sender.start()
        self.addCleanup(sender.join, 10.0)
        time.sleep(0.5)
        got = [h.decode_publish(h.read_packet(s, 10.0)).payload for _ in range(n)]
        self.assertEqual([g[:4] for g in got], [b"%04d" % i for i in range(n)])
        self.assertTrue(all(g[4:] == big for g in got))


class WebSocketPathPrefix(ListenerTest):
    @classmethod
    def config(cls):
        return config_text(wsPort="{port3}", wsPath="/ws/", wsHost=h.HOST)

    @classmethod
    def wait_listeners(cls):
        wait_listener(cls.broker, ws_banner(cls.ws_port, "/ws/"), cls.ws_port)

    def test_listens_on_ws_host_only(self):
        self.assertEqual(listen_addresses(self.ws_port), [h.HOST])

    def test_paths_below_prefix_accepted(self):
        for i, path in enumerate(("/ws/anything", "/ws/", "/ws/a/b")):
            with self.subTest(path=path):
                ws = self.ws_mqtt("-%d" % i, path)
                ws.send_frame(h.pingreq())
                self.assertEqual(ws.read_packet().type, h.PINGRESP)

    def test_other_paths_404(self):
        for path in ("/other", "/wsx", "/mqtt"):
            with self.subTest(path=path):
                status, _, body = http_get(self.ws_port, path)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")


class ClientCertificates(ListenerTest):
    @classmethod
    def config(cls):
        return config_text(tlsPort="{port2}", tlsHost=h.HOST,
                           tlsInfo=server_tls(verify=True, caFile=cert("ca.pem")))

    @classmethod
    def wait_listeners(cls):
        wait_listener(cls.broker, tls_banner(cls.tls_port), cls.tls_port)

    def test_without_certificate_fails(self):
        r = tls_pub(self.tls_port, self.cid(), "cert/none", "x")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        s = openssl_handshake(self.tls_port, "-tls1_2")
        self.assertNotEqual(s.returncode, 0, s.stdout)

    def test_ca_signed_certificate_works(self):
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("cert/ok", 1)]), [1])
        r = tls_pub(self.tls_port, self.cid(), "cert/ok", "signed", "--cert", cert("client.pem"),
                    "--key", cert("client.key"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([p.payload for p in tcp.wait_for(1)], [b"signed"])
        s = openssl_handshake(self.tls_port, "-tls1_2", "-cert", cert("client.pem"), "-key", cert("client.key"))
        self.assertEqual(s.returncode, 0, s.stdout + s.stderr)

    def test_certificate_of_other_ca_fails(self):
        r = tls_pub(self.tls_port, self.cid(), "cert/other", "x", "--cert", cert("stranger.pem"),
                    "--key", cert("stranger.key"))
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        s = openssl_handshake(self.tls_port, "-tls1_2", "-cert", cert("stranger.pem"), "-key",
                              cert("stranger.key"))
        self.assertNotEqual(s.returncode, 0, s.stdout)


class SecureWebSocket(ListenerTest):
    @classmethod
    def config(cls):
        return config_text(wsPort="{port3}", wsPath="/mqtt", wsTLS=True, tlsInfo=server_tls())

    @classmethod
    def wait_listeners(cls):
        wait_listener(cls.broker, ws_banner(cls.ws_port, "/mqtt"), cls.ws_port)

    def test_paho_wss_exchanges_with_tcp(self):
        ws = self.paho("-wss", transport="websockets", tls=True)
        ws.subscribe("wss/down", 1)
        tcp = self.raw_client("-tcp")
        self.assertEqual(tcp.subscribe([("wss/up", 0)]), [0])
        tcp.send(h.publish_packet("wss/down", b"to-wss"))
        self.assertEqual(ws.wait_messages(1), [("wss/down", b"to-wss", 0)])
        ws.publish("wss/up", b"from-wss", 1)
        self.assertEqual([(p.topic, p.payload) for p in tcp.wait_for(1)], [(b"wss/up", b"from-wss")])


class StartUpFailures(unittest.TestCase):
    def failed_start(self, cfg: str) -> h.Broker:
        b = h.Broker(config=cfg, wait_ready=False)
        b.start()
        self.addCleanup(b.close)
        try:
            b.proc.wait(10.0)
        except subprocess.TimeoutExpired:
            self.fail("quro still running\nstdout:\n%s\nstderr:\n%s" % (b.stdout_text(), b.stderr_text()))
        self.assertEqual(b.stop(), 1, b.stderr_text())
        return b

    def fatal(self, b: h.Broker, msg: str) -> dict:
        es = b.find_logs(msg, level="fatal")
        self.assertEqual(len(es), 1, b.stderr_text())
        return es[0]

    def test_missing_key_file(self):
        key = cert("missing.key")
        b = self.failed_start(config_text(tlsPort="{port2}", tlsInfo=server_tls(keyFile=key)))
        want = "解析X509证书/密钥对时出错: open %s: no such file or directory" % key
        self.assertEqual(self.fatal(b, "新建代理错误")["error"], want)
        e = b.find_logs("新建 tlsConfig 错误", level="error")
        self.assertEqual(len(e), 1, b.stderr_text())
        self.assertTrue(e[0]["error"].startswith("解析X509证书/密钥对时出错: "), e[0])

    def test_empty_ca_file(self):
        b = self.failed_start(config_text(tlsPort="{port2}", tlsInfo=server_tls(caFile=cert("empty.pem"))))
        self.assertEqual(self.fatal(b, "新建代理错误")["error"], "无法解析根ca证书")
        self.assertEqual([e["error"] for e in b.find_logs("新建 tlsConfig 错误", level="error")], ["无法解析根ca证书"])

    def test_tls_port_without_certificate(self):
        b = self.failed_start(config_text(tlsPort="{port2}", tlsInfo={"keyFile": cert("server.key")}))
        self.assertEqual(self.fatal(b, "配置服务器错误")["error"], "tls配置错误，没有证书或密钥文件")
        self.assertEqual(len(b.find_logs("tls配置错误，没有证书或密钥文件", level="error")), 1, b.stderr_text())

    def check_tcp_works(self, b: h.Broker, cid: str) -> None:
        r = h.mosquitto("mosquitto_pub", ["-i", cid, "-h", h.HOST, "-p", str(b.port), "-t", "a/b", "-m", "x"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(b.running())

    def test_wss_missing_certificate(self):
        with h.Broker(config=config_text(wsPort="{port3}", wsPath="/mqtt", wsTLS=True,
                                         tlsInfo=server_tls(certFile=cert("missing.pem")))) as b:
            self.assertTrue(h.wait_until(lambda: ws_banner(b.ports[2], "/mqtt") in b.stdout_text(), 5.0),
                            b.stdout_text())
            h.wait_until(lambda: [e for e in b.log_lines() if e.get("msg", "").startswith("ListenAndServe")], 2.0)
            self.check_tcp_works(b, "e2e4-wss-missing")
            errs = [e for e in b.log_lines() if e.get("msg", "").startswith("ListenAndServe")]
            self.assertEqual(len(errs), 1, b.stderr_text())
            self.assertEqual(errs[0]["level"], "error")

    def test_empty_ws_path(self):
        with h.Broker(config=config_text(wsPort="{port3}", wsPath="")) as b:
            e = b.wait_log("Websocket 侦听路径为空，不启动Websocket侦听器", 5.0)
            self.assertIsNotNone(e, b.stderr_text())
            self.assertEqual(e["level"], "error")
            self.assertEqual(e.get("wsPort"), str(b.ports[2]))
            self.check_tcp_works(b, "e2e4-empty-path")


if __name__ == "__main__":
    unittest.main()
