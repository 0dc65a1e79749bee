// MQTT over WebSocket: an HTTP server on wsPort whose one route (wsPath, or
// everything below it when it ends in "/") upgrades to WebSocket; the
// connection is then an MQTT byte stream of binary frames. Over plain TCP the
// frames are ours (net/ws_frame): the connection reads and writes its socket
// as a TCP connection does, with a frame header in front of each packet in
// the same output buffer. Over TLS, Beast's WebSocket stream does the framing.
#include <iostream>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "logger/logger.hpp"
#include "net/listener.hpp"
#include "net/tls.hpp"
#include "net/ws_frame.hpp"
#include "util/stdout.hpp"

namespace quro::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace lg = quro::logger;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

// WebSocket over plain TCP: TCP's reads, write batching and back-pressure;
// each packet leaves in a binary frame of its own, whose header sits in front
// of it in the output, and reads are unmasked in place.
class WsTcpConn final : public TcpConn {
public:
    explicit WsTcpConn(Socket sock) : TcpConn(std::move(sock)) {}
    std::string_view Kind() const override { return "websocket"; }

private:
    // The HTTP layer closes the connection once the client's read loop ends.
    void ReadLoopEnded() override { Close(); }
    size_t packetPrefix(size_t packetLen, uint8_t* out) const override { return WsFrameHeader(packetLen, out); }

    void readSome() override {
        if (!peerClosed_) return TcpConn::readSome();
        // The peer sent its close frame: the stream has ended.
        asio::post(executor(), [self = shared_from_this()] {
            static_cast<WsTcpConn*>(self.get())->completeRead(asio::error::eof, {});
        });
    }

    void received(boost::system::error_code ec, std::span<uint8_t> data) override {
        if (ec || data.empty()) return completeRead(ec, data);
        WsDeframer::Result r = deframer_.Feed(data);
        if (!r.reply.empty()) (void)sendRaw(r.reply);
        if (r.err) return failRead(MakeError("reading from " + RemoteAddr() + ": " + r.err.text()));
        if (r.closed) peerClosed_ = true;
        if (r.data > 0) return completeRead({}, data.first(r.data));
        if (r.closed) return completeRead(asio::error::eof, {});
        readSome();  // headers or control frames only: read on
    }

    WsDeframer deframer_;
    bool peerClosed_ = false;  // executor only
};

template <class Next>
class WsConn final : public Conn {
public:
    WsConn(websocket::stream<Next> ws, Executor executor, std::string remote, std::string local)
        : executor_(std::move(executor)), ws_(std::move(ws)), remote_(std::move(remote)), local_(std::move(local)) {}
    const Executor& executor() const override { return executor_; }
    const std::string& RemoteAddr() const override { return remote_; }
    std::string LocalAddr() const override { return local_; }
    std::string_view Kind() const override { return "websocket"; }

private:
    void readSome() override {
        if (buf_.empty()) buf_.resize(4096);
        ws_.async_read_some(
            asio::buffer(buf_),
            asio::bind_executor(executor(), [this, self = shared_from_this()](boost::system::error_code ec, size_t n) {
                if (ec == websocket::error::closed) ec = asio::error::eof;
                // Data frames are one byte stream; an empty frame yields nothing.
                if (!ec && n == 0) {
                    readSome();
                    return;
                }
                completeRead(ec, std::span<const uint8_t>(buf_.data(), ec ? 0 : n));
            }));
    }
    // The HTTP layer closes the connection once the client's read loop ends.
    void ReadLoopEnded() override { Close(); }

    // Each packet goes out as a binary frame of its own.
    void asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) override {
        writeFrom(data, 0, std::move(done));
    }
    void writeFrom(std::string_view data, size_t off, std::function<void(boost::system::error_code)> done) {
        if (off >= data.size()) {
            done({});
            return;
        }
        size_t len = packetLength(data.substr(off));
        ws_.async_write(
            asio::buffer(data.data() + off, len),
            asio::bind_executor(executor(), [this, self = shared_from_this(), data, off, len, done = std::move(done)](
                                                boost::system::error_code ec, size_t) mutable {
                if (ec) {
                    done(ec);
                    return;
                }
                writeFrom(data, off + len, std::move(done));
            }));
    }
    // Length of the first encoded packet (fixed header included) of well-formed output.
    static size_t packetLength(std::string_view d) {
        size_t rem = 0, i = 1;
        for (int shift = 0; i < d.size() && i <= 4; shift += 7, ++i) {
            rem |= static_cast<size_t>(static_cast<uint8_t>(d[i]) & 0x7F) << shift;
            if ((static_cast<uint8_t>(d[i]) & 0x80) == 0) break;
        }
        return std::min(d.size(), i + 1 + rem);
    }
    void cancelReads() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_receive, ec);
    }
    void closeTransport() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
    }

    Executor executor_;
    websocket::stream<Next> ws_;
    std::vector<uint8_t> buf_;
    std::string remote_;
    std::string local_;
};

bool routed(std::string_view target, const std::string& path) {
    auto q = target.find('?');
    std::string_view p = target.substr(0, q);
    if (!path.empty() && path.back() == '/') return p.substr(0, path.size()) == path;
    return p == path;
}

