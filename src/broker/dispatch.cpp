// The dispatch of one work item: the packet's fields are checked, then one
// handler per packet kind.
#include "broker/handlers.hpp"
#include "mqtt/validate.hpp"

namespace quro::broker {

namespace lg = quro::logger;

namespace {

// The visitor for std::visit: overload resolution picks the call from the packet's alternative.
// Each alternative needs an overload, the ignored kinds too, or the visit does not compile.
struct Handlers {
    Broker& b;
    Client& c;
    // May be null; only HandlePublish receives it, and it asks the authenticator itself when there
    // is none.
    const Prechecked* pre;

    void operator()(const mqtt::PublishPtr& p) const { HandlePublish(b, c, p, pre); }
    void operator()(const mqtt::Puback& p) const { HandlePuback(c, p); }
    void operator()(const mqtt::Pubrec& p) const { HandlePubrec(b, c, p); }
    void operator()(const mqtt::Pubrel& p) const { HandlePubrel(b, c, p); }
    void operator()(const mqtt::Pubcomp& p) const { HandlePubcomp(c, p); }
    void operator()(const mqtt::Subscribe& p) const { HandleSubscribe(b, c, p); }
    void operator()(const mqtt::Unsubscribe& p) const { HandleUnsubscribe(b, c, p); }
    void operator()(const mqtt::Pingreq&) const { HandlePingreq(b, c); }
    void operator()(const mqtt::Disconnect&) const { HandleDisconnect(c); }
    // A CONNECT after the first, and packets only a broker sends: ignored.
    void operator()(const mqtt::Connect&) const {}
    void operator()(const mqtt::Connack&) const {}
    void operator()(const mqtt::Suback&) const {}
    void operator()(const mqtt::Unsuback&) const {}
    void operator()(const mqtt::Pingresp&) const {}
};

}  // namespace

void Dispatch(Broker& b, const Message& msg, const Prechecked* pre) {
    // Tested before msg.client is dereferenced, so an item without a packet may come without a
    // client.
    if (!msg.packet) return;
    Client& c = *msg.client;
    const mqtt::Packet& packet = *msg.packet;
    const auto& log = b.log();
    if (log.Enabled(lg::Level::Debug))
        log.Debug("收到消息", {lg::String("消息类型", mqtt::NameOf(packet)), lg::String("ClientID", c.info.clientID)});

    // Comes before the visit, so no handler starts on a packet whose fields were refused; the
    // client is closed and gets no answer.
    if (!mqtt::validatePacketFields(packet)) {
        c.Close();
        log.Error("由于数据包格式错误，客户端已断开连接", {lg::String("ClientID", c.info.clientID)});
        return;
    }
    // The visitor holds references to the broker and the client, which is enough because the visit
    // ends before Dispatch returns.
    std::visit(Handlers{b, c, pre}, packet);
}

}  // namespace quro::broker
