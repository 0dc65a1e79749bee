"""Two broker nodes over one NATS server (nats-server on a free loopback
port): publications cross from one node to the other at every QoS, exactly as
often as on one node; only what another node wants leaves a node; retained
messages reach every node; and the same with the local authenticator, the
local bridge and the HTTP API on."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
ADMIN = ("quro", os.environ.get("ADMIN_INIT_PASSWORD") or "wexhalm")


class NatsServer:
    """nats-server on a free loopback port; with a user and password that
    every client must give, or with a configuration file's text."""

    def __init__(self, user: str = "", password: str = "", conf: str = ""):
        self.port = h.free_ports(1)[0]
        self.proc = None
        self.args = ["--user", user, "--pass", password] if user else []
        if conf:
            fd, path = tempfile.mkstemp(prefix="quro-nats-", suffix=".conf")
            with os.fdopen(fd, "w") as f:
                f.write(conf)
            self.args += ["-c", path]

    def start(self) -> "NatsServer":
        self.proc = subprocess.Popen([NATS_SERVER, "-a", h.HOST, "-p", str(self.port)] + self.args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not h.wait_until(lambda: h.port_open(self.port), 10.0):
            self.stop()
            raise TimeoutError("nats-server did not start")
        return self

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)

    @property
    def url(self) -> str:
        return "nats://%s:%d" % (h.HOST, self.port)


class NatsTap:
    """A plain NATS client subscribed to every topic subject: what leaves
    the nodes."""

    def __init__(self, port: int, user: str, password: str):
        self.sock = socket.create_connection((h.HOST, port), timeout=5.0)
        self.subjects: list[str] = []
        self._buf = b""
        self._line()  # INFO
        connect = {"verbose": False, "pedantic": False, "user": user, "pass": password}
        self.sock.sendall(b"CONNECT " + json.dumps(connect).encode() + b"\r\nSUB quro.t.> 1\r\nPING\r\n")
        while self._line() != b"PONG":
            pass
        self.sock.settimeout(None)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _line(self) -> bytes:
        while b"\r\n" not in self._buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("NATS closed")
            self._buf += data
        line, self._buf = self._buf.split(b"\r\n", 1)
        return line

    def _run(self) -> None:
        try:
            while True:
                line = self._line()
                if line.startswith(b"MSG "):
                    parts = line.split()
                    n = int(parts[-1])
                    while len(self._buf) < n + 2:
                        data = self.sock.recv(65536)
                        if not data:
                            return
                        self._buf += data
                    self._buf = self._buf[n + 2:]
                    self.subjects.append(parts[1].decode())
                elif line == b"PING":
                    self.sock.sendall(b"PONG\r\n")
        except OSError:
            pass

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


def claim_at_once(test: unittest.TestCase, a: h.Broker, b: h.Broker, cid: str, login: dict,
                  connections=None, rounds: int = 10) -> None:
    """Rounds of two CONNECTs with one client id (and a will on
    will/<id>), one to each node, 0 to 2 ms apart: each time exactly one
    connection stays (and the one left by the round before is closed), and
    `connections(node)` lists the id on one node only."""
    connect = h.connect_packet(cid, will_topic="will/" + cid, will_message=b"gone", **login)
    held = None
    for i in range(rounds):
        pair = [h.open_socket(a.port), h.open_socket(b.port)]
        for s in pair:
            test.addCleanup(s.close)
        if i % 2:
            pair.reverse()  # either node first
        pair[0].sendall(connect)
        time.sleep(0.001 * (i % 3))
        pair[1].sendall(connect)
        for s in pair:
            test.assertEqual(h.recv_exact(s, 4), h.connack_bytes(0), "round %d" % i)
        test.assertTrue(h.wait_until(lambda: not all(h.is_open(s, 0.01) for s in pair), 5.0),
                        "round %d: both connections stayed open" % i)
        time.sleep(0.3)  # and the other one stays
        left = [s for s in pair if h.is_open(s, 0.01)]
        test.assertEqual(len(left), 1, "round %d: no connection left" % i)
        if held is not None:
            # Closed when the winner registers, which may come after the
            # loser was turned away (a slow claim under a loaded machine).
            test.assertTrue(h.wait_until(lambda: not h.is_open(held, 0.01), 5.0),
                            "round %d: the earlier holder stayed" % i)
        held = left[0]
        if connections:
            test.assertEqual([cid in connections(n) for n in (a, b)].count(True), 1, "round %d" % i)


