#include "broker/http.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "broker/broker.hpp"
#include "httpsvr/server.hpp"
#include "logger/logger.hpp"

namespace quro::broker {

void StartHttpListening(Broker& b) {
    auto s = std::make_shared<httpsvr::HttpServer>();
    s->HttpPort = b.config().HttpPort;
    s->HttpHost = b.config().HttpHost;
    s->TokenLifetime = b.config().TokenLifetime;
    s->Secret = b.config().JwtSecret;
    if (s->Secret.empty())
        logger::Get().Warn("jwtSecret is empty: tokens are signed with a key drawn at start and end with the process");
    s->DisConnClient = [&b](const std::string& clientId) { return b.DisConnClientByClientId(clientId); };
    s->PublishMessage = [&b](const std::string& userName, const mqtt::PublishPtr& packet) {
        b.PublishMsgByUserName(userName, packet);
    };
    // The server lives as long as its task, which runs until the process ends.
    asio::co_spawn(
        b.io(), [s]() -> asio::awaitable<void> { co_await s->Run(); }, asio::detached);
}

}  // namespace quro::broker
