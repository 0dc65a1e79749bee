// Dispatch of one work item, and the acknowledgements of outbound QoS 1/2
// and inbound QoS 2 messages.
#include <type_traits>

#include "broker/broker.hpp"
#include "mqtt/validate.hpp"

namespace quro::broker {

namespace lg = quro::logger;

// Handles one packet to its end on the calling thread: the fields are checked, then the packet's
// type selects a branch at compile time. An item without a packet returns before msg.client is
// dereferenced.
void Broker::ProcessMessage(const Message& msg) {
    if (!msg.packet) return;
    Client& c = *msg.client;
    const mqtt::Packet& packet = *msg.packet;
    if (log_.Enabled(lg::Level::Debug))
        log_.Debug("收到消息", {lg::String("消息类型", mqtt::NameOf(packet)), lg::String("ClientID", c.info.clientID)});

    if (!mqtt::validatePacketFields(packet)) {
        c.Close();
        log_.Error("由于数据包格式错误，客户端已断开连接", {lg::String("ClientID", c.info.clientID)});
        return;
    }

    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            // PUBLISH travels as a shared pointer, so the type compared here is the pointer, not
            // the message.
            if constexpr (std::is_same_v<T, mqtt::PublishPtr>) {
                processPublish(c, p);
            } else if constexpr (std::is_same_v<T, mqtt::Puback>) {
                std::unique_lock lk(c.flows().inflightMu);
                // The erase is lookup and removal in one step under the lock; 0 means that no
                // delivery with this id was in flight.
                if (c.flows().inflight.erase(p.messageId) == 0) {
                    // Released before logging, so that other users of the in-flight map do not
                    // wait for the log.
                    lk.unlock();
                    log_.Error("重复的 PUBACK", {lg::Uint("MessageID", p.messageId)});
                }
            } else if constexpr (std::is_same_v<T, mqtt::Pubrec>) {
                {
                    // The enclosing block ends the lock before PUBREL is written to the client.
                    std::unique_lock lk(c.flows().inflightMu);
                    auto it = c.flows().inflight.find(p.messageId);
                    if (it == c.flows().inflight.end()) {
                        lk.unlock();
                        log_.Error("PUBREC MessageID 未找到", {lg::Uint("MessageID", p.messageId)});
                    } else if (it->second->status == InflightStatus::Pubrel) {
                        lk.unlock();
                        log_.Error("重复的 PUBREC", {lg::Uint("MessageID", p.messageId)});
                    } else {
                        // The entry stays in the map: the message has arrived, and its id remains
                        // taken until PUBCOMP. The timestamp starts afresh for this second half.
                        it->second->status = InflightStatus::Pubrel;
                        it->second->timestamp = UnixNow();
                    }
                }
                // Sent in all three cases. A repeated PUBREC for id 7 is logged and still gets
                // PUBREL 7, without which the receiver could not finish the exchange.
                if (Error err = c.WritePacket(mqtt::Pubrel{p.messageId}))
                    log_.Error("发送 PUBREL 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
            } else if constexpr (std::is_same_v<T, mqtt::Pubrel>) {
                (void)c.pubRel(p.messageId);
                // The result of pubRel does not matter here: an unknown id is answered too, so
                // that the sender can let go of it.
                if (Error err = c.WritePacket(mqtt::Pubcomp{p.messageId}))
                    log_.Error("发送 PUBCOMP 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
            } else if constexpr (std::is_same_v<T, mqtt::Pubcomp>) {
                std::unique_lock lk(c.flows().inflightMu);
                // Ends the QoS 2 exchange; an id that is not in the map is passed over without a
                // log entry.
                c.flows().inflight.erase(p.messageId);
            } else if constexpr (std::is_same_v<T, mqtt::Subscribe>) {
                processSubscribe(c, p);
            } else if constexpr (std::is_same_v<T, mqtt::Unsubscribe>) {
                processUnSubscribe(c, p);
            } else if constexpr (std::is_same_v<T, mqtt::Pingreq>) {
                c.ProcessPing();
            } else if constexpr (std::is_same_v<T, mqtt::Disconnect>) {
                c.Close();
            } else {
                // CONNECT, CONNACK, SUBACK, UNSUBACK, PINGRESP: ignored.
            }
        },
        packet);
}

}  // namespace quro::broker
