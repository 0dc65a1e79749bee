"""Plugins: the authenticators (local database, rule file, outside HTTP
service) and the local message store bridge."""

import http.server
import os
import queue
import signal
import socket
import sqlite3
import struct
import threading
import time
import unittest
import urllib.parse

import harness as h

ADMIN = "quro"
ADMIN_PW = os.environ.get("ADMIN_INIT_PASSWORD") or "wexhalm"
REFUSED = 0x80


# ---------------------------------------------------------------------------
# Helpers.

class FileBroker(h.Broker):
    """A Broker whose working directory gets extra files (path relative to
    the working directory -> text) before the process starts."""

    def __init__(self, files=None, **kw):
        super().__init__(**kw)
        self._files = dict(files or {})

    def command(self):
        # start() calls this once the working directory exists, right
        # before the process is started.
        for rel, text in self._files.items():
            p = self.path(rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)
        return super().command()


def open_db(broker) -> sqlite3.Connection:
    db = sqlite3.connect(broker.path("data", "quro.db"), timeout=10.0, isolation_level=None)
    db.text_factory = bytes
    return db


def db_exec(broker, sql, args=()):
    db = open_db(broker)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def add_user(broker, name):
    """A user row with the administrator's password."""
    db_exec(broker, "insert into user(username,password) select ?, password from user where username=?",
            (name, ADMIN))


def add_topic(broker, name, user):
    db_exec(broker, "insert into topic(name,username,description) values(?,?,?)", (name, user, "e2e"))


_M64 = (1 << 64) - 1
_P1, _P2, _P3, _P4, _P5 = (11400714785074694791, 14029467366897019727, 1609587929392839161,
                           9650029242287828579, 2870177450012600261)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M64


def _round(acc, v):
    return (_rotl((acc + v * _P2) & _M64, 31) * _P1) & _M64


def xxh64(data: bytes, seed: int = 0) -> int:
    """XXH64 (what maps a client id to its worker lane)."""
    n, i = len(data), 0
    if n >= 32:
        v = [(seed + _P1 + _P2) & _M64, (seed + _P2) & _M64, seed, (seed - _P1) & _M64]
        while i + 32 <= n:
            for k in range(4):
                v[k] = _round(v[k], struct.unpack_from("<Q", data, i + 8 * k)[0])
            i += 32
        acc = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M64
        for k in range(4):
            acc = ((acc ^ _round(0, v[k])) * _P1 + _P4) & _M64
    else:
        acc = (seed + _P5) & _M64
    acc = (acc + n) & _M64
    while i + 8 <= n:
        acc ^= _round(0, struct.unpack_from("<Q", data, i)[0])
        acc = (_rotl(acc, 27) * _P1 + _P4) & _M64
        i += 8
    if i + 4 <= n:
        acc ^= (struct.unpack_from("<I", data, i)[0] * _P1) & _M64
        acc = (_rotl(acc, 23) * _P2 + _P3) & _M64
        i += 4
    while i < n:
        acc ^= (data[i] * _P5) & _M64
        acc = (_rotl(acc, 11) * _P1) & _M64
        i += 1
    acc ^= acc >> 33
    acc = (acc * _P2) & _M64
    acc ^= acc >> 29
    acc = (acc * _P3) & _M64
    acc ^= acc >> 32
    return acc


WORKERS = 8


def lane(cid: str) -> int:
    return xxh64(cid.encode()) % WORKERS


class PluginTest(unittest.TestCase):
    """One broker shared by the tests of a class."""

    config: dict = {}
    files: dict = {}

    @classmethod
    def setUpClass(cls):
        cls.broker = FileBroker(files=cls.files, config=dict(cls.config, workerNum=WORKERS)).start()
        cls.addClassCleanup(cls.broker.close)

    def cid(self, suffix: str = "") -> str:
        return "e2e-" + self.id().rsplit(".", 1)[-1] + suffix

    def sock(self, s: socket.socket) -> socket.socket:
        self.addCleanup(s.close)
        return s

    def raw_client(self, client_id, **kw) -> h.RawClient:
        c = h.RawClient(self.broker.port, client_id, **kw)
        self.addCleanup(c.close)
        return c

    def refused_connect(self, client_id, **kw):
        """CONNACK 5, then the connection closes."""
        s = self.sock(h.connect(self.broker.port, client_id, expect_code=5, **kw))
        self.assertTrue(h.expect_closed(s, 3.0), "refused connection not closed")

    def publish_answer(self, c: h.RawClient, topic, payload=b"x", mid=1) -> bool:
        """QoS 1 PUBLISH followed by PINGREQ: the PUBACK comes first, refused
        or not. True when the publication was accepted: no refusal was
        logged for it (the refusal is logged before the PUBACK is sent)."""
        mark = self.broker.log_mark()
        c.send(h.publish_packet(topic, payload, qos=1, mid=mid) + h.pingreq())
        self.assertEqual(h.decode_mid(c.expect(h.PUBACK, 5.0)), mid)
        c.expect(h.PINGRESP, 5.0)
        return not self.broker.find_logs("发布主题身份验证失败", since=mark, TopicName=topic)


