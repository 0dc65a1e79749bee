/*
 * Accepts HTTP connections, reads requests, runs them through the routes and writes the answers.
 * Run builds the router, opens the listening socket and starts one session coroutine per
 * connection. A session checks size and token from the headers, reads the body, then hands the
 * request to the thread pool, where handlers may block. Dispatch runs the matched chain until a
 * stage has answered. The atomic open_ counts connections for both accept loop and sessions. Build
 * must finish before any session starts, since sessions read router_ and tokenCheck_ without a
 * lock.
 */
#include "httpsvr/server.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "httpsvr/file_server.hpp"
#include "httpsvr/login.hpp"
#include "httpsvr/middleware.hpp"
#include "httpsvr/routes.hpp"
#include "httpsvr/util.hpp"
#include "util/stdout.hpp"
#include "util/thread_annotations.hpp"

namespace quro::httpsvr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace lg = quro::logger;
using asio::ip::tcp;

namespace {

// Limits of our own choosing; the routes need none of them.
// Threads that run the request pipelines (handlers wait on the database and
// on writes to MQTT subscribers).
constexpr int kHandlerThreads = 8;
// Request line and header fields together; more is answered with 431.
constexpr uint32_t kHeaderLimit = 16 * 1024;
// From the first byte of a request to its last.
constexpr auto kReadTimeout = std::chrono::seconds(20);
// A kept-alive connection with no request in sight for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(15);

// The body a request may carry, by route (more is answered with 413 before
// the body is read): a login is a name and a password; bulk users, projects
// (dashboards) and a published message may be large; anything else small.
uint64_t bodyLimit(std::string_view method, std::string_view path) {
    if (path == "/api/v2/login") return 8 * 1024;
    // Tested before the larger paths below, so a GET of /api/v2/users is held to 8 KiB while a
    // POST to it may carry 16 MiB. The path is compared in decoded form; one that could not be
    // decoded arrives empty and gets the smallest limit.
    if (method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS") return 8 * 1024;
    if (path == "/api/v2/users" || path == "/api/v2/projects" || path == "/api/v2/broker/publish")
        return 16 * 1024 * 1024;
    if (path.starts_with("/api/v2/")) return 1024 * 1024;
    return 8 * 1024;
}

// Sent with every answer: the page loads script, styles and data from its
// own origin only, is never framed, and its types are not guessed.
void securityHeaders(Response& res) {
    res.SetHeader("Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
                  "blob:; connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; "
                  "frame-ancestors 'none'");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("Referrer-Policy", "no-referrer");
}
// Writing one whole answer (the front end's files are small).
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Completions deliver their error code as a tuple element instead of throwing, which is why the
// callers test ec after each co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A body that sends a FileSlice, read with pread as the serializer asks.
struct SliceBody {
    using value_type = std::shared_ptr<FileSlice>;

    static uint64_t size(const value_type& v) { return v ? v->length : 0; }

    // The serializer calls init once, then get until it returns none or a pair whose second value
    // is false. Each returned buffer points into buf_ and is overwritten by the next get.
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& v) : slice_(v) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (!slice_ || done_ >= slice_->length) return boost::none;
            // At most one buffer per call: a slice of 40,000 bytes goes out as 16,384, 16,384 and
            // 7,232 bytes, and the last call reports that nothing follows.
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, slice_->length - done_));
            // The position is passed explicitly and the descriptor's own offset stays untouched,
            // so reads of other slices on the same descriptor do not disturb this one. A short
            // read is fine, since done_ advances by what was really read.
            ssize_t n = ::pread(slice_->fd, buf_, want, static_cast<off_t>(slice_->offset + done_));
            if (n < 0) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return boost::none;
            }
            if (n == 0) {
                // The file shrank under us.
                ec = http::error::short_read;
                return boost::none;
            }
            done_ += static_cast<uint64_t>(n);
            return {{asio::const_buffer(buf_, static_cast<size_t>(n)), done_ < slice_->length}};
        }

    private:
        // Refers to the body inside the message, so the message must live until the write is done;
        // writeAnswer keeps it in its coroutine frame across the co_await.
        const value_type& slice_;
        uint64_t done_ = 0;
        char buf_[16 * 1024];
    };
};

