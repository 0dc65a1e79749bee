"""Faults from outside: the descriptor table runs full, the disk runs full,
the process is killed and restarted, SIGINT arrives under load. The broker
degrades, keeps serving what it can, loses nothing it acknowledged and comes
back."""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness as h

ADMIN = ("quro", "e2e-faults-admin")
STORE = {"plugins": {"auth": "authlocal", "bridge": "local"}}


def with_admin_password(start):
    old = os.environ.get("ADMIN_INIT_PASSWORD")
    os.environ["ADMIN_INIT_PASSWORD"] = ADMIN[1]
    try:
        return start()
    finally:
        if old is None:
            os.environ.pop("ADMIN_INIT_PASSWORD", None)
        else:
            os.environ["ADMIN_INIT_PASSWORD"] = old


class LimitedBroker(h.Broker):
    """A plain broker whose descriptor table holds `nofile` entries."""

    def __init__(self, nofile, **kw):
        super().__init__(**kw)
        self.nofile = nofile

    def command(self):
        return ["prlimit", "--nofile=%d:%d" % (self.nofile, self.nofile), "--"] + super().command()


class SmallDiskBroker(h.HttpBroker):
    """A broker with the store and the HTTP interface whose data directory is
    a small file system of its own, which a test can fill."""

    def command(self):
        data = self.path("data")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", data], capture_output=True)
        if r.returncode != 0:
            raise unittest.SkipTest("cannot mount a small file system here: %s" % r.stderr.decode().strip())
        self.mounted = data
        return super().command()

    def close(self):
        super().close()  # the process is gone before its file system

    def stop(self, *a, **kw):
        rc = super().stop(*a, **kw)
        if getattr(self, "mounted", None):
            subprocess.run(["umount", self.mounted], capture_output=True)
            self.mounted = None
        return rc


def fill(path):
    """Writes to path until the file system is full; gives the file's size."""
    n = 0
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):  # what a larger write leaves, smaller ones take
            try:
                while n < 64 << 20:
                    n += f.write(b"\0" * size)
            except OSError:
                pass
    return n


class Descriptors(unittest.TestCase):
    def test_accepts_back_off_while_the_table_is_full_and_recover(self):
        # Room for what the broker holds from the start, three descriptors
        # per I/O thread among them (one thread per processor).
        b = LimitedBroker(48 + 3 * (os.cpu_count() or 1)).start()
        self.addCleanup(b.close)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        mark = b.log_mark()
        # Connect until a CONNECT goes unanswered: the broker cannot accept.
        waiting = None
        for i in range(60):
            s = h.open_socket(b.port)
            s.sendall(h.connect_packet("fd-%d" % i))
            try:
                h.read_packet(s, 1.0)
                clients.append(s)
            except (TimeoutError, socket.timeout, h.ConnectionClosed, OSError):
                waiting = s
                break
        self.assertIsNotNone(waiting, "60 connections fit; the limit did not bite")
        self.addCleanup(waiting.close)
        entry = b.wait_log("临时客户端接受错误", 5.0, since=mark)
        self.assertIsNotNone(entry)
        self.assertEqual(entry.get("level"), "error")
        self.assertIn("sleeping", entry)
        self.assertTrue(b.running())
        # Room again: the waiting client is accepted after the back-off.
        for s in clients[:10]:
            s.close()
        p = h.read_packet(waiting, 15.0)
        self.assertEqual(p.type, h.CONNACK)
        self.assertEqual(h.decode_connack(p), (False, 0))
        # and the broker serves the clients it kept.
        clients[-1].sendall(h.pingreq())
        self.assertEqual(h.read_packet(clients[-1], 5.0).type, h.PINGRESP)


