/*
 * Checks the HTTP authenticator against small services on loopback ports, along with its JSON
 * configuration and its answer cache. A typical test starts a TestServer, builds an authenticator
 * whose URLs point at it, asks connection or topic questions, and compares the verdicts with the
 * requests the server recorded. The server thread and the test thread share those requests and the
 * chosen answer under one mutex, so an answer has to be set before the question it is meant for.
 * Tests on the AuthHTTPTest fixture also capture log output, which teardown searches for the
 * password in plain and escaped form.
 */
#include "plugin/auth/authhttp/authhttp.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

namespace quro::plugin::auth::authhttp {
namespace {

namespace fs = std::filesystem;
namespace lg = quro::logger;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The password every check in this file uses; no log line may ever hold it.
constexpr std::string_view kSecret = "S3cret pw&=%";

struct Request {
    std::string method;
    std::string target;
    // A header that comes twice keeps its last value, because serve() assigns by name.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A loopback HTTP service that records each request and answers it with the
// chosen status, one connection per request. A silent one accepts
// connections (through the listen backlog) and never answers.
class TestServer {
public:
    explicit TestServer(bool answers = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one and parallel test runs do
        // not collide; getsockname below reads the choice back.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because loop() uses fd_ and needs it bound and listening.
        if (answers) th_ = std::thread([this] { loop(); });
    }
    // An idle loop() sees stop_ within about 20 ms. The socket is closed only after the join, so
    // the thread never polls a descriptor that is closed or already reused.
    ~TestServer() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        ::close(fd_);
    }

    // The target is appended as it stands, so it must bring its own leading slash and any query or
    // fragment.
    std::string URL(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }
    // Holds for all later requests until the next call; leaving out the body resets it to empty.
    // Status and body change under one lock, so a response never pairs an old status with a new
    // body.
    void Answer(int status, std::string body = {}) {
        std::lock_guard lk(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    // Returns a copy, since the server thread may append while the caller is still looking at the
    // list.
    std::vector<Request> Requests() {
        std::lock_guard lk(mu_);
        return reqs_;
    }
    size_t Count() {
        std::lock_guard lk(mu_);
        return reqs_.size();
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout brings the loop back to stop_; a plain blocking accept would leave
            // the destructor waiting in join.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A peer that connects and then stalls makes recv fail after 2 s, so it cannot hold up
            // the loop, and with it the destructor, for ever.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(c);
            ::close(c);
        }
    }
    // Reads one request, records it and sends the current answer. If the peer closes or stalls
    // before the request is complete, it returns early, and the partial request is neither
    // recorded nor answered.
    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t end;
        // The head may arrive in several pieces, so the whole buffer is searched after each read.
        // The last piece may already carry the start of the body.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        Request r;
        std::string head = in.substr(0, end);
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        // The first and last spaces enclose the target. In "GET /acl?x=1 HTTP/1.1" they are at 3
        // and 12, so the target is the 8 characters from position 4, "/acl?x=1".
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        r.method = line.substr(0, sp1);
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // On each round eol is the line break in front of the next header. The head was cut before
        // the blank line, so the last header has no break after it and runs to the end of the
        // string.
        while (eol != std::string::npos) {
            size_t next = head.find("\r\n", eol + 2);
            std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            // HTTP header names ignore case, so they are stored in one form for lookup. The
            // unsigned char parameter matters: tolower is undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            // For an empty or all-blank value find_first_not_of gives npos, and the erase then
            // clears the whole string.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            eol = next;
        }
        r.body = in.substr(end + 4);
        // Without a Content-Length the body counts as complete, so a GET is recorded without
        // another read.
        size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (r.body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            r.body.append(buf, static_cast<size_t>(n));
        }
        std::string out;
        {
            std::lock_guard lk(mu_);
            // Recorded before the answer is sent, so a check that has received its answer is
            // already included in Requests() and Count().
            reqs_.push_back(r);
            out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                  "\r\nConnection: close\r\n\r\n" + body_;
        }
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor sets it while loop() reads it without taking mu_.
    std::atomic<bool> stop_{false};
    // The thread uses members declared after this one. That works because it starts in the
    // constructor body, when all members exist, and is joined in the destructor body, before any
    // is destroyed.
    std::thread th_;
    std::mutex mu_;
    int status_ = 200;
    std::string body_;
    std::vector<Request> reqs_;
};

// A loopback port with nobody listening.
std::string ClosedURL(std::string_view target) {
    // Binding makes the kernel assign a free port, but the socket never listens and is closed
    // before the return. A connection attempt is then refused at once instead of timing out, as
    // long as no other process takes the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + std::string(target);
}

// Collects log lines in memory through a sink. mu_ guards them because a check may log from a
// thread other than the test's own.
class AuthHTTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        lg::SetDebug();  // debug entries too must never show a password
        lg::ResetSamplerForTest();
        lg::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        // The sink captures this, so it has to be removed before the fixture is destroyed.
        lg::SetSinkForTest(nullptr);
        lg::SetProd();
        for (const auto& l : Lines()) {
            EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
            // In a form body the password reads S3cret+pw%26%3D%25, which the search for the plain
            // text would miss.
            EXPECT_EQ(l.find(QueryEscape(kSecret)), std::string::npos) << l;
        }
    }

