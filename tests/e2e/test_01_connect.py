"""Connection handling: CONNACK codes, the first packet, keep-alive, take-over,
DISCONNECT, real clients, start-up output and logging."""

import os
import signal
import socket
import time
import unittest

import harness as h


class BrokerTest(unittest.TestCase):
    """One broker shared by the tests of a class."""

    broker_kw: dict = {}

    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker(**cls.broker_kw).start()
        cls.addClassCleanup(cls.broker.close)

    def sock(self, s: socket.socket) -> socket.socket:
        self.addCleanup(s.close)
        return s

    def raw(self) -> socket.socket:
        return self.sock(h.open_socket(self.broker.port))

    def connect(self, client_id, **kw) -> socket.socket:
        return self.sock(h.connect(self.broker.port, client_id, **kw))

    def cid(self) -> str:
        """A client id unique to the running test."""
        return "e2e-" + self.id().rsplit(".", 1)[-1]

    def assertPing(self, s: socket.socket):
        s.sendall(h.pingreq())
        self.assertEqual(h.recv_exact(s, 2, 3.0), h.PINGRESP_BYTES)

    def assertLogged(self, msg, since=0, timeout=5.0, **kw) -> dict:
        e = self.broker.wait_log(msg, timeout, since, **kw)
        self.assertIsNotNone(e, "no log entry %r %r; stderr:\n%s" % (msg, kw, self.broker.stderr_text()))
        return e


class ConnackCodes(BrokerTest):
    # (name, connect_packet keyword arguments, expected return code)
    TABLE = [
        ("MQTT level 4", dict(client_id="c-mqtt4"), 0),
        ("MQIsdp level 3", dict(client_id="c-mqisdp3", protocol_name="MQIsdp", level=3), 0),
        ("MQTT level 3", dict(client_id="c-mqtt3", level=3), 1),
        ("MQIsdp level 4", dict(client_id="c-mqisdp4", protocol_name="MQIsdp", level=4), 1),
        ("empty id, clean 0", dict(client_id="", clean=False), 2),
        ("empty id, clean 1", dict(client_id="", clean=True), 0),
        ("password without user name", dict(client_id="c-pw", password="secret"), 4),
        ("password without user name, name FOO",
         dict(client_id="c-pw-foo", protocol_name="FOO", password="secret"), 4),
        ("reserved flag bit", dict(client_id="c-reserved", reserved=True), 255),
        ("protocol name FOO level 4", dict(client_id="c-foo", protocol_name="FOO"), 255),
    ]

    def test_table(self):
        for name, kw, code in self.TABLE:
            with self.subTest(name):
                s = self.raw()
                s.sendall(h.connect_packet(**kw))
                self.assertEqual(h.recv_exact(s, 4, 3.0), h.connack_bytes(code))
                if code == 0:
                    self.assertTrue(h.is_open(s, 0.3), "accepted connection closed")
                    self.assertPing(s)
                else:
                    self.assertTrue(h.expect_closed(s, 3.0), "refused connection not closed")
                s.close()

    def test_flags_and_raw_override(self):
        # A flags byte given as is: user name + clean session.
        s = self.raw()
        s.sendall(h.connect_packet("c-flags", username="u", flags=0x82))
        self.assertEqual(h.recv_exact(s, 4, 3.0), h.connack_bytes(0))
        # A whole body given as is: reserved bit + clean session.
        s2 = self.raw()
        s2.sendall(h.connect_packet(raw=h.mqtt_str("MQTT") + bytes([4, 0x03, 0, 60]) + h.mqtt_str("c-raw")))
        self.assertEqual(h.recv_exact(s2, 4, 3.0), h.connack_bytes(255))
        self.assertTrue(h.expect_closed(s2, 3.0))

    @unittest.skip("code 5 needs an authenticator")
    def test_not_authorized(self):
        pass


class FirstPacket(BrokerTest):
    def check_closed_silently(self, data: bytes, msg: str):
        mark = self.broker.log_mark()
        s = self.raw()
        s.sendall(data)
        self.assertTrue(h.expect_closed(s, 3.0), "connection not closed, or bytes were sent")
        e = self.assertLogged(msg, since=mark)
        self.assertEqual(e["level"], "error")
        return e

    def test_pingreq_first(self):
        self.check_closed_silently(h.pingreq(), "收到的消息不是Connect")

    def test_publish_first(self):
        self.check_closed_silently(h.publish_packet("a/b", b"x"), "收到的消息不是Connect")

    def test_reserved_type(self):
        self.check_closed_silently(b"\xf0\x00", "读取连接数据包错误")

    def test_remaining_length_five_bytes(self):
        self.check_closed_silently(b"\x10\xff\xff\xff\xff\x01", "读取连接数据包错误")

    def test_connect_too_large(self):
        # Larger than any CONNECT can be: refused on the header alone.
        self.check_closed_silently(b"\x10\xff\xff\xff\x7f", "读取连接数据包错误")

    def test_truncated_connect_body(self):
        self.check_closed_silently(h.packet(0x10, h.mqtt_str("MQTT") + b"\x04"), "读取连接数据包错误")

    @unittest.skipUnless(os.environ.get("QURO_E2E_SLOW"), "slow (10 s); set QURO_E2E_SLOW=1")
    def test_silent_connection_times_out(self):
        mark = self.broker.log_mark()
        s = self.raw()
        t0 = time.monotonic()
        self.assertTrue(h.expect_closed(s, 15.0))
        self.assertGreaterEqual(time.monotonic() - t0, 9.0)
        self.assertLogged("读取连接数据包错误", since=mark)


    def test_will_qos_3(self):
        self.check_closed_silently(h.connect_packet("c-will3", will_topic="w", will_qos=3), "读取连接数据包错误")


