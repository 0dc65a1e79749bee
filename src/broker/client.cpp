#include "broker/client.hpp"

#include "broker/broker.hpp"
#include "mqtt/encoder.hpp"

namespace quro::broker {

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Client::Client(Broker* b, std::shared_ptr<Conn> c, struct info inf)
    : broker(b), conn(std::move(c)), info(std::move(inf)) {}

void Client::init() {
    if (conn) {
        info.addr = conn->RemoteAddr();
        info.remoteIP = HostOf(info.addr);
    }
    canceled_.store(false);
}

Client::~Client() { delete flows_.load(std::memory_order_acquire); }

Client::Flows& Client::flows() {
    Flows* f = flows_.load(std::memory_order_acquire);
    if (f) return *f;
    auto made = std::make_unique<Flows>();
    if (flows_.compare_exchange_strong(f, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *f;  // another thread made them first
}

std::shared_ptr<Conn> Client::CurrentConn() {
    std::lock_guard lk(mu);
    return conn;
}

mqtt::PublishPtr Client::TakeWill() {
    std::lock_guard lk(mu);
    return std::exchange(info.willMsg, nullptr);
}

void Client::ClearWill() {
    std::lock_guard lk(mu);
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
        broker->log().Error("恢复错误", {logger::String("recover", e.what())});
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

void Client::ProcessPing() {
    if (Error err = WritePacket(mqtt::Pingresp{}))
        broker->log().Error("发送 PingResponse 错误", {logger::Err(err.text()), logger::String("ClientID", info.clientID)});
}

Error Client::pubRel(uint16_t messageID) {
    Flows& f = flows();
    std::unique_lock lk(f.awaitingRelMu);
    if (f.awaitingRel.erase(messageID) > 0) return {};
    lk.unlock();
    broker->log().Error("找不到PUBREL messageID", {logger::Uint("id", messageID)});
    return MakeError(Errc::PacketIdNotFound, "RC_MESSAGE_IDENTIFIER_NOT_FOUND");
}

void Client::Close() {
    // 1. Stop the read loop and release the connection, once.
    bool first = false;
    {
        std::lock_guard lk(mu);
        Cancel();
        if (conn) {
            conn->Close();
            conn.reset();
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
    // 4-7. Drop the subscriptions, announce the departure, publish the will.
    if (Flows* f = flowsIfMade()) {  // none made: never subscribed
        std::shared_lock lk(f->subMapMu);
        for (auto& [filter, sub] : f->subMap) {
            Error err = broker->topicsMgr().Unsubscribe(sub);
            // The second run only sweeps up what a late SUBSCRIBE may have added.
            if (err && first)
                broker->log().Error("取消订阅错误", {logger::Err(err.text()), logger::String("ClientID", info.clientID)});
        }
    }
    if (!first) return;
    broker->OnlineOfflineNotification(info.clientID, false);
    if (auto will = TakeWill()) {
        // A will is a publication of this client: it gets the same topic
        // check as the client's own PUBLISH packets would.
        if (broker->CheckTopicAuth(plugin::auth::kPub, info.clientID, info.username, info.remoteIP, will->topic))
            broker->PublishMessage(will);
        else
            broker->log().Error("遗嘱主题身份验证失败",
                                {logger::String("TopicName", will->topic), logger::String("ClientID", info.clientID)});
    }
}

}  // namespace quro::broker
