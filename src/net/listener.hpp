// The MQTT listeners: plain TCP, TLS and WebSocket. Each opens its socket
// and then runs the one accept loop, which differs per listener only in how
// an accepted socket becomes a connection and in how it waits after a
// failed accept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/conn.hpp"

namespace quro::net {

// Back-off of a TCP or TLS listener after a failed accept: starts at
// 10 x min, doubles, capped at max; a success does not reset it.
inline constexpr auto AcceptMinSleep = std::chrono::milliseconds(100);
inline constexpr auto AcceptMaxSleep = std::chrono::seconds(10);
// Pause between two attempts to open a TCP or TLS listener.
inline constexpr auto ListenRetryDelay = std::chrono::seconds(1);

// Where the listeners hand their connections.
struct Handoff {
    // The context of the next connection, round robin.
    std::function<Executor()> nextExecutor;
    // Takes over a new connection (the MQTT session runs on it).
    std::function<void(std::shared_ptr<Conn>)> take;
    // Room allocated with each connection for what `take` keeps per
    // connection; none when null.
    const ConnRoom* room = nullptr;
};

// How the accept loop waits after a failed accept.
struct AcceptPause {
    std::chrono::steady_clock::duration first;
    std::chrono::steady_clock::duration max;  // the pause doubles up to this
    bool logged = false;                      // each failure is logged at error level
    bool abortEnds = false;                   // a cancelled accept ends the loop
};

// Turns an accepted socket, already on its connection's context, into a
// connection (or into a task that makes one).
using Accepted = std::function<void(Socket sock, Executor executor)>;

// A port number as text: digits only, at most 65535.
bool ParsePort(const std::string& port, uint16_t& out);
// The endpoint for host:port: every local address, IPv4 and IPv6, for an
// empty or wildcard host; else the address, or the first one the name
// resolves to.
boost::system::error_code ListenEndpoint(const boost::asio::any_io_executor& ex, const std::string& host,
                                         const std::string& port, boost::asio::ip::tcp::endpoint& ep);
// Opens, binds and listens (every IPv4 and IPv6 address for an IPv6 wildcard).
boost::system::error_code OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp::endpoint& ep);

// Accepts until the acceptor fails for good (never, unless abortEnds).
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, const Handoff& to, AcceptPause pause,
                                        Accepted accepted);

// Listens on host:port (a wildcard host: every local address, IPv4 and
// IPv6), trying again every ListenRetryDelay until it can; with tls, every
// connection is MQTT over TLS. Prints its start line at each attempt.
boost::asio::awaitable<void> ServeTcp(std::string host, std::string port,
                                      std::shared_ptr<boost::asio::ssl::context> tls, Handoff to);

struct WsOptions {
    std::string host;  // wsHost: empty for every local address
    std::string port;  // wsPort
    std::string path;  // wsPath
    bool tls = false;  // wsTLS: with the certificate and key below
    std::string certFile;
    std::string keyFile;
};

// MQTT over WebSocket on host:port (every local address for an empty or
// wildcard host, as ServeTcp): an HTTP server
// whose one route (the path, or everything below it when it ends in "/")
// upgrades. One attempt to listen; failures are logged.
boost::asio::awaitable<void> ServeWebSocket(WsOptions opts, Handoff to);

}  // namespace quro::net
