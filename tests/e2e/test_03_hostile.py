"""Robustness: malformed strings and packets, deep topics, oversized length
declarations, garbage and connection churn. After every case the broker
still runs, a new client connects and a PINGREQ is answered."""

import random
import os
import socket
import struct
import threading
import time
import unittest

import harness as h

MALFORMED = "由于数据包格式错误，客户端已断开连接"


class HostileTest(unittest.TestCase):
    """One broker shared by the tests of a class; each test ends with a
    check that the broker still serves."""

    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)

    def tearDown(self):
        self.assertServes()

    def assertServes(self):
        """The broker runs, and a new client connects and is answered."""
        self.assertTrue(self.broker.running(), "broker exited:\n" + self.broker.stderr_text()[-3000:])
        s = h.connect(self.broker.port, self.cid("-health"))
        try:
            s.sendall(h.pingreq())
            self.assertEqual(h.recv_exact(s, 2, 3.0), h.PINGRESP_BYTES)
        finally:
            s.close()

    def cid(self, suffix: str = "") -> str:
        return "e2e-" + self.id().rsplit(".", 1)[-1] + suffix

    def raw(self) -> socket.socket:
        s = h.open_socket(self.broker.port)
        self.addCleanup(s.close)
        return s

    def connect(self, client_id, **kw) -> socket.socket:
        s = h.connect(self.broker.port, client_id, **kw)
        self.addCleanup(s.close)
        return s

    def raw_client(self, client_id, **kw) -> h.RawClient:
        c = h.RawClient(self.broker.port, client_id, **kw)
        self.addCleanup(c.close)
        return c

    def all_sub(self, suffix="-all") -> h.RawClient:
        """A subscriber to '#'."""
        c = self.raw_client(self.cid(suffix))
        self.assertEqual(c.subscribe([("#", 2)]), [2])
        return c

    def assertLogged(self, msg, since=0, timeout=5.0, **kw) -> dict:
        e = self.broker.wait_log(msg, timeout, since, **kw)
        self.assertIsNotNone(e, "no log entry %r %r; stderr:\n%s" % (msg, kw, self.broker.stderr_text()[-3000:]))
        return e


def not_sys(p: h.Publish) -> bool:
    return not p.topic.startswith(b"$SYS/")


class BadPublishTopics(HostileTest):
    TOPICS = [
        ("plus", b"a/+/b"),
        ("hash", b"a/#"),
        ("bare hash", b"#"),
        ("nul", b"a/\x00b"),
        ("invalid utf-8", b"a/\xff\xfe"),
        ("overlong encoding", b"a/\xc0\xaf"),
        ("surrogate", b"a/\xed\xa0\x80"),
        ("truncated sequence", b"a/\xe4\xb8"),
    ]

    def test_bad_topics_close_client(self):
        sub = self.all_sub()
        for i, (name, topic) in enumerate(self.TOPICS):
            for qos in (0, 1, 2):
                with self.subTest(name, qos=qos):
                    mark = self.broker.log_mark()
                    cid = self.cid("-%d-%d" % (i, qos))
                    s = self.connect(cid)
                    s.sendall(h.publish_packet(topic, b"bad", qos=qos, retain=True, mid=3))
                    self.assertTrue(h.expect_closed(s, 3.0), "not closed, or an answer was sent")
                    self.assertLogged(MALFORMED, since=mark, ClientID=cid)
                    self.assertServes()
        # A good message after them all: it is the only one the subscriber sees.
        ok = self.connect(self.cid("-ok"))
        ok.sendall(h.publish_packet("good/t", b"fine", qos=1, mid=1))
        self.assertEqual(h.read_packet(ok).type, h.PUBACK)
        sub.wait_for(1, pred=not_sys)
        time.sleep(0.3)
        sub.ping()
        self.assertEqual([(p.topic, p.payload) for p in sub.received(not_sys)], [(b"good/t", b"fine")])
        self.assertEqual(sub.violations, [])
        # Nothing was retained either.
        late = self.connect(self.cid("-late"))
        late.sendall(h.subscribe_packet(1, [("a/#", 0)]) + h.pingreq())
        self.assertEqual(h.decode_suback(h.read_packet(late)), (1, [0]))
        self.assertEqual(h.read_packet(late).type, h.PINGRESP)