# ---------------------------------------------------------------------------
# "authlocal": users and topics of the local database.

class AuthLocal(PluginTest):
    config = {"plugins": {"auth": "authlocal"}}

    def test_admin_wrong_password_refused(self):
        self.refused_connect(self.cid(), username=ADMIN, password=ADMIN_PW + "x")
        self.refused_connect(self.cid("-nopw"), username=ADMIN)
        self.refused_connect(self.cid("-anon"))
        self.refused_connect(self.cid("-unknown"), username="nobody", password=ADMIN_PW)

    def test_password_guessing_is_throttled_per_address(self):
        # Guesses from 127.0.0.2: after the first few, CONNECTs are refused
        # without a check, the right password from there too; the right
        # password from another address connects.
        def connack(source, password):
            s = self.sock(socket.create_connection((h.HOST, self.broker.port), timeout=5.0,
                                                   source_address=(source, 0)))
            s.sendall(h.connect_packet("e2e-guess", username=ADMIN, password=password))
            return h.recv_exact(s, 4, 5.0)[3]

        mark = self.broker.log_mark()
        codes = [connack("127.0.0.2", "guess-%d" % i) for i in range(40)]
        self.assertEqual(set(codes), {5})
        self.assertEqual(connack("127.0.0.2", ADMIN_PW), 5)
        self.assertEqual(len(self.broker.find_logs("登录失败次数过多, 拒绝登录", since=mark)), 1)
        self.assertEqual(connack("127.0.0.3", ADMIN_PW), 0)

    def test_admin_publishes_anywhere(self):
        sub = self.raw_client(self.cid("-sub"), username=ADMIN, password=ADMIN_PW)
        self.assertEqual(sub.subscribe([("any/where/+", 1), ("_x%/#", 1)]), [1, 1])
        pub = self.raw_client(self.cid("-pub"), username=ADMIN, password=ADMIN_PW)
        self.assertTrue(self.publish_answer(pub, "any/where/x", b"hello", mid=7))
        self.assertTrue(self.publish_answer(pub, "_x%/y", b"odd", mid=8))
        got = sub.wait_for(2, 5.0)
        self.assertEqual(sorted((p.topic, p.payload) for p in got),
                         [(b"_x%/y", b"odd"), (b"any/where/x", b"hello")])

    def test_user_added_while_running(self):
        name = "bob-" + self.cid()
        self.refused_connect(self.cid("-before"), username=name, password=ADMIN_PW)
        add_user(self.broker, name)
        c = self.raw_client(self.cid(), username=name, password=ADMIN_PW)
        c.ping()
        self.refused_connect(self.cid("-wrong"), username=name, password="not-" + ADMIN_PW)

    def test_topic_prefix_rule(self):
        add_user(self.broker, "alice")
        add_topic(self.broker, "alice/room1", "alice")
        allowed = ["alice/room1", "alice", "ALICE/Room1", "a"]
        refused = ["_lice/room1", "alice%", "alice/room1/x", "alice/room2", "bob/room1"]
        sub = self.raw_client(self.cid("-sub"), username=ADMIN, password=ADMIN_PW)
        self.assertEqual(sub.subscribe([(t, 1) for t in allowed + refused]), [1] * len(allowed + refused))
        alice = self.raw_client(self.cid("-alice"), username="alice", password=ADMIN_PW)
        mark = self.broker.log_mark()
        for i, t in enumerate(refused + allowed, start=1):
            with self.subTest(topic=t):
                self.assertEqual(self.publish_answer(alice, t, t.encode(), mid=i), t in allowed)
        # A last allowed message: once it has come, everything before it has.
        self.assertTrue(self.publish_answer(alice, "alice/room1", b"end", mid=99))
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"end" for p in sub.received()), 5.0))
        got = sub.received()
        self.assertEqual(sorted(p.payload for p in got), sorted([t.encode() for t in allowed] + [b"end"]))
        for t in refused:
            e = self.broker.find_logs("发布主题身份验证失败", since=mark, TopicName=t)
            self.assertEqual(len(e), 1, "no single refusal log for %r:\n%s" % (t, self.broker.stderr_text()))
            self.assertEqual(e[0]["level"], "error")
            self.assertEqual(e[0]["ClientID"], self.cid("-alice"))
        for t in allowed:
            self.assertEqual(self.broker.find_logs("发布主题身份验证失败", since=mark, TopicName=t), [])

        # Subscribe follows the same rule; refusals are 0x80.
        codes = alice.subscribe([("alice/room1", 1), ("ALICE", 0), ("_lice/room1", 1), ("bob/#", 1),
                                 ("alice%", 2), ("alice/room1", 2)], mid=5)
        self.assertEqual(codes, [1, 0, REFUSED, REFUSED, REFUSED, 2])

    def test_other_user_gets_nothing(self):
        add_user(self.broker, "carol")
        add_topic(self.broker, "carol/t", "carol")
        dave = "dave-" + self.cid()
        add_user(self.broker, dave)
        c = self.raw_client(self.cid(), username=dave, password=ADMIN_PW)
        self.assertFalse(self.publish_answer(c, "carol/t"))
        self.assertEqual(c.subscribe([("carol/t", 0), ("carol/#", 0)]), [REFUSED, REFUSED])
        # A topic registered while the broker runs counts at once.
        add_topic(self.broker, dave + "/x", dave)
        self.assertTrue(self.publish_answer(c, dave + "/x", mid=2))
        self.assertEqual(c.subscribe([(dave + "/x", 1)], mid=3), [1])

    def test_shared_filter_granted_as_its_filter(self):
        frank = "frank-" + self.cid()
        add_user(self.broker, frank)
        add_topic(self.broker, frank + "/room1", frank)
        c = self.raw_client(self.cid(), username=frank, password=ADMIN_PW)
        filters = [frank + "/room1", frank, "other/x", frank + "#"]
        plain = c.subscribe([(f, 1) for f in filters], mid=1)
        self.assertEqual(plain, [1, 1, REFUSED, REFUSED])
        self.assertEqual(c.subscribe([("$share/g/" + f, 1) for f in filters], mid=2), plain)
        self.assertEqual(c.subscribe([("$share/bad group/" + frank, 1), ("$share/g", 1)], mid=3),
                         [REFUSED, REFUSED])
        self.assertTrue(self.publish_answer(c, frank + "/room1", b"both", mid=4))
        c.ping()
        got = c.wait_for(2, 5.0, pred=lambda p: p.payload == b"both")
        self.assertEqual(sorted(p.topic for p in got), [(frank + "/room1").encode()] * 2)  # plain and shared
        # Wildcards are granted inside the user's own namespace only.
        self.assertEqual(c.subscribe([(frank + "/#", 1), ("other/#", 1), ("$share/g/" + frank + "/+", 1),
                                      ("+/room1", 1)], mid=5), [1, REFUSED, 1, REFUSED])

    def test_presence_topics_only_for_the_administrator(self):
        grace = "grace-" + self.cid()
        add_user(self.broker, grace)
        add_topic(self.broker, grace + "/t", grace)
        user = self.raw_client(self.cid("-user"), username=grace, password=ADMIN_PW)
        presence = ["$SYS/broker/connection/clients/+", "$SYS/broker/connection/clients/" + self.cid("-new"),
                    "$SYS/#", "#", "+/broker/connection/clients/+", "$share/g/$SYS/broker/connection/clients/+"]
        self.assertEqual(user.subscribe([(f, 0) for f in presence]), [REFUSED] * len(presence))
        admin = self.raw_client(self.cid("-admin"), username=ADMIN, password=ADMIN_PW)
        self.assertEqual(admin.subscribe([(presence[0], 0), (presence[-1], 0)]), [0, 0])
        self.raw_client(self.cid("-new"), username=grace, password=ADMIN_PW)
        topic = ("$SYS/broker/connection/clients/" + self.cid("-new")).encode()
        self.assertEqual(len(admin.wait_for(2, 5.0, pred=lambda p: p.topic == topic)), 2)
        user.ping()
        self.assertEqual(user.received(), [])

    def test_will_gets_the_publish_check(self):
        erin = "erin-" + self.cid()
        add_user(self.broker, erin)
        add_topic(self.broker, erin + "/w", erin)
        sub = self.raw_client(self.cid("-sub"), username=ADMIN, password=ADMIN_PW)
        self.assertEqual(sub.subscribe([("secret/w", 0), (erin + "/w", 0)]), [0, 0])
        mark = self.broker.log_mark()
        for topic in ("secret/w", erin + "/w"):
            s = h.connect(self.broker.port, self.cid("-" + topic.replace("/", "_")), username=erin,
                          password=ADMIN_PW, will_topic=topic, will_message="bye")
            s.close()  # no DISCONNECT: the will is due
        got = sub.wait_for(1, 5.0)
        self.assertEqual([(p.topic, p.payload) for p in got], [((erin + "/w").encode(), b"bye")])
        self.assertIsNotNone(self.broker.wait_log("遗嘱主题身份验证失败", 3.0, since=mark))
        time.sleep(0.3)
        self.assertEqual(len(sub.received()), 1)