// A socket that serves both IP versions reports IPv4 clients as mapped IPv6 addresses; these are
// turned back into plain IPv4 text. Real IPv6 addresses get brackets, so that the last colon is
// the one before the port, which hostOf relies on.
std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// Cuts at the last colon and then strips the brackets that endpointText adds. An empty address,
// left when the peer could not be read, stays empty.
std::string hostOf(const std::string& addr) {
    auto colon = addr.rfind(':');
    std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The access line of one request on standard output.
void accessLog(int status, std::chrono::steady_clock::duration latency, const std::string& remote,
               const std::string& method, const std::string& target) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    double us = std::chrono::duration<double, std::micro>(latency).count();
    char lat[32];
    // The unit follows the size: 250 µs prints as "250.000µs", 1,500 µs as "1.500ms" and 2,000,000
    // µs as "2.000s".
    if (us < 1000)
        std::snprintf(lat, sizeof lat, "%.3fµs", us);
    else if (us < 1e6)
        std::snprintf(lat, sizeof lat, "%.3fms", us / 1e3);
    else
        std::snprintf(lat, sizeof lat, "%.3fs", us / 1e6);
    std::string line = "[HTTP] " + std::string(when) + " | " + std::to_string(status) + " | " + lat + " | " +
                       hostOf(remote) + " | " + method + " \"" + target + "\"\n";
    // One mutex for all sessions, which may log from several threads. The line is complete before
    // the lock is taken, so the lock covers only the write and flush.
    static util::Mutex mu;  // stdout
    util::LockGuard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Statuses for which HTTP allows no body; writeAnswer then sets neither a body nor a length.
bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// The order matters: set replaces a field of the same name, so a header in res.headers overrides
// the date and content type set before it, and keep_alive comes last so that it has the final say
// on Connection.
template <class Msg>
void setHeaders(Msg& r, const Response& res, bool keepAlive) {
    r.result(static_cast<unsigned>(res.status));
    r.set(http::field::date, HttpDate(std::time(nullptr)));
    if (!res.contentType.empty()) r.set(http::field::content_type, res.contentType);
    for (const auto& [k, v] : res.headers) r.set(k, v);
    r.keep_alive(keepAlive);
}

// Writes an answer; false when the connection is gone.
asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, Response res, unsigned version, bool keepAlive,
                                  bool head) {
    // One deadline for the whole answer, not for each chunk; it also replaces the read deadline
    // left from the request.
    stream.expires_after(kWriteTimeout);
    const bool noBody = bodyless(res.status);
    // A HEAD request or a bodyless status takes the string branch below even when a file is set,
    // so the file is never read for them.
    if (res.file && !noBody && !head) {
        http::response<SliceBody> r;
        r.version(version);
        setHeaders(r, res, keepAlive);
        r.content_length(res.file->length);
        r.body() = res.file;
        auto [ec, n] = co_await http::async_write(stream, r, kTuple);
        co_return !ec;
    }
    http::response<http::string_body> r;
    r.version(version);
    setHeaders(r, res, keepAlive);
    if (!noBody) {
        // HEAD: the length of the body a GET would get, and no body.
        r.content_length(res.file ? res.file->length : res.body.size());
        if (!head) r.body() = std::move(res.body);
    }
    auto [ec, n] = co_await http::async_write(stream, r, kTuple);
    co_return !ec;
}

// A plain-text answer after which the connection is closed.
asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, int status, std::string text, unsigned version) {
    Response res;
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = std::move(text);
    (void)co_await writeAnswer(stream, std::move(res), version, false, false);
}

}  // namespace

// Waits for work already handed to the pool, because its handlers still use this object's members.
HttpServer::~HttpServer() {
    if (pool_) pool_->join();
}

// Registration order is the access rule here, as each route copies the stages present when it is
// added. The icon route gets only the two static stages, login also gets cors, and everything
// after the second Use also runs the token check. Moving a line changes who may call a route.
// Unmatched requests run all four stages. router_ is set last, so a failed attempt leaves it
// empty, and once it is set further calls return at once.
bool HttpServer::Build() {
    if (router_) return true;
    auto r = std::make_unique<Router>();
    r->Use(staticStage(StaticDir));
    r->Use(indexFallback(StaticDir / "index.html"));
    // The handler does nothing: the static stages ahead of it are the ones that can answer, and if
    // they do not, dispatch turns the untouched response into a 404.
    r->Add("GET", "/favicon.ico", [](Request&, Response&) {});

    if (!Secret.empty()) {
        key_ = Secret;
    } else {
        // Drawn once, kept for the life of the process: tokens from an
        // earlier start are refused.
        unsigned char buf[32];
        if (RAND_bytes(buf, sizeof buf) != 1) return false;
        key_.assign(reinterpret_cast<const char*>(buf), sizeof buf);
    }

    r->Use(cors());
    login(*r, *this);
    tokenCheck_ = checkToken(*this);
    r->Use(tokenCheck_);
    logout(*r);
    brokerRouter(*r, *this);
    userRouter(*r);
    topicRouter(*r);
    messageRouter(*r);
    projectRouter(*r);
    router_ = std::move(r);
    return true;
}

