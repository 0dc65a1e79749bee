/*
 * Opens listening sockets and turns accepted sockets into connections. ServeTcp resolves its
 * endpoint with ListenEndpoint, opens it with OpenAcceptor and retries both until they succeed,
 * then stays in AcceptLoop. The loop binds each socket to an executor from the Handoff and passes
 * it to a callback, which for ServeTcp builds a TLS or plain connection and gives it to `take`.
 */
#include "net/listener.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "net/tls_conn.hpp"
#include "util/stdout.hpp"

namespace quro::net {

using asio::ip::tcp;
namespace lg = quro::logger;

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Handoff& to, AcceptPause pause, Accepted accepted) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleeper(ex);
    auto delay = pause.first;
    for (;;) {
        // Chosen before the accept because the socket is created on this executor; a failed accept
        // uses up its turn as well.
        auto executor = to.nextExecutor();
        boost::system::error_code ec;
        Socket sock = co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                if (pause.abortEnds) co_return;
                if (pause.logged) lg::Get().Error("接受错误", {lg::Err(ec.message())});
                continue;
            }
            // Out of descriptors and the like: pause instead of spinning.
            if (pause.logged)
                lg::Get().Error("临时客户端接受错误",
                                {lg::Err("accept tcp: " + ec.message()), lg::Duration("sleeping", delay)});
            sleeper.expires_after(delay);
            boost::system::error_code ignored;
            co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // Doubles after the wait, so the logged value is the pause just taken. From ServeTcp's
            // settings: 1 s, 2 s, 4 s, 8 s, then 10 s, as 16 s is capped.
            delay = std::min<std::chrono::steady_clock::duration>(delay * 2, pause.max);
            continue;
        }
        // Sends small packets without Nagle's delay. A failure here is ignored and the connection
        // is still used.
        sock.set_option(tcp::no_delay(true), ec);
        accepted(std::move(sock), executor);
    }
}

bool ParsePort(const std::string& port, uint16_t& out) {
    try {
        size_t used = 0;
        unsigned long n = std::stoul(port, &used);
        // stoul stops at the first character it can't use: for "1883x" it reports 4 of 5
        // characters, so the text is refused. Text without a number, or one too large for unsigned
        // long, throws and ends in the catch below.
        if (used != port.size() || n > 65535) return false;
        out = static_cast<uint16_t>(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

boost::system::error_code ListenEndpoint(const asio::any_io_executor& ex, const std::string& host,
                                         const std::string& port, tcp::endpoint& ep) {
    uint16_t portNum = 0;
    if (!ParsePort(port, portNum)) return asio::error::invalid_argument;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        // A wildcard host listens on every local address, IPv4 and IPv6.
        ep = tcp::endpoint(tcp::v6(), portNum);
        return {};
    }
    boost::system::error_code ec;
    // An error here only means that host is not an address literal; it is then looked up as a
    // name, and resolve overwrites ec.
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        ep = tcp::endpoint(addr, portNum);
        return {};
    }
    tcp::resolver res(ex);
    // Synchronous: the calling thread is held until the lookup ends.
    auto r = res.resolve(host, port, ec);
    if (!ec && r.empty()) ec = asio::error::host_not_found;
    if (!ec) ep = *r.begin();
    return ec;
}

boost::system::error_code OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Must come before bind. With it off, an IPv6 wildcard socket takes IPv4 clients too, under
    // IPv4-mapped addresses.
    if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(4096, ec);
    return ec;
}

asio::awaitable<void> ServeTcp(std::string host, std::string port, std::shared_ptr<asio::ssl::context> tls,
                               Handoff to) {
    const bool isTls = tls != nullptr;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleeper(ex);
    tcp::acceptor acceptor(ex);

    for (;;) {
        util::PrintLine(std::string(isTls ? "启动 TLS 客户端侦听器:" : "启动客户端侦听器:") + " " + port);
        tcp::endpoint ep;
        boost::system::error_code ec = ListenEndpoint(ex, host, port, ep);
        if (!ec) ec = OpenAcceptor(acceptor, ep);
        if (!ec) break;
        lg::Get().Error("侦听错误", {lg::Err("cannot listen on " + host + ":" + port + ": " + ec.message())});
        boost::system::error_code ignored;
        // A failed bind or listen leaves the acceptor open, and opening it again would then fail
        // with already_open.
        acceptor.close(ignored);
        sleeper.expires_after(ListenRetryDelay);
        co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    AcceptPause pause{AcceptMinSleep * 10, AcceptMaxSleep, true, false};
    // The lambda may refer to `to` and `tls`: both are by-value parameters living in this
    // coroutine's frame, which outlasts the awaited loop.
    co_await AcceptLoop(acceptor, to, pause, [&to, &tls](Socket sock, Executor) {
        std::shared_ptr<Conn> conn;
        if (tls)
            conn = MakeConn<TlsConn>(to.room, std::move(sock), tls);
        else
            conn = MakeConn<TcpConn>(to.room, std::move(sock));
        to.take(std::move(conn));
    });
}

}  // namespace quro::net