# ---------------------------------------------------------------------------
# "authfile": the rules of ./plugin/auth/authfile/acl.conf.

ACL_PATH = "plugin/auth/authfile/acl.conf"

ACL_RULES = """\
allow clientid watcher 1 #
# The documented examples.
allow clientid * 1 devices/%c/cmd/#
allow clientid * 2 devices/%c/#
deny clientid * 3 devices/#
// Everybody may use a/b; bob may use nothing else below a/.
allow username * 3 a/b
; comment
deny username bob 3 a/#
* Every other topic is open to everybody.
allow clientid * 3 #
"""


class AuthFile(PluginTest):
    config = {"plugins": {"auth": "authfile"}}
    files = {ACL_PATH: ACL_RULES}

    # (client id, user name, topic, may publish, may subscribe)
    TABLE = [
        ("dev1", None, "devices/dev1/cmd/reboot", False, True),
        ("dev1", None, "devices/dev1/cmd/#", None, True),
        ("dev1", None, "devices/dev1/status", True, False),
        ("dev1", None, "devices/dev1/a/b", True, False),
        ("dev1", None, "devices/dev2/status", False, False),
        ("dev1", None, "devices/dev2/cmd/go", False, False),
        ("dev1", None, "devices/#", None, False),
        ("dev1", None, "devices/+/cmd/#", None, False),
        ("dev1", None, "+/+/cmd/#", None, False),
        ("dev1", None, "devices/dev1/cmd/+", None, True),
        ("dev1", None, "$share/g/devices/dev1/cmd/#", None, True),
        ("dev1", None, "$share/g/devices/+/cmd/#", None, False),
        ("dev1", None, "$share/bad group/devices/dev1/cmd/#", None, False),
        ("dev2", None, "devices/dev2/cmd/go", False, True),
        ("dev2", None, "devices/dev2/status", True, False),
        ("c-alice", "alice", "a/b", True, True),
        ("c-alice", "alice", "a/c", True, True),
        ("c-bob", "bob", "a/b", True, True),
        ("c-bob", "bob", "a/c", False, False),
        ("c-bob", "bob", "a/#", None, False),
        ("c-bob", "bob", "a/+", None, False),
        ("c-bob", "bob", "$share/g/a/b", None, True),
        ("c-alice", "alice", "a/+", None, True),
        ("c-bob", "bob", "b/c", True, True),
        ("c-anon", None, "other/x", True, True),
        ("c-anon", None, "$share/g/other/x", None, True),
        ("c-anon", None, "$SYS/broker/connection/clients/+", None, True),
        ("c-anon", None, "#", None, False),  # would read the devices' topics
        ("c-anon", None, "+/+/cmd/#", None, False),
    ]

    def test_connect_always_allowed(self):
        c = self.raw_client(self.cid(), username="whoever", password="anything")
        c.ping()

    def test_rules_end_to_end(self):
        watcher = self.raw_client("watcher")
        self.assertEqual(watcher.subscribe([("#", 1)]), [1])
        clients = {}
        expected = []
        mark = self.broker.log_mark()
        for n, (cid, user, topic, pub, sub) in enumerate(self.TABLE, start=1):
            if cid not in clients:
                kw = {"username": user} if user else {}
                clients[cid] = self.raw_client(cid, **kw)
            c = clients[cid]
            with self.subTest(cid=cid, topic=topic, action="subscribe"):
                self.assertEqual(c.subscribe([(topic, 0)], mid=n), [0 if sub else REFUSED])
                if sub:
                    c.unsubscribe([topic], mid=n)
            if pub is None:
                continue
            payload = ("%s|%s" % (cid, topic)).encode()
            with self.subTest(cid=cid, topic=topic, action="publish"):
                self.assertEqual(self.publish_answer(c, topic, payload, mid=n), pub)
            if pub:
                expected.append((topic.encode(), payload))
            else:
                self.assertEqual(len(self.broker.find_logs("发布主题身份验证失败", since=mark, TopicName=topic,
                                                           ClientID=cid)), 1)
        self.assertTrue(self.publish_answer(clients["c-anon"], "other/end", b"end", mid=999))
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"end" for p in watcher.received()), 5.0))
        # Presence notices ("$SYS/...") reach "#" too in this broker: not counted.
        got = [(p.topic, p.payload) for p in watcher.received()
               if p.payload != b"end" and not p.topic.startswith(b"$")]
        self.assertEqual(sorted(got), sorted(expected))


