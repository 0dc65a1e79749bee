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

#include "broker/session.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"
#include "net/listener.hpp"
#include "net/tls.hpp"
#include "util/text.hpp"

namespace quro::broker {

using asio::ip::tcp;

namespace lg = quro::logger;

Broker::Broker(std::shared_ptr<Config> config, Timing timing)
    : config_(std::move(config)),
      maxPacket_(
          config_->Limits.MaxPacketSize <= 0
              ? mqtt::kMaxRemainingLength + 5
              : static_cast<size_t>(std::min<int64_t>(config_->Limits.MaxPacketSize, mqtt::kMaxRemainingLength + 5))),
      timing_(timing),
      sessions_(std::make_unique<SessionList>()),
      workerPool_(config_->Worker),
      log_(lg::Get()) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) ios_.push_back(std::make_unique<IoContext>(1));
}

Broker::~Broker() {
    // The process never tears its broker down; tests do. Stop the I/O first,
    // then the workers, before the state they use goes away.
    if (sweepSource_) net::DeadlineSweeper::Get().RemoveSource(sweepSource_);
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : ioThreads_)
        if (t.joinable()) t.join();
    workerPool_.Stop();
    sessions_->AbandonAll();
    // A handler left on one context may hold the last reference to a
    // client whose timers live on another (the first): every context drops
    // its handlers while all of them still exist.
    for (auto& io : ios_) io->shutdown();
}

Result<std::unique_ptr<Broker>> Broker::NewBroker(const Config* config, plugin::Plugins plugins, Timing timing) {
    auto cfg = std::make_shared<Config>(config ? *config : config::DefaultConfig());
    std::unique_ptr<Broker> b(new Broker(cfg, timing));
    // Each I/O thread's reactor takes its descriptors now, not when its
    // first connection comes: with the descriptor table full by then, that
    // connection would be accepted and never answered.
    for (auto& io : b->ios_) {
        try {
            asio::steady_timer made(*io);
        } catch (const boost::system::system_error& e) {
            return MakeError(std::string("I/O threads: ") + e.what());
        }
    }
    if (!cfg->TlsPort.empty()) {
        auto tls = net::NewTLSConfig(cfg->TlsInfo);
        if (!tls.ok()) {
            b->log_.Error("新建 tlsConfig 错误", {lg::Err(tls.error().text())});
            return tls.error();
        }
        b->tlsConfig_ = tls.value();
    }
    b->router_.SetRetainedLimits(static_cast<size_t>(std::max<int64_t>(0, cfg->Limits.MaxRetainedSize)),
                                 static_cast<size_t>(std::max<int64_t>(0, cfg->Limits.MaxRetainedBytes)));
    b->auth_ = std::move(plugins.Auth);
    b->bridgeMQ_ = std::move(plugins.Bridge);
    b->inline_ = (!b->auth_ || !b->auth_->MayBlock()) && !b->bridgeMQ_;
    return b;
}

void Broker::Start() {
    StartDeadlineSweeper();
    // The callback holds a bare pointer to the session list, which is why the destructor removes
    // this source before anything else.
    sweepSource_ = net::DeadlineSweeper::Get().AddSource(
        [s = sessions_.get()](int64_t now, std::vector<std::shared_ptr<Conn>>& due) { s->Due(now, due); });
    for (auto& io : ios_) {
        // The guard has to exist before the thread calls run(), which would otherwise return at
        // once on a context with nothing to do.
        work_.push_back(asio::make_work_guard(*io));
        ioThreads_.emplace_back([io = io.get()] {
            MarkIoThread(io->get_executor());
            io->run();
        });
    }
    // Both callbacks capture this, so the broker must outlive whatever the listeners run.
    net::Handoff to{[this] { return nextContext(); },
                    [this](std::shared_ptr<Conn> c) { handleConnection(std::move(c)); }, SessionRoom()};
    const Config& c = *config_;
    if (!c.Port.empty()) asio::co_spawn(io(), net::ServeTcp(c.Host, c.Port, nullptr, to), asio::detached);
    if (!c.WsPort.empty()) {
        // The WebSocket listener gets the certificate paths rather than tlsConfig_, which
        // NewBroker fills only when TlsPort is set.
        net::WsOptions ws{c.WsHost, c.WsPort, c.WsPath, c.WsTLS, c.TlsInfo.CertFile, c.TlsInfo.KeyFile};
        asio::co_spawn(io(), net::ServeWebSocket(std::move(ws), to), asio::detached);
    }
    if (!c.TlsPort.empty()) asio::co_spawn(io(), net::ServeTcp(c.TlsHost, c.TlsPort, tlsConfig_, to), asio::detached);
}

void Broker::handleConnection(std::shared_ptr<Conn> conn) {
    auto ex = conn->executor();
    auto s = MakeSession(*this, *conn);
    // Posting means Start() does not run inside this call but on the connection's own context; the
    // captured pointer keeps the session alive until then.
    asio::post(ex, [s] { s->Start(); });
}