class BadConnect(HostileTest):
    def check_connack_2(self, client_id):
        s = self.raw()
        s.sendall(h.connect_packet(client_id))
        self.assertEqual(h.recv_exact(s, 4, 3.0), h.connack_bytes(2))
        self.assertTrue(h.expect_closed(s, 3.0))
        self.assertServes()

    def check_closed_silently(self, **kw):
        s = self.raw()
        s.sendall(h.connect_packet(**kw))
        self.assertTrue(h.expect_closed(s, 3.0), "not closed, or a CONNACK was sent")
        self.assertServes()

    def test_client_id_invalid_utf8(self):
        for cid in (b"id-\xff", b"id-\xc3", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80"):
            with self.subTest(cid=cid):
                self.check_connack_2(cid)

    def test_client_id_nul(self):
        self.check_connack_2(b"id\x00x")

    def test_user_name_invalid_utf8(self):
        self.check_closed_silently(client_id=self.cid(), username=b"u\xff")
        self.check_closed_silently(client_id=self.cid("-nul"), username=b"u\x00", password=b"p")

    def test_bad_will_topics(self):
        for name, topic in (("empty", b""), ("plus", b"w/+"), ("hash", b"w/#"), ("bad utf-8", b"w/\xff")):
            with self.subTest(name):
                mark = self.broker.log_mark()
                self.check_closed_silently(client_id=self.cid("-" + name.replace(" ", "")), will_topic=topic,
                                           will_message=b"m")
                self.assertLogged("遗嘱主题格式错误，关闭连接", since=mark)

    def test_no_presence_for_refused(self):
        sub = self.all_sub()
        self.check_connack_2(b"pres\xff")
        self.check_closed_silently(client_id="pres-user", username=b"\xff")
        self.check_closed_silently(client_id="pres-will", will_topic=b"w/#")
        time.sleep(0.3)
        sub.ping()
        # (Notices of other tests' clients may still come.)
        self.assertEqual(sub.received(lambda p: p.topic.rsplit(b"/", 1)[-1].startswith(b"pres")), [])


class WildcardClientIds(HostileTest):
    def test_no_presence_notice(self):
        sub = self.all_sub()
        for cid in ("wild+card", "wild#card", "#", "+/x"):
            with self.subTest(cid=cid):
                mark = self.broker.log_mark()
                s = self.connect(cid)
                s.sendall(h.pingreq())
                self.assertEqual(h.recv_exact(s, 2, 3.0), h.PINGRESP_BYTES)
                e = self.assertLogged("客户端标识含有通配符，不发送上下线通知", since=mark, clientID=cid)
                self.assertEqual(e["level"], "warn")
                s.sendall(h.disconnect())
                self.assertTrue(h.expect_closed(s, 3.0))
        # A plain id afterwards: its notices are the only ones seen.
        s = self.connect(self.cid("-plain"))
        s.close()
        sub.wait_for(2)
        time.sleep(0.3)
        sub.ping()
        topics = [p.topic for p in sub.received()]
        self.assertEqual(topics, [b"$SYS/broker/connection/clients/" + self.cid("-plain").encode()] * 2)


def deep(levels: int, level: bytes = b"a") -> bytes:
    return b"/".join([level] * levels)


class DeepTopics(HostileTest):
    LEVELS = 32768

    def test_deep(self):
        topic = deep(self.LEVELS)
        self.assertEqual(len(topic), 65535)
        plus = deep(self.LEVELS, b"+")

        def view(pubs):
            # Compact: a failure message must not print 64 KiB topics.
            return [("DEEP" if x.topic == topic else x.topic[:40], x.payload, x.qos, x.retain) for x in pubs]

        def barrier(sock):
            # The PINGRESP follows the handling of everything sent before it.
            sock.sendall(h.pingreq())
            self.assertEqual(h.read_packet(sock, 10.0).type, h.PINGRESP)

        d = self.raw_client(self.cid("-deep"))
        self.assertEqual(d.subscribe([(topic, 1)]), [1])
        p = self.raw_client(self.cid("-plus"))
        self.assertEqual(p.subscribe([(plus, 2)]), [2])

        pub = self.connect(self.cid("-pub"))
        pub.sendall(h.publish_packet(topic, b"q0", qos=0))
        barrier(pub)
        for c in (d, p):
            self.assertEqual(view(c.wait_for(1, 10.0)), [("DEEP", b"q0", 0, False)])

        pub.sendall(h.publish_packet(topic, b"kept", qos=1, retain=True, mid=2))
        self.assertEqual(h.read_packet(pub, 10.0).type, h.PUBACK)
        barrier(pub)
        for c in (d, p):
            self.assertEqual(view(c.wait_for(2, 10.0)[1:]), [("DEEP", b"kept", 1, False)])

        # A new '#' subscriber gets the deep retained message.
        a = self.raw_client(self.cid("-all"))
        self.assertEqual(a.subscribe([("#", 2)]), [2])
        self.assertEqual(view(a.wait_for(1, 10.0, pred=not_sys)), [("DEEP", b"kept", 1, True)])

        # UNSUBSCRIBE of the deep filter.
        d.unsubscribe([topic], mid=5)
        pub.sendall(h.publish_packet(topic, b"after", qos=0))
        barrier(pub)
        self.assertEqual(view(a.wait_for(2, 10.0, pred=not_sys)[1:]), [("DEEP", b"after", 0, False)])
        self.assertEqual([x.payload for x in p.wait_for(3, 10.0)], [b"q0", b"kept", b"after"])
        d.ping()
        self.assertEqual(len(d.received()), 2)

        # A client holding deep subscriptions drops its connection.
        h2 = self.raw_client(self.cid("-drop"))
        self.assertEqual(h2.subscribe([(topic, 0), (plus, 0), (topic[:-1] + b"#", 1)]), [0, 0, 1])
        h2.close()
        p.close()
        time.sleep(0.3)

        # The deep retained message can be removed; the broker still serves.
        pub.sendall(h.publish_packet(topic, b"", qos=1, retain=True, mid=3))
        self.assertEqual(h.read_packet(pub, 10.0).type, h.PUBACK)
        barrier(pub)
        late = self.raw_client(self.cid("-late"))
        self.assertEqual(late.subscribe([("#", 0)]), [0])
        late.ping()
        self.assertEqual(view(late.received(not_sys)), [])
        for c in (d, a, late):
            self.assertEqual(c.violations, [])


class Oversized(HostileTest):
    def test_huge_first_packet_closed_at_once(self):
        for first in (b"\x10", b"\x30", b"\x82"):
            with self.subTest(first=first):
                s = self.raw()
                t0 = time.monotonic()
                s.sendall(first + h.encode_varint(268_435_455))
                self.assertTrue(h.expect_closed(s, 5.0))
                self.assertLess(time.monotonic() - t0, 2.0)

    def test_declared_200mb_publish(self):
        """Above maxPacketSize (default 1 MiB) the header alone closes the
        connection; just below it, a partial packet is waited for and costs
        only what arrived."""
        pid = self.broker.proc.pid
        s = self.connect(self.cid())
        s.sendall(h.pingreq())
        self.assertEqual(h.recv_exact(s, 2), h.PINGRESP_BYTES)
        big = self.connect(self.cid("-big"))
        big.sendall(bytes([0x30]) + h.encode_varint(200 * 1024 * 1024) + h.mqtt_str("big/t") + b"x" * 1024)
        self.assertTrue(h.expect_closed(big, 5.0))
        time.sleep(0.2)
        before = h.proc_rss_kb(pid)
        socks = []
        for i in range(5):
            c = self.connect(self.cid("-%d" % i))
            c.sendall(bytes([0x30]) + h.encode_varint((1 << 20) - 10) + h.mqtt_str("big/t") + b"x" * 1024)
            socks.append(c)
        time.sleep(1.0)
        for c in socks:
            self.assertTrue(h.is_open(c, 0.05), "connection with a partial packet closed early")
        after = h.proc_rss_kb(pid)
        self.assertLess(after - before, 8 * 1024, "RSS grew from %d KiB to %d KiB" % (before, after))
        s.sendall(h.pingreq())
        self.assertEqual(h.recv_exact(s, 2), h.PINGRESP_BYTES)
        for c in socks:
            c.close()


class Malformed(HostileTest):
    CASES = [
        ("remaining length of five bytes", b"\x30\xff\xff\xff\xff\x01"),
        ("SUBSCRIBE with flags 0", h.packet(0x80, struct.pack("!H", 1) + h.mqtt_str("a") + b"\x00")),
        ("UNSUBSCRIBE with flags 0", h.packet(0xA0, struct.pack("!H", 1) + h.mqtt_str("a"))),
        ("PUBREL with flags 0", h.packet(0x60, struct.pack("!H", 1))),
        ("PINGREQ with flags", b"\xc1\x00"),
        ("truncated SUBSCRIBE filter", h.packet(0x82, struct.pack("!H", 1) + b"\x00\x10ab")),
        ("SUBSCRIBE without QoS byte", h.packet(0x82, struct.pack("!H", 1) + h.mqtt_str("a/b"))),
        ("truncated PUBLISH topic", h.packet(0x30, b"\x00\x09abc")),
        ("PUBLISH QoS 1 without id", h.packet(0x32, h.mqtt_str("t") + b"\x01")),
        ("PUBACK too long", h.packet(0x40, b"\x00\x01\x00")),
        ("reserved type 0", b"\x00\x00"),
        ("reserved type 15", b"\xf0\x00"),
        ("DISCONNECT with body", h.packet(0xE0, b"\x00")),
    ]

    def test_cases(self):
        for i, (name, data) in enumerate(self.CASES):
            with self.subTest(name):
                mark = self.broker.log_mark()
                cid = self.cid("-%d" % i)
                s = self.connect(cid)
                s.sendall(data)
                self.assertTrue(h.expect_closed(s, 3.0), "not closed, or an answer was sent")
                self.assertLogged("读取数据包错误", since=mark, ClientID=cid)
                self.assertServes()

    def test_will_after_protocol_error(self):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("perr/#", 1)]), [1])
        for i, data in enumerate((b"\x30\xff\xff\xff\xff\x01", h.publish_packet("a/#", b"x"))):
            s = self.connect(self.cid("-%d" % i), will_topic="perr/%d" % i, will_message="w", will_qos=1)
            s.sendall(data)
            self.assertTrue(h.expect_closed(s, 3.0))
        got = sub.wait_for(2)
        self.assertEqual(sorted(p.topic for p in got), [b"perr/0", b"perr/1"])
        self.assertEqual(sub.violations, [])

    # A client closed for a malformed packet is closed twice (by the packet's
    # handling, then by its read loop ending); only one offline notice may
    # come of it. Timing decides, so several clients are tried.
    def test_one_offline_notice_after_malformed(self):
        prefix = "$SYS/broker/connection/clients/" + self.cid("-c")
        sub = self.raw_client(self.cid("-sub"))
        sub.subscribe([("$SYS/broker/connection/clients/+", 0)])
        n = 6
        for i in range(n):
            s = self.connect(self.cid("-c%d" % i))
            s.sendall(h.publish_packet("a/+", b"x"))
            self.assertTrue(h.expect_closed(s, 3.0))
        sub.wait_for(3 * n, 1.5)
        sub.ping()
        offline = [p.topic for p in sub.received()
                   if b'"online":false' in p.payload and p.topic.startswith(prefix.encode())]
        self.assertEqual(sorted(offline), sorted((prefix + "%d" % i).encode() for i in range(n)))

    def test_invalid_filters_close(self):
        for i, data in enumerate((h.subscribe_packet(1, [(b"a/\xff", 0)]), h.unsubscribe_packet(1, [b"a\x00"]))):
            with self.subTest(i=i):
                mark = self.broker.log_mark()
                cid = self.cid("-%d" % i)
                s = self.connect(cid)
                s.sendall(data)
                self.assertTrue(h.expect_closed(s, 3.0))
                self.assertLogged(MALFORMED, since=mark, ClientID=cid)

    def test_random_garbage(self):
        pid = self.broker.proc.pid
        time.sleep(0.2)
        baseline = h.proc_fd_count(pid)
        rng = random.Random(20240611)
        socks = []
        for i in range(50):
            s = h.connect(self.broker.port, self.cid("-%d" % i))
            socks.append(s)
            n = rng.randint(1, 3000)
            try:
                s.sendall(bytes(rng.getrandbits(8) for _ in range(n)))
            except OSError:
                pass
        time.sleep(0.5)
        # The broker still works meanwhile.
        c = self.connect(self.cid("-probe"))
        c.sendall(h.pingreq())
        self.assertEqual(h.recv_exact(c, 2, 3.0), h.PINGRESP_BYTES)
        c.close()
        for s in socks:
            s.close()
        ok = h.wait_until(lambda: h.proc_fd_count(pid) <= baseline + 2, 8.0)
        self.assertTrue(ok, "descriptors: baseline %d, now %d" % (baseline, h.proc_fd_count(pid)))

    def test_garbage_before_connect(self):
        rng = random.Random(7)
        for i in range(30):
            s = self.raw()
            try:
                s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 500))))
            except OSError:
                pass
            s.close()


