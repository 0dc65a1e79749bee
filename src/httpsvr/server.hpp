// The HTTP management server: the web front end's files and the JSON API
// under /api/v2/, on ":" + HttpPort (every local address).
//
// Connections are served by coroutines on the io_context that runs Run;
// the pipeline of each request (stages and handler, which may touch the
// database and call into the broker) runs on a small pool of threads of its
// own, never on an I/O thread. HTTP/1.1 with keep-alive.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "domain/dto/live_client.hpp"
#include "httpsvr/context.hpp"
#include "httpsvr/login_throttle.hpp"
#include "httpsvr/router.hpp"
#include "mqtt/packet.hpp"
#include "util/result.hpp"

namespace quro::httpsvr {

// Answers one request with a router: the trailing-slash redirect, the
// stages and handler of the matched route (or the global stages when none
// matches), recovery from an exception of any of them (500, empty, unless an
// answer was already written), and the not-found answer when nothing wrote.
Response Dispatch(const Router& router, Request& req);

using domain::dto::LiveClient;

struct HttpServer {
    // TCP port as text.
    std::string HttpPort;
    // Address to listen on; empty: every local address.
    std::string HttpHost;
    // Seconds a new token stays valid (its "exp" claim); 0: no expiry.
    int64_t TokenLifetime = 0;
    // Key of the bearer tokens; when empty, Run draws a random one.
    std::string Secret;
    // Disconnects a client by its client identifier; true when one was
    // connected and has been closed.
    std::function<bool(const std::string& clientId)> DisConnClient;
    // Publishes a message on behalf of a user.
    std::function<void(const std::string& userName, const mqtt::PublishPtr& packet)> PublishMessage;
    // The connected clients, in no particular order.
    std::function<std::vector<LiveClient>()> ListConnections;

    // Where the browser reaches MQTT over WebSocket: the configured wsPort
    // and wsPath (either empty: no such listener) and whether it is TLS.
    // HTTP connections served at once; more are closed as they come.
    size_t MaxConnections = 1024;

    std::string WsPort;
    std::string WsPath;
    bool WsTLS = false;

    // The front end's directory, relative to the working directory.
    std::filesystem::path StaticDir = "./httpsvr/static";

    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Builds the pipeline, settles the key, listens and serves until the
    // process ends; it completes only when it cannot listen (or Build
    // fails), with the reason.
    boost::asio::awaitable<Error> Run();

    // What Run does before it listens: settles the key and builds the
    // pipeline; false when no random key could be drawn. Idempotent.
    bool Build();
    // The signing key settled by Build: Secret, or 32 random bytes. Never
    // logged, printed or sent.
    const std::string& Key() const { return key_; }
    // Failed logins seen so far: the process's count (util::Logins()),
    // shared with the MQTT logins, unless UseOwnThrottle was called.
    LoginThrottle& Throttle() const { return *throttle_; }
    // Test seam: a count of this server's own. Before Build.
    void UseOwnThrottle() {
        own_ = std::make_unique<LoginThrottle>();
        throttle_ = own_.get();
    }
    // Answers one request through the pipeline (Dispatch). Build first.
    Response Handle(Request& req) const { return Dispatch(*router_, req); }

private:
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket sock);

    std::string key_;
    Handler tokenCheck_;  // the pipeline's, also asked before a body is read
    std::atomic<size_t> open_{0};
    std::atomic<bool> full_{false};
    std::unique_ptr<LoginThrottle> own_;
    LoginThrottle* throttle_ = &util::Logins();
    std::unique_ptr<Router> router_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace quro::httpsvr