namespace {
Response dispatch(const Router& router, Request& req);
}  // namespace

// Wraps the inner function so that each of its results, including redirects, 404 and 500, gets the
// security headers in one place.
Response Dispatch(const Router& router, Request& req) {
    Response res = dispatch(router, req);
    securityHeaders(res);
    return res;
}

namespace {

Response dispatch(const Router& router, Request& req) {
    Response res;
    TargetParts parts = SplitTarget(req.rawTarget);
    auto lk = router.Find(req.method, parts.path);
    if (lk.kind == Router::Lookup::Kind::Redirect) {
        std::string loc = lk.location;
        // The router knows only the path, so the query is put back here: a request for "/a/?x=1"
        // with a route "/a" is sent to "/a?x=1".
        if (!parts.query.empty()) loc += "?" + std::string(parts.query);
        res.status = lk.status;
        res.SetHeader("Location", loc);
        if (req.method == "GET" || req.method == "HEAD") {
            res.contentType = "text/html; charset=utf-8";
            std::string esc;
            // The location is built from the request target and lands inside an HTML attribute, so
            // markup characters are escaped to stay part of the link text.
            for (char c : loc) {
                if (c == '"')
                    esc += "&#34;";
                else if (c == '<')
                    esc += "&lt;";
                else if (c == '>')
                    esc += "&gt;";
                else if (c == '&')
                    esc += "&amp;";
                else if (c == '\'')
                    esc += "&#39;";
                else
                    esc += c;
            }
            res.body = "<a href=\"" + esc + "\">Moved Permanently</a>.\n\n";
        }
        // A redirect returns before any stage runs, the token check included.
        res.written = true;
        return res;
    }
    req.params = std::move(lk.params);
    try {
        // Stages and handler run in registration order; the first to set written ends the chain. A
        // stage lets the request through by leaving written false.
        for (const Handler& h : *lk.chain) {
            h(req, res);
            if (res.written) break;
        }
    } catch (const std::exception& e) {
        Log().Error("HTTP请求处理异常",
                    {lg::Err(e.what()), lg::String("method", req.method), lg::String("path", req.path)});
        // An exception before any answer replaces the half-filled response with a bare 500,
        // dropping headers and body set so far. An answer already written or committed is kept,
        // and the exception is only logged.
        if (!res.written && !res.committed) {
            res = Response{};
            res.status = 500;
            res.written = true;
        }
    } catch (...) {
        Log().Error("HTTP请求处理异常",
                    {lg::Err("unknown exception"), lg::String("method", req.method), lg::String("path", req.path)});
        if (!res.written && !res.committed) {
            res = Response{};
            res.status = 500;
            res.written = true;
        }
    }
    // A committed answer takes precedence: its copy is returned, and whatever later stages did to
    // res is dropped.
    if (res.committed) {
        Response out = *res.committed;
        return out;
    }
    // Nobody answered. Headers set by the stages stay, but the file is dropped, because
    // writeAnswer would prefer it to the text.
    if (!res.written) {
        res.status = 404;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "404 page not found";
        res.file.reset();
        res.written = true;
    }
    return res;
}

}  // namespace