class SlowSubscriber(HostileTest):
    # A subscriber that stops reading (keep-alive 0) may hold up the worker
    # delivering to it only for a bounded time: it is then closed, and the
    # clients on that worker's lane are served again.
    def test_stalled_subscriber_does_not_stall_others(self):
        sleeper = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sleeper.connect((h.HOST, self.broker.port))
            sleeper.sendall(h.connect_packet(self.cid("-sleeper"), keepalive=0))
            self.assertEqual(h.recv_exact(sleeper, 4), h.connack_bytes(0))
            sleeper.sendall(h.subscribe_packet(1, [("flood/#", 0)]))
            self.assertEqual(h.read_packet(sleeper).type, h.SUBACK)
            pub = self.connect(self.cid("-flood"), keepalive=0)
            before = h.proc_rss_kb(self.broker.proc.pid)
            pub.settimeout(0.5)
            payload = b"x" * 60000
            sent = 0
            try:
                for _ in range(800):  # 48 MB
                    pub.sendall(h.publish_packet("flood/t", payload))
                    sent += 1
            except socket.timeout:
                pass
            time.sleep(0.5)
            # The publisher is held back while the sleeper's output is at
            # its limit: the broker does not take in the whole flood.
            self.assertLess(sent, 600, "the broker read the whole flood")
            # Sanitizers keep freed memory (and ThreadSanitizer shadows every byte).
            if "ASAN_OPTIONS" not in os.environ and "TSAN_OPTIONS" not in os.environ:
                grown = h.proc_rss_kb(self.broker.proc.pid) - before
                self.assertLess(grown, 16 * 1024, "RSS grew by %d KiB" % grown)
            stalled = []
            for i in range(16):
                try:
                    c = h.connect(self.broker.port, self.cid("-probe%d" % i), timeout=8.0)
                    try:
                        c.sendall(h.pingreq())
                        h.recv_exact(c, 2, 8.0)
                    finally:
                        c.close()
                except (TimeoutError, h.ConnectionClosed, OSError):
                    stalled.append(i)
            self.assertEqual(stalled, [])
            # The sleeper is given up after its stall limit, and the
            # publisher is served again.
            pub.settimeout(10.0)
            pub.sendall(h.pingreq())
            self.assertEqual(h.recv_exact(pub, 2, 10.0), h.PINGRESP_BYTES)
            deadline = time.monotonic() + 15.0
            eof = False
            while not eof and time.monotonic() < deadline:
                sleeper.settimeout(1.0)
                try:
                    eof = not sleeper.recv(1 << 20)
                except socket.timeout:
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    eof = True
            self.assertTrue(eof, "the stalled subscriber was not closed")
        finally:
            sleeper.close()
            time.sleep(0.3)


