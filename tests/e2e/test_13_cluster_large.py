"""Publications larger than a NATS server takes in one message (its
max_payload, 1 MiB by default) cross between nodes whole and once: at every
QoS from one node to subscribers on two others, through a share group whose
members are on every node, and as a retained message that every node keeps,
one started afterwards included. Once with NATS's default limit, once with
it at 64 KiB and the local authenticator, the local bridge and the HTTP API
on."""

import os
import time
import unittest

import harness as h
from test_10_cluster import ADMIN, NatsServer

MIB = 1 << 20
SIZES = [100_000, 3 * MIB // 2, 5 * MIB]


def payload(tag: str, size: int) -> bytes:
    head = tag.encode() + b":"
    body = os.urandom(64) * (size // 64 + 1)
    return (head + body)[:size]


class LargeMessagesTest(unittest.TestCase):
    nats_conf = ""
    plugins = False

    @classmethod
    def setUpClass(cls):
        cls.nats_password = "n-" + os.urandom(8).hex()
        cls.nats = NatsServer("quro", cls.nats_password, conf=cls.nats_conf).start()
        cls.addClassCleanup(cls.nats.stop)
        cls.nodes = [cls.node("N%d" % i) for i in (1, 2, 3)]

    @classmethod
    def node(cls, name: str) -> h.Broker:
        cfg = {"host": h.HOST, "workerNum": 8, "maxPacketSize": 8 * MIB, "maxRetainedSize": 8 * MIB,
               "cluster": {"nats": cls.nats.url, "node": name, "nodeTimeout": 1500,
                           "user": "quro", "password": cls.nats_password}}
        b = h.Broker(config=cfg)
        if cls.plugins:
            cfg["plugins"] = {"auth": "authlocal", "bridge": "local"}
            cfg["httpPort"] = str(b.ports[1])
        b.start()
        cls.addClassCleanup(b.close)
        return b

    def client(self, broker: h.Broker, suffix: str) -> h.RawClient:
        login = {"username": ADMIN[0], "password": ADMIN[1]} if self.plugins else {}
        c = h.RawClient(broker.port, "e2e-big-%s-%s" % (self.id().rsplit(".", 1)[-1][:16], suffix), **login)
        self.addCleanup(c.close)
        return c

    def publish(self, pub: h.RawClient, topic: str, data: bytes, qos: int, mid: int, retain=False) -> None:
        pub.send(h.publish_packet(topic, data, qos=qos, mid=mid, retain=retain))
        if qos == 1:
            pub.expect(h.PUBACK, 20.0)
        elif qos == 2:
            pub.expect(h.PUBREC, 20.0)
            pub.send(h.pubrel(mid))
            pub.expect(h.PUBCOMP, 20.0)

    def wait_route(self, pub: h.RawClient, subs: list, topic: str) -> None:
        """QoS 0 probes until every subscriber's node is known to the
        publisher's; then they are forgotten."""
        def arrived():
            pub.send(h.publish_packet(topic, b"probe"))
            time.sleep(0.02)
            return all(any(p.payload == b"probe" for p in s.received()) for s in subs)
        self.assertTrue(h.wait_until(arrived, 10.0), "no route between the nodes")
        time.sleep(0.2)
        for s in subs:
            with s._cond:
                s.publishes.clear()

    def test_every_qos_and_size_crosses_whole_and_once(self):
        one, two, three = self.nodes
        subs = [self.client(one, "s1"), self.client(three, "s3")]
        for s in subs:
            self.assertEqual(s.subscribe([("big/#", 2)]), [2])
        pub = self.client(two, "pub")
        self.wait_route(pub, subs, "big/probe")
        sent = []
        for size in SIZES:
            for qos in (0, 1, 2):
                data = payload("%d-%d" % (size, qos), size)
                self.publish(pub, "big/t", data, qos, len(sent) + 1)
                sent.append((data, qos))
        for s in subs:
            got = s.wait_for(len(sent), 60.0)
            time.sleep(0.3)  # and nothing more
            self.assertEqual(len(s.received()), len(sent))
            self.assertEqual([(p.payload, p.qos) for p in got], sent)  # whole, once, in order
            self.assertEqual(s.violations, [])

    def test_a_share_group_with_members_on_every_node_takes_each_once(self):
        members = [self.client(n, "m%d" % i) for i, n in enumerate(self.nodes)]
        for m in members:
            self.assertEqual(m.subscribe([("$share/g/bigsh/t", 1)]), [1])
        probe = [self.client(n, "p%d" % i) for i, n in enumerate(self.nodes) if i != 1]
        for p in probe:
            p.subscribe([("bigsh/probe", 0)])
        pub = self.client(self.nodes[1], "pub")
        self.wait_route(pub, probe, "bigsh/probe")
        time.sleep(0.3)  # the queue subscriptions reach the server after the filters
        sent = [payload("sh%d" % i, 3 * MIB // 2 if i % 2 else 4000) for i in range(12)]
        for i, data in enumerate(sent):
            self.publish(pub, "bigsh/t", data, 1, i + 1)

        def got():
            return [p.payload for m in members for p in m.received()]
        self.assertTrue(h.wait_until(lambda: len(got()) >= len(sent), 30.0), len(got()))
        time.sleep(0.3)
        self.assertEqual(sorted(got()), sorted(sent))  # once each, cluster-wide
        large = [p.payload for m in members for p in m.received() if len(p.payload) > MIB]
        self.assertEqual(len(large), len(sent) // 2)

    def test_a_large_retained_message_is_kept_on_every_node(self):
        data = payload("kept", 5 * MIB)
        pub = self.client(self.nodes[1], "pub")
        self.publish(pub, "bigret/x", data, 1, 1, retain=True)

        def retained(node: h.Broker) -> bool:
            c = self.client(node, "r%d" % time.monotonic_ns())
            c.subscribe([("bigret/#", 1)])
            got = c.wait_for(1, 2.0)
            c.close()
            return [(p.payload, p.retain) for p in got] == [(data, True)]
        for node in self.nodes:
            self.assertTrue(h.wait_until(lambda: retained(node), 10.0), node.port)
        late = self.node("late%d" % int(self.plugins))
        self.assertTrue(h.wait_until(lambda: retained(late), 15.0), "not on the node started afterwards")


class LargeMessagesOverASmallLimitTest(LargeMessagesTest):
    """The same with NATS taking 64 KiB at most, and the plug-ins on."""
    nats_conf = "max_payload: 65536\n"
    plugins = True

    def test_nodes_with_many_filters_still_learn_each_others(self):
        # A node's whole set ("full" after a start or an outage) is far
        # larger than 64 KiB here: it goes in parts too.
        one, two, _ = self.nodes
        many = self.client(one, "many")
        filters = [("f/%04d/%s" % (i, "x" * 40), 0) for i in range(2000)]
        for k in range(0, len(filters), 200):
            self.assertEqual(many.subscribe(filters[k:k + 200], mid=k + 1), [0] * 200)
        late = self.node("fl")
        pub = self.client(late, "pub")
        self.assertTrue(h.wait_until(lambda: (pub.send(h.publish_packet(filters[-1][0], b"x")),
                                              time.sleep(0.05), many.received())[-1], 10.0),
                        "a node started later never heard of the filters")


if __name__ == "__main__":
    unittest.main()