class RefusedPublish(PluginTest):
    """A publication the authenticator refuses is acknowledged and dropped."""
    config = {"plugins": {"auth": "authfile", "bridge": "local"}}
    files = {ACL_PATH: "deny clientid * 2 closed/#\nallow clientid * 3 #\n"}

    def mosquitto_pub(self, suffix, topic, payload, qos):
        t0 = time.monotonic()
        r = h.mosquitto("mosquitto_pub", ["-i", self.cid(suffix), "-h", h.HOST, "-p", str(self.broker.port),
                                          "-t", topic, "-m", payload, "-q", str(qos)], timeout=5.0)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertLess(time.monotonic() - t0, 3.0)

    def test_mosquitto_pub_returns_and_nothing_is_routed_or_stored(self):
        closed, opened = "closed/" + self.cid(), "open/" + self.cid()
        add_topic(self.broker, closed, "someone")
        add_topic(self.broker, opened, "someone")
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([(closed, 2), (opened, 2)]), [2, 2])
        mark = self.broker.log_mark()
        self.mosquitto_pub("-q1", closed, "refused 1", 1)
        self.mosquitto_pub("-q2", closed, "refused 2", 2)
        # An allowed one last: once it has come, the refused ones would have.
        self.mosquitto_pub("-ok", opened, "allowed", 1)
        self.assertEqual([p.payload for p in sub.wait_for(1, 5.0)], [b"allowed"])
        stored = db_exec(self.broker, "select topic_name,content from message where topic_name in (?,?)",
                         (closed, opened))
        self.assertEqual(stored, [(opened.encode(), b"allowed")])
        self.assertEqual(len(self.broker.find_logs("发布主题身份验证失败", since=mark, TopicName=closed)), 2)
        self.assertEqual(self.broker.find_logs("找不到PUBREL messageID", since=mark), [])