class Churn(HostileTest):
    N = 200

    def test_wills(self):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("churn/w/#", 2)]), [2])
        errors = []
        lock = threading.Lock()
        next_i = iter(range(self.N))

        def worker():
            while True:
                with lock:
                    i = next(next_i, None)
                if i is None:
                    return
                try:
                    s = h.connect(self.broker.port, self.cid("-%d" % i), will_topic="churn/w/%d" % (i % 7),
                                  will_message="w%d" % i, will_qos=i % 3, will_retain=bool(i % 2))
                    if i % 2:
                        # Reset instead of an orderly close.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                except Exception as e:  # noqa: BLE001
                    with lock:
                        errors.append("%d: %r" % (i, e))

        t0 = time.monotonic()
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30.0)
        self.assertEqual(errors, [])
        got = sub.wait_for(self.N, 10.0)
        self.assertLess(time.monotonic() - t0, 15.0)
        time.sleep(0.3)
        sub.ping()
        got = sub.received()
        self.assertEqual(sorted(p.payload.decode() for p in got), sorted("w%d" % i for i in range(self.N)))
        by_payload = {p.payload.decode(): p for p in got}
        for i in range(self.N):
            p = by_payload["w%d" % i]
            self.assertEqual(p.qos, i % 3)
            self.assertEqual(p.topic, b"churn/w/%d" % (i % 7))
        self.assertEqual(sub.violations, [])
        # Retained wills were not kept.
        late = self.connect(self.cid("-late"))
        late.sendall(h.subscribe_packet(1, [("churn/#", 0)]) + h.pingreq())
        self.assertEqual(h.decode_suback(h.read_packet(late)), (1, [0]))
        self.assertEqual(h.read_packet(late).type, h.PINGRESP)


