// The broker's own NATS connection: the server's protocol read whatever
// way the bytes are cut, URLs, and the link against a real nats-server
// (publications across, subscriptions renewed after the server comes back,
// fences after what was sent before them, logging in with a user or a
// token).
#include "cluster/nats_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace quro::cluster {
namespace {

// Turns each parser callback into one string, so that a whole parse is compared as a list. The
// reply subject and the status are written only when there is one: a 503 without a payload reads
// "MSG _INBOX.x.1 2 503 []".
struct Recorder : NatsParser::Events {
    std::vector<std::string> seen;
    void OnInfo(std::string_view j) override { seen.push_back("INFO " + std::string(j)); }
    void OnMsg(std::string_view s, uint64_t sid, std::string_view reply, std::string_view p, int status) override {
        seen.push_back("MSG " + std::string(s) + " " + std::to_string(sid) +
                       (reply.empty() ? "" : " " + std::string(reply)) + (status ? " " + std::to_string(status) : "") +
                       " [" + std::string(p) + "]");
    }
    void OnPing() override { seen.push_back("PING"); }
    void OnPong() override { seen.push_back("PONG"); }
    void OnErr(std::string_view t) override { seen.push_back("ERR " + std::string(t)); }
};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(NatsParser, ReadsEveryOperationAtEverySplit) {
    const std::string big(70000, 'x');
    // Payloads end by their size, not at a line end: "he", CR, LF and "o" make 5 bytes. With 503
    // the headers fill all 16 bytes and leave an empty payload; in the next message they take 12
    // of 16 and leave "take". +OK gives no event, a lower-case pong counts, and tabs separate
    // fields as spaces do.
    const std::string stream =
        "INFO {\"max_payload\":1048576}\r\nPING\r\npong\r\n+OK\r\n"
        "MSG quro.t.a 7 5\r\nhe\r\no\r\n"
        "MSG quro.t.b 8 reply.to 0\r\n\r\n"
        "HMSG _INBOX.x.1 2 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
        "HMSG quro.id.c 3 _INBOX.y.2 12 16\r\nNATS/1.0\r\n\r\ntake\r\n"
        "MSG\tquro.t.c\t9\t" +
        std::to_string(big.size()) + "\r\n" + big + "\r\n-ERR 'Permissions Violation'\r\n";
    const std::vector<std::string> want = {
        "INFO {\"max_payload\":1048576}",
        "PING",
        "PONG",
        "MSG quro.t.a 7 [he\r\no]",
        "MSG quro.t.b 8 reply.to []",
        "MSG _INBOX.x.1 2 503 []",
        "MSG quro.id.c 3 _INBOX.y.2 [take]",
        "MSG quro.t.c 9 [" + big + "]",
        "ERR 'Permissions Violation'",
    };
    // Two reads split at every point of the small operations, then one
    // byte per read.
    for (size_t cut = 0; cut <= 240; ++cut) {
        // The header line of the big message ends at byte 219, so the last cuts fall inside its
        // payload, and cut 0 makes the first read empty.
        NatsParser p;
        Recorder r;
        ASSERT_FALSE(p.Feed(bytes(std::string_view(stream).substr(0, cut)), r));
        ASSERT_FALSE(p.Feed(bytes(std::string_view(stream).substr(cut)), r));
        EXPECT_EQ(r.seen, want) << cut;
    }
    NatsParser p;
    Recorder r;
    // Each view points at the loop variable, so the parser has to keep an unfinished line or
    // payload itself.
    for (char c : stream) ASSERT_FALSE(p.Feed(bytes(std::string_view(&c, 1)), r));
    EXPECT_EQ(r.seen, want);
}

TEST(NatsParser, RefusesWhatNoServerSends) {
    // In order: an unknown operation, missing fields, an id that is no number, a negative size, a
    // payload longer than its size, a huge size, one HMSG size instead of two, and headers (6)
    // longer than the whole (5). The last has no line end: past kMaxLine the parser gives up
    // instead of waiting for one.
    const std::string cases[] = {
        "HELLO\r\n",
        "MSG a\r\n",
        "MSG a b 1\r\nx\r\n",
        "MSG a 1 -1\r\n",
        "MSG a 1 2\r\nxyz\r\n",
        "MSG a 1 99999999999\r\n",
        "HMSG a 1 5\r\nNATS/\r\n",
        "HMSG a 1 6 5\r\nNATS/1\r\n",
        std::string(NatsParser::kMaxLine + 1, 'I'),
    };
    for (const auto& c : cases) {
        NatsParser p;
        Recorder r;
        EXPECT_TRUE(p.Feed(bytes(c), r)) << c.substr(0, 30);
    }
}

TEST(NatsLink, ParsesUrls) {
    struct Case {
        // shown is the URL without its credentials. A single name before the @ is a token, a pair
        // is user and password; the port defaults to 4222, and the brackets of an IPv6 address
        // stay out of host.
        const char *url, *host, *port, *user, *pass, *token, *shown;
    };
    const Case cases[] = {
        {"nats://127.0.0.1:4222", "127.0.0.1", "4222", "", "", "", "nats://127.0.0.1:4222"},
        {"127.0.0.1:14222", "127.0.0.1", "14222", "", "", "", "127.0.0.1:14222"},
        {"nats://localhost", "localhost", "4222", "", "", "", "nats://localhost"},
        {"nats://u:p@h:1", "h", "1", "u", "p", "", "nats://h:1"},
        {"nats://tok@h:2", "h", "2", "", "", "tok", "nats://h:2"},
        {"nats://[::1]:4223", "::1", "4223", "", "", "", "nats://[::1]:4223"},
    };
    for (const auto& c : cases) {
        auto s = NatsLink::ParseUrl(c.url);
        ASSERT_TRUE(s) << c.url;
        EXPECT_EQ(s->host, c.host) << c.url;
        EXPECT_EQ(s->port, c.port) << c.url;
        EXPECT_EQ(s->user, c.user) << c.url;
        EXPECT_EQ(s->pass, c.pass) << c.url;
        EXPECT_EQ(s->token, c.token) << c.url;
        EXPECT_EQ(s->url, c.shown) << c.url;
    }
    for (const char* url : {"tls://h:4222", "ws://h:80", "nats://h:0", "nats://h:99999", "nats://:4222", "nats://[::1"})
        EXPECT_FALSE(NatsLink::ParseUrl(url)) << url;
}

// ---- against a real server ----

const char* natsServer() {
    // Null when neither exists; tests ask before they make a Server, whose start() hands the path
    // to execv.
    for (const char* p : {"/usr/bin/nats-server", "/usr/sbin/nats-server"})
        if (std::filesystem::exists(p)) return p;
    return nullptr;
}

int freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool listening(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// Owns one nats-server process. Port and arguments are kept, so start() after stop() brings back
// the same server. start() does not wait for it to listen: the tests wait for their links to come
// up.
class Server {
public:
    // `auth`: more arguments for the server ("--user", "u", "--pass", "p", say).
    explicit Server(int port, std::vector<std::string> auth = {}) : port_(port), auth_(std::move(auth)) { start(); }
    ~Server() { stop(); }
    void start() {
        std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
        args.insert(args.end(), auth_.begin(), auth_.end());
        std::vector<char*> argv;
        // The pointers lead into args, which has to live until execv has read them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(natsServer(), argv.data());
            // Reached only when execv fails; _exit skips the exit handlers and buffers inherited
            // from the test process.
            _exit(127);
        }
    }
    void stop() {
        // Lets stop() run twice, and keeps -1 from kill, where it would mean every process the
        // user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Reaps the child, so the old process is gone before start() asks for its port again.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int port_;
    std::vector<std::string> auth_;
    pid_t pid_ = -1;
};

// A link on a thread of its own, and what it got.
class Node {
public:
    explicit Node(int port, std::string credentials = "") {
        NatsLink::Options o;
        o.servers.push_back(*NatsLink::ParseUrl("nats://" + credentials + "127.0.0.1:" + std::to_string(port)));
        o.name = "test";
        o.reconnectWait = std::chrono::milliseconds(50);
        o.pingInterval = std::chrono::milliseconds(100);
        o.pingTimeout = std::chrono::milliseconds(400);
        link = std::make_shared<NatsLink>(
            io.get_executor(), std::move(o),
            [this](std::string_view subject, std::string_view, std::string_view payload) {
                std::lock_guard lk(mu);
                got.push_back(std::string(subject) + "=" + std::string(payload));
            },
            [this] {
                std::lock_guard lk(mu);
                ++ups;
            });
        link->Start();
        thread = std::thread([this] {
            net::MarkIoThread(io.get_executor());
            io.run();
        });
    }
    ~Node() {
        // Without pending work run() can end by itself; io.stop() ends it in any case. The join
        // comes before the members go, so no callback meets a destroyed mu or got.
        link->Stop();
        work.reset();
        // What the stop closes winds down on the thread first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        io.stop();
        thread.join();
    }
    template <class P>
    bool waitFor(P pred) {
        // About 5 seconds at most. The predicate runs with mu held: it may read got and ups but
        // must not lock mu. The sleep is outside the lock, so callbacks can get in.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lk(mu);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits until everything sent so far has reached the server.
    void fence() {
        // The callback refers to this local, which the wait below keeps alive until it is called.
        std::promise<void> done;
        link->Fence([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Declared first and so destroyed last, after the link that runs on it.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<NatsLink> link;
    std::thread thread;
    std::mutex mu;
    std::vector<std::string> got;
    int ups = 0;
};

TEST(NatsLink, CarriesPublicationsAndRenewsSubscriptions) {
    if (!natsServer()) GTEST_SKIP() << "nats-server is not installed";
    const int port = freePort();
    Server server(port);
    Node a(port), b(port);
    ASSERT_TRUE(a.waitFor([&] { return a.ups == 1; }));
    ASSERT_TRUE(b.waitFor([&] { return b.ups == 1; }));

    const uint64_t sid = b.link->Subscribe("quro.t.x");
    (void)b.link->Subscribe("quro.t.y");
    // Without it a's publication could reach the server before b's subscriptions and be dropped.
    b.fence();
    ASSERT_TRUE(a.link->Publish("quro.t.x", "one"));
    ASSERT_TRUE(a.link->Publish("quro.t.z", "nobody"));
    ASSERT_TRUE(a.link->Publish("quro.t.y", std::string(100000, 'p')));
    ASSERT_TRUE(b.waitFor([&] { return b.got.size() == 2; }));
    EXPECT_EQ(b.got[0], "quro.t.x=one");
    // 9 is the length of "quro.t.y=".
    EXPECT_EQ(b.got[1].size(), 9 + 100000u);
    // Its own publications never come back.
    (void)a.link->Subscribe("quro.t.self");
    a.fence();
    ASSERT_TRUE(a.link->Publish("quro.t.self", "echo"));
    b.link->Unsubscribe(sid);
    b.fence();
    // Sent before "two" on the same link: if it were still delivered, it would take the third
    // place.
    ASSERT_TRUE(a.link->Publish("quro.t.x", "after unsubscribe"));
    ASSERT_TRUE(a.link->Publish("quro.t.y", "two"));
    ASSERT_TRUE(b.waitFor([&] { return b.got.size() == 3; }));
    EXPECT_EQ(b.got[2], "quro.t.y=two");
    EXPECT_TRUE(a.got.empty());
    // Made on an I/O thread, publications wait a little to leave together,
    // in order.
    boost::asio::post(a.io, [&] {
        for (const char* p : {"i1", "i2", "i3"}) EXPECT_TRUE(a.link->Publish("quro.t.y", p));
    });
    ASSERT_TRUE(b.waitFor([&] { return b.got.size() == 6; }));
    EXPECT_EQ(b.got[5], "quro.t.y=i3");
    EXPECT_EQ(b.got[3], "quro.t.y=i1");

    // The server goes away: nothing is sent meanwhile (and that is
    // counted); once it is back, both links are up again and b's
    // subscription renewed.
    server.stop();
    ASSERT_TRUE(a.waitFor([&] { return !a.link->Up(); }));
    // Publish gives false instead of keeping the message for later, so "three" is the seventh to
    // arrive and not the eighth.
    EXPECT_FALSE(a.link->Publish("quro.t.y", "lost"));
    server.start();
    ASSERT_TRUE(a.waitFor([&] { return a.ups == 2; }));
    ASSERT_TRUE(b.waitFor([&] { return b.ups == 2; }));
    b.fence();
    ASSERT_TRUE(a.link->Publish("quro.t.y", "three"));
    ASSERT_TRUE(b.waitFor([&] { return b.got.size() == 7; }));
    EXPECT_EQ(b.got[6], "quro.t.y=three");
    EXPECT_EQ(a.link->TakeDropped(), 0u);  // reported when the link came back
}

TEST(NatsLink, LogsInWithAUserOrAToken) {
    if (!natsServer()) GTEST_SKIP() << "nats-server is not installed";
    struct Case {
        std::vector<std::string> server;
        std::string credentials;  // as in the URL
        bool up;
    };
    const Case cases[] = {
        {{"--user", "quro", "--pass", "s3cret"}, "quro:s3cret@", true},
        {{"--user", "quro", "--pass", "s3cret"}, "quro:wrong@", false},
        {{"--user", "quro", "--pass", "s3cret"}, "", false},
        {{"--auth", "t0ken"}, "t0ken@", true},
        {{"--auth", "t0ken"}, "other@", false},
    };
    for (const auto& c : cases) {
        const int port = freePort();
        Server server(port, c.server);
        Node n(port, c.credentials);
        if (c.up) {
            EXPECT_TRUE(n.waitFor([&] { return n.ups == 1; })) << c.credentials;
            n.fence();  // the server answers it: logged in
        } else {
            // The server listens, the link has had its tries, and is refused.
            ASSERT_TRUE(n.waitFor([&] { return listening(port); }));
            // Room for several tries 50 ms apart; without the wait for the port, a link still down
            // would prove nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(n.link->Up()) << c.credentials;
            std::lock_guard lk(n.mu);
            EXPECT_EQ(n.ups, 0) << c.credentials;
        }
    }
}

TEST(NatsLink, FencesRunAtOnceWhileDown) {
    Node a(freePort());  // nothing listens there
    bool ran = false;
    a.link->Fence([&] { ran = true; });
    // Checked with no wait: the callback has run before Fence returns.
    EXPECT_TRUE(ran);
    EXPECT_FALSE(a.link->Publish("quro.t.a", "x"));
    // Counts the one publication refused above.
    EXPECT_EQ(a.link->TakeDropped(), 1u);
}

}  // namespace
}  // namespace quro::cluster