template <class Stream>
asio::awaitable<bool> answer(Stream& s, http::status st, std::string body, unsigned version) {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Serves one HTTP connection until it upgrades (then runs the MQTT client
// on it) or ends.
template <class Stream>
asio::awaitable<void> serveHttp(std::string path, Handoff to, Stream stream, Executor executor, std::string remote,
                                std::string local) {
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        asio::steady_timer timer(executor, kRequestTimeout);
        timer.async_wait([&stream](boost::system::error_code ec) {
            if (!ec) {
                boost::system::error_code ig;
                beast::get_lowest_layer(stream).close(ig);
            }
        });
        boost::system::error_code ec;
        co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (ec) co_return;
        auto req = parser.release();
        if (!routed(req.target(), path)) {
            if (!co_await answer(stream, http::status::not_found, "404 page not found\n", req.version())) co_return;
            if (!req.keep_alive()) co_return;
            continue;
        }
        // Subprotocols: exactly one may be offered; it is echoed back.
        std::string proto;
        int offered = 0;
        if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) {
            std::string_view v = it->value();
            size_t start = 0;
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                std::string_view item = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
                if (!item.empty()) {
                    ++offered;
                    proto = std::string(item);
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }
        if (!websocket::is_upgrade(req) || offered > 1) {
            (void)co_await answer(stream, http::status::bad_request, "Bad Request\n", req.version());
            co_return;
        }
        websocket::stream<Stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
            if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
        }));
        ws.read_message_max(0);   // the MQTT decoder bounds what it keeps
        ws.auto_fragment(false);  // one packet, one frame
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            // From here on the frames are ours: the socket moves to a
            // connection bound to the context's own executor.
            tcp::socket& raw = ws.next_layer();
            const auto protocol = raw.local_endpoint(ec).protocol();
            if (ec) co_return;
            Socket sock(executor);
            sock.assign(protocol, raw.release(ec), ec);
            if (ec) co_return;
            to.take(MakeConn<WsTcpConn>(to.room, std::move(sock)));
        } else {
            ws.binary(true);
            auto conn = MakeConn<WsConn<Stream>>(to.room, std::move(ws), executor, std::move(remote), std::move(local));
            to.take(std::move(conn));
        }
        co_return;
    }
}

}  // namespace

asio::awaitable<void> ServeWebSocket(WsOptions opts, Handoff to) {
    const lg::Logger& log = lg::Get();
    util::PrintLine("置启动Websocket侦听器: 端口-- " + opts.port + " | 端点-- " + opts.path);
    if (opts.path.empty()) {
        log.Error("Websocket 侦听路径为空，不启动Websocket侦听器", {lg::String("wsPort", opts.port)});
        co_return;
    }
    std::shared_ptr<asio::ssl::context> ctx;
    if (opts.tls) {
        auto r = NewServerContext(opts.certFile, opts.keyFile);
        if (!r.ok()) {
            log.Error("ListenAndServe" + r.error().text());
            co_return;
        }
        ctx = r.value();
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint ep;
    ec = ListenEndpoint(ex, opts.host, opts.port, ep);
    if (!ec) ec = OpenAcceptor(acceptor, ep);
    if (ec) {
        log.Error("ListenAndServe" + ("cannot listen on " + opts.host + ":" + opts.port + ": " + ec.message()));
        co_return;
    }
    AcceptPause pause{std::chrono::milliseconds(100), std::chrono::milliseconds(100), false, true};
    co_await AcceptLoop(acceptor, to, pause, [&](Socket accepted, Executor executor) {
        tcp::socket sock(std::move(accepted));
        boost::system::error_code e;
        std::string remote, local;
        if (auto r = sock.remote_endpoint(e); !e) remote = EndpointText(r);
        if (auto l = sock.local_endpoint(e); !e) local = EndpointText(l);
        if (ctx) {
            asio::co_spawn(
                executor,
                [](std::string path, Handoff to, tcp::socket s, std::shared_ptr<asio::ssl::context> c, Executor st,
                   std::string r, std::string l) -> asio::awaitable<void> {
                    asio::ssl::stream<tcp::socket> tls(std::move(s), *c);
                    asio::steady_timer timer(st, kRequestTimeout);
                    timer.async_wait([&tls](boost::system::error_code e) {
                        if (!e) {
                            boost::system::error_code ig;
                            tls.next_layer().close(ig);
                        }
                    });
                    boost::system::error_code e;
                    co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                 asio::redirect_error(asio::use_awaitable, e));
                    timer.cancel();
                    if (e) co_return;
                    co_await serveHttp(std::move(path), std::move(to), std::move(tls), st, std::move(r), std::move(l));
                }(opts.path, to, std::move(sock), ctx, executor, std::move(remote), std::move(local)),
                asio::detached);
        } else {
            asio::co_spawn(executor,
                           serveHttp(opts.path, to, std::move(sock), executor, std::move(remote), std::move(local)),
                           asio::detached);
        }
    });
}

}  // namespace quro::net