class Limits(HostileTest):
    """What one client may hold, set small: each breach is answered as MQTT
    3.1.1 allows and logged once per client."""

    # A retained message on lim/rN with 100 bytes costs 6 + 100 + 128 + 2 * 128
    # = 490 bytes of maxRetainedBytes: two fit, a third does not.
    CONFIG = {"workerNum": 8, "maxPacketSize": 4096, "maxRetainedSize": 100, "maxRetainedBytes": 1000,
              "maxAwaitingRel": 3, "maxSubscriptions": 3}

    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker(config=cls.CONFIG).start()
        cls.addClassCleanup(cls.broker.close)

    def logs_of(self, cid, msg, since):
        return [e for e in self.broker.find_logs(msg, since) if e.get("ClientID") == cid]

    def test_packet_over_max_packet_size_closes_the_connection(self):
        mark = self.broker.log_mark()
        ok = self.connect(self.cid("-ok"))
        ok.sendall(h.publish_packet("lim/p", b"x" * 4000, qos=1, mid=1))  # 4,012 bytes in all
        self.assertEqual(h.read_packet(ok).type, h.PUBACK)
        s = self.connect(self.cid())
        # The header alone is refused: the rest of the body never comes.
        s.sendall(bytes([0x32]) + h.encode_varint(4094) + h.mqtt_str("lim/p"))  # 4,097 bytes declared
        self.assertTrue(h.expect_closed(s, 5.0))
        e = self.assertLogged("读取数据包错误", mark, ClientID=self.cid())
        self.assertIn("packet too large", e["error"])

    def test_retained_beyond_the_limits_is_delivered_not_kept(self):
        mark = self.broker.log_mark()
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("lim/#", 0)]), [0])
        pub = self.connect(self.cid())
        cases = [  # topic, payload bytes, kept afterwards
            ("lim/r1", 100, ["lim/r1"]),
            ("lim/big", 101, ["lim/r1"]),  # over maxRetainedSize
            ("lim/big", 500, ["lim/r1"]),  # again: not logged again
            ("lim/r2", 100, ["lim/r1", "lim/r2"]),
            ("lim/r3", 100, ["lim/r1", "lim/r2"]),  # over maxRetainedBytes
            ("lim/r3", 50, ["lim/r1", "lim/r2"]),  # again
            ("lim/r1", 0, ["lim/r2"]),  # removing always works
            ("lim/r3", 100, ["lim/r2", "lim/r3"]),  # room again
        ]
        for i, (topic, n, kept) in enumerate(cases, start=1):
            with self.subTest(topic=topic, n=n):
                pub.sendall(h.publish_packet(topic, b"x" * n, qos=1, retain=True, mid=i))
                self.assertEqual(h.decode_mid(h.read_packet(pub)), i)
                # Delivered to the current subscriber either way.
                got = sub.wait_for(i, 5.0, pred=not_sys)
                self.assertEqual(len(got), i)
                self.assertEqual((got[-1].topic, len(got[-1].payload)), (topic.encode(), n))
                late = self.raw_client(self.cid("-late%d" % i))
                self.assertEqual(late.subscribe([("lim/#", 0)]), [0])
                late.ping()
                self.assertEqual(sorted(p.topic.decode() for p in late.received(not_sys)), kept)
                late.close()
        errors = [e["error"] for e in self.logs_of(self.cid(), "保留消息时出错", mark)]
        self.assertEqual(len(errors), 2, errors)
        self.assertIn("maxRetainedSize", errors[0])
        self.assertIn("maxRetainedBytes", errors[1])

    def test_subscription_beyond_the_limit_is_refused_in_the_suback(self):
        mark = self.broker.log_mark()
        c = self.raw_client(self.cid())
        self.assertEqual(c.subscribe([("s/a", 0), ("s/b", 1), ("s/c", 2)], mid=1), [0, 1, 2])
        # A filter held already is no new one; the fourth and fifth are refused.
        self.assertEqual(c.subscribe([("s/a", 1), ("s/d", 0), ("s/e", 0)], mid=2), [1, 0x80, 0x80])
        self.assertEqual(c.subscribe([("s/f", 0)], mid=3), [0x80])
        c.unsubscribe(["s/a"], mid=4)
        self.assertEqual(c.subscribe([("s/d", 0)], mid=5), [0])
        self.assertEqual(len(self.logs_of(self.cid(), "订阅错误", mark)), 1)

    def test_qos2_beyond_max_awaiting_rel_closes_the_connection(self):
        mark = self.broker.log_mark()
        s = self.connect(self.cid())
        for mid in (1, 2, 3):
            s.sendall(h.publish_packet("lim/q2", b"m", qos=2, mid=mid))
            p = h.read_packet(s)
            self.assertEqual((p.type, h.decode_mid(p)), (h.PUBREC, mid))
        # A released id makes room again.
        s.sendall(h.pubrel(1))
        self.assertEqual(h.read_packet(s).type, h.PUBCOMP)
        s.sendall(h.publish_packet("lim/q2", b"m", qos=2, mid=4))
        self.assertEqual(h.decode_mid(h.read_packet(s)), 4)
        # Two more at once: the first beyond the limit closes, logged once.
        s.sendall(h.publish_packet("lim/q2", b"m", qos=2, mid=5) + h.publish_packet("lim/q2", b"m", qos=2, mid=6))
        self.assertTrue(h.expect_closed(s, 5.0))
        self.assertIsNotNone(self.broker.wait_log("由于过多的 awaiting_rel,丢弃qos2的数据包", 5.0, mark,
                                                  ClientID=self.cid()))
        time.sleep(0.2)
        self.assertEqual(len(self.logs_of(self.cid(), "由于过多的 awaiting_rel,丢弃qos2的数据包", mark)), 1)


if __name__ == "__main__":
    unittest.main()