uint8_t Broker::CheckConnectAuth(const std::string& clientID, const std::string& username, const std::string& password,
                                 std::string_view addr) {
    if (!auth_) return mqtt::kConnAccepted;
    switch (auth_->CheckConnectFrom(clientID, username, password, addr)) {
        case plugin::auth::ConnectAnswer::Accepted:
            return mqtt::kConnAccepted;
        case plugin::auth::ConnectAnswer::Unavailable:
            return mqtt::kConnRefusedServerUnavailable;
        // Refused leaves the switch for the return below, so an answer outside the three cases
        // would be refused as well.
        case plugin::auth::ConnectAnswer::Refused:
            break;
    }
    return mqtt::kConnRefusedNotAuthorized;
}

bool Broker::CheckTopicAuth(std::string_view action, const std::string& clientID, const std::string& username,
                            std::string_view ip, std::string_view topic) {
    // Presence topics carry the broker's own notices: no client publishes
    // there (a will is checked here too), with or without an authenticator.
    // Subscribing to them is asked like any other filter.
    if (action == plugin::auth::kPub && topic.starts_with(kPresencePrefix)) return false;
    // This test comes after the presence check, so that rule holds without an authenticator too.
    if (!auth_) return true;
    // A shared subscription is asked about its filter after the group; a
    // share filter without a valid group and filter is refused unasked.
    std::string group, inner;
    if (action == plugin::auth::kSub && topic.starts_with("$share/")) {
        if (!ParseShare(topic, group, inner)) return false;
        // topic now views the local string inner, which lives until CheckACL has returned. For
        // "$share/g/a/b" the authenticator is asked about "a/b".
        topic = inner;
    }
    return auth_->CheckACL(action, clientID, username, ip, topic);
}

// Works in two passes: the walk over the registry only gathers references, and the clients are
// examined afterwards. If the walk dropped the last reference to a client, ~Client would run
// inside it and call back into clients_ through removeClient.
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
        out.push_back({c->info.clientID, c->info.username, std::string(c->info.addr), c->info.connectedAt,
                       std::string(conn->Kind())});
    }
    return out;
}

// Deletes the entry only while the id still maps to this very client. After a take-over the old
// client's late Close() or destructor therefore leaves the newer one registered.
void Broker::removeClient(Client* c) { clients_.CompareAndDelete(c->info.clientID, c); }

bool Broker::CloseTakenOver(const std::string& clientID) {
    auto old = clients_.Load(clientID);
    if (!old) return false;
    log_.Warn("客户端已存在，关闭旧客户端",
              {lg::String("clientID", old->info.clientID), lg::String("addr", old->info.addr)});
    // Close() does its work before returning, the offline notice and the will included, so a
    // caller that registers the new client afterwards announces it after the old one's departure.
    old->Close();
    return true;
}

bool Broker::PublishBridge(const plugin::bridge::Element& e) {
    if (!bridgeMQ_) return false;
    // The id test concerns publications alone; subscribe, unsubscribe and disconnect events pass
    // whatever their MessageID.
    if (e.Action == plugin::bridge::kPublish && e.MessageID == 0) return false;
    auto r = bridgeMQ_->Publish(e);
    if (r.err) log_.Error("发送消息到消息队列错误", {lg::Err(r.err.text())});
    return r.stored;
}

void Broker::BridgeFilterEvent(const Client& c, std::string_view action, const std::string& filter) {
    if (!bridgeMQ_) return;
    plugin::bridge::Element e;
    e.ClientID = c.info.clientID;
    e.Username = c.info.username;
    e.Topic = filter;
    e.Timestamp = UnixNow();
    e.Action = std::string(action);
    PublishBridge(e);
}

// An empty result means the answer might need waiting, so the packet belongs on the lane. A filled
// one means it can be handled at once, even when the answer is a refusal.
std::optional<Prechecked> Broker::PrecheckNow(const Client& c, const mqtt::Packet& packet) {
    if (!precheck_) return std::nullopt;
    // Acknowledgements and pings ask no plug-in; everything but a PUBLISH
    // else goes to the lane.
    if (std::holds_alternative<mqtt::Puback>(packet) || std::holds_alternative<mqtt::Pubrec>(packet) ||
        std::holds_alternative<mqtt::Pubrel>(packet) || std::holds_alternative<mqtt::Pubcomp>(packet) ||
        std::holds_alternative<mqtt::Pingreq>(packet))
        return Prechecked{};
    const auto* publish = std::get_if<mqtt::PublishPtr>(&packet);
    if (!publish) return std::nullopt;
    const mqtt::Publish& p = **publish;
    Prechecked pre;
    // Refused by the handler before anyone is asked.
    if (p.topic.starts_with('$')) return pre;
    if (auth_) {
        auto ok = auth_->CheckACLNow(plugin::auth::kPub, c.info.clientID, c.info.username, c.info.RemoteIP(), p.topic);
        // Tests whether there was an answer, not what it was: a refusal that came at once carries
        // on with authorized set to false.
        if (!ok) return std::nullopt;
        pre.authorized = *ok;
    }
    // Only acknowledged publications are stored (see PublishBridgeHeld).
    if (!pre.authorized || !bridgeMQ_ || p.messageId == 0) return pre;
    auto stores = bridgeMQ_->StoresNow(p.topic);
    if (!stores) return std::nullopt;
    pre.stored = *stores;
    return pre;
}

