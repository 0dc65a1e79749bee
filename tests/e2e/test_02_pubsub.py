"""Publish and subscribe: QoS levels with real clients, overlapping
subscriptions, retained messages, wills, presence notices, "$" topics,
packet ids, shared subscriptions, SUBACK codes and sessions."""

import datetime
import json
import re
import signal
import socket
import threading
import time
import unittest

import harness as h

PRESENCE = "$SYS/broker/connection/clients/"


class BrokerTest(unittest.TestCase):
    """One broker shared by the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)

    def cid(self, suffix: str = "") -> str:
        """A client id unique to the running test."""
        return "e2e-" + self.id().rsplit(".", 1)[-1] + suffix

    def sock(self, s: socket.socket) -> socket.socket:
        self.addCleanup(s.close)
        return s

    def connect(self, client_id, **kw) -> socket.socket:
        return self.sock(h.connect(self.broker.port, client_id, **kw))

    def raw_client(self, client_id, **kw) -> h.RawClient:
        c = h.RawClient(self.broker.port, client_id, **kw)
        self.addCleanup(c.close)
        return c

    def paho(self, client_id) -> "PahoClient":
        c = PahoClient(self.broker.port, client_id)
        self.addCleanup(c.stop)
        return c

    def mosq_sub(self, client_id, topics, qos=0, extra=()) -> h.MosquittoSub:
        m = h.MosquittoSub(self.broker.port, client_id, topics, qos, extra)
        self.addCleanup(m.stop)
        return m.start()

    def mosq_pub(self, client_id, topic, payload, qos=0, retain=False):
        args = ["-i", client_id, "-h", h.HOST, "-p", str(self.broker.port), "-t", topic, "-m", payload,
                "-q", str(qos)]
        if retain:
            args.append("-r")
        r = h.mosquitto("mosquitto_pub", args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def assertPing(self, s: socket.socket):
        s.sendall(h.pingreq())
        self.assertEqual(h.read_packet(s, 3.0).type, h.PINGRESP)

    def assertNoViolations(self, *clients: h.RawClient):
        for c in clients:
            self.assertEqual(c.violations, [])


class PahoClient:
    """A connected paho client that records what it receives."""

    def __init__(self, port: int, client_id: str):
        self.msgs = []
        self.cond = threading.Condition()
        self.subacks = {}
        self.client, rc = h.paho_connect(port, client_id)
        if rc != 0:
            self.stop()
            raise AssertionError("paho CONNACK %d" % rc)
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.client.on_unsubscribe = self._on_unsubscribe

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.msgs.append(msg)
            self.cond.notify_all()

    def _on_subscribe(self, client, userdata, mid, granted):
        with self.cond:
            self.subacks[mid] = list(granted)
            self.cond.notify_all()

    def _on_unsubscribe(self, client, userdata, mid):
        with self.cond:
            self.subacks[mid] = "unsuback"
            self.cond.notify_all()

    def _wait_ack(self, mid, timeout):
        with self.cond:
            if not self.cond.wait_for(lambda: mid in self.subacks, timeout):
                raise TimeoutError("paho: no acknowledgement of %d" % mid)
            return self.subacks[mid]

    def subscribe(self, topics, timeout=5.0):
        rc, mid = self.client.subscribe(topics)
        assert rc == 0, rc
        return self._wait_ack(mid, timeout)

    def unsubscribe(self, topic, timeout=5.0):
        rc, mid = self.client.unsubscribe(topic)
        assert rc == 0, rc
        self._wait_ack(mid, timeout)

    def publish(self, topic, payload, qos=0, retain=False, timeout=5.0):
        info = self.client.publish(topic, payload, qos, retain)
        info.wait_for_publish(timeout)
        assert info.is_published(), "paho: publish not completed"

    def received(self, pred=None):
        with self.cond:
            return [m for m in self.msgs if pred is None or pred(m)]

    def wait_for(self, n, timeout=5.0, pred=None):
        with self.cond:
            self.cond.wait_for(lambda: len([m for m in self.msgs if pred is None or pred(m)]) >= n, timeout)
        return self.received(pred)

    def stop(self):
        try:
            self.client.disconnect()
        except Exception:
            pass
        self.client.loop_stop()


class QosLevels(BrokerTest):
    def test_mosquitto_pub_to_paho(self):
        sub = self.paho(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("mq/%d" % q, q) for q in range(3)]), [0, 1, 2])
        for pq in range(3):
            for sq in range(3):
                self.mosq_pub(self.cid("-pub"), "mq/%d" % sq, "p%d" % pq, pq)
        got = sub.wait_for(9)
        self.assertEqual(len(got), 9)
        seen = sorted((m.topic, m.payload.decode(), m.qos) for m in got)
        want = sorted(("mq/%d" % sq, "p%d" % pq, min(pq, sq)) for pq in range(3) for sq in range(3))
        self.assertEqual(seen, want)
        for m in got:
            self.assertFalse(m.retain)
            if m.qos:
                self.assertNotEqual(m.mid, 0)

    def test_paho_to_mosquitto_sub(self):
        subs = [self.mosq_sub(self.cid("-sub%d" % sq), ["ms/%d" % sq], sq) for sq in range(3)]
        pub = self.paho(self.cid("-pub"))
        for pq in range(3):
            for sq in range(3):
                pub.publish("ms/%d" % sq, "p%d" % pq, pq)
        for sq, s in enumerate(subs):
            got = s.wait_messages(3)
            self.assertEqual(sorted((m["payload"], m["qos"], m["retain"]) for m in got),
                             [("p%d" % pq, min(pq, sq), 0) for pq in range(3)], s.lines)
            for m in got:
                if m["qos"]:
                    self.assertNotEqual(m["mid"], 0)

    def test_mosquitto_to_mosquitto(self):
        s = self.mosq_sub(self.cid("-sub"), ["mm/#"], 2)
        for q in range(3):
            self.mosq_pub(self.cid("-pub"), "mm/%d" % q, "m%d" % q, q)
        got = s.wait_messages(3)
        self.assertEqual(sorted((m["topic"], m["payload"], m["qos"]) for m in got),
                         [("mm/%d" % q, "m%d" % q, q) for q in range(3)], s.lines)

    def test_examples(self):
        # QoS 2 to a QoS 1 subscription arrives at QoS 1; QoS 0 to a QoS 2 one at QoS 0.
        sub = self.paho(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("ex/one", 1), ("ex/two", 2)]), [1, 2])
        pub = self.paho(self.cid("-pub"))
        pub.publish("ex/one", b"a", 2)
        pub.publish("ex/two", b"b", 0)
        got = {m.topic: m.qos for m in sub.wait_for(2)}
        self.assertEqual(got, {"ex/one": 1, "ex/two": 0})

    def test_raw_qos2_flows(self):
        sub = self.connect(self.cid("-sub"))
        sub.sendall(h.subscribe_packet(3, [("rq/t", 2)]))
        self.assertEqual(h.decode_suback(h.read_packet(sub)), (3, [2]))
        pub = self.connect(self.cid("-pub"))
        pub.sendall(h.publish_packet("rq/t", b"two", qos=2, mid=77))
        self.assertEqual(h.read_packet(pub).first_byte, 0x50)
        p = h.decode_publish(h.read_packet(sub))
        self.assertEqual((p.topic, p.payload, p.qos, p.retain, p.dup), (b"rq/t", b"two", 2, False, False))
        self.assertNotEqual(p.mid, 0)
        # A resent PUBLISH before the PUBREL is not delivered again.
        pub.sendall(h.publish_packet("rq/t", b"two", qos=2, mid=77, dup=True))
        self.assertEqual(h.read_packet(pub).first_byte, 0x50)
        time.sleep(0.2)
        sub.sendall(h.pubrec(p.mid))
        rel = h.read_packet(sub)
        self.assertEqual((rel.first_byte, h.decode_mid(rel)), (0x62, p.mid))
        sub.sendall(h.pubcomp(p.mid))
        pub.sendall(h.pubrel(77))
        comp = h.read_packet(pub)
        self.assertEqual((comp.first_byte, h.decode_mid(comp)), (0x70, 77))
        self.assertPing(sub)
        self.assertPing(pub)


class Overlap(BrokerTest):
    def test_overlapping_subscriptions_deliver_twice(self):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("ov/+", 1), ("ov/#", 0)]), [1, 0])
        pub = self.connect(self.cid("-pub"))
        pub.sendall(h.publish_packet("ov/x", b"once", qos=1, mid=5))
        got = sub.wait_for(2)
        time.sleep(0.3)
        sub.ping()
        got = sub.received()
        self.assertEqual(len(got), 2)
        self.assertEqual(sorted(p.qos for p in got), [0, 1])
        self.assertTrue(all(p.payload == b"once" for p in got))
        self.assertNoViolations(sub)

    def test_paho_overlap(self):
        sub = self.paho(self.cid("-sub"))
        sub.subscribe([("ovp/+", 2), ("ovp/#", 2)])
        self.mosq_pub(self.cid("-pub"), "ovp/y", "m", 2)
        sub.wait_for(2)
        time.sleep(0.3)
        self.assertEqual([m.payload for m in sub.received()], [b"m", b"m"])


class Resubscribe(BrokerTest):
    def test_same_filter_replaces(self):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("rs/t", 0)]), [0])
        self.assertEqual(sub.subscribe([("rs/t", 2)], mid=2), [2])
        pub = self.connect(self.cid("-pub"))
        pub.sendall(h.publish_packet("rs/t", b"x", qos=2, mid=4))
        self.assertEqual(h.read_packet(pub).type, h.PUBREC)
        sub.wait_for(1)
        time.sleep(0.3)
        sub.ping()
        self.assertEqual([(p.payload, p.qos) for p in sub.received()], [(b"x", 2)])

    def test_unsubscribe(self):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("us/a", 1), ("us/b", 1)]), [1, 1])
        sub.unsubscribe(["us/a", "not/subscribed"], mid=9)
        pub = self.connect(self.cid("-pub"))
        for i, t in enumerate(("us/a", "us/b")):
            pub.sendall(h.publish_packet(t, t, qos=1, mid=i + 1))
            self.assertEqual(h.read_packet(pub).type, h.PUBACK)
        sub.wait_for(1)
        time.sleep(0.3)
        sub.ping()
        self.assertEqual([p.topic for p in sub.received()], [b"us/b"])


class Retained(BrokerTest):
    def fresh_subscribe(self, cid, topics, mid=1):
        """A new raw subscriber: SUBACK codes, then the PUBLISHes that come
        before the PINGRESP of a PINGREQ sent right after the SUBSCRIBE."""
        s = self.connect(cid)
        s.sendall(h.subscribe_packet(mid, topics) + h.pingreq())
        codes = h.decode_suback(h.read_packet(s))[1]
        pubs = []
        while True:
            p = h.read_packet(s)
            if p.type == h.PINGRESP:
                return s, codes, pubs
            pub = h.decode_publish(p)
            if pub.qos == 1:
                s.sendall(h.puback(pub.mid))
            elif pub.qos == 2:
                s.sendall(h.pubrec(pub.mid))
            pubs.append(pub)

    def publish(self, topic, payload, qos, retain=True, mid=1):
        """Publishes from a raw client, waiting for the acknowledgement."""
        s = self.connect(self.cid("-pub%d" % mid))
        s.sendall(h.publish_packet(topic, payload, qos=qos, retain=retain, mid=mid))
        if qos == 1:
            self.assertEqual(h.read_packet(s).type, h.PUBACK)
        elif qos == 2:
            self.assertEqual(h.read_packet(s).type, h.PUBREC)
            s.sendall(h.pubrel(mid))
            self.assertEqual(h.read_packet(s).type, h.PUBCOMP)
        self.assertPing(s)
        s.sendall(h.disconnect())
        s.close()

    def test_replace_and_qos(self):
        self.publish("ret/a", b"v1", 1)
        self.publish("ret/a", b"v2", 1, mid=2)
        # Stored at QoS 1: granted 2 -> 1, granted 0 -> 0.
        for granted, want in ((2, 1), (1, 1), (0, 0)):
            _, codes, pubs = self.fresh_subscribe(self.cid("-s%d" % granted), [("ret/a", granted)])
            self.assertEqual(codes, [granted])
            self.assertEqual(len(pubs), 1, pubs)
            p = pubs[0]
            self.assertEqual((p.topic, p.payload, p.qos, p.retain), (b"ret/a", b"v2", want, True))
            if want:
                self.assertNotEqual(p.mid, 0)

    def test_stored_qos2_granted_1(self):
        self.publish("ret/q2", b"x", 2)
        _, codes, pubs = self.fresh_subscribe(self.cid(), [("ret/q2", 1)])
        self.assertEqual([(p.payload, p.qos, p.retain) for p in pubs], [(b"x", 1, True)])
        _, codes, pubs = self.fresh_subscribe(self.cid("-2"), [("ret/+", 2)])
        self.assertIn((b"ret/q2", b"x", 2, True), [(p.topic, p.payload, p.qos, p.retain) for p in pubs])

    def test_empty_payload_deletes(self):
        self.publish("ret/del", b"keep", 0)
        _, _, pubs = self.fresh_subscribe(self.cid("-1"), [("ret/del", 0)])
        self.assertEqual([p.payload for p in pubs], [b"keep"])
        self.publish("ret/del", b"", 0)
        _, _, pubs = self.fresh_subscribe(self.cid("-2"), [("ret/del", 0)])
        self.assertEqual(pubs, [])

    def test_live_delivery_has_retain_0(self):
        sub, _, pubs = self.fresh_subscribe(self.cid("-sub"), [("ret/live", 1)])
        self.assertEqual(pubs, [])
        self.publish("ret/live", b"now", 1)
        p = h.decode_publish(h.read_packet(sub))
        self.assertEqual((p.payload, p.qos, p.retain), (b"now", 1, False))
        # ...and a later subscriber gets it as retained.
        _, _, pubs = self.fresh_subscribe(self.cid("-late"), [("ret/live", 1)])
        self.assertEqual([(p.payload, p.retain) for p in pubs], [(b"now", True)])

    def test_mosquitto_retained(self):
        self.mosq_pub(self.cid("-pub"), "ret/mosq", "kept", 1, retain=True)
        s = self.mosq_sub(self.cid("-sub"), ["ret/mosq"], 2)
        got = s.wait_messages(1)
        self.assertEqual([(m["payload"], m["qos"], m["retain"]) for m in got], [("kept", 1, 1)], s.lines)


class Wills(BrokerTest):
    def will_sub(self, topic, qos=1):
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([(topic, qos)]), [qos])
        return sub

    def test_raw_close_delivers_will(self):
        sub = self.will_sub("will/raw")
        s = h.connect(self.broker.port, self.cid("-w"), will_topic="will/raw", will_message="gone", will_qos=1)
        s.close()
        got = sub.wait_for(1)
        self.assertEqual([(p.topic, p.payload, p.qos) for p in got], [(b"will/raw", b"gone", 1)])
        self.assertNotEqual(got[0].mid, 0)
        self.assertNoViolations(sub)

    def test_killed_mosquitto_sub_delivers_will(self):
        sub = self.will_sub("will/mosq", 2)
        m = self.mosq_sub(self.cid("-m"), ["unrelated/t"], 0,
                          ["--will-topic", "will/mosq", "--will-payload", "bye", "--will-qos", "2"])
        time.sleep(0.2)
        self.assertEqual(sub.received(), [])
        m.stop(signal.SIGKILL)
        got = sub.wait_for(1)
        self.assertEqual([(p.topic, p.payload, p.qos) for p in got], [(b"will/mosq", b"bye", 2)])

    def test_no_will_after_disconnect(self):
        cid = self.cid("-w")
        sub = self.raw_client(self.cid("-sub"))
        self.assertEqual(sub.subscribe([("will/disc", 0), (PRESENCE + cid, 0)]), [0, 0])
        s = h.connect(self.broker.port, cid, will_topic="will/disc", will_message="no")
        s.sendall(h.disconnect())
        self.assertTrue(h.expect_closed(s, 3.0))
        s.close()
        # The offline notice comes just before a will would.
        sub.wait_for(2, pred=lambda p: p.topic.startswith(b"$SYS/"))
        time.sleep(0.3)
        sub.ping()
        self.assertEqual([json.loads(p.payload)["online"] for p in sub.received()], [True, False])
        self.assertEqual(sub.received(lambda p: p.topic == b"will/disc"), [])

    def test_retained_will_is_not_kept(self):
        sub = self.will_sub("will/ret")
        s = h.connect(self.broker.port, self.cid("-w"), will_topic="will/ret", will_message="r", will_qos=1,
                      will_retain=True)
        s.close()
        got = sub.wait_for(1)
        self.assertEqual([(p.topic, p.payload) for p in got], [(b"will/ret", b"r")])
        late = self.connect(self.cid("-late"))
        late.sendall(h.subscribe_packet(1, [("will/ret", 1)]) + h.pingreq())
        self.assertEqual(h.decode_suback(h.read_packet(late)), (1, [1]))
        self.assertEqual(h.read_packet(late).type, h.PINGRESP, "the will was kept as retained")


class Presence(BrokerTest):
    TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def check_notice(self, msg, cid, online):
        self.assertEqual(msg.topic, PRESENCE + cid)
        self.assertEqual(msg.qos, 0)
        v = json.loads(msg.payload)
        self.assertEqual(set(v), {"clientID", "online", "timestamp"})
        self.assertEqual(v["clientID"], cid)
        self.assertIs(v["online"], online)
        ts = v["timestamp"]
        self.assertEqual(len(ts), 20, ts)
        self.assertRegex(ts, self.TS)
        t = datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - t).total_seconds()), 120)

    def run_for(self, cid):
        sub = self.paho(self.cid("-sub"))
        sub.subscribe([("#", 0)])
        is_mine = lambda m: m.topic == PRESENCE + cid
        s = h.connect(self.broker.port, cid)
        got = sub.wait_for(1, pred=is_mine)
        self.assertEqual(len(got), 1)
        self.check_notice(got[0], cid, True)
        s.sendall(h.disconnect())
        self.assertTrue(h.expect_closed(s, 3.0))
        s.close()
        got = sub.wait_for(2, pred=is_mine)
        self.assertEqual(len(got), 2)
        self.check_notice(got[1], cid, False)

    def test_online_offline(self):
        self.run_for(self.cid("-c"))

    def test_quote_and_backslash(self):
        self.run_for('we"ird\\id')

    def test_paho_client_seen(self):
        sub = self.paho(self.cid("-sub"))
        sub.subscribe([(PRESENCE + "+", 0)])
        other = self.paho(self.cid("-other"))
        got = sub.wait_for(1)
        self.check_notice(got[0], self.cid("-other"), True)
        other.stop()
        got = sub.wait_for(2)
        self.check_notice(got[1], self.cid("-other"), False)


class PresenceTakeOver(BrokerTest):
    # On a take-over the old client is closed twice (by the handshake of the
    # new connection, then by its own read loop ending); the last notice must
    # still say the id is online. Timing decides, so several ids are tried.
    def test_take_over_notices(self):
        prefix = PRESENCE + self.cid("-c")
        sub = self.raw_client(self.cid("-sub"))
        sub.subscribe([(PRESENCE + "+", 0)])
        n = 5
        for i in range(n):
            cid = self.cid("-c%d" % i)
            self.connect(cid)
            s2 = self.connect(cid)
            self.assertPing(s2)
        sub.wait_for(4 * n, 1.5)
        sub.ping()
        seen = {}
        for p in sub.received():
            if p.topic.decode().startswith(prefix):
                seen.setdefault(p.topic.decode(), []).append(json.loads(p.payload)["online"])
        self.assertEqual(seen, {prefix + "%d" % i: [True, False, True] for i in range(n)})


class DollarTopics(BrokerTest):
    def test_publish_to_sys_acknowledged_and_dropped(self):
        mark = self.broker.log_mark()
        sub = self.raw_client(self.cid("-sub"))
        sub.subscribe([("$SYS/x", 1)])
        s = self.connect(self.cid())
        s.sendall(h.publish_packet("$SYS/x", b"no", qos=1, mid=9) + h.pingreq())
        p = h.read_packet(s, 3.0)
        self.assertEqual((p.type, h.decode_mid(p)), (h.PUBACK, 9))
        self.assertEqual(h.read_packet(s, 3.0).type, h.PINGRESP)
        s.sendall(h.publish_packet("$SYS/x", b"no", qos=2, mid=10))
        p = h.read_packet(s, 3.0)
        self.assertEqual((p.type, h.decode_mid(p)), (h.PUBREC, 10))
        s.sendall(h.pubrel(10))
        p = h.read_packet(s, 3.0)
        self.assertEqual((p.type, h.decode_mid(p)), (h.PUBCOMP, 10))
        self.assertTrue(h.is_open(s, 0.3))
        self.assertPing(s)
        # mosquitto_pub waits for the acknowledgement: it returns at once.
        for qos in ("1", "2"):
            t0 = time.monotonic()
            r = h.mosquitto("mosquitto_pub", ["-i", self.cid("-q" + qos), "-h", h.HOST, "-p", str(self.broker.port),
                                              "-t", "$SYS/x", "-m", "no", "-q", qos], timeout=5.0)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertLess(time.monotonic() - t0, 3.0)
        e = self.broker.wait_log("不允许发送\"$\"开头的主题", 3.0, since=mark)
        self.assertIsNotNone(e, self.broker.stderr_text())
        self.assertEqual(e["level"], "error")
        self.assertEqual(e["TopicName"], "$SYS/x")
        sub.ping()
        self.assertEqual(sub.received(), [])


class EmptyClientIds(BrokerTest):
    def test_mosquitto_clients_without_id_exchange_messages(self):
        mark = self.broker.log_mark()
        watcher = self.raw_client(self.cid("-watcher"))
        self.assertEqual(watcher.subscribe([(PRESENCE + "+", 0)]), [0])
        sub = self.mosq_sub(None, ["noid/tcp"], qos=2)
        for qos in (0, 1, 2):
            r = h.mosquitto("mosquitto_pub", ["-h", h.HOST, "-p", str(self.broker.port), "-t", "noid/tcp",
                                              "-m", "m%d" % qos, "-q", str(qos)], timeout=5.0)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = sub.wait_messages(3)
        self.assertEqual(sorted(m["payload"] for m in got), ["m0", "m1", "m2"], sub.lines)
        self.assertIsNone(sub.proc.poll())
        self.assertEqual(self.broker.find_logs("客户端已存在，关闭旧客户端", since=mark), [])
        # Each connection got an id of its own, announced online and offline.
        watcher.wait_for(7, 5.0)
        seen = {}
        for p in watcher.received():
            seen.setdefault(p.topic.decode()[len(PRESENCE):], []).append(json.loads(p.payload)["online"])
        self.assertEqual(len(seen), 4, seen)
        for cid, online in seen.items():
            self.assertRegex(cid, r"^auto-[0-9a-f]{16}$")
            self.assertIn(online, ([True], [True, False]))
        self.assertEqual(sorted(o for v in seen.values() for o in v), [False] * 3 + [True] * 4)


class PacketIds(BrokerTest):
    def test_same_id_from_two_publishers(self):
        sub = self.raw_client(self.cid("-sub"), auto_ack=False)
        self.assertEqual(sub.subscribe([("ids/#", 1)]), [1])
        p1 = self.connect(self.cid("-p1"))
        p2 = self.connect(self.cid("-p2"))
        p1.sendall(h.publish_packet("ids/a", b"1", qos=1, mid=7))
        p2.sendall(h.publish_packet("ids/b", b"2", qos=1, mid=7))
        for p in (p1, p2):
            ack = h.read_packet(p)
            self.assertEqual((ack.first_byte, h.decode_mid(ack)), (0x40, 7))
        got = sub.wait_for(2)
        self.assertEqual(sorted(p.payload for p in got), [b"1", b"2"])
        ids = [p.mid for p in got]
        self.assertNotIn(0, ids)
        self.assertNotEqual(ids[0], ids[1])
        for i in ids:
            sub.send(h.puback(i))
        sub.ping()
        self.assertNoViolations(sub)

    def test_many_in_flight_ids_distinct(self):
        sub = self.raw_client(self.cid("-sub"), auto_ack=False)
        self.assertEqual(sub.subscribe([("idm/#", 2)]), [2])
        pub = self.connect(self.cid("-pub"))
        pub.sendall(b"".join(h.publish_packet("idm/t", b"%d" % i, qos=1 + i % 2, mid=i + 1) for i in range(20)))
        got = sub.wait_for(20)
        self.assertEqual(len(got), 20)
        ids = [p.mid for p in got]
        self.assertNotIn(0, ids)
        self.assertEqual(len(set(ids)), 20, ids)
        self.assertEqual([p.qos for p in got], [1 + i % 2 for i in range(20)])
        self.assertNoViolations(sub)


class Shared(BrokerTest):
    def test_round_robin(self):
        members = [self.paho(self.cid("-m%d" % i)) for i in range(3)]
        for m in members:
            self.assertEqual(m.subscribe([("$share/g1/s/#", 1)]), [1])
        plain = self.paho(self.cid("-plain"))
        self.assertEqual(plain.subscribe([("s/#", 1)]), [1])
        pub = self.paho(self.cid("-pub"))
        for i in range(30):
            pub.publish("s/%d" % i, "m%d" % i, 1)
        self.assertEqual(len(plain.wait_for(30)), 30)
        h.wait_until(lambda: sum(len(m.received()) for m in members) >= 30, 5.0)
        time.sleep(0.3)
        per = [[x.payload.decode() for x in m.received()] for m in members]
        union = [p for l in per for p in l]
        self.assertEqual(len(union), 30, per)
        self.assertEqual(set(union), {"m%d" % i for i in range(30)})
        for l in per:
            self.assertLessEqual(abs(len(l) - 10), 1, per)
        self.assertEqual(sorted(x.payload.decode() for x in plain.received()), sorted("m%d" % i for i in range(30)))

        # A member's plain 's/#' comes and goes; its share stays.
        a = members[0]
        self.assertEqual(a.subscribe([("s/#", 0)]), [0])
        a.unsubscribe("s/#")
        before = [len(m.received()) for m in members]
        for i in range(30, 36):
            pub.publish("s/%d" % i, "m%d" % i, 1)
        h.wait_until(lambda: sum(len(m.received()) for m in members) >= 36, 5.0)
        time.sleep(0.3)
        after = [len(m.received()) for m in members]
        self.assertEqual(sum(after), 36)
        self.assertEqual([x - y for x, y in zip(after, before)], [2, 2, 2])

    def test_mosquitto_share_members(self):
        subs = [self.mosq_sub(self.cid("-m%d" % i), ["$share/grp/ms/#"], 1) for i in range(2)]
        pub = self.paho(self.cid("-pub"))
        for i in range(10):
            pub.publish("ms/x", "n%d" % i, 1)
        h.wait_until(lambda: sum(len(s.messages()) for s in subs) >= 10, 5.0)
        time.sleep(0.3)
        got = [m["payload"] for s in subs for m in s.messages()]
        self.assertEqual(sorted(got), sorted("n%d" % i for i in range(10)))
        self.assertEqual([len(s.messages()) for s in subs], [5, 5])


class SubackCodes(BrokerTest):
    def test_codes(self):
        s = self.connect(self.cid())
        s.sendall(h.subscribe_packet(11, [("a/b", 2), ("x/#", 3), ("$share/bad group/a", 0)]))
        self.assertEqual(h.decode_suback(h.read_packet(s)), (11, [2, 0x80, 0x80]))
        self.assertPing(s)

    def test_bad_filters(self):
        s = self.connect(self.cid())
        s.sendall(h.subscribe_packet(12, [("a/#/b", 0), ("a+/b", 1), ("ok/+/x", 1), ("$share/g", 0),
                                          ("$share//a", 0), ("#", 0)]))
        self.assertEqual(h.decode_suback(h.read_packet(s)), (12, [0x80, 0x80, 1, 0x80, 0x80, 0]))
        self.assertPing(s)

    def test_paho_codes(self):
        c = self.paho(self.cid())
        self.assertEqual(c.subscribe([("p/a", 0), ("p/b", 1), ("p/c", 2)]), [0, 1, 2])


class Sessions(BrokerTest):
    def test_no_session_kept(self):
        cid = self.cid("-sub")
        s = self.connect(cid)
        s.sendall(h.subscribe_packet(1, [("sess/t", 1)]))
        self.assertEqual(h.decode_suback(h.read_packet(s)), (1, [1]))
        s.sendall(h.disconnect())
        self.assertTrue(h.expect_closed(s, 3.0))
        for clean in (False, True):
            s2 = h.open_socket(self.broker.port)
            self.addCleanup(s2.close)
            s2.sendall(h.connect_packet(cid, clean=clean))
            self.assertEqual(h.recv_exact(s2, 4), h.connack_bytes(0, session_present=False))
            pub = self.connect(self.cid("-pub%d" % clean))
            pub.sendall(h.publish_packet("sess/t", b"x", qos=1, mid=3))
            self.assertEqual(h.read_packet(pub).type, h.PUBACK)
            time.sleep(0.2)
            # The next packet is the PINGRESP: nothing was delivered.
            self.assertPing(s2)
            s2.sendall(h.disconnect())
            self.assertTrue(h.expect_closed(s2, 3.0))

    def test_take_over_drops_subscriptions(self):
        cid = self.cid("-sub")
        s1 = self.connect(cid)
        s1.sendall(h.subscribe_packet(1, [("tko/t", 0)]))
        self.assertEqual(h.decode_suback(h.read_packet(s1)), (1, [0]))
        s2 = self.connect(cid)
        self.assertTrue(h.expect_closed(s1, 3.0))
        pub = self.connect(self.cid("-pub"))
        pub.sendall(h.publish_packet("tko/t", b"x", qos=1, mid=3))
        self.assertEqual(h.read_packet(pub).type, h.PUBACK)
        time.sleep(0.2)
        self.assertPing(s2)


if __name__ == "__main__":
    unittest.main()
