"""Several nodes on one shared PostgreSQL database ("database" in the
configuration): a user, topic or project made through the HTTP API of one
node is there for the API and the MQTT logins of every other, and a stored
publication on one node is read through the API of another."""

import unittest

import harness as h

SECRET = "e2e-shared-db-secret"


class SharedDatabaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = h.PgServer().start()
        cls.addClassCleanup(cls.pg.stop)
        if cls.pg.skip_reason:
            raise unittest.SkipTest(cls.pg.skip_reason)
        config = {"plugins": {"auth": "authlocal", "bridge": "local"}, "database": cls.pg.conninfo}
        cls.a = h.HttpBroker(secret=SECRET, config=config).start()
        cls.addClassCleanup(cls.a.close)
        cls.b = h.HttpBroker(secret=SECRET, config=config).start()
        cls.addClassCleanup(cls.b.close)

    def req(self, broker, method, path, body=None, token=None):
        hdrs = {"Authorization": token} if token else {}
        env = h.http_request(broker.http_port, method, path, body, hdrs).json()
        return env

    def login(self, broker, user, password):
        env = self.req(broker, "POST", "/api/v2/login", {"username": user, "password": password})
        self.assertEqual(env["code"], 0, env)
        return env["data"]["token"]

    def test_users_topics_and_stored_messages_are_shared(self):
        # One administrator for both nodes, made once.
        self.assertEqual(self.pg.sql("select count(*) from \"user\" where username = 'quro'"), "1")
        admin = self.login(self.a, "quro", "wexhalm")
        env = self.req(self.a, "PUT", "/api/v2/users", [{"username": "pg-alice", "password": "pw-a"}], admin)
        self.assertEqual(env["code"], 0, env)

        # The user made on A logs in on B, over HTTP and MQTT.
        alice = self.login(self.b, "pg-alice", "pw-a")
        for broker in (self.a, self.b):
            for password, rc in (("pw-a", 0), ("wrong", 5)):
                with self.subTest(port=broker.port, password=password):
                    sock = h.open_socket(broker.port)
                    try:
                        sock.sendall(h.connect_packet("pg-login-%d" % rc, username="pg-alice", password=password))
                        self.assertEqual(h.read_packet(sock, 5.0).body[1], rc)
                    finally:
                        sock.close()

        # A topic registered on B is stored when a device publishes on A.
        env = self.req(self.b, "PUT", "/api/v2/topics", {"name": "room/1", "description": "温度"}, alice)
        self.assertEqual(env["code"], 0, env)
        self.assertGreater(env["data"], 0)
        dev = h.RawClient(self.a.port, "pg-dev-1", username="pg-alice", password="pw-a")
        self.addCleanup(dev.close)
        payloads = ["21.5 °C", "22.0 °C", "it's \"quoted\" \\ and ?"]
        for i, p in enumerate(payloads, start=1):
            dev.sock.sendall(h.publish_packet("pg-alice/room/1", p, qos=1, mid=i))
            self.assertEqual(h.decode_mid(dev.expect(h.PUBACK)), i)
        # Not registered: routed, not stored.
        dev.sock.sendall(h.publish_packet("pg-alice/room/2", "x", qos=1, mid=9))
        self.assertEqual(h.decode_mid(dev.expect(h.PUBACK)), 9)

        env = self.req(self.b, "GET", "/api/v2/messages?offset=0&length=10", token=alice)
        self.assertEqual(env["code"], 0, env)
        self.assertEqual(env["data"]["total"], 3)
        got = env["data"]["messages"]
        self.assertEqual([m["content"] for m in got], list(reversed(payloads)))
        self.assertEqual({(m["topic_name"], m["device_id"], m["username"]) for m in got},
                         {("pg-alice/room/1", "pg-dev-1", "pg-alice")})
        env = self.req(self.a, "POST", "/api/v2/messages/getMsgByTopic?offset=1&length=1",
                       {"topic": "pg-alice/room/1"}, alice)
        self.assertEqual(env["code"], 0, env)
        self.assertEqual(([m["content"] for m in env["data"]["messages"]], env["data"]["total"]), ([payloads[1]], 3))
        self.assertEqual(self.pg.sql("select n from message_count where username = 'pg-alice'"), "3")

        # Deleting the topic on A removes its messages for B too.
        env = self.req(self.a, "POST", "/api/v2/topics/delByTopicName", {"topic": "pg-alice/room/1"}, alice)
        self.assertEqual(env["code"], 0, env)
        env = self.req(self.b, "GET", "/api/v2/messages", token=alice)
        self.assertEqual((env["data"]["messages"], env["data"]["total"]), ([], 0))

        # A binary payload comes back byte for byte; a logout on one node and a
        # password change on the other revoke tokens for both.
        env = self.req(self.b, "PUT", "/api/v2/topics", {"name": "bin"}, alice)
        self.assertEqual(env["code"], 0, env)
        dev.sock.sendall(h.publish_packet("pg-alice/bin", b"\x00\xff\xfe", qos=1, mid=10))
        self.assertEqual(h.decode_mid(dev.expect(h.PUBACK)), 10)
        env = self.req(self.a, "POST", "/api/v2/messages/getMsgByTopic", {"topic": "pg-alice/bin"}, alice)
        self.assertEqual([(m["content"], m.get("encoding")) for m in env["data"]["messages"]], [("AP/+", "base64")])
        other = self.login(self.a, "pg-alice", "pw-a")
        self.assertEqual(self.req(self.a, "POST", "/api/v2/logout", token=other)["code"], 0)
        self.assertEqual(h.http_request(self.b.http_port, "GET", "/api/v2/users/me", None,
                                        {"Authorization": other}).status, 401)
        env = self.req(self.b, "POST", "/api/v2/users",
                       {"username": "pg-alice", "password": "pw-a2", "oldPassword": "pw-a"}, alice)
        self.assertEqual(env, {"code": 0, "msg": "成功", "data": 1})
        self.assertEqual(h.http_request(self.a.http_port, "GET", "/api/v2/users/me", None,
                                        {"Authorization": alice}).status, 401)
        self.assertEqual(self.req(self.a, "GET", "/api/v2/users/me", token=self.login(self.a, "pg-alice", "pw-a2"))
                         ["data"]["username"], "pg-alice")

    def test_projects_are_shared(self):
        admin = self.login(self.b, "quro", "wexhalm")
        env = self.req(self.b, "PUT", "/api/v2/projects", {"name": "大棚", "description": "d", "content": "{}"}, admin)
        self.assertEqual(env["code"], 0, env)
        pid = env["data"]
        env = self.req(self.a, "GET", "/api/v2/projects/%d" % pid, token=admin)
        self.assertEqual(env["code"], 0, env)
        self.assertEqual((env["data"]["name"], env["data"]["content"]), ("大棚", "{}"))
        env = self.req(self.a, "DELETE", "/api/v2/projects/%d" % pid, token=admin)
        self.assertEqual((env["code"], env["data"]), (0, 1))


