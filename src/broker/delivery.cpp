// Delivery to subscribers, broker-made messages and redelivery.
#include "broker/delivery.hpp"

#include "broker/broker.hpp"
#include "mqtt/encoder.hpp"

namespace quro::broker {

namespace lg = quro::logger;

// Encodes with packet id 0 as a placeholder and records where the id sits: the two bytes just
// before the payload. Topic "a/b" with payload "hi" at QoS 1 takes 11 bytes, so idOffset is 11 - 2
// - 2 = 7. Conn::Send fills in each subscriber's id there.
EncodedPublish EncodeForDelivery(const mqtt::Publish& p, uint8_t qos, bool retain) {
    EncodedPublish e;
    mqtt::EncodePublish(p, {qos, false, retain, 0}, e.bytes);
    if (qos > 0) e.idOffset = e.bytes.size() - p.payload.size() - 2;
    return e;
}

// QoS 0 is written and forgotten. Higher levels get an id and an inflight entry before the bytes
// are sent, so an early acknowledgement finds its entry, and a failed send leaves the message to
// retryDelivery.
Error Client::Deliver(const mqtt::PublishPtr& p, uint8_t qos, DeliveryCache& cache) {
    const EncodedPublish& enc = cache.get(qos);
    if (qos == 0) return WriteBytes(enc.bytes);
    uint16_t id = 0;
    {
        std::unique_lock lk(flows().inflightMu);
        // A packet id of our own per subscriber: one not in use in its table.
        for (int k = 0; k < 65535; ++k) {
            // Steps from 65535 back to 1, because MQTT forbids packet id 0. That leaves 0 free to
            // mean "none found" after 65535 tries. The lock covers both search and insertion, so
            // two deliveries cannot take the same id.
            flows().nextId = static_cast<uint16_t>(flows().nextId == 65535 ? 1 : flows().nextId + 1);
            if (!flows().inflight.contains(flows().nextId)) {
                id = flows().nextId;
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
        flows().inflight[id] = std::move(e);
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
    // Runs after a failed send too, since the entry is still in the table.
    ensureRetryTimer(std::nullopt);
    return err;
}

// Keeps at most one timer per flow state. If one is already set, the call does nothing, even when
// the requested interval is shorter. Without an interval the configured one applies.
void Client::ensureRetryTimer(std::optional<std::chrono::seconds> interval) {
    std::lock_guard lk(flows().retryTimerMu);
    if (flows().retryTimer) return;
    auto t = std::make_shared<boost::asio::steady_timer>(broker->io());
    t->expires_after(interval ? *interval : broker->timing().retryInterval);
    t->async_wait([self = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = self.lock()) c->retryDelivery();
    });
    flows().retryTimer = std::move(t);
}

void Client::resetRetryTimer() {
    std::lock_guard lk(flows().retryTimerMu);
    // Destroying a timer cancels its wait, and the callback then returns on the error code.
    // Emptying the slot also lets ensureRetryTimer arm a new one.
    flows().retryTimer.reset();
}

// Works on a snapshot so that no lock is held while writing to the network. The shared pointers
// keep entries valid even if they are removed from the table meanwhile.
void Client::retryDelivery() {
    resetRetryTimer();
    std::vector<std::pair<uint16_t, std::shared_ptr<inflightElem>>> snapshot;
    {
        std::shared_lock lk(flows().inflightMu);
        {
            std::lock_guard mlk(mu);
            // Leaves without arming a timer, so retries stop while there is no connection or
            // nothing in flight. The next Deliver above QoS 0 starts them again.
            if (!conn || flows().inflight.empty()) return;
        }
        snapshot.assign(flows().inflight.begin(), flows().inflight.end());
    }
    const int64_t now = UnixNow();
    const int64_t interval = broker->timing().retryInterval.count();
    bool armed = false;
    static thread_local mqtt::Bytes buf;
    for (auto& [id, e] : snapshot) {
        // An entry already resent three times is dropped on the next pass, before its age is
        // looked at.
        if (e->frequency >= RetryMaxFrequency) {
            std::unique_lock lk(flows().inflightMu);
            auto it = flows().inflight.find(id);
            // Comparing the pointer matters: the id may have been released and given to a newer
            // message since the snapshot, and that one must stay.
            if (it != flows().inflight.end() && it->second == e) flows().inflight.erase(it);
            continue;
        }
        // If the clock was set back the age would be negative; clamping it to 0 makes the entry
        // wait at most one full interval.
        int64_t age = std::max<int64_t>(0, now - e->timestamp);
        if (age < interval) {
            if (!armed) {
                // With a 20 s interval, an entry aged 12 s asks for a timer in 8 s.
                ensureRetryTimer(std::chrono::seconds(interval - age));
                armed = true;
            }
            continue;
        }
        buf.clear();
        // Until the status moves past Publish the whole message is repeated. After that the
        // receiver has it, and only the PUBREL with the same id is due.
        if (e->status == InflightStatus::Publish)
            mqtt::EncodePublish(*e->packet, {e->qos, true, e->retain, id}, buf);  // DUP on a redelivery
        else
            mqtt::Encode(mqtt::Pubrel{id}, buf);
        (void)WriteBytes(buf);
        std::unique_lock lk(flows().inflightMu);
        e->timestamp = now;
        ++e->frequency;
    }
    // Has no effect if a younger entry armed the timer above; otherwise the next pass comes after
    // a full interval.
    ensureRetryTimer(std::nullopt);
}

// Failures are logged, not returned, so one bad subscriber does not stop the loop in
// PublishMessage. A subscription whose client no longer exists is skipped.
void Broker::StartPublish(const SubscriptionPtr& sub, const mqtt::PublishPtr& packet, uint8_t qos,
                          DeliveryCache& cache, std::string_view failMsg) {
    auto c = sub->client.lock();
    if (!c) return;
    if (Error err = c->Deliver(packet, qos, cache)) {
        if (err.code() == Errc::PacketIdsExhausted)
            log_.Error("报文标识符已用尽，丢弃消息", {lg::String("ClientID", c->info.clientID)});
        else
            log_.Error(failMsg, {lg::Err(err.text())});
    }
}

void Broker::PublishMessage(const mqtt::PublishPtr& packet) {
    std::vector<SubscriptionPtr> subs;
    std::vector<uint8_t> qoss;
    if (Error err = topicsMgr_->MatchSubscribers(packet.get(), subs, qoss)) {
        log_.Error("搜索订阅客户端错误", {lg::Err(err.text())});
        return;
    }
    // subs and qoss run in parallel, index by index. Sharing one cache lets subscribers reuse
    // encoded bytes, and false sends the message with the retain flag clear.
    DeliveryCache cache(*packet, false);
    for (size_t i = 0; i < subs.size(); ++i) StartPublish(subs[i], packet, qoss[i], cache, "写入消息错误");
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
    // Uses UTC, to match the literal Z in the format, and a caller-owned tm, so concurrent notices
    // do not share a buffer.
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
