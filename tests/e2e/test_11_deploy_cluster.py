"""The one-box cluster of deploy/cluster/cluster.sh, on free loopback ports:
three NATS servers in a cluster, three nodes, HAProxy in front. Clients that
connect through HAProxy reach each other wherever they landed, and across
the NATS cluster; when a node is killed, its clients reconnect through
HAProxy to the others within 5 s and get their messages again. The nodes
share one PostgreSQL database: a user made on one node logs in on another.
NATS lets in only the nodes' user, and only on quro's subjects."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "deploy", "cluster", "cluster.sh")


class DeployClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_dir = tempfile.mkdtemp(prefix="quro-cluster-")
        ports = h.free_ports(14)
        cls.front = ports[0]
        cls.mqtt = ports[1:4]
        cls.env = dict(os.environ, QURO_BIN=h.quro_bin(), QURO_CLUSTER_DIR=cls.run_dir, FRONT_PORT=str(cls.front),
                       NATS_PORTS=" ".join(map(str, ports[4:7])), ROUTE_PORTS=" ".join(map(str, ports[7:10])),
                       MQTT_PORTS=" ".join(map(str, cls.mqtt)), HTTP_PORTS=" ".join(map(str, ports[10:13])),
                       PG_PORT=str(ports[13]))
        cls.http = ports[10:13]
        cls.nats = [int(p) for p in ports[4:7]]
        # Cleanups run last first: the directory (with the database's files)
        # goes after the cluster has stopped.
        if not os.environ.get("QURO_E2E_KEEP"):
            cls.addClassCleanup(shutil.rmtree, cls.run_dir, True)
        cls.addClassCleanup(cls.script, "stop")
        cls.started = cls.script("start")
        with open(os.path.join(cls.run_dir, "admin-password")) as f:
            cls.admin = {"username": "quro", "password": f.read().strip()}

    @classmethod
    def script(cls, cmd: str) -> str:
        r = subprocess.run(["bash", SCRIPT, cmd], env=cls.env, capture_output=True, text=True, timeout=90)
        if r.returncode != 0:
            raise AssertionError("cluster.sh %s: %s%s" % (cmd, r.stdout, r.stderr))
        return r.stdout

    def client(self, port: int, cid: str, **login) -> h.RawClient:
        c = h.RawClient(port, cid, **(login or self.admin))
        self.addCleanup(c.close)
        return c

    def api(self, i: int, method: str, path: str, body=None, token: str = "") -> dict:
        return h.http_request(self.http[i], method, path, body, {"Authorization": token} if token else {}).json()

    def deliver_all(self, pub: h.RawClient, subs: dict, timeout: float = 5.0) -> set:
        """Publishes b"to <id>" to fo/<id> at QoS 1 for every client not yet
        reached (interest crosses nodes asynchronously), until each got its
        own or the time ran out; gives the ids reached."""
        mid = 0
        deadline = time.monotonic() + timeout
        reached = set()
        while time.monotonic() < deadline and len(reached) < len(subs):
            for cid, c in subs.items():
                if cid in reached:
                    continue
                if any(p.payload == b"to " + cid.encode() for p in c.received()):
                    reached.add(cid)
                    continue
                mid = mid % 65535 + 1
                pub.send(h.publish_packet("fo/" + cid, b"to " + cid.encode(), qos=1, mid=mid))
                pub.expect(h.PUBACK)
            time.sleep(0.1)
        return reached

    def test_0_nodes_share_one_database(self):
        # The administrator's password was drawn and shown once; the built-in one is refused.
        self.assertIn("administrator: quro, password " + self.admin["password"], self.started)
        self.assertNotIn(self.admin["password"], self.script("start"))  # already up: not shown again
        env = self.api(0, "POST", "/api/v2/login", {"username": "quro", "password": "wexhalm"})
        self.assertNotEqual(env["code"], 0, env)
        env = self.api(0, "POST", "/api/v2/login", self.admin)
        self.assertEqual(env["code"], 0, env)
        env = self.api(0, "PUT", "/api/v2/users", [{"username": "shared-user", "password": "pw"}],
                       env["data"]["token"])
        self.assertEqual(env["code"], 0, env)
        for i in (1, 2):
            env = self.api(i, "POST", "/api/v2/login", {"username": "shared-user", "password": "pw"})
            self.assertEqual(env["code"], 0, env)
        # The start script's port checks left no error in the nodes' logs.
        for i in (1, 2, 3):
            with open(os.path.join(self.run_dir, "node-%d" % i, "err.log")) as f:
                errors = [ln for ln in f if '"level":"error"' in ln]
            self.assertEqual(errors, [], "node-%d" % i)

    def test_0_wrong_password_is_refused_and_registered_topics_are_stored(self):
        for login in ({"username": "quro", "password": "wrong"}, {"username": "nobody", "password": "x"}, {}):
            s = h.open_socket(self.front)
            self.addCleanup(s.close)
            s.sendall(h.connect_packet("wrong-pw", **login))
            self.assertEqual(h.recv_exact(s, 4), h.connack_bytes(5), login)
        user = {"username": "store-user", "password": "pw-store"}
        token = self.api(0, "POST", "/api/v2/login", self.admin)["data"]["token"]
        self.assertEqual(self.api(0, "PUT", "/api/v2/users", [user], token)["code"], 0)
        token = self.api(1, "POST", "/api/v2/login", user)["data"]["token"]
        self.assertEqual(self.api(1, "PUT", "/api/v2/topics", {"name": "led"}, token)["code"], 0)
        dev = self.client(self.front, "store-dev", **user)
        dev.send(h.publish_packet("store-user/led", b"on", qos=1, mid=3))
        dev.expect(h.PUBACK)
        env = self.api(2, "GET", "/api/v2/messages", token=token)
        self.assertEqual([m["content"] for m in env["data"]["messages"]], ["on"], env)

    def test_1_clients_through_the_front_reach_each_other(self):
        sub = self.client(self.front, "front-sub")
        self.assertEqual(sub.subscribe([("front/#", 1)]), [1])
        direct = self.client(self.mqtt[2], "direct-sub")
        self.assertEqual(direct.subscribe([("front/#", 1)]), [1])
        pub = self.client(self.front, "front-pub")
        # Nodes learn each other's filters over NATS shortly after they start.
        def arrived():
            pub.send(h.publish_packet("front/probe", b"probe"))
            time.sleep(0.05)
            return sub.received(lambda p: p.payload == b"probe") and direct.received(lambda p: p.payload == b"probe")
        self.assertTrue(h.wait_until(arrived, 15.0), "no route through the front")
        pub.send(h.publish_packet("front/x", b"once", qos=1, mid=7))
        pub.expect(h.PUBACK)
        for c in (sub, direct):
            self.assertEqual([p.payload for p in c.wait_for(1, 5.0, lambda p: p.payload == b"once")], [b"once"])

    def test_2_clients_of_a_killed_node_reconnect_through_the_front(self):
        subs = {}
        for i in range(18):
            cid = "fo-%d" % i
            subs[cid] = h.RawClient(self.front, cid, **self.admin)
            self.assertEqual(subs[cid].subscribe([("fo/" + cid, 1)]), [1])
        self.addCleanup(lambda: [c.close() for c in subs.values()])
        pub = self.client(self.mqtt[1], "fo-pub")  # on node 2, which stays
        self.assertEqual(self.deliver_all(pub, subs, 15.0), set(subs))

        with open(os.path.join(self.run_dir, "node-1", "quro.pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
        killed = time.monotonic()
        self.assertTrue(h.wait_until(lambda: any(c.closed.is_set() for c in subs.values()), 3.0),
                        "no client was on node 1")
        time.sleep(0.2)
        moved = [cid for cid, c in subs.items() if c.closed.is_set()]
        # Each reconnects through the front with its own id (HAProxy finds
        # node 1 gone and sends it to another) and subscribes again.
        for cid in moved:
            def back():
                try:
                    c = h.RawClient(self.front, cid, timeout=1.0, **self.admin)
                except (OSError, h.ConnectionClosed, AssertionError, TimeoutError):
                    return None
                return c if c.subscribe([("fo/" + cid, 1)]) == [1] else None
            c = h.wait_until(back, 5.0, 0.05)
            self.assertIsNotNone(c, cid + " did not get back in time")
            subs[cid].close()
            subs[cid] = c
        self.assertLess(time.monotonic() - killed, 5.0, "%d clients took too long to come back" % len(moved))
        for c in subs.values():
            with c._cond:
                c.publishes.clear()
        self.assertEqual(self.deliver_all(pub, subs), set(subs))

    def test_3_a_nats_server_killed_leaves_the_others_carrying(self):
        sub = self.client(self.mqtt[2], "nf-sub")
        self.assertEqual(sub.subscribe([("nf/#", 1)]), [1])
        pub = self.client(self.mqtt[1], "nf-pub")

        def crossed(payload: bytes):
            def once():
                pub.send(h.publish_packet("nf/x", payload))
                time.sleep(0.05)
                return sub.received(lambda p: p.payload == payload)
            return once

        self.assertTrue(h.wait_until(crossed(b"before"), 15.0), "no route before")
        # Node 2 names server 1 first: its connections move to another.
        with open(os.path.join(self.run_dir, "nats-1.pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
        killed = time.monotonic()
        self.assertTrue(h.wait_until(crossed(b"after"), 10.0), "nothing crossed after a NATS server died")
        self.assertLess(time.monotonic() - killed, 5.0)

    def test_4_nats_lets_in_only_the_nodes_user_on_quro_subjects(self):
        path = os.path.join(self.run_dir, "nats-password")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            password = f.read().strip()
        for fields in ({}, {"user": "quro", "pass": "wrong"}, {"user": "route", "pass": password}):
            sock, _, got = h.nats_session(self.nats[2], fields)
            sock.close()
            self.assertIn(b"-ERR 'Authorization Violation'", got, fields)
        sock, send, got = h.nats_session(self.nats[2], {"user": "quro", "pass": password})
        self.addCleanup(sock.close)
        self.assertEqual(got, [b"+OK"])
        self.assertEqual(send(b"PUB quro.probe 1\r\nx\r\n"), [b"+OK"])
        got = send(b"PUB elsewhere 1\r\nx\r\n")
        self.assertTrue(got and got[0].startswith(b"-ERR 'Permissions Violation for Publish"), got)
        for i in (1, 2, 3):
            with open(os.path.join(self.run_dir, "node-%d" % i, "err.log")) as f:
                self.assertNotIn(password, f.read())


if __name__ == "__main__":
    unittest.main()
