// The client's own state and every change to it: the connection, the will,
// the inbound QoS 2 ids awaiting release, the inflight table of outbound
// QoS 1/2 deliveries with their redelivery, and the subscriptions.
#include "broker/client.hpp"

#include <algorithm>

#include "broker/broker.hpp"
#include "mqtt/encoder.hpp"

namespace quro::broker {

namespace lg = quro::logger;

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool FirstRetainedBreach(const Error& err, std::atomic<uint8_t>& logged) {
    if (err.code() == Errc::RetainedTooLarge) return FirstBreach(logged, Limit::RetainedSize);
    if (err.code() == Errc::RetainedFull) return FirstBreach(logged, Limit::RetainedTotal);
    return static_cast<bool>(err);
}

Client::Client(Broker* b, struct info inf)
    : broker(b),
      info(std::move(inf)),
      // No more ids than 65,535 can await release at once.
      maxAwaitingRel(static_cast<uint32_t>(std::clamp<int64_t>(b->config().Limits.MaxAwaitingRel, 0, 65535))) {}

void Client::init() {
    util::LockGuard lk(mu);
    info.addr = home().RemoteAddr();
    canceled_.store(false);
}

Client::~Client() {
    // The registry holds no reference: a record still in it leaves it now.
    broker->removeClient(this);
    delete flows_.load(std::memory_order_acquire);
}

Client::Flows& Client::flows() {
    Flows* f = flows_.load(std::memory_order_acquire);
    if (f) return *f;
    auto made = std::make_unique<Flows>();
    if (flows_.compare_exchange_strong(f, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *f;  // another thread made them first
}

Conn* Client::CurrentConn() {
    util::LockGuard lk(mu);
    return released_ ? nullptr : &home();
}

mqtt::PublishPtr Client::TakeWill() {
    util::LockGuard lk(mu);
    return std::exchange(info.willMsg, nullptr);
}

void Client::ClearWill() {
    util::LockGuard lk(mu);
    info.willMsg.reset();
}

Error Client::WriteBytes(std::string_view bytes) {
    auto c = CurrentConn();
    if (!c) {
        Close();
        return MakeError(Errc::ConnectionLost, "连接丢失");
    }
    try {
        return c->Send(bytes);
    } catch (const std::exception& e) {
        broker->log().Error("恢复错误", {lg::String("recover", e.what())});
        return {};
    }
}

Error Client::WritePacket(const mqtt::Packet& packet) {
    if (std::holds_alternative<mqtt::Puback>(packet) || std::holds_alternative<mqtt::Pubrec>(packet))
        return WriteAck(packet);
    return writeNow(packet);
}

Error Client::writeNow(const mqtt::Packet& packet) {
    // Encode into a per-thread buffer so that a write allocates nothing of its own.
    static thread_local mqtt::Bytes buf;
    buf.clear();
    mqtt::Encode(packet, buf);
    return WriteBytes(buf);
}

// --- inbound QoS 2 ---

Error Client::AwaitRelease(uint16_t messageID) {
    Flows& f = flows();
    util::WriteLock lk(f.awaitingRelMu);
    if (f.awaitingRel.contains(messageID)) return MakeError(Errc::PacketIdInUse, "RC_MESSAGE_IDENTIFIER_IN_USE");
    // The caller logs it and closes the connection: once per client.
    if (isAwaitingFull(f)) return MakeError(Errc::AwaitingRelFull, "DROPPED_QOS2_MESSAGE_FOR_TOO_MANY_AWAITING_REL");
    f.awaitingRel[messageID] = UnixNow();
    // The id is forgotten after the release window, whatever holds it then.
    auto t = std::make_shared<boost::asio::steady_timer>(broker->io(), broker->timing().awaitRelTimeout);
    t->async_wait([t, self = weak_from_this(), messageID](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = self.lock()) {
            Flows& cf = c->flows();
            util::LockGuard l(cf.awaitingRelMu);
            cf.awaitingRel.erase(messageID);
        }
    });
    return {};
}

bool Client::isAwaitingFull(Flows& f) { return maxAwaitingRel != 0 && f.awaitingRel.size() >= maxAwaitingRel; }

Error Client::OnPubrel(uint16_t messageID) {
    Flows& f = flows();
    util::WriteLock lk(f.awaitingRelMu);
    if (f.awaitingRel.erase(messageID) > 0) return {};
    lk.unlock();
    broker->log().Error("找不到PUBREL messageID", {lg::Uint("id", messageID)});
    return MakeError(Errc::PacketIdNotFound, "RC_MESSAGE_IDENTIFIER_NOT_FOUND");
}

// --- outbound QoS 1/2 ---

Error Client::Deliver(const mqtt::PublishPtr& p, uint8_t qos, DeliveryCache& cache) {
    const EncodedPublish& enc = cache.get(qos);
    if (qos == 0) return WriteBytes(enc.bytes);
    uint16_t id = 0;
    {
        Flows& f = flows();
        util::LockGuard lk(f.inflightMu);
        // A packet id of our own per subscriber: one not in use in its table.
        for (int k = 0; k < 65535; ++k) {
            f.nextId = static_cast<uint16_t>(f.nextId == 65535 ? 1 : f.nextId + 1);
            if (!f.inflight.contains(f.nextId)) {
                id = f.nextId;
                break;
            }
        }
        if (id == 0) return MakeError(Errc::PacketIdsExhausted, "packet identifiers exhausted");
        auto e = std::make_shared<inflightElem>();
        e->status = InflightStatus::Publish;
        e->packet = p;
        e->qos = qos;
        e->retain = cache.retain();
        e->timestamp = UnixNow();
        f.inflight[id] = std::move(e);
    }
    Error err;
    if (auto c = CurrentConn()) {
        try {
            err = c->Send(enc.bytes, enc.idOffset, id);
        } catch (const std::exception& ex) {
            broker->log().Error("恢复错误", {lg::String("recover", ex.what())});
        }
    } else {
        Close();
        err = MakeError(Errc::ConnectionLost, "连接丢失");
    }
    ensureRetryTimer(std::nullopt);
    return err;
}

void Client::OnPuback(uint16_t messageID) {
    Flows& f = flows();
    util::WriteLock lk(f.inflightMu);
    if (f.inflight.erase(messageID) == 0) {
        lk.unlock();
        broker->log().Error("重复的 PUBACK", {lg::Uint("MessageID", messageID)});
    }
}

void Client::OnPubrec(uint16_t messageID) {
    Flows& f = flows();
    util::WriteLock lk(f.inflightMu);
    auto it = f.inflight.find(messageID);
    if (it == f.inflight.end()) {
        lk.unlock();
        broker->log().Error("PUBREC MessageID 未找到", {lg::Uint("MessageID", messageID)});
    } else if (it->second->status == InflightStatus::Pubrel) {
        lk.unlock();
        broker->log().Error("重复的 PUBREC", {lg::Uint("MessageID", messageID)});
    } else {
        it->second->status = InflightStatus::Pubrel;
        it->second->timestamp = UnixNow();
    }
}

void Client::OnPubcomp(uint16_t messageID) {
    Flows& f = flows();
    util::LockGuard lk(f.inflightMu);
    f.inflight.erase(messageID);
}

void Client::ensureRetryTimer(std::optional<std::chrono::seconds> interval) {
    Flows& f = flows();
    util::LockGuard lk(f.retryTimerMu);
    if (f.retryTimer) return;
    auto t = std::make_shared<boost::asio::steady_timer>(broker->io());
    t->expires_after(interval ? *interval : broker->timing().retryInterval);
    t->async_wait([self = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = self.lock()) c->RetryDue();
    });
    f.retryTimer = std::move(t);
}

void Client::resetRetryTimer() {
    Flows& f = flows();
    util::LockGuard lk(f.retryTimerMu);
    f.retryTimer.reset();
}

void Client::RetryDue() {
    resetRetryTimer();
    Flows& f = flows();
    std::vector<std::pair<uint16_t, std::shared_ptr<inflightElem>>> snapshot;
    {
        util::SharedLock lk(f.inflightMu);
        {
            util::LockGuard mlk(mu);
            if (released_ || f.inflight.empty()) return;
        }
        snapshot.assign(f.inflight.begin(), f.inflight.end());
    }
    const int64_t now = UnixNow();
    const int64_t interval = broker->timing().retryInterval.count();
    bool armed = false;
    static thread_local mqtt::Bytes buf;
    for (auto& [id, e] : snapshot) {
        if (e->frequency >= RetryMaxFrequency) {
            util::LockGuard lk(f.inflightMu);
            auto it = f.inflight.find(id);
            if (it != f.inflight.end() && it->second == e) f.inflight.erase(it);
            continue;
        }
        int64_t age = std::max<int64_t>(0, now - e->timestamp);
        if (age < interval) {
            if (!armed) {
                ensureRetryTimer(std::chrono::seconds(interval - age));
                armed = true;
            }
            continue;
        }
        buf.clear();
        if (e->status == InflightStatus::Publish)
            mqtt::EncodePublish(*e->packet, {e->qos, true, e->retain, id}, buf);  // DUP on a redelivery
        else
            mqtt::Encode(mqtt::Pubrel{id}, buf);
        (void)WriteBytes(buf);
        util::LockGuard lk(f.inflightMu);
        e->timestamp = now;
        ++e->frequency;
    }
    ensureRetryTimer(std::nullopt);
}

// --- subscriptions ---

std::pair<uint8_t, Error> Client::Subscribe(const std::string& filter, const SubscriptionPtr& sub) {
    Router& router = broker->router();
    auto& f = flows();
    {
        util::LockGuard lk(f.subMapMu);
        auto it = f.subMap.find(filter);
        if (it != f.subMap.end()) {
            (void)router.Unsubscribe(it->second);
            f.subMap.erase(it);
        }
    }
    auto [granted, err] = router.Subscribe(sub);
    if (err) return {granted, err};
    util::LockGuard lk(f.subMapMu);
    f.subMap[filter] = sub;
    return {granted, {}};
}

void Client::Unsubscribe(const std::string& filter) {
    Flows* f = flowsIfMade();
    if (!f) return;  // never subscribed
    util::LockGuard lk(f->subMapMu);
    auto it = f->subMap.find(filter);
    if (it != f->subMap.end()) {
        (void)broker->router().Unsubscribe(it->second);
        f->subMap.erase(it);
    }
}

bool Client::MaySubscribe(const std::string& filter) {
    const int64_t max = broker->config().Limits.MaxSubscriptions;
    if (max <= 0) return true;
    Flows& f = flows();
    util::SharedLock lk(f.subMapMu);
    return f.subMap.size() < static_cast<uint64_t>(max) || f.subMap.contains(filter);
}

void Client::Close() {
    // 1. Stop the read loop and release the connection, once.
    bool first = false;
    {
        util::LockGuard lk(mu);
        Cancel();
        if (!released_) {
            home().Close();
            released_ = true;
            first = true;
        }
    }
    // A client is closed twice whenever the broker closes it (its read loop
    // then ends and closes it again). Only the run that released the
    // connection reports the departure: a second notice would arrive after
    // a newer connection with the same id announced itself, and wrongly
    // report that one offline.
    if (first) {
        // 2. Tell the bridge.
        plugin::bridge::Element e;
        e.ClientID = info.clientID;
        e.Username = info.username;
        e.Action = std::string(plugin::bridge::kDisconnect);
        e.Timestamp = UnixNow();
        broker->PublishBridge(e);
    }
    // 3. Leave the registry, unless a newer connection holds the id now.
    broker->removeClient(this);
    if (auto* link = broker->clusterLink(); link && first && !info.clientID.empty())
        link->ClientIdHeld(info.clientID, false);
    // 4-7. Drop the subscriptions, announce the departure, publish the will.
    if (Flows* f = flowsIfMade()) {  // none made: never subscribed
        util::SharedLock lk(f->subMapMu);
        for (auto& [filter, sub] : f->subMap) {
            Error err = broker->router().Unsubscribe(sub);
            // The second run only sweeps up what a late SUBSCRIBE may have added.
            if (err && first)
                broker->log().Error("取消订阅错误", {lg::Err(err.text()), lg::String("ClientID", info.clientID)});
        }
    }
    if (!first) return;
    broker->OnlineOfflineNotification(info.clientID, false);
    PublishWill();
}

void Client::PublishWill() {
    auto will = TakeWill();
    if (!will) return;
    // A will is a publication of this client: it gets the same topic
    // check as the client's own PUBLISH packets would.
    if (broker->CheckTopicAuth(plugin::auth::kPub, info.clientID, info.username, info.RemoteIP(), will->topic))
        broker->PublishMessage(will);
    else
        broker->log().Error("遗嘱主题身份验证失败",
                            {lg::String("TopicName", will->topic), lg::String("ClientID", info.clientID)});
}

}  // namespace quro::broker
