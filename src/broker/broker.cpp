#include "broker/broker.hpp"

#include <cstdio>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/http.hpp"
#include "broker/session.hpp"
#include "broker/stdout.hpp"
#include "broker/tls.hpp"
#include "broker/tls_conn.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"

namespace quro::broker {

using asio::ip::tcp;

namespace lg = quro::logger;

Broker::Broker(std::shared_ptr<Config> config, Timing timing)
    : config_(std::move(config)),
      timing_(timing),
      sessions_(std::make_unique<SessionList>()),
      workerPool_(config_->Worker),
      log_(lg::Get()) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
}

Broker::~Broker() {
    // The process never tears its broker down; tests do. Stop the I/O first,
    // then the workers, before the state they use goes away.
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : ioThreads_)
        if (t.joinable()) t.join();
    workerPool_.Stop();
    sessions_->AbandonAll();
}

Result<std::unique_ptr<Broker>> Broker::NewBroker(const Config* config, Timing timing) {
    auto cfg = std::make_shared<Config>(config ? *config : DefaultConfig());
    std::unique_ptr<Broker> b(new Broker(cfg, timing));
    if (!cfg->TlsPort.empty()) {
        auto tls = NewTLSConfig(cfg->TlsInfo);
        if (!tls.ok()) {
            b->log_.Error("新建 tlsConfig 错误", {lg::Err(tls.error().text())});
            return tls.error();
        }
        b->tlsConfig_ = tls.value();
    }
    b->auth_ = cfg->Plugins.Auth;
    b->bridgeMQ_ = cfg->Plugins.Bridge;
    b->inline_ = (!b->auth_ || !b->auth_->MayBlock()) && !b->bridgeMQ_;
    return b;
}

void Broker::Start() {
    StartDeadlineSweeper();
    for (auto& io : ios_) {
        work_.push_back(asio::make_work_guard(*io));
        ioThreads_.emplace_back([io = io.get()] {
            MarkIoThread();
            io->run();
        });
    }
    if (!config_->HttpPort.empty()) StartHttpListening(*this);
    if (!config_->Port.empty()) asio::co_spawn(io(), startTcpListening(false), asio::detached);
    if (!config_->WsPort.empty()) asio::co_spawn(io(), startWebsocketListening(), asio::detached);
    if (!config_->TlsPort.empty()) asio::co_spawn(io(), startTcpListening(true), asio::detached);
}

asio::awaitable<void> Broker::startTcpListening(bool isTls) {
    const std::string& host = isTls ? config_->TlsHost : config_->Host;
    const std::string& port = isTls ? config_->TlsPort : config_->Port;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleeper(ex);
    tcp::acceptor acceptor(ex);

    for (;;) {
        PrintLine(std::string(isTls ? "启动 TLS 客户端侦听器:" : "启动客户端侦听器:") + " " + port);
        boost::system::error_code ec;
        tcp::endpoint ep;
        unsigned long portNum = 0;
        try {
            size_t used = 0;
            portNum = std::stoul(port, &used);
            if (used != port.size() || portNum > 65535) throw std::invalid_argument("port");
        } catch (const std::exception&) {
            ec = asio::error::invalid_argument;
        }
        if (!ec) {
            if (host.empty() || host == "0.0.0.0" || host == "::") {
                // A wildcard host listens on every local address, IPv4 and IPv6.
                ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(portNum));
            } else {
                auto addr = asio::ip::make_address(host, ec);
                if (ec) {
                    tcp::resolver res(ex);
                    auto r = res.resolve(host, port, ec);
                    if (!ec && !r.empty()) ep = *r.begin();
                } else {
                    ep = tcp::endpoint(addr, static_cast<uint16_t>(portNum));
                }
            }
        }
        if (!ec) acceptor.open(ep.protocol(), ec);
        if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(4096, ec);
        if (!ec) break;
        log_.Error("侦听错误", {lg::Err("cannot listen on " + host + ":" + port + ": " + ec.message())});
        boost::system::error_code ignored;
        acceptor.close(ignored);
        sleeper.expires_after(ListenRetryDelay);
        co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    std::chrono::steady_clock::duration tmpDelay = AcceptMinSleep * 10;
    for (;;) {
        auto strand = nextContext();
        boost::system::error_code ec;
        Socket sock = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                log_.Error("接受错误", {lg::Err(ec.message())});
                continue;
            }
            log_.Error("临时客户端接受错误", {lg::Err("accept tcp: " + ec.message()), lg::Duration("sleeping", tmpDelay)});
            sleeper.expires_after(tmpDelay);
            boost::system::error_code ignored;
            co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            tmpDelay = std::min<std::chrono::steady_clock::duration>(tmpDelay * 2, AcceptMaxSleep);
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        std::shared_ptr<Conn> conn;
        if (isTls)
            conn = std::make_shared<TlsConn>(std::move(sock), strand, tlsConfig_);
        else
            conn = std::make_shared<TcpConn>(std::move(sock), strand);
        handleConnection(std::move(conn));
    }
}