    std::vector<std::string> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void ClearLines() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

    // Gives each authenticator a cache of its own, so no remembered answer leaks from one test or
    // case into another. Callers pass an empty URL for a question they do not ask.
    static std::shared_ptr<authHTTP> Make(std::string auth, std::string acl, std::chrono::milliseconds timeout = 5s,
                                          std::chrono::milliseconds ttl = Cache::kDefaultTTL) {
        Options o;
        o.timeout = timeout;
        o.cache = std::make_shared<Cache>(ttl);
        return std::make_shared<authHTTP>(Config{std::move(auth), std::move(acl), ""}, o);
    }

    std::mutex mu_;
    std::vector<std::string> lines_;
};

// ---- configuration ----------------------------------------------------------

TEST(AuthHTTPConfig, Decoding) {
    struct Case {
        std::string text;
        // An empty err marks text that must decode; otherwise the full error text has to match.
        std::string auth, acl, super, err;
    };
    // Keys match in any letter case, unknown keys are ignored, and a missing or null key leaves
    // its URL empty. A bare null is an empty configuration, whereas empty text is an error.
    const Case cases[] = {
        {R"({"auth":"a","acl":"b","super":"c"})", "a", "b", "c", ""},
        {R"({"AUTH":"a","Acl":"b","SUPER":"c","other":[1,2]})", "a", "b", "c", ""},
        {R"({"auth":"a"})", "a", "", "", ""},
        {R"({"auth":null,"acl":"b"})", "", "b", "", ""},
        {"null", "", "", "", ""},
        {" {} ", "", "", "", ""},
        {"", "", "", "", "not valid JSON: the text ends before the value is complete"},
        {"{\"auth\":", "", "", "", "not valid JSON: the text ends before the value is complete"},
        {"[]", "", "", "", "expected an object, found a list"},
        {R"({"auth":1})", "", "", "", R"(key "auth": expected a string, found a number)"},
        {R"({"acl":{}})", "", "", "", R"(key "acl": expected a string, found an object)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Config> r = ParseConfig(c.text);
        if (!c.err.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        // ASSERT ends the whole test here, because the field checks below need a decoded value.
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->AuthURL, c.auth);
        EXPECT_EQ(r->ACLURL, c.acl);
        EXPECT_EQ(r->SuperURL, c.super);
    }
    EXPECT_FALSE(ParseConfig("{nope}").ok());
}

TEST(AuthHTTPConfig, ShippedFileAndReadErrors) {
    fs::path root = QURO_SOURCE_DIR;
    Result<std::string> text = quro::util::ReadFile((root / "plugin/auth/authhttp/http.json").string());
    ASSERT_TRUE(text.ok()) << text.error().text();
    Result<Config> cfg = ParseConfig(text.value());
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // URL has this prefix.
    EXPECT_EQ(cfg->AuthURL.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(cfg->ACLURL.rfind("http://127.0.0.1:", 0), 0u);

    Result<std::string> missing = quro::util::ReadFile("/nonexistent/http.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "open /nonexistent/http.json: no such file or directory");
}

TEST(AuthHTTPConfig, LoadFailureStopsTheStart) {
    // The process id keeps test runs in parallel from overwriting each other's file.
    std::string bad = (fs::temp_directory_path() / ("authhttp_bad_" + std::to_string(::getpid()) + ".json")).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Init reads it.
    std::ofstream(bad) << "{\"auth\": 5}";
    auto missing = Init("/nonexistent/http.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure->logger, "authhttp");
    EXPECT_EQ(missing.failure->msg, "读取配置文件错误: ");
    EXPECT_EQ(missing.failure->err, "open /nonexistent/http.json: no such file or directory");
    // A file that can be read but not decoded gets its own message, and the error then begins with
    // the file's path.
    auto undecodable = Init(bad);
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(undecodable.failure->logger, "authhttp");
    EXPECT_EQ(undecodable.failure->msg, "拆箱配置文件错误: ");
    EXPECT_EQ(undecodable.failure->err.rfind(bad + ": ", 0), 0u);
    fs::remove(bad);
}

// ---- what is sent --------------------------------------------------------------

TEST_F(AuthHTTPTest, ConnectRequestIsSortedForm) {
    struct Case {
        std::string clientID, username, password, body;
    };
    const std::string s(kSecret);
    // Fields come in key order: clientid, password, username. A space becomes "+", "é" becomes its
    // two UTF-8 bytes %C3%A9, and the characters - _ . ~ stay as they are. Empty fields are still
    // sent.
    const Case cases[] = {
        {"c1", "bob", "pw", "clientid=c1&password=pw&username=bob"},
        {"dev 1", "al+ice", "p&s=w%d é", "clientid=dev+1&password=p%26s%3Dw%25d+%C3%A9&username=al%2Bice"},
        {"", "", "", "clientid=&password=&username="},
        {"a-_.~b", "x/y", "中", "clientid=a-_.~b&password=%E4%B8%AD&username=x%2Fy"},
        {"c", "u", s, "clientid=c&password=S3cret+pw%26%3D%25&username=u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TestServer srv;
        auto a = Make(srv.URL("/mqtt/auth"), "");
        EXPECT_TRUE(a->CheckConnect(c.clientID, c.username, c.password));
        auto reqs = srv.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/mqtt/auth");
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
        // The length counts encoded bytes: the first case's body,
        // "clientid=c1&password=pw&username=bob", gives 36.
        EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(c.body.size()));
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(AuthHTTPTest, TopicRequestQuery) {
    struct Case {
        std::string configured, action, username, topic, target;
    };
    // Parameters in the configured URL are merged with access, topic and username, and sorted by
    // key. In the third case the configured username=z stays ahead of the added one, %41+c is
    // decoded and written again as A+c, and a bare "a" becomes "a=". In the fourth, the pair with
    // a semicolon and the one with the bad escape %zz are dropped, and the fragment is not sent.
    const Case cases[] = {
        {"/acl", "1", "bob", "a/b", "/acl?access=1&topic=a%2Fb&username=bob"},
        {"/acl?x=1", "2", "bob", "a/b", "/acl?access=2&topic=a%2Fb&username=bob&x=1"},
        {"/acl?username=z&b=%41+c&a", "1", "u s", "#", "/acl?a=&access=1&b=A+c&topic=%23&username=z&username=u+s"},
        {"/acl?x=1;y=2&z=%zz&w=2#frag", "2", "bob", "+/t", "/acl?access=2&topic=%2B%2Ft&username=bob&w=2"},
        {"/acl?", "2", "", "", "/acl?access=2&topic=&username="},
        {"/acl", "1", "bob", "$SYS/broker/connection/clients/+",
         "/acl?access=1&topic=%24SYS%2Fbroker%2Fconnection%2Fclients%2F%2B&username=bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        TestServer srv;
        auto a = Make("", srv.URL(c.configured));
        // The client id and address are passed in, but none of the expected targets contains them;
        // the action travels as access.
        EXPECT_TRUE(a->CheckACL(c.action, "cid-XYZ", c.username, "10.9.8.7", c.topic));
        auto reqs = srv.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, c.target);
        EXPECT_EQ(reqs[0].body, "");
    }
    EXPECT_TRUE(Lines().empty());
}

// ---- how the answer is read --------------------------------------------------------

TEST_F(AuthHTTPTest, OnlyStatus200Allows) {
    struct Case {
        int status;
        std::string body;
        bool allowed;
    };
    // The body has no say: a 200 whose text says deny still allows. Other success codes do not
    // count either, so 204 refuses, and so does a redirect.
    const Case cases[] = {
        {200, "", true},      {200, "{\"result\":\"deny\"}", true},
        {204, "", false},     {302, "", false},
        {401, "no", false},   {403, "", false},
        {500, "oops", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestServer srv;
        srv.Answer(c.status, c.body);
        auto a = Make(srv.URL("/auth"), srv.URL("/acl"));
        EXPECT_EQ(a->CheckConnect("c", "bob", kSecret), c.allowed);
        // Asked for a different user than the connection check, because the cache holds one entry
        // per user name and this answer would otherwise replace bob's.
        EXPECT_EQ(a->CheckACL(kPub, "c", "amy", "1.2.3.4", "t"), c.allowed);
        // A refusal is never remembered: the same questions go out again.
        EXPECT_EQ(a->CheckConnect("c", "bob", kSecret), c.allowed);
        EXPECT_EQ(a->CheckACL(kPub, "c", "amy", "1.2.3.4", "t"), c.allowed);
        // When allowed, the two repeats come from the cache and only 2 requests arrive; when
        // refused, all 4 do.
        EXPECT_EQ(srv.Count(), c.allowed ? 2u : 4u);
    }
    EXPECT_TRUE(Lines().empty());  // refusals are not logged
}

// ---- the answer cache --------------------------------------------------------------

TEST_F(AuthHTTPTest, CacheAnswersRepeatedQuestions) {
    enum Op { Connect, ACL };
    struct Step {
        Op op;
        std::string a, b, c;  // Connect: clientID, username, password; ACL: action, username, topic
        // What the server would say if asked. A step that is allowed although this is 403 must
        // have been answered from the cache.
        int status;
        bool allowed, asked;
    };
    const std::string s(kSecret);
    // The steps share one cache and build on each other, so their order matters: moving or
    // removing one changes what the later ones find.
    const Step steps[] = {
        // clang-format off
        {Connect, "c1", "bob", s, 200, true, true},
        {Connect, "c2", "bob", s, 403, true, false},          // other client id, same password
        {Connect, "c1", "bob", "other", 403, false, true},    // other password asks again
        {Connect, "c1", "bob", s, 403, true, false},          // the refusal left the entry
        {Connect, "c1", "eve", s, 403, false, true},          // entries are per user name
        {ACL, "2", "bob", "a/b", 200, true, true},
        {ACL, "2", "bob", "a/b", 403, true, false},
        {ACL, "1", "bob", "a/b", 403, false, true},           // publish entry does not answer subscribe
        {ACL, "2", "bob", "a/c", 403, false, true},           // nor another topic
        {Connect, "c1", "bob", s, 403, false, true},          // the topic entry replaced the connection entry
        {ACL, "1", "bob", "x/#", 200, true, true},
        {ACL, "2", "bob", "a/b", 403, false, true},           // and a newer topic entry replaces it
        // clang-format on
    };
    TestServer srv;
    auto a = Make(srv.URL("/auth"), srv.URL("/acl"));
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE(i);
        srv.Answer(st.status);
        size_t before = srv.Count();
        bool got = st.op == Connect ? a->CheckConnect(st.a, st.b, st.c) : a->CheckACL(st.a, "cid", st.b, "ip", st.c);
        EXPECT_EQ(got, st.allowed);
        // Compares the growth in this step only, since the server's count runs on through all
        // steps.
        EXPECT_EQ(srv.Count() - before, st.asked ? 1u : 0u);
    }
}

TEST_F(AuthHTTPTest, CachedAnswerExpires) {
    TestServer srv;
    auto a = Make(srv.URL("/auth"), srv.URL("/acl"), 5s, 300ms);
    EXPECT_TRUE(a->CheckConnect("c", "bob", kSecret));
    EXPECT_TRUE(a->CheckACL(kSub, "c", "amy", "ip", "t/#"));
    // From here the service refuses, so the two approvals below can only come from the cache.
    srv.Answer(403);
    EXPECT_TRUE(a->CheckConnect("c", "bob", kSecret));
    EXPECT_TRUE(a->CheckACL(kSub, "c", "amy", "ip", "t/#"));
    EXPECT_EQ(srv.Count(), 2u);
    // Longer than the 300 ms lifetime given to Make, so both entries have expired and the
    // questions reach the refusing service.
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(a->CheckConnect("c", "bob", kSecret));
    EXPECT_FALSE(a->CheckACL(kSub, "c", "amy", "ip", "t/#"));
    EXPECT_EQ(srv.Count(), 4u);
}

TEST(AuthHTTPCache, LifetimeAndCleanup) {
    {  // a store restarts the lifetime; an expired entry is never returned
        // The clean-up interval of one hour keeps the background thread out of this block, so
        // Len() changes only through the calls made here.
        Cache c(400ms, 1h);
        c.Set({"connect", "bob", "c", "pw", ""});
        std::this_thread::sleep_for(250ms);
        c.Set({"2", "bob", "", "", "a/b"});
        std::this_thread::sleep_for(250ms);
        // About 500 ms after the first store but only 250 ms after the second: with a 400 ms
        // lifetime the entry is alive only because the second store restarted the clock. The next
        // sleep brings its age to about 500 ms, and it is gone.
        auto e = c.Get("bob");
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->action, "2");
        EXPECT_EQ(e->topic, "a/b");
        std::this_thread::sleep_for(250ms);
        EXPECT_FALSE(c.Get("bob").has_value());
        EXPECT_EQ(c.Len(), 1u);  // still held until a clean-up round
        c.DeleteExpired();
        EXPECT_EQ(c.Len(), 0u);
    }
    {  // the clean-up thread removes expired entries on its own, live ones stay
        Cache c(100ms, 50ms);
        c.Set({"connect", "bob", "c", "pw", ""});
        EXPECT_EQ(c.Len(), 1u);
        // Polls up to a generous limit instead of sleeping for a fixed time, so a slow machine
        // does not fail the test and a fast one does not wait.
        auto deadline = Clock::now() + 3s;
        while (c.Len() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(c.Len(), 0u);
        c.Set({"connect", "amy", "c", "pw", ""});
        EXPECT_TRUE(c.Get("amy").has_value());
    }
    EXPECT_EQ(Cache::kDefaultTTL, std::chrono::minutes(5));
    EXPECT_EQ(Cache::kDefaultCleanup, std::chrono::minutes(10));
    EXPECT_EQ(Options{}.timeout, std::chrono::seconds(10));
}

// ---- failures ---------------------------------------------------------------------

TEST_F(AuthHTTPTest, SilentServiceTimesOutWithoutBlockingOthers) {
    TestServer silent(false);
    TestServer srv;
    auto a = Make(silent.URL("/auth"), srv.URL("/acl"), 300ms);

    // Atomic because the test thread reads it while the other is still running. The two plain
    // variables below are read only after join, which orders the accesses.
    std::atomic<bool> connectDone{false};
    // Starts as true, so the refusal expected later must have been written by the check itself.
    bool connectAllowed = true;
    Clock::duration connectTook{};
    std::thread t([&] {
        auto t0 = Clock::now();
        connectAllowed = a->CheckConnect("c", "bob", kSecret);
        connectTook = Clock::now() - t0;
        connectDone = true;
    });
    // Gives the other thread time to get into its hanging request, leaving roughly 250 ms of its
    // 300 ms timeout for the topic check to finish first.
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    EXPECT_TRUE(a->CheckACL(kPub, "c", "amy", "ip", "a/b"));
    auto aclTook = Clock::now() - t0;
    EXPECT_FALSE(connectDone) << "the ACL check waited for the hanging one";
    EXPECT_LT(aclTook, 200ms);
    t.join();

    EXPECT_FALSE(connectAllowed);
    // The lower bound sits slightly under the 300 ms timeout to allow for timer rounding; the
    // upper one is loose, for loaded machines.
    EXPECT_GE(connectTook, 290ms);
    EXPECT_LT(connectTook, 3s);
    auto lines = Lines();
    // The single line belongs to the timed-out connection check; the successful topic check logs
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    json::object o = json::parse(lines[0]).as_object();
    EXPECT_EQ(o["msg"], "request super: ");
    EXPECT_NE(std::string(o["error"].as_string()).find("timed out"), std::string::npos) << lines[0];
}

TEST_F(AuthHTTPTest, FailuresAreLoggedAndRefused) {
    enum Op { Connect, ACL };
    struct Case {
        Op op;
        std::string url;
        std::string msg;
    };
    const Case cases[] = {
        // clang-format off
        {Connect, "http://[::1", "NewRequest 错误: "},
        {Connect, "", "request super: "},
        {Connect, ClosedURL("/auth"), "request super: "},
        {Connect, "ftp://127.0.0.1/auth", "request super: "},
        {ACL, "http://[::1", "NewRequest错误: "},
        {ACL, "", "请求acl错误: "},
        {ACL, ClosedURL("/acl?x=1"), "请求acl错误: "},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.msg);
        ClearLines();
        // Several cases log the same message and each expects exactly one line, so the sampler
        // must not carry its state from one case to the next.
        lg::ResetSamplerForTest();
        // Both URLs are the same, so the case's op alone decides which check meets the failure.
        auto a = Make(c.url, c.url);
        bool got =
            c.op == Connect ? a->CheckConnect("c1", "bob", kSecret) : a->CheckACL(kSub, "c1", "bob", "ip", "a/b");
        EXPECT_FALSE(got);
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        json::object o = json::parse(lines[0]).as_object();
        EXPECT_EQ(o["level"], "error");
        EXPECT_EQ(o["logger"], "authhttp");
        EXPECT_EQ(o["msg"], json::value(c.msg));
        ASSERT_TRUE(o.contains("error"));
        EXPECT_FALSE(o["error"].as_string().empty());
    }
}

}  // namespace
}  // namespace quro::plugin::auth::authhttp
