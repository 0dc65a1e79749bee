// UNSUBSCRIBE.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

void HandleUnsubscribe(Broker& b, Client& c, const mqtt::Unsubscribe& p) {
    const std::string& cid = c.info.clientID;
    for (const auto& filter : p.topics) {
        b.BridgeFilterEvent(c, plugin::bridge::kUnsubscribe, filter);
        c.Unsubscribe(filter);
    }
    // One UNSUBACK follows the whole loop, whether or not the client held the filters, as MQTT
    // requires.
    if (Error err = c.WritePacket(mqtt::Unsuback{p.messageId}))
        b.log().Error("发送 unsuback 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
}

}  // namespace quro::broker