void Broker::handleConnection(std::shared_ptr<Conn> conn) {
    auto ex = conn->strand();
    auto s = std::make_shared<Session>(*this, std::move(conn));
    asio::post(ex, [s] { s->Start(); });
}

bool Broker::CheckConnectAuth(const std::string& clientID, const std::string& username, const std::string& password) {
    if (!auth_) return true;
    return auth_->CheckConnect(clientID, username, password);
}

bool Broker::CheckTopicAuth(std::string_view action, const std::string& clientID, const std::string& username,
                            const std::string& ip, std::string_view topic) {
    // Presence topics carry the broker's own notices: no client publishes
    // there (a will is checked here too), with or without an authenticator.
    // Subscribing to them is asked like any other filter.
    if (action == plugin::auth::kPub && topic.starts_with(kPresencePrefix)) return false;
    if (!auth_) return true;
    // A shared subscription is asked about its filter after the group; a
    // share filter without a valid group and filter is refused unasked.
    std::string group, inner;
    if (action == plugin::auth::kSub && topic.starts_with("$share/")) {
        if (!ParseShare(topic, group, inner)) return false;
        topic = inner;
    }
    return auth_->CheckACL(action, clientID, username, ip, topic);
}

std::vector<ClientSummary> Broker::Connections() {
    std::vector<std::shared_ptr<Client>> live;
    clients_.ForEach([&live](const std::string&, const std::shared_ptr<Client>& c) {
        if (c) live.push_back(c);
    });
    std::vector<ClientSummary> out;
    out.reserve(live.size());
    for (const auto& c : live) {
        auto conn = c->CurrentConn();
        if (!conn) continue;  // closing
        out.push_back({c->info.clientID, c->info.username, c->info.addr, c->info.connectedAt,
                       std::string(conn->Kind())});
    }
    return out;
}

void Broker::removeClient(Client* c) { clients_.CompareAndDelete(c->info.clientID, c); }

bool Broker::PublishBridge(const plugin::bridge::Element& e) {
    if (!bridgeMQ_) return false;
    if (e.Action == plugin::bridge::kPublish && e.MessageID == 0) return false;
    auto r = bridgeMQ_->Publish(e);
    if (r.err) log_.Error("发送消息到消息队列错误", {lg::Err(r.err.text())});
    return r.stored;
}

AckSlot Broker::PublishBridgeHeld(Client& c, const plugin::bridge::Element& e) {
    if (!bridgeMQ_ || (e.Action == plugin::bridge::kPublish && e.MessageID == 0)) {
        PublishBridge(e);
        return {};
    }
    AckSlot slot = c.HoldAck();
    auto r = bridgeMQ_->PublishAsync(e, [w = c.weak_from_this(), seq = slot.seq()] {
        if (auto cl = w.lock()) cl->AckCommitted(seq);
    });
    if (r.err) log_.Error("发送消息到消息队列错误", {lg::Err(r.err.text())});
    if (r.pending) return slot;
    // Nothing to wait for: the acknowledgement goes the usual way.
    c.AckCommitted(slot.seq());
    return {};
}

bool Broker::DisConnClientByClientId(const std::string& clientId) {
    auto c = clients_.LoadAndDelete(clientId);
    if (!c) return false;
    c->Close();
    return true;
}

void Broker::PublishMsgByUserName(const std::string& userName, const mqtt::PublishPtr& packet) {
    PublishMessage(packet);
    plugin::bridge::Element e;
    e.MessageID = packet->messageId;
    e.Username = userName;
    e.Topic = packet->topic;
    e.Payload = packet->payload;
    e.Timestamp = UnixNow();
    e.Action = std::string(plugin::bridge::kPublish);
    PublishBridge(e);
}

void Broker::PublishMessage(const mqtt::PublishPtr& packet) {
    if (Error err = router_.Publish(packet, "写入消息错误")) log_.Error("搜索订阅客户端错误", {lg::Err(err.text())});
}

namespace {

// The client id as a JSON string body.
void appendJsonEscaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[ch >> 4]);
                    out.push_back(hex[ch & 0xF]);
                } else {
                    out.push_back(static_cast<char>(ch));
                }
        }
    }
}

}  // namespace

bool PresenceAllowed(std::string_view clientID) {
    return clientID.find_first_of("+#") == std::string_view::npos;
}

void Broker::OnlineOfflineNotification(const std::string& clientID, bool online) {
    // The notice's topic is built from the id; an id holding a wildcard
    // would make it an invalid topic name.
    if (!PresenceAllowed(clientID)) return;
    auto p = std::make_shared<mqtt::Publish>();
    p->topic = std::string(kPresencePrefix) + clientID;
    p->qos = 0;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    p->payload = "{\"clientID\":\"";
    appendJsonEscaped(p->payload, clientID);
    p->payload += online ? "\",\"online\":true,\"timestamp\":\"" : "\",\"online\":false,\"timestamp\":\"";
    p->payload += ts;
    p->payload += "\"}";
    PublishMessage(p);
}

}  // namespace quro::broker
