// Inbound PUBLISH: checks, the QoS 2 id, the bridge, the acknowledgement,
// then the router.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

namespace {

// One QoS 2 message more than maxAwaitingRel awaiting their PUBREL: MQTT
// 3.1.1 has no answer that refuses a PUBLISH, so the connection is closed
// (logged once: nothing more of the client is read).
void closeAwaitingFull(Client& c, const mqtt::Publish& p) {
    if (!c.Canceled())
        c.broker->log().Error("由于过多的 awaiting_rel,丢弃qos2的数据包",
                              {lg::Uint("id", p.messageId), lg::String("ClientID", c.info.clientID),
                               lg::Int("maxAwaitingRel", c.broker->config().Limits.MaxAwaitingRel)});
    c.Close();
}

// A refused PUBLISH is still acknowledged by the QoS rules, so that the
// publisher does not wait for it for ever [MQTT-3.3.5-2]; it goes no further.
// A QoS 2 id is held until its PUBREL like any other, which is then answered
// with PUBCOMP.
void acknowledgeDropped(Client& c, const mqtt::Publish& p) {
    const auto& log = c.broker->log();
    if (p.qos == 1) {
        if (Error err = c.WritePacket(mqtt::Puback{p.messageId}))
            log.Error("发送 PUBACK 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
    } else if (p.qos == 2) {
        if (Error err = c.AwaitRelease(p.messageId); err.code() == Errc::AwaitingRelFull)
            return closeAwaitingFull(c, p);
        if (Error err = c.WritePacket(mqtt::Pubrec{p.messageId}))
            log.Error("发送 PUBREC 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
    }
}

}  // namespace

void HandlePublish(Broker& b, Client& c, const mqtt::PublishPtr& p, const Prechecked* pre) {
    const auto& log = b.log();
    const std::string& cid = c.info.clientID;
    if (!p->topic.empty() && p->topic[0] == '$') {
        log.Error("不允许发送\"$\"开头的主题", {lg::String("TopicName", p->topic), lg::String("ClientID", cid)});
        return acknowledgeDropped(c, *p);
    }
    if (pre ? !pre->authorized
            : !b.CheckTopicAuth(plugin::auth::kPub, cid, c.info.username, c.info.RemoteIP(), p->topic)) {
        log.Error("发布主题身份验证失败", {lg::String("TopicName", p->topic), lg::String("ClientID", cid)});
        return acknowledgeDropped(c, *p);
    }
    // A QoS 2 id is taken before anything else: a repeat of it before the
    // PUBREL is answered PUBREC again and goes no further, neither to the
    // subscribers nor to the bridge.
    if (p->qos == 2) {
        if (Error err = c.AwaitRelease(p->messageId)) {
            if (err.code() == Errc::PacketIdInUse) (void)c.WritePacket(mqtt::Pubrec{p->messageId});
            if (err.code() == Errc::AwaitingRelFull) closeAwaitingFull(c, *p);
            return;
        }
    }
    // A stored publication is acknowledged once its row is committed (in
    // order with the client's other acknowledgements); routing goes on now.
    AckSlot ack;
    // Asked already: a row that is not stored needs no word to the bridge.
    if (b.HasBridge() && (!pre || pre->stored)) {
        plugin::bridge::Element e;
        e.ClientID = cid;
        e.MessageID = p->messageId;
        e.Username = c.info.username;
        e.Topic = p->topic;
        e.Payload = p->payload;
        e.Timestamp = UnixNow();
        e.Action = std::string(plugin::bridge::kPublish);
        ack = b.PublishBridgeHeld(c, e, pre != nullptr);
    }
    switch (p->qos) {
        case 0:
            break;
        case 1:
            if (Error err = ack.Write(c, mqtt::Puback{p->messageId})) {
                log.Error("发送 PUBACK 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
                return;
            }
            break;
        case 2:
            if (Error err = ack.Write(c, mqtt::Pubrec{p->messageId})) {
                log.Error("发送 PUBREC 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
                return;
            }
            break;
        default:
            log.Error("未知qos的发布", {lg::String("ClientID", cid)});
            return;
    }
    Router& router = b.router();
    if (p->retain) {
        // Beyond the retained limits it is still delivered, just not kept;
        // logged the first time for this client.
        if (Error err = router.Retain(p); err && c.LogRetainedRefusal(err))
            log.Error("保留消息时出错", {lg::Err(err.text()), lg::String("ClientID", cid)});
    }
    if (Error err = router.Publish(p, "处理发布的订阅消息错误", b.localShares()))
        log.Error("检索订阅者列表时出错", {lg::String("ClientID", cid)});
    if (auto* link = b.clusterLink()) link->Forward(p, cid, c.info.username);
}

}  // namespace quro::broker
