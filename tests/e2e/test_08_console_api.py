"""What the web console needs from a running broker beyond the management
routes: the list of connected clients, where MQTT over WebSocket listens,
and an MQTT login with the user's own API token in place of the password
(local database authenticator)."""

import time
import unittest

import harness as h

SECRET = "e2e-console-secret"


class ConsoleApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.HttpBroker(secret=SECRET, config={"plugins": {"auth": "authlocal"}, "wsPath": "/mqtt"})
        # The WebSocket listener takes the broker's third free port.
        cls.broker._config["wsPort"] = str(cls.broker.ports[2])
        cls.broker.start()
        cls.addClassCleanup(cls.broker.close)

    def req(self, method, path, body=None, token=None):
        hdrs = {"Authorization": token} if token else {}
        return h.http_request(self.broker.http_port, method, path, body, hdrs)

    def login(self, user, password):
        env = self.req("POST", "/api/v2/login", {"username": user, "password": password}).json()
        self.assertEqual(env["code"], 0, env)
        return env["data"]["token"]

    def add_user(self, admin, name, password):
        env = self.req("PUT", "/api/v2/users", [{"username": name, "password": password}], admin).json()
        self.assertEqual(env["code"], 0, env)

    def test_token_of_the_user_is_accepted_as_mqtt_password(self):
        admin = self.login("quro", "wexhalm")
        self.add_user(admin, "tok-alice", "pw-a")
        self.add_user(admin, "tok-bob", "pw-b")
        alice = self.login("tok-alice", "pw-a")
        compact = alice[len("Bearer "):]
        cases = [
            ("tok-alice", compact, 0),
            ("tok-alice", alice, 0),           # with its "Bearer " prefix
            ("tok-alice", "pw-a", 0),          # the password still works
            ("tok-bob", compact, 5),           # another user's token
            ("tok-alice", compact[:-2] + "xx", 5),  # a broken signature
            ("tok-alice", "not.a.token", 5),
        ]
        for user, password, rc in cases:
            with self.subTest(user=user, password=password[:12]):
                sock = h.open_socket(self.broker.port)
                try:
                    sock.sendall(h.connect_packet("tok-" + str(rc) + user, username=user, password=password))
                    p = h.read_packet(sock, 5.0)
                    self.assertEqual(p.type, h.CONNACK)
                    self.assertEqual(p.body[1], rc)
                finally:
                    sock.close()
        # A deleted user's token no longer connects.
        users = self.req("GET", "/api/v2/users", token=admin).json()["data"]
        uid = [u["id"] for u in users if u["username"] == "tok-alice"][0]
        self.assertEqual(self.req("DELETE", "/api/v2/users/%d" % uid, token=admin).json()["code"], 0)
        sock = h.open_socket(self.broker.port)
        try:
            sock.sendall(h.connect_packet("tok-gone", username="tok-alice", password=compact))
            self.assertEqual(h.read_packet(sock, 5.0).body[1], 5)
        finally:
            sock.close()
        self.assertNotIn(compact, self.broker.stderr_text())
        self.assertNotIn(compact, self.broker.stdout_text())

    def test_connections_list_for_the_administrator(self):
        admin = self.login("quro", "wexhalm")
        self.add_user(admin, "conn-dev", "pw")
        before = int(time.time())
        c = h.RawClient(self.broker.port, "conn-dev-1", username="conn-dev", password="pw")
        self.addCleanup(c.close)
        c.sock.sendall(h.pingreq())
        self.assertEqual(c.expect(h.PINGRESP).type, h.PINGRESP)

        env = self.req("GET", "/api/v2/broker/connections", token=admin).json()
        self.assertEqual(env["code"], 0, env)
        rows = {r["clientID"]: r for r in env["data"]["connections"]}
        self.assertEqual(env["data"]["total"], len(rows))
        row = rows["conn-dev-1"]
        self.assertEqual(row["username"], "conn-dev")
        self.assertEqual(row["transport"], "tcp")
        self.assertTrue(row["address"].startswith("127.0.0.1:"), row)
        self.assertTrue(before - 1 <= row["connectedAt"] <= int(time.time()) + 1, row)

        dev = self.login("conn-dev", "pw")
        r = self.req("GET", "/api/v2/broker/connections", token=dev)
        self.assertEqual(r.status, 401)
        self.assertEqual((r.json()["code"], r.json()["msg"]), (1, "没有权限"))

        # Disconnected clients leave the list.
        self.assertEqual(self.req("DELETE", "/api/v2/broker/connections/conn-dev-1", token=admin).json()["code"], 0)
        ids = [r["clientID"] for r in self.req("GET", "/api/v2/broker/connections", token=admin)
               .json()["data"]["connections"]]
        self.assertNotIn("conn-dev-1", ids)

    def test_websocket_listener_is_announced(self):
        admin = self.login("quro", "wexhalm")
        env = self.req("GET", "/api/v2/broker/websocket", token=admin).json()
        self.assertEqual(env["data"], {"enabled": True, "port": str(self.broker.ports[2]), "path": "/mqtt",
                                       "tls": False})


if __name__ == "__main__":
    unittest.main()