class Framing(BrokerTest):
    def test_connect_byte_by_byte(self):
        s = self.raw()
        for b in h.connect_packet(self.cid()):
            s.sendall(bytes([b]))
            time.sleep(0.002)
        self.assertEqual(h.recv_exact(s, 4, 3.0), h.connack_bytes(0))
        self.assertPing(s)

    def test_connect_pipelined(self):
        # CONNECT and two PINGREQs in one write: all answered, in order.
        s = self.raw()
        s.sendall(h.connect_packet(self.cid()) + h.pingreq() + h.pingreq())
        self.assertEqual(h.recv_exact(s, 8, 3.0), h.connack_bytes(0) + h.PINGRESP_BYTES * 2)

    def test_keepalive_zero_never_times_out(self):
        s = self.connect(self.cid(), keepalive=0)
        self.assertTrue(h.is_open(s, 1.0))
        self.assertPing(s)

    def test_user_password_will(self):
        s = self.connect(self.cid(), username="u", password="p", will_topic="w/t", will_message="bye",
                         will_qos=1, will_retain=True)
        self.assertPing(s)


class KeepAlive(BrokerTest):
    def test_silence_closes(self):
        mark = self.broker.log_mark()
        cid = self.cid()
        s = self.connect(cid, keepalive=1)
        t0 = time.monotonic()
        self.assertTrue(h.expect_closed(s, 5.0))
        elapsed = time.monotonic() - t0
        self.assertGreaterEqual(elapsed, 1.2)
        self.assertLessEqual(elapsed, 3.0)
        e = self.assertLogged("读取数据包错误", since=mark, ClientID=cid)
        self.assertEqual(e["level"], "error")

    def test_pings_keep_alive(self):
        s = self.connect(self.cid(), keepalive=1)
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < 3.0:
            self.assertPing(s)
            n += 1
            time.sleep(0.5)
        self.assertGreaterEqual(n, 5)
        self.assertTrue(h.is_open(s, 0.1))
        self.assertPing(s)


class Session(BrokerTest):
    def test_take_over(self):
        mark = self.broker.log_mark()
        cid = self.cid()
        s1 = self.connect(cid)
        s2 = self.connect(cid)
        self.assertTrue(h.expect_closed(s1, 3.0), "old connection not closed")
        e = self.assertLogged("客户端已存在，关闭旧客户端", since=mark, clientID=cid)
        self.assertEqual(e["level"], "warn")
        self.assertPing(s2)

    def test_second_connect_ignored(self):
        cid = self.cid()
        s = self.connect(cid)
        s.sendall(h.connect_packet(cid))
        self.assertTrue(h.is_open(s, 0.3))
        # The next bytes are the PINGRESP: no second CONNACK.
        self.assertPing(s)
        self.assertTrue(h.is_open(s, 0.1))

    def test_disconnect_closes(self):
        mark = self.broker.log_mark()
        cid = self.cid()
        s = self.connect(cid)
        s.sendall(h.disconnect())
        self.assertTrue(h.expect_closed(s, 3.0))
        self.assertEqual(self.broker.find_logs("读取数据包错误", since=mark, ClientID=cid), [])

    # Nothing that follows a DISCONNECT in the same read is handled.
    def test_nothing_processed_after_disconnect(self):
        sub = self.connect(self.cid() + "-sub")
        sub.sendall(h.subscribe_packet(1, [("after/disconnect", 0)]))
        self.assertEqual(h.decode_suback(h.read_packet(sub, 3.0)), (1, [0]))
        pub = self.connect(self.cid() + "-pub")
        pub.sendall(h.disconnect() + h.publish_packet("after/disconnect", b"late"))
        self.assertTrue(h.expect_closed(pub, 3.0))
        with self.assertRaises(TimeoutError, msg="PUBLISH after DISCONNECT was delivered"):
            h.read_packet(sub, 0.5)