class AuthFileStartUp(unittest.TestCase):
    def run_with_rules(self, rules: str) -> FileBroker:
        b = FileBroker(files={ACL_PATH: rules}, config={"plugins": {"auth": "authfile"}}, wait_ready=False)
        b.start()
        self.addCleanup(b.close)
        return b

    def test_malformed_line_stops_start_up(self):
        cases = [
            ("allow clientid * 4 a/b", "allow clientid * 4 a/b"),
            ("  permit   username bob 3 a/#  ", "permit   username bob 3 a/#"),
            ("allow user bob 3 a/#", "allow user bob 3 a/#"),
            ("allow clientid * 3", "allow clientid * 3"),
        ]
        started = [(self.run_with_rules("allow clientid * 1 x/#\n" + line + "\nallow clientid * 3 #\n"), shown)
                   for line, shown in cases]
        for b, shown in started:
            with self.subTest(line=shown):
                try:
                    rc = b.proc.wait(10.0)
                except Exception:
                    self.fail("quro did not exit; stdout:\n%s" % b.stdout_text())
                self.assertNotEqual(rc, 0)
                self.assertIn('"%s" format is error' % shown, b.stderr_text())
                self.assertNotIn("启动客户端侦听器", b.stdout_text())
                self.assertFalse(h.port_open(b.port))

    def test_rules_end_at_empty_line(self):
        b = self.run_with_rules("allow clientid * 3 a/#\n\nthis line is not a rule\n")
        b.wait_ready()
        c = h.RawClient(b.port, "c1")
        self.addCleanup(c.close)
        self.assertEqual(c.subscribe([("a/b", 0), ("b/c", 0)]), [0, REFUSED])

    def test_shared_filter_checked_as_its_filter(self):
        b = self.run_with_rules("allow clientid * 1 a/#\n")
        b.wait_ready()
        c = h.RawClient(b.port, "c1")
        self.addCleanup(c.close)
        self.assertEqual(c.subscribe([("a/b", 0), ("$share/g/a/b", 0), ("b/c", 0), ("$share/g/b/c", 0),
                                      ("$share/bad group/a/b", 0)]),
                         [0, 0, REFUSED, REFUSED, REFUSED])


# ---------------------------------------------------------------------------
# "authhttp": an outside HTTP service answers.