class FullDisk(unittest.TestCase):
    def test_a_full_disk_holds_stored_publications_serves_the_rest_and_loses_nothing(self):
        b = with_admin_password(lambda: SmallDiskBroker(config=STORE).start())
        self.addCleanup(b.close)
        b.sql("insert into topic(name,username,description) values('disk/t','quro','e2e')")
        token = h.http_request(b.http_port, "POST", "/api/v2/login",
                               {"username": ADMIN[0], "password": ADMIN[1]}).json()["data"]["token"]
        pub = h.RawClient(b.port, "disk-pub", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(pub.close)
        sub = h.RawClient(b.port, "disk-sub", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(sub.close)
        self.assertEqual(sub.subscribe([("disk/#", 1)]), [1])

        filler = b.path("data", "filler")
        fill(filler)
        mark = b.log_mark()
        for m in range(1, 6):
            pub.send(h.publish_packet("disk/t", b"kept %d" % m, qos=1, mid=m))
        self.assertTrue(b.wait_log("存储消息错误", 10.0, since=mark), "no store failure logged")
        # Not on disk, so not acknowledged; routing did not wait for the disk.
        self.assertTrue(pub.others.empty(), "a PUBACK left before its row was on disk")
        self.assertEqual(len(sub.wait_for(5, 5.0)), 5)
        # Everything else goes on: unregistered topics, pings, API reads; an
        # API write fails with an answer of its own.
        # (The publisher's own later acknowledgements queue behind the held ones.)
        pub.ping()
        other = h.RawClient(b.port, "disk-other", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(other.close)
        other.send(h.publish_packet("disk/other", b"x", qos=1, mid=100))
        self.assertEqual(h.decode_mid(other.expect(h.PUBACK, 5.0)), 100)
        r = h.http_request(b.http_port, "GET", "/api/v2/topics", headers={"Authorization": token})
        self.assertEqual((r.status, r.json()["code"]), (200, 0), r.body)
        r = h.http_request(b.http_port, "PUT", "/api/v2/users", [{"username": "late", "password": "pw-late"}],
                           {"Authorization": token})
        self.assertNotEqual(r.json()["code"], 0, r.body)
        self.assertTrue(b.running())

        # Room again: the held rows are committed, in order, and acknowledged.
        os.remove(filler)
        acks = []
        for _ in range(5):
            p = pub.others.get(timeout=15.0)
            self.assertEqual(p.type, h.PUBACK)
            acks.append(h.decode_mid(p))
        self.assertEqual(acks, [1, 2, 3, 4, 5])
        rows = [r[0] for r in b.sql("select content from message where topic_name='disk/t' order by id")]
        self.assertEqual(rows, ["kept %d" % m for m in range(1, 6)])
        self.assertTrue(b.wait_log("消息已存入", 5.0, since=mark))


class LockedDatabase(unittest.TestCase):
    def test_a_database_locked_by_another_process_holds_stored_publications_back_and_serves_the_rest(self):
        b = with_admin_password(lambda: h.HttpBroker(config=STORE).start())
        self.addCleanup(b.close)

        def api(method, path, body, token):
            r = h.http_request(b.http_port, method, path, body, {"Authorization": token} if token else {})
            self.assertEqual(r.json()["code"], 0, r.body)
            return r.json()["data"]

        admin = api("POST", "/api/v2/login", {"username": ADMIN[0], "password": ADMIN[1]}, None)["token"]
        api("PUT", "/api/v2/users", [{"username": "dev", "password": "pw-dev"}], admin)
        tok = api("POST", "/api/v2/login", {"username": "dev", "password": "pw-dev"}, None)["token"]
        api("PUT", "/api/v2/topics", {"name": "t"}, tok)
        # A user's device: every publication is checked against its topics
        # and looked up for the store.
        pub = h.RawClient(b.port, "lock-pub", username="dev", password="pw-dev")
        self.addCleanup(pub.close)
        other = h.RawClient(b.port, "lock-other", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(other.close)
        sub = h.RawClient(b.port, "lock-sub", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(sub.close)
        self.assertEqual(sub.subscribe([("dev/#", 1)]), [1])
        pub.send(h.publish_packet("dev/t", b"before", qos=1, mid=1))
        self.assertEqual(h.decode_mid(pub.expect(h.PUBACK, 5.0)), 1)

        # Another process takes the write lock, shorter than the busy timeout.
        import sqlite3
        holder = sqlite3.connect(b.path("data", "quro.db"), timeout=5.0, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        try:
            for m in range(2, 7):
                pub.send(h.publish_packet("dev/t", b"held %d" % m, qos=1, mid=m))
            # Routed at once, acknowledged only once stored.
            self.assertEqual(len(sub.wait_for(6, 5.0)), 6)
            self.assertTrue(pub.others.empty(), "a PUBACK left before its row was on disk")
            # The rest is served meanwhile: another client's publications to
            # a topic that is not stored, its pings.
            for m in range(1, 4):
                other.send(h.publish_packet("dev/other", b"x", qos=1, mid=m))
                self.assertEqual(h.decode_mid(other.expect(h.PUBACK, 1.0)), m)
            other.ping()
            time.sleep(1.0)
            self.assertTrue(pub.others.empty(), "a PUBACK left before its row was on disk")
        finally:
            holder.execute("ROLLBACK")
        acks = [h.decode_mid(pub.expect(h.PUBACK, 10.0)) for _ in range(5)]
        self.assertEqual(acks, [2, 3, 4, 5, 6])
        rows = [r[0] for r in b.sql("select content from message where topic_name='dev/t' order by id")]
        self.assertEqual(rows, ["before"] + ["held %d" % m for m in range(2, 7)])


class KillAndRestart(unittest.TestCase):
    def test_acknowledged_rows_survive_kill_9_and_the_restarted_broker_serves(self):
        b = with_admin_password(lambda: h.HttpBroker(config=STORE, keep_dir=True).start())
        self.addCleanup(lambda: shutil.rmtree(b.dir, ignore_errors=True))
        self.addCleanup(b.close)
        b.sql("insert into topic(name,username,description) values('kill/t','quro','e2e')")
        pubs = [h.RawClient(b.port, "kill-%d" % i, username=ADMIN[0], password=ADMIN[1]) for i in range(3)]
        acked = h.kill_while_publishing(b, pubs, "kill/t", 3000, 150)
        for c in pubs:
            c.close()
        self.assertGreaterEqual(len(acked), 150)

        # The same working directory, a new process.
        again = with_admin_password(lambda: h.HttpBroker(config=STORE, workdir=b.dir).start())
        self.addCleanup(again.close)
        rows = [r[0].encode() for r in again.sql("select content from message where topic_name='kill/t'")]
        self.assertEqual(len(rows), len(set(rows)), "duplicated rows")
        self.assertEqual(acked - set(rows), set(), "acknowledged but not stored")
        c = h.RawClient(again.port, "kill-after", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(c.close)
        c.send(h.publish_packet("kill/t", b"after", qos=1, mid=1))
        self.assertEqual(h.decode_mid(c.expect(h.PUBACK, 5.0)), 1)
        self.assertIn(("after",), again.sql("select content from message where topic_name='kill/t'"))


class Interrupt(unittest.TestCase):
    def test_sigint_under_load_ends_with_the_final_line(self):
        b = with_admin_password(lambda: h.HttpBroker(config=STORE).start())
        self.addCleanup(b.close)
        b.sql("insert into topic(name,username,description) values('int/t','quro','e2e')")
        sub = h.RawClient(b.port, "int-sub", username=ADMIN[0], password=ADMIN[1])
        self.addCleanup(sub.close)
        sub.subscribe([("int/#", 1)])
        stop = threading.Event()

        def run(i):
            try:
                c = h.RawClient(b.port, "int-%d" % i, username=ADMIN[0], password=ADMIN[1])
            except Exception:
                return
            m = 0
            try:
                while not stop.is_set() and m < 200000:
                    m += 1
                    c.send(h.publish_packet("int/t" if i % 2 else "int/plain", b"x" * 64, qos=m % 3,
                                            mid=(m % 65535) + 1))
            except OSError:
                pass
            finally:
                c.close()

        threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(4)]
        for t in threads:
            t.start()
        self.assertTrue(h.wait_until(lambda: len(sub.received()) >= 500, 10.0))
        t0 = time.monotonic()
        rc = b.stop(signal.SIGINT, timeout=5.0)
        took = time.monotonic() - t0
        stop.set()
        for t in threads:
            t.join(5.0)
        self.assertEqual(rc, 0)
        self.assertLess(took, 5.0)
        last = b.log_lines()[-1]
        self.assertEqual((last.get("msg"), last.get("signal")), ("收到信号，服务关闭.", "interrupt"))


if __name__ == "__main__":
    unittest.main()