// The accept loop has no exit of its own, so the errors returned here come from the setup before
// it. The handler pool is created once and shared by all sessions.
asio::awaitable<Error> HttpServer::Run() {
    if (!Build()) co_return MakeError("no signing key could be drawn");
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(kHandlerThreads);

    auto ex = co_await asio::this_coro::executor;
    const std::string where = "cannot listen on " + HttpHost + ":" + HttpPort + ": ";
    int64_t port = -1;
    // Signs are refused even when the number is in range, so "+80" is invalid. Port 0 passes: the
    // system then picks a free port, and the line printed below shows the one really bound.
    if (ParseInt64(HttpPort, port) != IntParse::Ok || port < 0 || port > 65535 || HttpPort[0] == '+' ||
        HttpPort[0] == '-')
        co_return MakeError(where + "invalid port");
    tcp::acceptor acceptor(ex);
    tcp::endpoint ep(tcp::v6(), static_cast<uint16_t>(port));
    boost::system::error_code ec;
    if (!HttpHost.empty()) {
        // One address (a name is looked up once, here): the API is reachable there only.
        tcp::resolver resolver(ex);
        auto found = resolver.resolve(HttpHost, HttpPort, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) co_return MakeError(where + "address not found: " + (ec ? ec.message() : "no result"));
        // Only the first result is used, so a name with several addresses is served on one of
        // them.
        ep = found.begin()->endpoint();
    }
    acceptor.open(ep.protocol(), ec);
    if (ec) co_return MakeError(where + "socket: " + ec.message());
    // Without a host the endpoint is the IPv6 wildcard; turning v6_only off lets this one socket
    // take IPv4 clients as well. It has to happen before bind.
    if (HttpHost.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) co_return MakeError(where + "bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return MakeError(where + "listen: " + ec.message());
    {
        // Where a browser on this machine finds the console.
        auto bound = acceptor.local_endpoint(ec);
        if (!ec) {
            auto addr = bound.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
            // The wildcard address is not one to browse to, so the loopback address is shown in
            // its place.
            std::string host = addr.is_unspecified() ? "127.0.0.1" : addr.to_string();
            if (addr.is_v6() && !addr.is_unspecified()) host = "[" + host + "]";
            util::PrintLine("console: http://" + host + ":" + std::to_string(bound.port()) + "/");
        }
    }

    // Wait after a failed accept: 5, 10, 20 ms and so on, doubling to 640 and then held at 1,000.
    // The next successful accept resets it to zero.
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        // Each connection on a strand of its own: its coroutine and the
        // stream's timers never run at the same time.
        tcp::socket sock(asio::make_strand(ex));
        auto [aec] = co_await acceptor.async_accept(sock, kTuple);
        if (aec) {
            // Out of descriptors and the like: back off instead of spinning.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            asio::steady_timer t(ex, backoff);
            co_await t.async_wait(kTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        // Only this loop adds to open_ and sessions only subtract, so the count cannot pass the
        // limit between this test and the increment. Relaxed order is enough, as no other data
        // depends on the counter.
        if (open_.load(std::memory_order_relaxed) >= MaxConnections) {
            // Full: the newcomer is closed at once, so that HTTP never takes
            // the descriptors MQTT clients need.
            if (!full_.exchange(true))
                Log().Warn("HTTP连接数已达上限, 新连接被关闭", {lg::Int("max", static_cast<int64_t>(MaxConnections))});
            sock.close(ec);
            continue;
        }
        // Ends the full period, so the warning appears once for each stretch at the limit and not
        // for every connection turned away.
        full_.store(false);
        // Counted before the session is spawned, so that connections not yet running are included
        // in the next test. The session's slot object takes it off again.
        open_.fetch_add(1, std::memory_order_relaxed);
        sock.set_option(tcp::no_delay(true), ec);
        auto sex = sock.get_executor();
        asio::co_spawn(sex, session(std::move(sock)), asio::detached);
    }
}

asio::awaitable<void> HttpServer::session(tcp::socket sock) {
    // Gives the connection's place back on every way out of the coroutine, exceptions included. It
    // only subtracts; the accept loop has already added.
    struct counted {
        std::atomic<size_t>& n;
        ~counted() { n.fetch_sub(1, std::memory_order_relaxed); }
    } slot{open_};
    std::string remote;
    {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) remote = endpointText(ep);
    }
    beast::tcp_stream stream(std::move(sock));
    // Lives across requests: a client may send the next request early, and bytes read beyond the
    // current one stay here. That is why the idle wait is skipped when the buffer is not empty.
    beast::flat_buffer buf;
    for (;;) {
        if (buf.size() == 0) {
            // Idle until the next request begins.
            stream.expires_after(kIdleTimeout);
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
            if (ec) break;
            buf.commit(n);
        }
        // Set once per request and not renewed before the body, so header, early token check and
        // body share these 20 seconds.
        stream.expires_after(kReadTimeout);
        // A parser handles one message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // Must be raised before the header is read, because the parser compares a declared length
        // with its limit at that point; its smaller default would refuse a large upload before the
        // route is known.
        parser.body_limit(16 * 1024 * 1024);  // the largest of bodyLimit's; the route's is set below
        auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
        // A request without a body is already done here and skips this block; its token is checked
        // in the handler chain alone.
        if (!hec && !parser.is_done()) {
            auto& h = parser.get();
            // The route and the token are looked at before the body is read:
            // nobody makes the server hold a body it would refuse.
            TargetParts parts = SplitTarget(h.target());
            std::optional<std::string> path = parts.ok ? PercentDecode(parts.path) : std::nullopt;
            const std::string method(h.method_string());
            const uint64_t limit = bodyLimit(method, path ? *path : std::string_view());
            // A declared length is refused at once: a login announcing 10,000 bytes exceeds 8,192
            // and gets 413 with its body unread. A chunked body declares none, so the limit set on
            // the parser stops it while it is being read.
            if (auto len = parser.content_length(); len && *len > limit) {
                co_await answerAndClose(stream, 413, "413 Request Entity Too Large", h.version());
                break;
            }
            parser.body_limit(limit);
            // (A path one slash away from a route is redirected first.)
            if (path && path->starts_with("/api/v2/") && *path != "/api/v2/login" && method != "OPTIONS" &&
                router_->Find(method, parts.path).kind != Router::Lookup::Kind::Redirect) {
                // Holds only what is known before the body: method, path, peer and headers.
                // Nothing from it is carried over, and the chain checks the token again on the
                // full request.
                Request pre;
                pre.method = method;
                pre.path = *path;
                pre.remoteAddr = remote;
                for (const auto& f : h) pre.headers.emplace(ToLower(f.name_string()), std::string(f.value()));
                // Runs on the pool so that a check that waits does not hold up the network
                // threads. Capturing pre by reference works because this coroutine stays suspended
                // until the check returns.
                Response refused = co_await asio::co_spawn(
                    pool_->get_executor(),
                    [this, &pre]() -> asio::awaitable<Response> {
                        Response r;
                        tokenCheck_(pre, r);
                        if (r.written) securityHeaders(r);
                        co_return r;
                    },
                    asio::use_awaitable);
                if (refused.written) {
                    accessLog(refused.status, std::chrono::steady_clock::duration::zero(), remote, method,
                              std::string(h.target()));
                    (void)co_await writeAnswer(stream, std::move(refused), h.version(), false, false);
                    // The body is still unread and would be taken for the next request, so the
                    // connection cannot be reused.
                    break;
                }
            }
            // Sent only after the size and token checks, so a client that waits for this reply
            // does not upload a body that is about to be refused.
            if (h.version() >= 11 && beast::iequals(h[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, h.version()};
                auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
                if (wec) break;
            }
            auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
            hec = bec;
        }
        if (hec) {
            // The HTTP library's error category marks parse errors, which get a 400. A closed or
            // cut-off connection, a timeout or a socket error gets no answer, as nobody may be
            // left to read it. Version 11 is used because the request's own may not have been
            // parsed.
            if (hec == http::error::header_limit)
                co_await answerAndClose(stream, 431, "431 Request Header Fields Too Large", 11);
            else if (hec == http::error::body_limit)
                co_await answerAndClose(stream, 413, "413 Request Entity Too Large", 11);
            else if (hec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                     hec != http::error::end_of_stream && hec != http::error::partial_message)
                // A malformed request.
                co_await answerAndClose(stream, 400, "400 Bad Request", 11);
            break;
        }

        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.rawTarget = std::string(msg.target());
        req.remoteAddr = remote;
        TargetParts parts = SplitTarget(req.rawTarget);
        std::optional<std::string> path = parts.ok ? PercentDecode(parts.path) : std::nullopt;
        if (!path) {
            co_await answerAndClose(stream, 400, "400 Bad Request", msg.version());
            break;
        }
        req.path = std::move(*path);
        req.query = ParseQuery(parts.query);
        for (const auto& f : msg) req.headers.emplace(ToLower(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        const bool keepAlive = msg.keep_alive();
        const unsigned version = msg.version();
        const bool head = req.method == "HEAD";

        // The latency covers the wait for a free pool thread and the handlers, but not the sending
        // of the answer.
        auto started = std::chrono::steady_clock::now();
        Response res = co_await asio::co_spawn(
            pool_->get_executor(), [this, &req]() -> asio::awaitable<Response> { co_return Handle(req); },
            asio::use_awaitable);
        accessLog(res.status, std::chrono::steady_clock::now() - started, remote, req.method, req.rawTarget);

        if (!co_await writeAnswer(stream, std::move(res), version, keepAlive, head)) break;
        if (!keepAlive) break;
    }
    // Every break ends up here. The result of the shutdown is ignored, since the peer may already
    // be gone.
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
}

}  // namespace quro::httpsvr
