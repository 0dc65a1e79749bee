// UNSUBSCRIBE.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

void HandleUnsubscribe(Broker& b, Client& c, const mqtt::Unsubscribe& p) {
    const std::string& cid = c.info.clientID;
    for (const auto& filter : p.topics) {
        if (b.HasBridge()) {
            plugin::bridge::Element e;
            e.ClientID = cid;
            e.Username = c.info.username;
            e.Topic = filter;
            e.Timestamp = UnixNow();
            e.Action = std::string(plugin::bridge::kUnsubscribe);
            b.PublishBridge(e);
        }
        c.Unsubscribe(filter);
    }
    if (Error err = c.WritePacket(mqtt::Unsuback{p.messageId}))
        b.log().Error("发送 unsuback 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
}

}  // namespace quro::broker
