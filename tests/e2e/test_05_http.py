"""The HTTP management interface of a running broker: the front end, login,
the token check and its refusals, CORS, the broker control routes reaching
MQTT clients, keep-alive, limits, concurrency and listen failures."""

import concurrent.futures
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h

SECRET = "e2e-http-secret"
ADMIN = ("quro", "wexhalm")
CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token",
    "access-control-allow-methods": "POST, GET, PUT, DELETE, OPTIONS",
    "access-control-expose-headers":
        "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type",
    "access-control-allow-credentials": "true",
}


class HttpTest(unittest.TestCase):
    """One broker with the HTTP listener for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.broker = h.HttpBroker(secret=SECRET).start()
        cls.addClassCleanup(cls.broker.close)
        with open(os.path.join(h.REPO_ROOT, "httpsvr", "static", "index.html"), "rb") as f:
            cls.index = f.read()

    def req(self, method, path, body=None, headers=None, token=None, **kw) -> h.HttpAnswer:
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["Authorization"] = token
        return h.http_request(self.broker.http_port, method, path, body, hdrs, **kw)

    def login(self, user=ADMIN[0], password=ADMIN[1]) -> str:
        r = self.req("POST", "/api/v2/login", {"username": user, "password": password})
        self.assertEqual(r.status, 200, r.body)
        env = r.json()
        self.assertEqual(env["code"], 0, env)
        return env["data"]["token"]

    def assertEnvelope(self, r: h.HttpAnswer, status, code, msg, data=...):
        self.assertEqual(r.status, status, r.body)
        self.assertEqual(r.headers.get("content-type"), "application/json; charset=utf-8")
        env = r.json()
        self.assertEqual(env["code"], code, env)
        self.assertEqual(env["msg"], msg, env)
        if data is not ...:
            self.assertEqual(env["data"], data, env)
        return env

    def cid(self, suffix=""):
        return "e2e-" + self.id().rsplit(".", 1)[-1] + suffix

    def raw_client(self, client_id, **kw) -> h.RawClient:
        c = h.RawClient(self.broker.port, client_id, **kw)
        self.addCleanup(c.close)
        return c

    # -- front end ----------------------------------------------------------

    def test_front_end(self):
        # The start says where the console is.
        self.assertIn("console: http://127.0.0.1:%d/\n" % self.broker.http_port, self.broker.stdout_text())
        for path in ("/", "/app/x", "/x", "/favicon.ico", "/app/deep/path?q=1"):
            with self.subTest(path=path):
                r = self.req("GET", path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, self.index)
                self.assertEqual(r.headers.get("content-type"), "text/html; charset=utf-8")
        r = self.req("GET", "/index.html", headers={"Range": "bytes=0-14"})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, self.index[:15])
        last = self.req("GET", "/").headers["last-modified"]
        r = self.req("GET", "/", headers={"If-Modified-Since": last})
        self.assertEqual(r.status, 304)
        self.assertEqual(r.body, b"")
        r = self.req("HEAD", "/")
        self.assertEqual(r.status, 200)
        self.assertEqual(int(r.headers["content-length"]), len(self.index))

    def test_security_headers(self):
        for path in ("/", "/api/other", "/api/v2/users"):
            with self.subTest(path=path):
                got = self.req("GET", path).headers
                self.assertIn("script-src 'self'", got.get("content-security-policy", ""))
                self.assertIn("frame-ancestors 'none'", got.get("content-security-policy", ""))
                self.assertEqual(got.get("x-frame-options"), "DENY")
                self.assertEqual(got.get("x-content-type-options"), "nosniff")
                self.assertEqual(got.get("referrer-policy"), "no-referrer")

    def test_static_confinement(self):
        with open(self.broker.path("httpsvr", "secret.txt"), "w") as f:
            f.write("top secret")
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt"):
            with self.subTest(path=path):
                r = self.req("GET", path)
                self.assertNotIn(b"top secret", r.body)
        # Malformed escapes are a bad request.
        self.assertEqual(self.req("GET", "/%zz").status, 400)

    def test_api_paths_without_token(self):
        r = self.req("GET", "/api/other")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, b"404 page not found")
        self.assertEqual(r.headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEnvelope(self.req("GET", "/api/v2/other"), 401, 3, "没有权限", None)

    def test_options_preflight(self):
        for path in ("/api/v2/users", "/api/v2/broker/publish", "/api/other"):
            for token in (None, "Bearer nonsense"):
                with self.subTest(path=path, token=token):
                    r = self.req("OPTIONS", path, token=token)
                    self.assertEqual(r.status, 204)
                    self.assertEqual(r.body, b"")
                    for k, v in CORS.items():
                        self.assertEqual(r.headers.get(k), v, k)

    def test_trailing_slash_redirect(self):
        token = self.login()
        r = self.req("GET", "/api/v2/users/me/", token=token)
        self.assertEqual(r.status, 301)
        self.assertEqual(r.headers.get("location"), "/api/v2/users/me")
        r = self.req("POST", "/api/v2/login/", {"username": "x"})
        self.assertEqual(r.status, 307)
        self.assertEqual(r.headers.get("location"), "/api/v2/login")

    # -- login and the token check -----------------------------------------

    def test_login(self):
        r = self.req("POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]})
        env = self.assertEnvelope(r, 200, 0, "成功")
        self.assertEqual(env["data"]["id"], 0)
        self.assertEqual(env["data"]["username"], "quro")
        self.assertTrue(env["data"]["token"].startswith("Bearer "))
        self.assertEqual(len(env["data"]["token"][7:].split(".")), 3)
        self.assertEqual(self.req("GET", "/api/v2/users/me", token=env["data"]["token"]).status, 200)

        r = self.req("POST", "/api/v2/login", {"username": "quro", "password": "wrong"})
        self.assertEnvelope(r, 401, 3, "用户名密码错误", None)
        r = self.req("POST", "/api/v2/login", "not json")
        self.assertEqual(r.status, 400)
        self.assertEqual(r.body, b"")

    def test_refusals(self):
        mark = self.broker.log_mark()
        (uid,) = self.broker.sql("select id from user where username = 'quro'")[0]
        good = {"userId": uid, "username": "quro"}
        me = "/api/v2/users/me"
        self.assertEnvelope(self.req("GET", me), 401, 3, "没有权限", None)
        self.assertEnvelope(self.req("GET", me, token=""), 401, 3, "没有权限", None)
        for bad in ("abc", "Bearer", "Bearer x.y.z",
                    "Bearer " + h.hs_token(good, "", alg="none", header={"alg": "none", "typ": "JWT"}),
                    "Bearer " + h.hs_token(good, "wrong-key"),
                    "Bearer " + h.hs_token(dict(good, exp=int(time.time()) - 10), SECRET),
                    "Bearer " + h.hs_token(dict(good, nbf=int(time.time()) + 3600), SECRET),
                    h.hs_token(good, SECRET)):  # no prefix: its first 7 bytes are cut off
            with self.subTest(header=bad[:40]):
                self.assertEnvelope(self.req("GET", me, token=bad), 401, 2, "Token验证错误", None)
        # Well signed, with the key of the configuration.
        for alg in ("HS256", "HS384", "HS512"):
            with self.subTest(alg=alg):
                r = self.req("GET", me, token="Bearer " + h.hs_token(good, SECRET, alg=alg))
                self.assertEnvelope(r, 200, 0, "成功")
        r = self.req("GET", me, token="Token x" + h.hs_token(good, SECRET))
        self.assertEqual(r.status, 200)
        r = self.req("GET", me, token="Bearer " + h.hs_token({"userId": str(uid), "username": "quro"}, SECRET))
        self.assertEnvelope(r, 401, 1, "没有权限", None)

        logs = self.broker.find_logs("jwt验证错误", since=mark)
        self.assertTrue(logs)
        self.assertTrue(all(e.get("logger") == "httpserver" for e in logs), logs)
        self.assertTrue(any(e.get("error") == "意外的签名方法: none" for e in logs), logs)
        err = self.broker.stderr_text()
        self.assertNotIn(SECRET, err)
        self.assertNotIn(h.hs_token(good, "wrong-key").split(".")[2], err)

    def test_deleted_user_token(self):
        # An account of its own: the administrator row, removed and made
        # again under the same name with the same password digest.
        token = self.login()
        (digest,) = self.broker.sql("select password from user where username = 'quro'")[0]
        try:
            self.broker.sql("delete from user where username = 'quro'")
            self.assertEnvelope(self.req("GET", "/api/v2/users/me", token=token), 401, 2, "Token验证错误", None)
            self.broker.sql("insert into user (username, password) values ('quro', ?)", (digest,))
            self.assertEnvelope(self.req("GET", "/api/v2/users/me", token=token), 401, 2, "Token验证错误", None)
            fresh = self.login()
            self.assertEnvelope(self.req("GET", "/api/v2/users/me", token=fresh), 200, 0, "成功")
        finally:
            if not self.broker.sql("select 1 from user where username = 'quro'"):
                self.broker.sql("insert into user (username, password) values ('quro', ?)", (digest,))
        self.assertNotIn(token[7:], self.broker.stderr_text())

    # -- broker control -----------------------------------------------------

    def test_publish_reaches_subscriber(self):
        token = self.login()
        topic = "quro/" + self.cid()
        self.broker.sql("insert or ignore into topic (name, username, description) values (?, 'quro', '')", (topic,))
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([(topic, 1)]), [1])

        r = self.req("POST", "/api/v2/broker/publish", {"topic": topic, "payload": "hello", "qos": 1}, token=token)
        self.assertEnvelope(r, 200, 0, "成功", "")
        got = sub.wait_for(1)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0].topic, topic.encode())
        self.assertEqual(got[0].payload, b"hello")
        self.assertEqual(got[0].qos, 1)

        r = self.req("POST", "/api/v2/broker/publish", {"topic": topic, "payload": "zero", "qos": 0}, token=token)
        self.assertEnvelope(r, 200, 0, "成功", "")
        got = sub.wait_for(2)
        self.assertEqual(got[1].payload, b"zero")
        self.assertEqual(got[1].qos, 0)

        r = self.req("POST", "/api/v2/broker/publish", {"topic": topic, "payload": "x", "qos": "1"}, token=token)
        self.assertEnvelope(r, 200, 3, "失败", "数据错误")
        r = self.req("POST", "/api/v2/broker/publish", "[]", token=token)
        self.assertEnvelope(r, 200, 2, "失败", "数据错误")
        r = self.req("POST", "/api/v2/broker/publish", {"topic": "someone/else", "payload": "x", "qos": 0},
                     token=token)
        self.assertEnvelope(r, 401, 1, "没有权限", None)
        time.sleep(0.2)
        self.assertEqual(len(sub.received()), 2)
        self.assertEqual(sub.violations, [])

    def test_disconnect_publishes_will(self):
        token = self.login()
        watcher = self.raw_client(self.cid("-watch"))
        self.assertEqual(watcher.subscribe([("wills/#", 0)]), [0])
        dev = self.cid("-dev")
        victim = h.connect(self.broker.port, dev, will_topic="wills/" + dev, will_message="gone")
        self.addCleanup(victim.close)
        # A PINGRESP means the client is registered (the CONNACK comes before that).
        victim.sendall(h.pingreq())
        self.assertEqual(h.read_packet(victim, 5.0).type, h.PINGRESP)

        r = self.req("DELETE", "/api/v2/broker/connections/" + dev, token=token)
        self.assertEnvelope(r, 200, 0, "成功", "")
        self.assertTrue(h.expect_closed(victim, 5.0))
        got = watcher.wait_for(1)
        self.assertEqual([(p.topic, p.payload) for p in got], [(("wills/" + dev).encode(), b"gone")])

        r = self.req("DELETE", "/api/v2/broker/connections/" + dev, token=token)
        self.assertEnvelope(r, 200, 1, "失败", "clientID 不存在")

    # -- transport ----------------------------------------------------------

    def test_keep_alive(self):
        import http.client
        token = self.login()
        conn = http.client.HTTPConnection(h.HOST, self.broker.http_port, timeout=10)
        self.addCleanup(conn.close)
        for _ in range(5):
            r = h.http_request(self.broker.http_port, "GET", "/api/v2/users/me", headers={"Authorization": token},
                               conn=conn)
            self.assertEqual(r.status, 200)
            r = h.http_request(self.broker.http_port, "GET", "/", conn=conn)
            self.assertEqual(r.body, self.index)
        # One request line, two requests behind each other (pipelined).
        s = h.open_socket(self.broker.http_port)
        self.addCleanup(s.close)
        s.sendall(b"GET /api/other HTTP/1.1\r\nHost: x\r\n\r\nGET /api/other HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 404 Not Found"), 2)

    def test_limits(self):
        s = h.open_socket(self.broker.http_port)
        self.addCleanup(s.close)
        s.sendall(b"POST /api/v2/login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (17 * 1024 * 1024))
        self.assertTrue(h.recv_exact(s, 12).startswith(b"HTTP/1.1 413"))
        # A login needs a few KiB: 15 MiB announced is refused before any of it is read.
        s = h.open_socket(self.broker.http_port)
        self.addCleanup(s.close)
        s.sendall(b"POST /api/v2/login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (15 * 1024 * 1024))
        self.assertTrue(h.recv_exact(s, 12).startswith(b"HTTP/1.1 413"))
        # Without a valid token, a body is never waited for.
        s = h.open_socket(self.broker.http_port)
        self.addCleanup(s.close)
        s.sendall(b"PUT /api/v2/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x.y.z\r\n"
                  b"Content-Length: 1000000\r\n\r\n[")
        self.assertTrue(h.recv_exact(s, 12).startswith(b"HTTP/1.1 401"))
        s.settimeout(3.0)
        while s.recv(4096):  # the rest of the answer, then the end: the connection is closed
            pass

        s2 = h.open_socket(self.broker.http_port)
        self.addCleanup(s2.close)
        s2.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (20 * 1024) + b"\r\n\r\n")
        self.assertTrue(h.recv_exact(s2, 12).startswith(b"HTTP/1.1 431"))

        s3 = h.open_socket(self.broker.http_port)
        self.addCleanup(s3.close)
        s3.sendall(b"NOT A REQUEST\r\n\r\n")
        self.assertTrue(h.recv_exact(s3, 12).startswith(b"HTTP/1.1 400"))

    def test_concurrent_requests(self):
        token = self.login()
        n = 200
        start = threading.Barrier(n)

        def one(i):
            start.wait(10)
            if i % 2:
                r = self.req("GET", "/api/v2/users/me", token=token, timeout=30)
                return r.status == 200 and r.json()["code"] == 0
            r = self.req("GET", "/app/page%d" % i, timeout=30)
            return r.status == 200 and r.body == self.index

        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as ex:
            results = list(ex.map(one, range(n)))
        self.assertEqual(results.count(True), n)
        self.assertTrue(self.broker.running())
        out = self.broker.stdout_text()
        self.assertGreaterEqual(out.count("[HTTP] "), n)


class HttpKeyTest(unittest.TestCase):
    def test_random_key_changes_with_restart(self):
        with h.HttpBroker(secret="") as b:
            r = h.http_request(b.http_port, "POST", "/api/v2/login", {"username": "quro", "password": "wexhalm"})
            token = r.json()["data"]["token"]
            r = h.http_request(b.http_port, "GET", "/api/v2/users/me", headers={"Authorization": token})
            self.assertEqual(r.status, 200)
        with h.HttpBroker(secret="") as b2:
            # A fresh start with the same administrator row draws another key.
            r = h.http_request(b2.http_port, "GET", "/api/v2/users/me", headers={"Authorization": token})
            self.assertEqual(r.status, 401)
            self.assertEqual(r.json()["code"], 2)

    def test_admin_password_from_environment(self):
        old = os.environ.get("ADMIN_INIT_PASSWORD")
        os.environ["ADMIN_INIT_PASSWORD"] = "from-env"
        try:
            with h.HttpBroker(secret="k") as b:
                r = h.http_request(b.http_port, "POST", "/api/v2/login",
                                   {"username": "quro", "password": "from-env"})
                self.assertEqual(r.status, 200)
                r = h.http_request(b.http_port, "POST", "/api/v2/login",
                                   {"username": "quro", "password": "wexhalm"})
                self.assertEqual(r.status, 401)
        finally:
            if old is None:
                os.environ.pop("ADMIN_INIT_PASSWORD", None)
            else:
                os.environ["ADMIN_INIT_PASSWORD"] = old


class HttpHostTest(unittest.TestCase):
    def test_api_listens_only_on_the_named_address(self):
        cfg = '{"port": "{port}", "httpPort": "{port2}", "httpHost": "127.0.0.1"}'
        with h.Broker(config=cfg) as b:
            http_port = b.ports[1]
            self.assertTrue(h.wait_until(lambda: h.port_open(http_port, "127.0.0.1"), 5.0))
            # Another loopback address reaches the MQTT listener (every
            # address) but not the API.
            self.assertTrue(h.port_open(b.port, "127.0.0.2"))
            self.assertFalse(h.port_open(http_port, "127.0.0.2"))

    def test_connection_cap_keeps_mqtt_reachable(self):
        # With every HTTP slot held by idle connections, a newcomer is closed
        # at once (logged once), MQTT clients connect as usual, and a slot
        # that frees up serves again.
        with h.HttpBroker(secret=SECRET, config={"httpMaxConnections": 5}) as b:
            idle = [h.open_socket(b.http_port) for _ in range(5)]
            try:
                time.sleep(0.2)  # all five accepted
                extra = [h.open_socket(b.http_port) for _ in range(3)]
                for s in extra:
                    self.assertTrue(h.expect_closed(s, 3.0))
                    s.close()
                self.assertEqual(len(b.find_logs("HTTP连接数已达上限, 新连接被关闭")), 1)
                h.connect(b.port, "e2e-cap").close()
            finally:
                for s in idle:
                    s.close()
            self.assertTrue(h.wait_until(lambda: h.http_request(b.http_port, "GET", "/").status == 200, 5.0))


class HttpListenFailureTest(unittest.TestCase):
    def run_with_http_port(self, http_port: str) -> subprocess.CompletedProcess:
        port = h.free_ports(1)[0]
        with tempfile.TemporaryDirectory(prefix="quro-e2e-") as d:
            os.mkdir(os.path.join(d, "data"))
            return h.run_quro(["-w", "8", "-p", str(port), "-hp", http_port], timeout=10.0, cwd=d)

    def test_port_in_use_is_fatal(self):
        busy = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(busy.close)
        busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        busy.bind(("::", 0))
        busy.listen(1)
        r = self.run_with_http_port(str(busy.getsockname()[1]))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"cannot listen on :%d: " % busy.getsockname()[1], r.stderr)

    def test_bad_port_is_fatal(self):
        r = self.run_with_http_port("99999")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"cannot listen on :99999: ", r.stderr)


if __name__ == "__main__":
    unittest.main()