class RealClients(BrokerTest):
    def test_mosquitto_pub(self):
        r = h.mosquitto("mosquitto_pub", ["-h", h.HOST, "-p", str(self.broker.port), "-t", "a/b", "-m", "hi",
                                          "-q", "0"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def check_paho(self, protocol, cid):
        import threading
        mark = self.broker.log_mark()
        c, rc = h.paho_connect(self.broker.port, cid, protocol)
        try:
            self.assertEqual(rc, 0)
            done = threading.Event()
            got = {}

            def on_disconnect(client, userdata, rc):
                got["rc"] = rc
                done.set()

            c.on_disconnect = on_disconnect
            c.disconnect()
            self.assertTrue(done.wait(5.0), "no on_disconnect")
            self.assertEqual(got["rc"], 0)
        finally:
            c.loop_stop()
        self.assertLogged("读取连接信息", since=mark, clientID=cid)
        self.assertEqual(self.broker.find_logs("读取数据包错误", since=mark, ClientID=cid), [])

    def test_paho_v311(self):
        import paho.mqtt.client as mqtt
        self.check_paho(mqtt.MQTTv311, "paho-311")

    def test_paho_v31(self):
        import paho.mqtt.client as mqtt
        self.check_paho(mqtt.MQTTv31, "paho-31")


class StartUp(BrokerTest):
    def test_banner(self):
        out = self.broker.stdout_text()
        lines = out.splitlines()
        self.assertIn(" -----------------------------", lines)
        self.assertIn("|        Version: 2.0          |", lines)
        self.assertTrue(any(l.startswith("本机IP： ") for l in lines), out)
        self.assertTrue(h.wait_until(lambda: "工作线程数:full" in self.broker.stdout_text().splitlines(), 5.0),
                        self.broker.stdout_text())
        self.assertIn("启动客户端侦听器: %d" % self.broker.port, lines)

    def test_no_debug_by_default(self):
        s = self.connect(self.cid())
        self.assertPing(s)
        self.assertEqual(self.broker.find_logs(level="debug"), [])
        self.assertEqual(self.broker.find_logs("收到消息"), [])


class Process(unittest.TestCase):
    def test_sigint(self):
        with h.Broker() as b:
            s = h.connect(b.port, "sig")
            try:
                self.assertEqual(b.stop(signal.SIGINT), 0)
            finally:
                s.close()
            last = b.log_lines()[-1]
            self.assertEqual(last["msg"], "收到信号，服务关闭.")
            self.assertEqual(last["signal"], "interrupt")
            self.assertEqual(last["level"], "info")

    def test_help(self):
        r = h.run_quro(["-h"])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        i = out.find("使用: quro [options]\n")
        self.assertGreater(i, 0, out)
        help_text = out[i - 1:]
        self.assertTrue(help_text.startswith("\n使用: quro [options]\n"), out)
        self.assertIn("    -h, --help                        显示帮助信息\n", help_text)
        self.assertTrue(help_text.endswith("显示帮助信息\n\n"), repr(help_text[-40:]))

    def test_debug_flag(self):
        with h.Broker(extra_args=["-d"]) as b:
            s = h.connect(b.port, "dbg")
            try:
                s.sendall(h.pingreq())
                self.assertEqual(h.recv_exact(s, 2, 3.0), h.PINGRESP_BYTES)
            finally:
                s.close()
            e = b.wait_log("收到消息", 5.0, **{"消息类型": "PINGREQ"})
            self.assertIsNotNone(e, b.stderr_text())
            self.assertEqual(e["level"], "debug")
            self.assertEqual(e["ClientID"], "dbg")

    def test_config_file(self):
        with h.Broker(config={"workerNum": 8, "debug": True}) as b:
            s = h.connect(b.port, "cfg")
            try:
                s.sendall(h.pingreq())
                self.assertEqual(h.recv_exact(s, 2, 3.0), h.PINGRESP_BYTES)
            finally:
                s.close()
            self.assertIsNotNone(b.wait_log("收到消息", 5.0, level="debug"), b.stderr_text())

    def test_misspelled_settings_are_logged(self):
        # A typo in a key or a plug-in name would otherwise leave the broker
        # open to everyone, or without any MQTT listener, without a word.
        with h.Broker(config='{"prot": "{port}", "httpPort": "", "plugins": {"auth": "authlcoal"}}',
                      wait_ready=False) as b:
            want = ["unknown configuration key, ignored", "unknown authenticator name: every client is allowed",
                    "no MQTT listener is configured (no port, tlsPort or wsPort): no client can connect"]
            for msg in want:
                self.assertIsNotNone(b.wait_log(msg, 5.0, level="error"), b.stderr_text())
            keys = [e.get("key") for e in b.find_logs("unknown configuration key, ignored")]
            self.assertEqual(keys, ["prot"])
            self.assertEqual(b.find_logs(want[1])[0]["auth"], "authlcoal")
            self.assertFalse(h.port_open(b.port))


if __name__ == "__main__":
    unittest.main()