AckSlot Broker::PublishBridgeHeld(Client& c, const plugin::bridge::Element& e, bool now) {
    if (!bridgeMQ_ || (e.Action == plugin::bridge::kPublish && e.MessageID == 0)) {
        PublishBridge(e);
        return {};
    }
    // The slot is taken before the bridge is called, because the commit callback may run before
    // that call returns.
    AckSlot slot = c.HoldAck();
    // The weak reference keeps a pending row from prolonging the client's life; if the client is
    // gone by the commit, the callback does nothing.
    auto committed = [w = c.weak_from_this(), seq = slot.seq()] {
        if (auto cl = w.lock()) cl->AckCommitted(seq);
    };
    auto r =
        now ? bridgeMQ_->PublishAsyncNow(e, std::move(committed)) : bridgeMQ_->PublishAsync(e, std::move(committed));
    if (r.err) log_.Error("发送消息到消息队列错误", {lg::Err(r.err.text())});
    // pending alone decides whether the acknowledgement waits. An error is logged, and if nothing
    // is pending the slot is released right here, as no commit will do it.
    if (r.pending) return slot;
    // Nothing to wait for: the acknowledgement goes the usual way.
    c.AckCommitted(slot.seq());
    return {};
}

bool Broker::DisConnClientByClientId(const std::string& clientId) {
    auto c = clients_.LoadAndDelete(clientId);
    // The cluster is asked only when the id is not registered here; without a link the answer is
    // false.
    if (!c) return link_ && link_->DisconnectClientId(clientId);
    c->Close();
    return true;
}

void Broker::PublishMsgByUserName(const std::string& userName, const mqtt::PublishPtr& packet) {
    // Subscribers are served first and whatever the bridge does. A packet with message id 0
    // reaches them but is turned away by PublishBridge.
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
    if (Error err = router_.Publish(packet, "写入消息错误", localShares()))
        log_.Error("搜索订阅客户端错误", {lg::Err(err.text())});
    if (link_) link_->Forward(packet, {}, {});
}

void Broker::JoinCluster(ClusterLink* link) {
    link_ = link;
    // Needed along with link_: localShares() hands out linkShares_ as soon as link_ is set, and
    // its PickHere uses the pointer unchecked.
    linkShares_.link = link;
    router_.WatchInterest(link);
}

void Broker::DeliverFromCluster(const mqtt::PublishPtr& packet, bool retainOnly) {
    if (packet->retain) {
        // The same limits as for a client of this node; a breach is logged
        // once per limit here (its publisher's node logged it for its client).
        if (Error err = router_.Retain(packet); err && FirstRetainedBreach(err, clusterLimitsLogged_))
            log_.Error("保留消息时出错", {lg::Err(err.text())});
    }
    if (retainOnly) return;
    // Declines every share group. If each node picked a member for itself, one publication could
    // reach a group several times. The object has no state, so all threads can share it.
    static const struct NoShares final : SharePolicy {
        bool PickHere(const std::string&, const std::string&) const override { return false; }
    } noShares;
    if (Error err = router_.Publish(packet, "写入消息错误", &noShares))
        log_.Error("搜索订阅客户端错误", {lg::Err(err.text())});
}

void Broker::DeliverSharedFromCluster(const mqtt::PublishPtr& packet, const std::string& group,
                                      const std::string& filter) {
    router_.PublishShared(packet, group, filter, "写入消息错误");
}

// Only the two wildcards count. An id such as "room/1" is accepted and adds a level to the
// notice's topic.
bool PresenceAllowed(std::string_view clientID) { return clientID.find_first_of("+#") == std::string_view::npos; }

void Broker::OnlineOfflineNotification(const std::string& clientID, bool online) {
    // The notice's topic is built from the id; an id holding a wildcard
    // would make it an invalid topic name.
    if (!PresenceAllowed(clientID)) return;
    if (link_) link_->PresenceHere(clientID, online);
    PublishMessage(PresenceNotice(clientID, online));
}

mqtt::PublishPtr PresenceNotice(const std::string& clientID, bool online) {
    auto p = std::make_shared<mqtt::Publish>();
    p->topic = std::string(kPresencePrefix) + clientID;
    p->qos = 0;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, whereas gmtime shares a static one between threads. The
    // text, such as 2024-01-02T03:04:05Z, takes 20 characters and a terminator of the 32.
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    p->payload = "{\"clientID\":\"";
    // The id is chosen by the client: a quote in it, unescaped, would end the JSON string early.
    // The topic above takes it unescaped.
    util::AppendJsonEscaped(p->payload, clientID);
    p->payload += online ? "\",\"online\":true,\"timestamp\":\"" : "\",\"online\":false,\"timestamp\":\"";
    p->payload += ts;
    p->payload += "\"}";
    return p;
}

}  // namespace quro::broker