class ClusterTest(unittest.TestCase):
    plugins = False

    @classmethod
    def setUpClass(cls):
        # Only the nodes know the NATS password (given in their settings,
        # not in the URL).
        cls.nats_password = "n-" + os.urandom(8).hex()
        cls.nats = NatsServer("quro", cls.nats_password).start()
        cls.addClassCleanup(cls.nats.stop)
        cls.a = cls.node("A")
        cls.b = cls.node("B")

    @classmethod
    def node(cls, name: str) -> h.Broker:
        # Nodes gone for 1.5 s count as gone (5 s by default).
        cfg = {"host": h.HOST, "workerNum": 8, "cluster": {"nats": cls.nats.url, "node": name, "nodeTimeout": 1500,
                                                           "user": "quro", "password": cls.nats_password}}
        b = h.Broker(config=cfg)
        if cls.plugins:
            cfg["plugins"] = {"auth": "authlocal", "bridge": "local"}
            cfg["httpPort"] = str(b.ports[1])  # one of the broker's spare ports
            b.http_port = b.ports[1]
        b.start()
        cls.addClassCleanup(b.close)
        return b

    def doomed_client(self, node: str, cid: str):
        """A new node, a client `cid` on it, and a watcher on A of its
        presence notices, which has seen it come online."""
        c = self.node(node)
        watcher = self.client(self.a, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0), ("probe/" + cid, 0)])
        self.wait_route(self.client(c, "probe"), watcher, "probe/" + cid)
        doomed = h.RawClient(c.port, cid, **self.login())
        self.addCleanup(doomed.close)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 1, 5.0))
        self.assertTrue(json.loads(watcher.publishes[0].payload)["online"])
        return c, watcher

    def login(self) -> dict:
        return {"username": ADMIN[0], "password": ADMIN[1]} if self.plugins else {}

    def test_clients_of_a_node_that_dies_are_announced_offline(self):
        cid = "e2e-dies-%d" % int(self.plugins)
        c, watcher = self.doomed_client("C%d" % int(self.plugins), cid)
        killed = time.monotonic()
        c.stop(signal.SIGKILL)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 2, 5.0), watcher.publishes)
        self.assertLess(time.monotonic() - killed, 1.5 + 1.0)
        notice = json.loads(watcher.publishes[1].payload)
        self.assertEqual((notice["clientID"], notice["online"]), (cid, False))

    def test_a_client_back_at_once_from_a_dead_node_is_announced_offline_first(self):
        cid = "e2e-back-%d" % int(self.plugins)
        c, watcher = self.doomed_client("D%d" % int(self.plugins), cid)
        time.sleep(0.2)  # B has heard that D holds the id by now
        killed = time.monotonic()
        c.stop(signal.SIGKILL)
        back = h.RawClient(self.b.port, cid, **self.login())  # long before D counts as gone
        self.addCleanup(back.close)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 3, 5.0), watcher.publishes)
        self.assertLess(time.monotonic() - killed, 1.5)
        time.sleep(1.5 + 1.0)  # D forgotten meanwhile: nothing more is said
        notices = [(json.loads(p.payload)["clientID"], json.loads(p.payload)["online"]) for p in watcher.publishes]
        self.assertEqual(notices, [(cid, True), (cid, False), (cid, True)])

    def client(self, broker: h.Broker, suffix: str) -> h.RawClient:
        c = h.RawClient(broker.port, "e2e-%s-%s" % (self.id().rsplit(".", 1)[-1][:20], suffix), **self.login())
        self.addCleanup(c.close)
        return c

    def wait_route(self, pub: h.RawClient, sub: h.RawClient, topic: str) -> None:
        """Publishes QoS 0 probes until the subscriber's node is known to the
        publisher's (interest travels asynchronously), then forgets them."""
        def arrived():
            pub.send(h.publish_packet(topic, b"probe"))
            time.sleep(0.02)
            return any(p.payload == b"probe" for p in list(sub.publishes))
        self.assertTrue(h.wait_until(arrived, 10.0), "no route from one node to the other")
        time.sleep(0.1)
        with sub._cond:
            sub.publishes.clear()

    def test_every_qos_crosses_once_and_in_order(self):
        sub = self.client(self.b, "sub")
        self.assertEqual(sub.subscribe([("q/#", 2)]), [2])
        pub = self.client(self.a, "pub")
        self.wait_route(pub, sub, "q/probe")
        for i, qos in enumerate([0, 1, 2, 1, 0, 2]):
            pub.send(h.publish_packet("q/%d" % i, b"m%d" % i, qos=qos, mid=i + 1))
            if qos == 1:
                pub.expect(h.PUBACK)
            elif qos == 2:
                pub.expect(h.PUBREC)
                pub.send(h.pubrel(i + 1))
                pub.expect(h.PUBCOMP)
        self.assertTrue(h.wait_until(lambda: len(sub.publishes) >= 6, 5.0), sub.publishes)
        time.sleep(0.2)
        got = [(p.topic, p.payload, p.qos) for p in sub.publishes]
        self.assertEqual(got, [(b"q/%d" % i, b"m%d" % i, q) for i, q in enumerate([0, 1, 2, 1, 0, 2])])
        self.assertEqual(sub.violations, [])

    def test_overlapping_filters_deliver_as_often_as_on_one_node(self):
        sub = self.client(self.b, "sub")
        self.assertEqual(sub.subscribe([("o/#", 1), ("o/+", 1)]), [1, 1])
        local = self.client(self.b, "local")
        local.send(h.publish_packet("o/x", b"same-node", qos=1, mid=1))
        local.expect(h.PUBACK)
        self.assertTrue(h.wait_until(lambda: len(sub.publishes) >= 1, 5.0))
        time.sleep(0.2)
        same_node = len(sub.publishes)
        remote = self.client(self.a, "remote")
        self.wait_route(remote, sub, "o/probe")
        remote.send(h.publish_packet("o/x", b"cross", qos=1, mid=1))
        remote.expect(h.PUBACK)
        self.assertTrue(h.wait_until(lambda: len(sub.publishes) >= same_node, 5.0))
        time.sleep(0.3)
        self.assertEqual(len([p for p in sub.publishes if p.payload == b"cross"]), same_node)

    def test_only_what_another_node_wants_leaves_the_node(self):
        tap = NatsTap(self.nats.port, "quro", self.nats_password)
        self.addCleanup(tap.close)
        sub = self.client(self.b, "sub")
        sub.subscribe([("wanted/#", 0)])
        pub = self.client(self.a, "pub")
        self.wait_route(pub, sub, "wanted/probe")
        pub.send(h.publish_packet("lonely/x", b"stays"))
        pub.send(h.publish_packet("wanted/x", b"goes"))
        self.assertTrue(h.wait_until(lambda: "quro.t.wanted.x" in tap.subjects, 5.0), tap.subjects)
        self.assertNotIn("quro.t.lonely.x", tap.subjects)
        # Once nobody wants it any more, it stays too.
        sub.unsubscribe(["wanted/#"], mid=2)
        time.sleep(0.3)
        before = len(tap.subjects)
        pub.send(h.publish_packet("wanted/y", b"stays now"))
        time.sleep(0.3)
        self.assertNotIn("quro.t.wanted.y", tap.subjects[before:])

    def test_taking_a_client_id_on_another_node_closes_the_old_client_first(self):
        cid = "e2e-takeover-%d" % int(self.plugins)
        watcher = self.client(self.b, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0), ("will/" + cid, 0)])
        probe = self.client(self.a, "probe")
        self.wait_route(probe, watcher, "will/" + cid)
        kw = self.login()
        old = h.RawClient(self.a.port, cid, will_topic="will/" + cid, will_message=b"gone", **kw)
        self.addCleanup(old.close)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 1, 5.0))  # online on A
        mark = self.b.log_mark()
        new = h.RawClient(self.b.port, cid, **kw)
        self.addCleanup(new.close)
        self.assertTrue(old.closed.wait(5.0), "the old connection on A stayed open")
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 4, 5.0), watcher.publishes)
        # The new client is announced as soon as the old one is gone: the
        # holder answered the claim, nobody waited for the claim's time-out.
        self.assertEqual(self.b.find_logs("client id claim not answered", since=mark), [])
        time.sleep(0.2)
        got = [(p.topic, p.payload) for p in watcher.publishes]
        presence = [json.loads(p) for t, p in got if t.startswith(b"$SYS/")]
        self.assertEqual([n["online"] for n in presence], [True, False, True], got)
        self.assertIn((("will/" + cid).encode(), b"gone"), got)
        # the new one stays
        self.assertFalse(new.closed.wait(0.3))

    def test_one_client_id_claimed_on_both_nodes_at_once_is_held_by_one(self):
        cid = "e2e-twice-%d" % int(self.plugins)
        watcher = self.client(self.a, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0), ("will/" + cid, 0), ("probe/" + cid, 0)])
        self.wait_route(self.client(self.b, "probe"), watcher, "probe/" + cid)
        rounds = 20
        claim_at_once(self, self.a, self.b, cid, self.login(), self.connections if self.plugins else None, rounds)
        # Every connection closed, loser or taken over, left its will: all
        # of them but the last holder.
        wills = lambda: watcher.received(lambda p: p.topic == ("will/" + cid).encode())
        self.assertTrue(h.wait_until(lambda: len(wills()) >= 2 * rounds - 1, 5.0), len(wills()))
        time.sleep(0.2)
        self.assertEqual(len(wills()), 2 * rounds - 1)
        # "online" once per change of holder: never twice in a row.
        online = [json.loads(p.payload)["online"] for p in watcher.received(lambda p: p.topic.startswith(b"$SYS/"))]
        self.assertEqual(online[-1], True, online)
        self.assertEqual(online, [k % 2 == 0 for k in range(len(online))])

    def test_one_client_id_connecting_twice_at_once_on_one_node_is_held_by_one(self):
        # The two claims of the id on A run one after the other: the later
        # connection takes the id over from the earlier one, as on a single
        # node, every round.
        cid = "e2e-twice-here-%d" % int(self.plugins)
        watcher = self.client(self.b, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0), ("probe/" + cid, 0)])
        self.wait_route(self.client(self.a, "probe"), watcher, "probe/" + cid)
        connect = h.connect_packet(cid, will_topic="will/" + cid, will_message=b"gone", **self.login())
        rounds, last = 8, None
        for i in range(rounds):
            pair = [h.open_socket(self.a.port), h.open_socket(self.a.port)]
            for s in pair:
                self.addCleanup(s.close)
                s.sendall(connect)
            for s in pair:
                self.assertEqual(h.recv_exact(s, 4), h.connack_bytes(0), "round %d" % i)
            self.assertTrue(h.wait_until(lambda: sum(h.is_open(s, 0.01) for s in pair) == 1, 5.0),
                            "round %d: not one connection left" % i)
            if last is not None:
                self.assertTrue(h.wait_until(lambda: not h.is_open(last, 0.01), 5.0), "round %d" % i)
            last = next(s for s in pair if h.is_open(s, 0.01))
        # Online once per connection, offline for each but the last.
        def notices():
            return [json.loads(p.payload)["online"] for p in watcher.received(lambda p: p.topic.startswith(b"$SYS/"))]
        self.assertTrue(h.wait_until(lambda: len(notices()) >= 4 * rounds - 1, 5.0), notices())
        time.sleep(0.2)
        self.assertEqual(notices(), [k % 2 == 0 for k in range(4 * rounds - 1)])

    def test_an_id_that_a_connected_node_let_go_is_not_announced_offline_again(self):
        # B announces that it took the id (as it does), then lets it go
        # while the word is on its way: nothing is kept of it on A, and a
        # claim on A that finds nobody listening on the id announces only
        # the new client.
        cid = "e2e-let-go-%d" % int(self.plugins)
        watcher = self.client(self.a, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0)])
        sock, send, got = h.nats_session(self.nats.port, {"user": "quro", "pass": self.nats_password})
        self.addCleanup(sock.close)
        self.assertEqual(got, [b"+OK"])
        body = json.dumps({"op": "on", "node": "B", "cid": cid}).encode()
        self.assertEqual(send(b"PUB quro.c %d\r\n%s\r\n" % (len(body), body)), [b"+OK"])
        time.sleep(0.2)
        mark = self.a.log_mark()
        c = h.RawClient(self.a.port, cid, **self.login())
        self.addCleanup(c.close)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 1, 5.0))
        time.sleep(0.3)
        self.assertEqual([json.loads(p.payload)["online"] for p in watcher.publishes], [True])
        self.assertEqual(self.a.find_logs("client id claim not answered", since=mark), [])

    def test_an_end_that_comes_after_the_client_moved_is_not_told_twice(self):
        # Node Z (a bare NATS client here) announces the client online; the
        # client then connects on B (nobody answers B's claim: Z is as good
        # as dead), and Z's own offline notice comes last. A's subscriber
        # hears online, offline, online, and nothing more.
        cid = "e2e-moved-%d" % int(self.plugins)
        topic = "$SYS/broker/connection/clients/" + cid
        watcher = self.client(self.a, "watch")
        watcher.subscribe([(topic, 0), ("probe/" + cid, 0)])
        self.wait_route(self.client(self.b, "probe"), watcher, "probe/" + cid)
        sock, send, got = h.nats_session(self.nats.port, {"user": "quro", "pass": self.nats_password})
        self.addCleanup(sock.close)
        self.assertEqual(got, [b"+OK"])

        def notice(seq: int, online: bool) -> None:
            body = json.dumps({"clientID": cid, "online": online, "timestamp": "2027-01-01T00:00:00Z"},
                              separators=(",", ":")).encode()
            env = b"\x01\x00" + seq.to_bytes(8, "big")
            for field in (b"Z#1", b"", b"", topic.encode()):
                env += len(field).to_bytes(2, "big") + field
            env += body
            subject = "quro.t.$SYS.broker.connection.clients." + cid
            self.assertEqual(send(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(env), env)), [b"+OK"])

        notice(1, True)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 1, 5.0))
        c = h.RawClient(self.b.port, cid, **self.login())
        self.addCleanup(c.close)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 3, 5.0), watcher.publishes)
        notice(2, False)
        time.sleep(0.5)
        self.assertEqual([json.loads(p.payload)["online"] for p in watcher.publishes], [True, False, True])

    def test_a_subscriber_that_came_after_its_clients_hears_of_their_end(self):
        # The clients were on node F before anyone on A watched them; F
        # sends A the list of them with A's filter, and then dies.
        cid = "e2e-listed-%d" % int(self.plugins)
        f = self.node("F%d" % int(self.plugins))
        for suffix in ("", "-unwatched"):
            c = h.RawClient(f.port, cid + suffix, **self.login())
            self.addCleanup(c.close)
        watcher = self.client(self.a, "watch")
        watcher.subscribe([("$SYS/broker/connection/clients/" + cid, 0), ("probe/" + cid, 0)])
        self.wait_route(self.client(f, "probe"), watcher, "probe/" + cid)
        f.stop(signal.SIGKILL)
        self.assertTrue(h.wait_until(lambda: len(watcher.publishes) >= 1, 5.0), "no offline notice")
        time.sleep(0.5)
        got = [json.loads(p.payload) for p in watcher.publishes]
        self.assertEqual([(n["clientID"], n["online"]) for n in got], [(cid, False)])

    def test_a_node_that_hears_of_a_newer_claim_of_an_id_it_holds_gives_way(self):
        # Two claims that crossed without either node asking the other (the
        # subscriptions had not yet reached each other's server): each node
        # then hears the other announce the id with its claim's stamp.
        overtaken, kept = "e2e-overtaken-%d" % int(self.plugins), "e2e-kept-%d" % int(self.plugins)
        clients = {cid: h.RawClient(self.a.port, cid, **self.login()) for cid in (overtaken, kept)}
        for c in clients.values():
            self.addCleanup(c.close)
        sock, send, got = h.nats_session(self.nats.port, {"user": "quro", "pass": self.nats_password})
        self.addCleanup(sock.close)
        self.assertEqual(got, [b"+OK"])
        stamps = {overtaken: (time.time() + 3600) * 1e6, kept: 1}  # Z claimed later, earlier
        for cid, t in stamps.items():
            body = json.dumps({"op": "on", "node": "Z", "cid": cid, "t": int(t)}).encode()
            self.assertEqual(send(b"PUB quro.c %d\r\n%s\r\n" % (len(body), body)), [b"+OK"])
        self.assertTrue(clients[overtaken].closed.wait(2.0), "the client of the older claim stayed")
        self.assertFalse(clients[kept].closed.wait(0.3), "the client of the newer claim was closed")

    def connections(self, node: h.Broker) -> list[str]:
        r = h.http_request(node.http_port, "POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]})
        r = h.http_request(node.http_port, "GET", "/api/v2/broker/connections", None,
                           {"Authorization": r.json()["data"]["token"]})
        return [c["clientID"] for c in r.json()["data"]["connections"]]

    def test_share_group_members_on_two_nodes_take_each_message_once(self):
        t = "sh%d/t" % int(self.plugins)
        # Group g: one member on A, two on B; group h: members on B only.
        members = {"a1": self.client(self.a, "a1"), "b1": self.client(self.b, "b1"), "b2": self.client(self.b, "b2")}
        for m in members.values():
            self.assertEqual(m.subscribe([("$share/g/" + t, 1)]), [1])
        only_b = [self.client(self.b, "h1"), self.client(self.b, "h2")]
        for m in only_b:
            self.assertEqual(m.subscribe([("$share/h/" + t, 1)]), [1])
        probe = self.client(self.b, "probe")
        probe.subscribe([(t + "/probe", 0)])
        pub = self.client(self.a, "pub")
        # The groups were announced before the probe's filter; the queue
        # subscriptions need a moment more to reach the server.
        self.wait_route(pub, probe, t + "/probe")
        time.sleep(0.3)
        n = 60
        for i in range(n):
            pub.send(h.publish_packet(t, b"m%d" % i, qos=1, mid=i + 1))
            pub.expect(h.PUBACK)
        def got(clients):
            return [p.payload for c in clients for p in list(c.publishes)]
        self.assertTrue(h.wait_until(lambda: len(got(members.values())) >= n and len(got(only_b)) >= n, 5.0),
                        (len(got(members.values())), len(got(only_b))))
        time.sleep(0.3)
        want = sorted(b"m%d" % i for i in range(n))
        self.assertEqual(sorted(got(members.values())), want)  # once each, cluster-wide
        self.assertEqual(sorted(got(only_b)), want)
        # Both nodes' members were in the draw.
        self.assertTrue(members["a1"].publishes and (members["b1"].publishes or members["b2"].publishes),
                        {k: len(c.publishes) for k, c in members.items()})

    def test_a_node_started_later_gets_what_was_retained_before(self):
        t = "kept%d/x" % int(self.plugins)
        pub = self.client(self.a, "pub")
        pub.send(h.publish_packet(t, b"before", qos=1, mid=1, retain=True))
        pub.expect(h.PUBACK)
        late = self.node("L%d" % int(self.plugins))
        # The set arrives shortly after the node has connected to NATS.
        def got():
            c = self.client(late, "s%d" % time.monotonic_ns())
            c.subscribe([(t, 1)])
            ok = h.wait_until(lambda: any(p.payload == b"before" and p.retain for p in c.publishes), 0.3)
            c.close()
            return ok
        self.assertTrue(h.wait_until(got, 5.0), "the retained message never reached the new node")

    def test_retained_messages_reach_every_node(self):
        pub = self.client(self.a, "pub")
        pub.send(h.publish_packet("ret/1", b"kept", qos=1, retain=True, mid=1))
        pub.expect(h.PUBACK)

        def retained_on_b():
            c = h.RawClient(self.b.port, "e2e-ret-probe" + str(time.monotonic_ns()),
                            **({"username": ADMIN[0], "password": ADMIN[1]} if self.plugins else {}))
            try:
                c.subscribe([("ret/#", 1)])
                h.wait_until(lambda: c.publishes, 0.3)
                return [(p.topic, p.payload, p.retain) for p in c.publishes]
            finally:
                c.close()
        self.assertTrue(h.wait_until(lambda: retained_on_b() == [(b"ret/1", b"kept", True)], 5.0))


class BackplaneOutageTest(unittest.TestCase):
    """NATS stops for longer than a node may stay silent, and comes back on
    the same port: local delivery goes on meanwhile; nobody takes the other
    node for gone (its clients are not announced offline); messages cross
    again once it is back, and keep crossing."""

    def test_local_delivery_goes_on_and_crossing_resumes(self):
        nats = NatsServer().start()
        self.addCleanup(lambda: nats.stop())
        nodes = []
        for name in ("X", "Y"):
            b = h.Broker(config={"host": h.HOST, "workerNum": 8,
                                 "cluster": {"nats": nats.url, "node": name, "nodeTimeout": 1500}})
            b.start()
            self.addCleanup(b.close)
            nodes.append(b)
        x, y = nodes
        sub_x = h.RawClient(x.port, "outage-sub-x")
        sub_y = h.RawClient(y.port, "outage-sub-y")
        pub = h.RawClient(x.port, "outage-pub")
        watcher = h.RawClient(x.port, "outage-watch")
        for c in (sub_x, sub_y, pub, watcher):
            self.addCleanup(c.close)
        sub_x.subscribe([("out/#", 0)])
        sub_y.subscribe([("out/#", 0)])
        watcher.subscribe([("$SYS/broker/connection/clients/outage-sub-y", 0)])
        ClusterTest.wait_route(self, pub, sub_y, "out/probe")
        with sub_x._cond:
            sub_x.publishes.clear()

        nats.stop()
        time.sleep(0.3)
        pub.send(h.publish_packet("out/during", b"local"))
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"local" for p in sub_x.publishes), 3.0))
        time.sleep(1.7)  # longer than the node timeout

        nats.proc = None
        nats.start()  # the same port
        started = time.monotonic()
        ClusterTest.wait_route(self, pub, sub_y, "out/again")
        self.assertLess(time.monotonic() - started, 5.0)
        sent = [b"crosses-%d" % i for i in range(30)]
        for payload in sent:
            pub.send(h.publish_packet("out/after", payload))
            time.sleep(0.03)
        self.assertTrue(h.wait_until(lambda: len(sub_y.publishes) >= len(sent), 3.0), len(sub_y.publishes))
        self.assertEqual([p.payload for p in sub_y.publishes], sent)
        self.assertEqual([p.payload for p in watcher.publishes], [])


