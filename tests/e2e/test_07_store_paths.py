"""Every path to the database at once: all routes of the HTTP interface, the
local message store and the local authenticator on one database file. Each
answer comes quickly, each QoS 1 or 2 publication to a registered topic is
stored exactly once, and no operation meets a locked database (a statement or
transaction held open across a call that writes makes the writer wait out the
5 s busy timeout and fail)."""

import concurrent.futures
import os
import threading
import time
import unittest

import harness as h

ADMIN = ("quro", "e2e-store-admin")
QUICK = 1.0  # seconds; far below the database's busy timeout of 5 s
# Log messages that mean a database operation met a lock or failed.
TROUBLE = ("database is locked", "发送消息到消息队列错误", "CheckConnect查询错误", "CheckACL查询错误")


class StorePaths(unittest.TestCase):
    """One broker with the local authenticator, the local bridge and the HTTP
    interface for the whole class."""

    @classmethod
    def setUpClass(cls):
        old = os.environ.get("ADMIN_INIT_PASSWORD")
        os.environ["ADMIN_INIT_PASSWORD"] = ADMIN[1]
        try:
            cls.broker = h.HttpBroker(config={"plugins": {"auth": "authlocal", "bridge": "local"}}).start()
        finally:
            if old is None:
                os.environ.pop("ADMIN_INIT_PASSWORD", None)
            else:
                os.environ["ADMIN_INIT_PASSWORD"] = old
        cls.addClassCleanup(cls.broker.close)

    def setUp(self):
        self.slow = []  # (request, seconds) of every answer that took QUICK or more
        self.mark = self.broker.log_mark()
        self.admin = self.login(*ADMIN)

    def tearDown(self):
        self.assertEqual(self.slow, [], "answers that took %.1f s or more" % QUICK)
        text = self.broker.stderr_text()
        for t in TROUBLE:
            self.assertNotIn(t, text)

    # -- helpers --------------------------------------------------------------

    def timed(self, what, f):
        t0 = time.monotonic()
        try:
            return f()
        finally:
            dt = time.monotonic() - t0
            if dt >= QUICK:
                self.slow.append((what, round(dt, 2)))

    def api(self, method, path, body=None, token=None, code=0, status=200):
        """One API call; its envelope must carry `code` (and HTTP `status`).
        Gives the envelope's data."""
        token = self.admin if token is None else token
        r = self.timed("%s %s" % (method, path),
                       lambda: h.http_request(self.broker.http_port, method, path, body,
                                              {"Authorization": token} if token else {}))
        self.assertEqual(r.status, status, (method, path, r.body))
        env = r.json()
        self.assertEqual(env["code"], code, (method, path, env))
        return env["data"]

    def login(self, user, password):
        return self.api("POST", "/api/v2/login", {"username": user, "password": password}, token="")["token"]

    def name(self, suffix=""):
        return self.id().rsplit(".", 1)[-1][5:20] + suffix

    def publish_http(self, token, topic, payload, qos):
        return self.api("POST", "/api/v2/broker/publish", {"topic": topic, "payload": payload, "qos": qos}, token)

    def mqtt_client(self, client_id, user, password) -> h.RawClient:
        c = self.timed("CONNECT " + client_id,
                       lambda: h.RawClient(self.broker.port, client_id, username=user, password=password))
        self.addCleanup(c.close)
        return c

    def publish_mqtt(self, c: h.RawClient, topic, payload, mid):
        def send():
            c.send(h.publish_packet(topic, payload, qos=1, mid=mid))
            return h.decode_mid(c.expect(h.PUBACK, 10.0))
        self.assertEqual(self.timed("PUBLISH %s" % topic, send), mid)

    def stored(self, user):
        """content -> number of rows stored under the user's name."""
        rows = self.broker.sql("select content, count(*) from message where username = ? group by content", (user,))
        return {c.encode() if isinstance(c, str) else c: n for c, n in rows}

    def make_user(self, name, password):
        self.assertEqual(self.api("PUT", "/api/v2/users", [{"username": name, "password": password}]), 1)
        return self.login(name, password)

    # -- tests ----------------------------------------------------------------

    def test_every_route_with_the_store_and_the_authenticator_on(self):
        a, b = self.name("-a"), self.name("-b")
        # Users.
        self.assertEqual(self.api("PUT", "/api/v2/users", [{"username": a, "password": "pw-a"},
                                                           {"username": b, "password": "pw-b"}]), 2)
        users = {u["username"]: u["id"] for u in self.api("GET", "/api/v2/users")}
        self.assertIn(a, users)
        tok = self.login(a, "pw-a")
        self.assertEqual(self.api("GET", "/api/v2/users/me", token=tok)["username"], a)
        self.assertEqual(self.api("POST", "/api/v2/users",
                                  {"username": a, "password": "pw-a2", "oldPassword": "pw-a"}, tok), 1)
        tok = self.login(a, "pw-a2")

        # Topics.
        led = self.api("PUT", "/api/v2/topics", {"name": "led", "description": "d"}, tok)
        spare = self.api("PUT", "/api/v2/topics", {"name": "spare"}, tok)
        listed = self.api("GET", "/api/v2/topics", token=tok)
        self.assertEqual([t["id"] for t in listed["topics"]], [spare, led])
        topic = a + "/led"

        # Publications over MQTT (through the local authenticator) and HTTP.
        cid = self.name("-dev")
        dev = self.mqtt_client(cid, a, "pw-a2")
        self.publish_mqtt(dev, topic, b"mqtt-1", 1)
        for qos in (1, 2, 0):
            self.assertEqual(self.publish_http(tok, topic, "http-%d" % qos, qos), "")
        self.assertEqual(self.stored(a), {b"mqtt-1": 1, b"http-1": 1, b"http-2": 1})

        # Messages.
        listed = self.api("GET", "/api/v2/messages", token=tok)
        self.assertEqual(listed["total"], 3)
        self.assertEqual([m["content"] for m in listed["messages"]], ["http-2", "http-1", "mqtt-1"])
        self.assertEqual(listed["messages"][2]["device_id"], cid)
        by_topic = self.api("POST", "/api/v2/messages/getMsgByTopic", {"topic": topic}, tok)
        self.assertEqual(by_topic["total"], 3)
        self.assertEqual(self.api("DELETE", "/api/v2/messages/%d" % listed["messages"][2]["id"], token=tok), 1)
        self.assertEqual(self.api("POST", "/api/v2/messages/delMsgByTopic", {"topic": topic}, tok), 2)

        # Projects.
        pid = self.api("PUT", "/api/v2/projects", {"name": "p", "content": "c"}, tok)
        self.assertEqual(self.api("GET", "/api/v2/projects", token=tok)["total"], 1)
        self.assertEqual(self.api("GET", "/api/v2/projects/%d" % pid, token=tok)["name"], "p")
        self.assertEqual(self.api("POST", "/api/v2/projects", {"id": pid, "name": "p2"}, tok), 1)
        self.assertEqual(self.api("DELETE", "/api/v2/projects/%d" % pid, token=tok), 1)

        # Broker control.
        self.assertEqual(self.api("DELETE", "/api/v2/broker/connections/" + cid), "")
        self.assertTrue(dev.closed.wait(5.0))
        self.assertEqual(self.api("DELETE", "/api/v2/broker/connections/" + cid, code=1), "clientID 不存在")

        # Deletions.
        self.assertEqual(self.api("DELETE", "/api/v2/topics/%d" % led, token=tok), 1)
        self.assertEqual(self.api("POST", "/api/v2/topics/delByTopicName", {"topic": a + "/spare"}, tok), 1)
        self.assertEqual(self.api("DELETE", "/api/v2/users/%d" % users[b]), 1)
        self.assertNotIn(b, [u["username"] for u in self.api("GET", "/api/v2/users")])

    def test_parallel_http_publications_beside_mqtt_publishers_are_each_stored_once(self):
        user, pw = self.name(), "pw"
        tok = self.make_user(user, pw)
        mqtt_topics = ["%s/t%d" % (user, i) for i in range(4)]
        for t in mqtt_topics + [user + "/http"]:
            self.api("PUT", "/api/v2/topics", {"name": t.split("/", 1)[1]}, tok)

        rounds, parallel, per_client = 3, 8, 15
        clients = [self.mqtt_client("%s-%d" % (user, i), user, pw) for i in range(len(mqtt_topics))]
        paho = h.paho_client(user + "-paho")
        paho.username_pw_set(user, pw)
        connected = threading.Event()
        paho.on_connect = lambda c, u, f, rc: rc == 0 and connected.set()
        paho.connect(h.HOST, self.broker.port, 60)
        paho.loop_start()
        self.addCleanup(paho.loop_stop)
        self.addCleanup(paho.disconnect)
        self.assertTrue(connected.wait(5.0), "paho client not connected")

        start = threading.Barrier(len(clients) + 3, timeout=10.0)
        errors = []

        def guarded(f):
            def run(*a):
                try:
                    start.wait()
                    f(*a)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(repr(e))
            return run

        @guarded
        def mqtt_publisher(i, c):
            for k in range(1, per_client + 1):
                self.publish_mqtt(c, mqtt_topics[i], ("m-%d-%d" % (i, k)).encode(), k)

        @guarded
        def paho_publisher():
            for k in range(per_client):
                info = self.timed("paho PUBLISH", lambda: paho.publish(mqtt_topics[0], "p-%d" % k, qos=1))
                self.timed("paho PUBACK", lambda: info.wait_for_publish(10.0))
                if not info.is_published():
                    raise AssertionError("paho publication %d not acknowledged" % k)

        @guarded
        def http_publisher():
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                for r in range(rounds):
                    futures = [pool.submit(self.publish_http, tok, user + "/http", "h-%d-%d" % (r, j), 1 + j % 2)
                               for j in range(parallel)]
                    for f in futures:
                        self.assertEqual(f.result(30.0), "")

        @guarded
        def other_callers():
            # Reads and a fresh CONNECT through the local authenticator while
            # the publications are stored.
            for k in range(5):
                self.api("GET", "/api/v2/messages?length=5", token=tok)
                self.api("GET", "/api/v2/topics", token=tok)
                self.api("GET", "/api/v2/users")
                s = self.timed("CONNECT", lambda: h.connect(self.broker.port, "%s-late-%d" % (user, k),
                                                            username=user, password=pw))
                s.close()

        threads = [threading.Thread(target=mqtt_publisher, args=(i, c)) for i, c in enumerate(clients)]
        threads += [threading.Thread(target=f) for f in (paho_publisher, http_publisher, other_callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60.0)
        self.assertFalse([t for t in threads if t.is_alive()], "publishers still running")
        self.assertEqual(errors, [])

        want = {("m-%d-%d" % (i, k)).encode(): 1 for i in range(len(clients)) for k in range(1, per_client + 1)}
        want.update({("p-%d" % k).encode(): 1 for k in range(per_client)})
        want.update({("h-%d-%d" % (r, j)).encode(): 1 for r in range(rounds) for j in range(parallel)})
        self.assertEqual(self.stored(user), want)


if __name__ == "__main__":
    unittest.main()
