// PINGREQ.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

// PINGRESP carries no id or payload; a failed write is logged and nothing more happens here.
void HandlePingreq(Broker& b, Client& c) {
    if (Error err = c.WritePacket(mqtt::Pingresp{}))
        b.log().Error("发送 PingResponse 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
}

}  // namespace quro::broker