def make_certificates(d: str) -> None:
    """In d: a CA (ca.pem), a server certificate for 127.0.0.1 (server.pem,
    server.key) and a client certificate (node.pem, node.key) it signed."""
    def openssl(*args: str) -> None:
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True, timeout=30)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=quro test CA")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
                                 "extendedKeyUsage=serverAuth\n"),
                      ("node", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(ext)
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")


class SecuredBackplaneTest(unittest.TestCase):
    """NATS that speaks only TLS, asks every client for a certificate of the
    test's CA, and knows two users: quro, allowed quro's subjects (and reply
    inboxes) only, and guest, allowed guest.> only. Two nodes connect with
    their certificate and the quro user from their settings; publications
    (one larger than the server's 64 KiB limit, in parts through libnats)
    and take-overs cross between them. A client without credentials is
    refused; guest can neither publish nor subscribe on quro's subjects."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quro-nats-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        make_certificates(cls.dir)
        cls.password = "p-" + os.urandom(12).hex()
        cls.nats = NatsServer(conf="""
max_payload: 65536
tls {
  cert_file: "%(d)s/server.pem"
  key_file: "%(d)s/server.key"
  ca_file: "%(d)s/ca.pem"
  verify: true
}
authorization {
  users = [
    {user: quro, password: "%(pw)s",
     permissions: {publish: ["quro.>", "_INBOX.>"], subscribe: ["quro.>", "_INBOX.>"]}}
    {user: guest, password: guest, permissions: {publish: ["guest.>"], subscribe: ["guest.>", "_INBOX.>"]}}
  ]
}
""" % {"d": cls.dir, "pw": cls.password}).start()
        cls.addClassCleanup(cls.nats.stop)
        cls.a, cls.b = cls.node("SA"), cls.node("SB")

    @classmethod
    def node(cls, name: str) -> h.Broker:
        tls = {"caFile": cls.file("ca.pem"), "certFile": cls.file("node.pem"), "keyFile": cls.file("node.key")}
        b = h.Broker(config={"host": h.HOST, "workerNum": 8, "cluster": {
            "nats": cls.nats.url, "node": name, "nodeTimeout": 1500, "user": "quro", "password": cls.password,
            "tls": tls}})
        b.start()
        cls.addClassCleanup(b.close)
        return b

    @classmethod
    def file(cls, name: str) -> str:
        return os.path.join(cls.dir, name)

    def tls(self) -> ssl.SSLContext:
        """A client's TLS with the test's certificate: what TLS alone lets in."""
        ctx = ssl.create_default_context(cafile=self.file("ca.pem"))
        ctx.load_cert_chain(self.file("node.pem"), self.file("node.key"))
        return ctx

    def test_publications_and_take_overs_cross_over_tls(self):
        sub = h.RawClient(self.b.port, "sec-sub")
        self.addCleanup(sub.close)
        sub.subscribe([("sec/#", 1), ("$SYS/broker/connection/clients/sec-dev", 0)])
        pub = h.RawClient(self.a.port, "sec-pub")
        self.addCleanup(pub.close)
        ClusterTest.wait_route(self, pub, sub, "sec/probe")
        pub.send(h.publish_packet("sec/x", b"over tls", qos=1, mid=7))
        pub.expect(h.PUBACK)
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"over tls" for p in sub.publishes), 5.0))
        large = os.urandom(1000) * 300
        pub.send(h.publish_packet("sec/large", large, qos=1, mid=8))
        pub.expect(h.PUBACK)
        self.assertTrue(h.wait_until(lambda: any(p.payload == large for p in sub.publishes), 10.0))
        # A take-over asks the holder on NATS and waits for its answer.
        old = h.RawClient(self.a.port, "sec-dev")
        self.addCleanup(old.close)
        self.assertTrue(h.wait_until(lambda: any(p.topic.startswith(b"$SYS/") for p in sub.publishes), 5.0))
        new = h.RawClient(self.b.port, "sec-dev")
        self.addCleanup(new.close)
        self.assertTrue(old.closed.wait(2.0), "the old connection on SA stayed open")
        self.assertFalse(new.closed.wait(0.3))
        for n in (self.a, self.b):
            logs = n.stdout_text() + n.stderr_text()
            self.assertNotIn(self.password, logs)
            self.assertEqual(n.find_logs("NATS reported an error"), [], logs[-2000:])

    def test_a_client_without_credentials_is_refused(self):
        sock, _, got = h.nats_session(self.nats.port, tls=self.tls())
        sock.close()
        self.assertIn(b"-ERR 'Authorization Violation'", got)

    def test_another_user_cannot_publish_or_subscribe_on_quro_subjects(self):
        sock, send, got = h.nats_session(self.nats.port, {"user": "guest", "pass": "guest"}, tls=self.tls())
        self.addCleanup(sock.close)
        self.assertEqual(got, [b"+OK"])
        for op in (b"PUB quro.t.sec.x 5\r\nforge\r\n", b"PUB quro.c 2\r\n{}\r\n", b"PUB quro.id.sec-dev 4\r\ntake\r\n",
                   b"PUB quro.r 1\r\nx\r\n", b"SUB quro.> 1\r\n", b"SUB quro.t.sec.x 2\r\n", b"SUB quro.c 3\r\n"):
            got = send(op)
            self.assertTrue(got and got[0].startswith(b"-ERR 'Permissions Violation for "), (op, got))
        self.assertEqual(send(b"PUB guest.x 2\r\nok\r\n"), [b"+OK"])  # and still connected


class RoutedBackplaneTest(unittest.TestCase):
    """Two NATS servers joined by a route, a node on each: a subscription
    reaches the other server a moment after it is made, so two claims of
    one client id may each find nobody to ask. The nodes still end with one
    holder, each time."""

    def test_one_client_id_claimed_through_two_servers_is_held_by_one(self):
        s1, s2 = NatsServer(), NatsServer()
        r1, r2 = h.free_ports(2)
        s1.args = ["--cluster_name", "t", "--cluster", "nats://%s:%d" % (h.HOST, r1),
                   "--routes", "nats://%s:%d" % (h.HOST, r2)]
        s2.args = ["--cluster_name", "t", "--cluster", "nats://%s:%d" % (h.HOST, r2),
                   "--routes", "nats://%s:%d" % (h.HOST, r1)]
        nodes = []
        for name, nats in (("R1", s1), ("R2", s2)):
            nats.start()
            self.addCleanup(nats.stop)
            b = h.Broker(config={"host": h.HOST, "workerNum": 8,
                                 "cluster": {"nats": nats.url, "node": name, "nodeTimeout": 1500}})
            b.start()
            self.addCleanup(b.close)
            nodes.append(b)
        sub = h.RawClient(nodes[1].port, "routed-sub")
        self.addCleanup(sub.close)
        sub.subscribe([("routed/#", 0)])
        pub = h.RawClient(nodes[0].port, "routed-pub")
        self.addCleanup(pub.close)
        ClusterTest.wait_route(self, pub, sub, "routed/probe")
        claim_at_once(self, nodes[0], nodes[1], "e2e-routed", {})


class ClusterWithPluginsTest(ClusterTest):
    """The same with the local authenticator, the local bridge and the HTTP
    API on both nodes; a publication through one node's API reaches a
    subscriber of the other."""
    plugins = True

    def test_api_publish_reaches_the_other_node(self):
        import sqlite3
        with sqlite3.connect(self.a.path("data", "quro.db"), timeout=10) as db:
            db.execute("insert or ignore into topic (name, username, description) values ('api/x', 'quro', '')")
        sub = self.client(self.b, "sub")
        sub.subscribe([("api/#", 1)])
        r = h.http_request(self.a.http_port, "POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]})
        token = r.json()["data"]["token"]
        pub = self.client(self.a, "pub")
        self.wait_route(pub, sub, "api/probe")
        r = h.http_request(self.a.http_port, "POST", "/api/v2/broker/publish",
                           {"topic": "api/x", "payload": "from the API", "qos": 1}, {"Authorization": token})
        self.assertEqual(r.json()["code"], 0, r.body)
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"from the API" for p in sub.publishes), 5.0))
        # Stored once, by the node it was published on.
        def rows(b):
            with sqlite3.connect(b.path("data", "quro.db"), timeout=10) as db:
                return db.execute("select count(*) from message where topic_name = 'api/x'").fetchone()[0]
        self.assertTrue(h.wait_until(lambda: rows(self.a) == 1, 5.0))
        self.assertEqual(rows(self.b), 0)

    def test_api_disconnect_reaches_the_client_on_the_other_node(self):
        cid = "e2e-api-kick"
        watcher = self.client(self.b, "watch-kick")
        watcher.subscribe([("will/" + cid, 0)])
        probe = self.client(self.a, "probe-kick")
        self.wait_route(probe, watcher, "will/" + cid)
        dev = h.RawClient(self.a.port, cid, will_topic="will/" + cid, will_message=b"kicked",
                          username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(dev.close)
        r = h.http_request(self.b.http_port, "POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]})
        auth = {"Authorization": r.json()["data"]["token"]}
        # Node A holds the id once its NATS subscription has reached the server.
        kick = lambda: h.http_request(self.b.http_port, "DELETE", "/api/v2/broker/connections/" + cid, None,
                                      auth).json()["code"] == 0
        self.assertTrue(h.wait_until(kick, 5.0), "node B's API did not reach the client on A")
        self.assertTrue(dev.closed.wait(2.0), "the client on A stayed open")
        self.assertTrue(h.wait_until(lambda: any(p.payload == b"kicked" for p in watcher.publishes), 5.0))
        # Held nowhere: refused as on a single node.
        r = h.http_request(self.b.http_port, "DELETE", "/api/v2/broker/connections/nobody-here", None, auth)
        self.assertEqual((r.json()["code"], r.json()["data"]), (1, "clientID 不存在"), r.body)


if __name__ == "__main__":
    unittest.main()
