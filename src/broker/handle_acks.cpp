// PUBACK, PUBREC and PUBCOMP of outbound QoS 1/2 deliveries, and PUBREL of
// inbound QoS 2 publications.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

void HandlePuback(Client& c, const mqtt::Puback& p) { c.OnPuback(p.messageId); }

void HandlePubrec(Broker& b, Client& c, const mqtt::Pubrec& p) {
    c.OnPubrec(p.messageId);
    if (Error err = c.WritePacket(mqtt::Pubrel{p.messageId}))
        b.log().Error("发送 PUBREL 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
}

void HandlePubrel(Broker& b, Client& c, const mqtt::Pubrel& p) {
    // An unknown id is logged and answered all the same.
    (void)c.OnPubrel(p.messageId);
    if (Error err = c.WritePacket(mqtt::Pubcomp{p.messageId}))
        b.log().Error("发送 PUBCOMP 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
}

void HandlePubcomp(Client& c, const mqtt::Pubcomp& p) { c.OnPubcomp(p.messageId); }

}  // namespace quro::broker