class AuthService:
    """The outside service: connect allowed for password "good", topics below
    "ok/" allowed; refusals answer 204. With .sleep set, requests get no
    answer until release."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.sleep = False
        self.release = threading.Event()
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self, status):
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def record(self, form):
                u = urllib.parse.urlsplit(self.path)
                r = dict(method=self.command, path=u.path, query=urllib.parse.parse_qs(u.query),
                         raw_query=u.query, form=form, ctype=self.headers.get("Content-Type"))
                with svc.lock:
                    svc.requests.append(r)
                if svc.sleep:
                    svc.release.wait(15.0)
                return r

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode()
                r = self.record(urllib.parse.parse_qs(body, keep_blank_values=True))
                ok = r["path"] == "/mqtt/auth" and r["form"].get("password") == ["good"]
                self.answer(200 if ok else 204)

            def do_GET(self):
                r = self.record({})
                topic = r["query"].get("topic", [""])[0]
                ok = r["path"] == "/mqtt/acl" and topic.startswith("ok/")
                self.answer(200 if ok else 204)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server((h.HOST, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def http_json(self) -> str:
        base = "http://%s:%d/mqtt/" % (h.HOST, self.port)
        return '{"auth": "%sauth", "acl": "%sacl", "super": "%ssuperuser"}' % (base, base, base)

    def of(self, **match):
        with self.lock:
            return [r for r in self.requests
                    if all((r["form"] if r["method"] == "POST" else r["query"]).get(k) == [v]
                           for k, v in match.items())]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class AuthHTTPBase(PluginTest):
    config = {"plugins": {"auth": "authhttp"}}

    @classmethod
    def setUpClass(cls):
        cls.service = AuthService()
        cls.addClassCleanup(cls.service.close)
        cls.files = {"plugin/auth/authhttp/http.json": cls.service.http_json()}
        super().setUpClass()


class AuthHTTP(AuthHTTPBase):
    def test_connect(self):
        user = "u-" + self.cid()
        c = self.raw_client(self.cid(), username=user, password="good")
        c.ping()
        r = self.service.of(username=user)
        self.assertEqual(len(r), 1)
        self.assertEqual(r[0]["method"], "POST")
        self.assertEqual(r[0]["path"], "/mqtt/auth")
        self.assertEqual(r[0]["ctype"], "application/x-www-form-urlencoded")
        self.assertEqual(r[0]["form"], {"clientid": [self.cid()], "password": ["good"], "username": [user]})

        bad = "v-" + self.cid()
        self.refused_connect(self.cid("-bad"), username=bad, password="bad")
        self.refused_connect(self.cid("-bad2"), username=bad, password="bad")
        # Refusals are not remembered: two questions.
        self.assertEqual(len(self.service.of(username=bad)), 2)

    def test_topics(self):
        user = "t-" + self.cid()
        c = self.raw_client(self.cid(), username=user, password="good")
        mark = self.broker.log_mark()
        self.assertTrue(self.publish_answer(c, "ok/x y", mid=1))
        self.assertFalse(self.publish_answer(c, "no/x", mid=2))
        self.assertIsNotNone(self.broker.wait_log("发布主题身份验证失败", 3.0, since=mark, TopicName="no/x"))
        self.assertEqual(c.subscribe([("ok/#", 1), ("no/+", 1)], mid=3), [1, REFUSED])
        acl = [r for r in self.service.of(username=user) if r["method"] == "GET"]
        self.assertEqual([(r["path"], r["query"]["topic"][0], r["query"]["access"][0]) for r in acl],
                         [("/mqtt/acl", "ok/x y", "2"), ("/mqtt/acl", "no/x", "2"),
                          ("/mqtt/acl", "ok/#", "1"), ("/mqtt/acl", "no/+", "1")])
        self.assertEqual(acl[0]["raw_query"], "access=2&topic=ok%2Fx+y&username=" + urllib.parse.quote_plus(user))

    def test_shared_and_presence_filters_are_asked(self):
        user = "s-" + self.cid()
        c = self.raw_client(self.cid(), username=user, password="good")
        codes = c.subscribe([("$share/g/ok/#", 1), ("$share/g/no/+", 1), ("$share/bad group/ok/x", 1),
                             ("$share/g", 1), ("$SYS/broker/connection/clients/+", 1)])
        self.assertEqual(codes, [1, REFUSED, REFUSED, REFUSED, REFUSED])
        acl = [r for r in self.service.of(username=user) if r["method"] == "GET"]
        self.assertEqual([(r["query"]["topic"][0], r["query"]["access"][0]) for r in acl],
                         [("ok/#", "1"), ("no/+", "1"), ("$SYS/broker/connection/clients/+", "1")])
        self.assertEqual(acl[0]["raw_query"], "access=1&topic=ok%2F%23&username=" + urllib.parse.quote_plus(user))

    def test_cache(self):
        user = "c-" + self.cid()
        c1 = self.raw_client(self.cid("-1"), username=user, password="good")
        c1.close()
        c2 = self.raw_client(self.cid("-2"), username=user, password="good")
        self.assertEqual(len(self.service.of(username=user)), 1, "repeated connect asked again")
        for i in range(3):
            self.assertTrue(self.publish_answer(c2, "ok/a", mid=i + 1))
        self.assertEqual(len(self.service.of(username=user, topic="ok/a")), 1, "repeated publish asked again")
        # The same topic for subscribe is another question.
        self.assertEqual(c2.subscribe([("ok/a", 0)], mid=9), [0])
        self.assertEqual(len(self.service.of(username=user, topic="ok/a", access="1")), 1)
        # Refusals are asked every time.
        self.assertFalse(self.publish_answer(c2, "no/a", mid=10))
        self.assertFalse(self.publish_answer(c2, "no/a", mid=11))
        self.assertEqual(len(self.service.of(username=user, topic="no/a")), 2)


class AuthHTTPSlow(AuthHTTPBase):
    def test_silent_service_refuses_after_10s_and_other_lanes_go_on(self):
        slow_cid = "slow-client"
        fast_ids = [cid for cid in ("fast-%d" % i for i in range(40)) if lane(cid) != lane(slow_cid)][:3]
        fast = [self.raw_client(cid, username="fast", password="good") for cid in fast_ids]
        self.service.sleep = True
        s = self.sock(h.open_socket(self.broker.port, 15.0))
        t0 = time.monotonic()
        s.sendall(h.connect_packet(slow_cid, username="slow", password="good"))
        self.assertTrue(h.wait_until(lambda: self.service.of(username="slow"), 3.0), "no request for slow")
        for c in fast:
            t = time.monotonic()
            c.ping(1.0)
            self.assertLess(time.monotonic() - t, 1.0)
        self.assertLess(time.monotonic() - t0, 5.0)
        got = h.recv_exact(s, 4, 13.0)
        elapsed = time.monotonic() - t0
        self.assertEqual(got, h.connack_bytes(5))
        self.assertGreater(elapsed, 9.0)
        self.assertLess(elapsed, 12.0)
        self.assertTrue(h.expect_closed(s, 3.0))
        self.assertEqual(len(self.service.of(username="slow")), 1)
        self.assertIsNotNone(self.broker.wait_log("request super: ", 3.0))

    def test_xxh64_vectors(self):
        self.assertEqual(xxh64(b""), 0xEF46DB3751D8E999)
        self.assertEqual(xxh64(b"a"), 0xD24EC4F1A98C6E5B)


# ---------------------------------------------------------------------------
# "local" bridge: publications to registered topics become message rows.

class LocalBridge(PluginTest):
    config = {"plugins": {"bridge": "local"}}

    def rows(self, topic):
        return db_exec(self.broker, "select username,device_id,topic_name,content,timestamp from message "
                                    "where topic_name=? order by id", (topic,))

    def test_qos1_and_2_stored(self):
        topic = "store/" + self.cid()
        add_topic(self.broker, topic, "someone")
        c = self.raw_client(self.cid(), username="pub-user", password="pw")
        p1 = "中文 ünï\x01".encode() + b"\x00\xff\xfe\x80 end"
        p2 = b"second \xe2\x82\xac"
        t0 = int(time.time())
        c.send(h.publish_packet(topic, p1, qos=1, mid=1))
        self.assertEqual(h.decode_mid(c.expect(h.PUBACK)), 1)
        c.send(h.publish_packet(topic, p2, qos=2, mid=2))
        self.assertEqual(h.decode_mid(c.expect(h.PUBREC)), 2)
        c.send(h.pubrel(2))
        self.assertEqual(h.decode_mid(c.expect(h.PUBCOMP)), 2)
        t1 = int(time.time())
        rows = self.rows(topic)
        self.assertEqual([r[:4] for r in rows],
                         [(b"pub-user", self.cid().encode(), topic.encode(), p1),
                          (b"pub-user", self.cid().encode(), topic.encode(), p2)])
        for r in rows:
            self.assertTrue(t0 - 1 <= r[4] <= t1 + 1, "timestamp %r not in [%d, %d]" % (r[4], t0, t1))

    def test_not_stored(self):
        topic = "store/" + self.cid()
        add_topic(self.broker, topic, "someone")
        c = self.raw_client(self.cid(), username="pub-user")
        c.send(h.publish_packet(topic, b"qos0", qos=0))
        for t in (topic + "/x", "store/unregistered", topic.upper(), topic[:-1]):
            c.send(h.publish_packet(t, b"unregistered", qos=1, mid=5))
            c.expect(h.PUBACK)
        c.send(h.publish_packet(topic, b"qos1", qos=1, mid=6))
        c.expect(h.PUBACK)
        self.assertEqual([r[3] for r in self.rows(topic)], [b"qos1"])
        self.assertEqual(db_exec(self.broker, "select count(*) from message where content in (?,?)",
                                 ("unregistered", "qos0"))[0][0], 0)

    def test_concurrent_publishers(self):
        topic = "store/" + self.cid()
        add_topic(self.broker, topic, "someone")
        n_pub, n_msg = 10, 20
        clients = [self.raw_client("%s-%d" % (self.cid(), i), username="u%d" % i) for i in range(n_pub)]
        errors = queue.Queue()
        start = threading.Barrier(n_pub)

        def run(i, c):
            try:
                start.wait(5.0)
                for m in range(1, n_msg + 1):
                    c.send(h.publish_packet(topic, ("%d:%d" % (i, m)).encode(), qos=1, mid=m))
                acks = sorted(h.decode_mid(c.expect(h.PUBACK, 10.0)) for _ in range(n_msg))
                if acks != list(range(1, n_msg + 1)):
                    errors.put("publisher %d acks %r" % (i, acks))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.put("publisher %d: %r" % (i, e))

        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20.0)
        self.assertTrue(errors.empty(), list(errors.queue))
        rows = self.rows(topic)
        self.assertEqual(len(rows), n_pub * n_msg)
        got = sorted((r[0], r[1], r[3]) for r in rows)
        want = sorted((("u%d" % i).encode(), ("%s-%d" % (self.cid(), i)).encode(), ("%d:%d" % (i, m)).encode())
                      for i in range(n_pub) for m in range(1, n_msg + 1))
        self.assertEqual(got, want)
        # Each publisher's rows keep its order.
        for i in range(n_pub):
            mine = [r[3] for r in rows if r[0] == ("u%d" % i).encode()]
            self.assertEqual(mine, [("%d:%d" % (i, m)).encode() for m in range(1, n_msg + 1)])

    def test_writer_holding_the_database_delays_acks_loses_nothing(self):
        """Another process holding the write lock blocks every commit: the
        publisher's PUBACKs wait (in order), other clients are served, and
        every row is stored once it lets go. (A plain reader blocks nothing.)"""
        topic = "store/" + self.cid()
        add_topic(self.broker, topic, "someone")
        pub = self.raw_client(self.cid())
        other = self.raw_client(self.cid("-other"))
        mark = self.broker.log_mark()
        reader = open_db(self.broker)
        try:
            reader.execute("begin immediate")
            for m in range(1, 21):
                pub.send(h.publish_packet(topic, b"held %d" % m, qos=1, mid=m))
            self.assertTrue(self.broker.wait_log("存储消息错误", 5.0, since=mark))
            self.assertTrue(pub.others.empty(), "a PUBACK left before its row was committed")
            other.ping()
            self.assertTrue(self.publish_answer(other, "store/unregistered", mid=3))
        finally:
            reader.execute("commit")
            reader.close()
        acks = [h.decode_mid(pub.expect(h.PUBACK, 10.0)) for _ in range(20)]
        self.assertEqual(acks, list(range(1, 21)))
        self.assertEqual([r[3] for r in self.rows(topic)], [b"held %d" % m for m in range(1, 21)])
        failed = self.broker.find_logs("存储消息错误", since=mark)
        self.assertTrue(all("database is locked" in e.get("error", "") for e in failed), failed)


class StoreCrash(unittest.TestCase):
    def test_kill_9_keeps_every_acknowledged_publication(self):
        """kill -9 in the middle of a stored fan-in: every publication that
        got its PUBACK is in the table afterwards, once."""
        broker = FileBroker(config={"plugins": {"bridge": "local"}, "workerNum": WORKERS}).start()
        self.addCleanup(broker.close)
        add_topic(broker, "crash/t", "someone")
        n_pub, n_msg = 4, 3000
        clients = [h.RawClient(broker.port, "crash-%d" % i) for i in range(n_pub)]
        for c in clients:
            self.addCleanup(c.close)

        # The 30 s bound is generous for the sanitizer builds; a release build gets there at once.
        acked = h.kill_while_publishing(broker, clients, "crash/t", n_msg, 200)
        self.assertGreaterEqual(len(acked), 200)
        self.assertLess(len(acked), n_pub * n_msg, "the kill came after the end; nothing was in flight")
        rows = [r[0] for r in db_exec(broker, "select content from message where topic_name='crash/t'")]
        self.assertEqual(len(rows), len(set(rows)), "duplicated rows")
        self.assertEqual(acked - set(rows), set(), "acknowledged but not stored")


if __name__ == "__main__":
    unittest.main()