if __name__ == "__main__":
    unittest.main()

    def test_z_database_outage_is_a_database_error(self):
        # Run last: the server is stopped for a while. Nobody is logged out
        # for it: the API answers its database error, a CONNECT gets 3.
        admin = self.login(self.a, "quro", "wexhalm")
        self.pg.pause()
        try:
            for method, path, code in (("GET", "/api/v2/broker/connections", 1), ("GET", "/api/v2/topics", 1),
                                       ("PUT", "/api/v2/users", 3)):
                with self.subTest(path=path):
                    r = h.http_request(self.a.http_port, method, path, [], {"Authorization": admin})
                    self.assertEqual(r.status, 200, r.body)
                    self.assertEqual(r.json(), {"code": code, "msg": "失败", "data": "数据库错误"})
            env = self.req(self.a, "POST", "/api/v2/login", {"username": "quro", "password": "wexhalm"})
            self.assertEqual(env, {"code": 1, "msg": "失败", "data": "数据库错误"})
            sock = h.open_socket(self.b.port)
            try:
                sock.sendall(h.connect_packet("pg-outage", username="quro", password="wexhalm"))
                self.assertEqual(h.read_packet(sock, 10.0).body[1], 3)
            finally:
                sock.close()
        finally:
            self.pg.resume()
        # Back: the same token works again once the nodes have reconnected.
        self.assertTrue(h.wait_until(lambda: self.req(self.a, "GET", "/api/v2/users/me", token=admin)["code"] == 0,
                                     15.0))
