// Inbound PUBLISH, SUBSCRIBE and UNSUBSCRIBE.
#include "broker/broker.hpp"
#include "mqtt/encoder.hpp"

namespace quro::broker {

namespace lg = quro::logger;

Error Client::registerPublishMsgID(uint16_t messageID) {
    std::unique_lock lk(flows().awaitingRelMu);
    if (flows().awaitingRel.contains(messageID)) return MakeError(Errc::PacketIdInUse, "RC_MESSAGE_IDENTIFIER_IN_USE");
    if (isAwaitingFull()) {
        lk.unlock();
        broker->log().Error("由于过多的 awaiting_rel,丢弃qos2的数据包", {lg::Uint("id", messageID)});
        return MakeError(Errc::AwaitingRelFull, "DROPPED_QOS2_MESSAGE_FOR_TOO_MANY_AWAITING_REL");
    }
    flows().awaitingRel[messageID] = UnixNow();
    // The id is forgotten after the release window, whatever holds it then.
    auto t = std::make_shared<boost::asio::steady_timer>(broker->io(), broker->timing().awaitRelTimeout);
    t->async_wait([t, self = weak_from_this(), messageID](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = self.lock()) {
            std::unique_lock l(c->flows().awaitingRelMu);
            c->flows().awaitingRel.erase(messageID);
        }
    });
    return {};
}

bool Client::isAwaitingFull() {
    return maxAwaitingRel != 0 && flows().awaitingRel.size() >= static_cast<size_t>(maxAwaitingRel);
}

namespace {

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
        (void)c.registerPublishMsgID(p.messageId);
        if (Error err = c.WritePacket(mqtt::Pubrec{p.messageId}))
            log.Error("发送 PUBREC 错误", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
    }
}

}  // namespace

void Broker::processPublish(Client& c, const mqtt::PublishPtr& p) {
    const std::string& cid = c.info.clientID;
    if (!p->topic.empty() && p->topic[0] == '$') {
        log_.Error("不允许发送\"$\"开头的主题", {lg::String("TopicName", p->topic), lg::String("ClientID", cid)});
        return acknowledgeDropped(c, *p);
    }
    if (!CheckTopicAuth(plugin::auth::kPub, cid, c.info.username, c.info.remoteIP, p->topic)) {
        log_.Error("发布主题身份验证失败", {lg::String("TopicName", p->topic), lg::String("ClientID", cid)});
        return acknowledgeDropped(c, *p);
    }
    // A QoS 2 id is taken before anything else: a repeat of it before the
    // PUBREL is answered PUBREC again and goes no further, neither to the
    // subscribers nor to the bridge.
    if (p->qos == 2) {
        if (Error err = c.registerPublishMsgID(p->messageId)) {
            if (err.code() == Errc::PacketIdInUse) (void)c.WritePacket(mqtt::Pubrec{p->messageId});
            return;
        }
    }
    // A stored publication is acknowledged once its row is committed (in
    // order with the client's other acknowledgements); routing goes on now.
    AckSlot ack;
    if (bridgeMQ_) {
        plugin::bridge::Element e;
        e.ClientID = cid;
        e.MessageID = p->messageId;
        e.Username = c.info.username;
        e.Topic = p->topic;
        e.Payload = p->payload;
        e.Timestamp = UnixNow();
        e.Action = std::string(plugin::bridge::kPublish);
        ack = PublishBridgeHeld(c, e);
    }
    switch (p->qos) {
        case 0:
            break;
        case 1:
            if (Error err = ack.Write(c, mqtt::Puback{p->messageId})) {
                log_.Error("发送 PUBACK 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
                return;
            }
            break;
        case 2:
            if (Error err = ack.Write(c, mqtt::Pubrec{p->messageId})) {
                log_.Error("发送 PUBREC 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
                return;
            }
            break;
        default:
            log_.Error("未知qos的发布", {lg::String("ClientID", cid)});
            return;
    }
    ProcessPubMessage(c, p);
}

void Broker::ProcessPubMessage(Client& c, const mqtt::PublishPtr& p) {
    if (p->retain) {
        if (Error err = topicsMgr_->Retain(p))
            log_.Error("保留消息时出错", {lg::Err(err.text()), lg::String("ClientID", c.info.clientID)});
    }
    if (Error err = topicsMgr_->MatchSubscribers(p.get(), c.flows().subs, c.flows().qoss)) {
        log_.Error("检索订阅者列表时出错", {lg::String("ClientID", c.info.clientID)});
        c.flows().subs.clear();
        return;
    }
    // Live deliveries carry RETAIN 0 [MQTT-3.3.1-9].
    DeliveryCache cache(*p, false);
    for (size_t i = 0; i < c.flows().subs.size(); ++i) StartPublish(c.flows().subs[i], p, c.flows().qoss[i], cache);
    c.flows().subs.clear();  // storage kept for the next message
}

void Broker::processSubscribe(Client& c, const mqtt::Subscribe& p) {
    const std::string& cid = c.info.clientID;
    mqtt::Suback ack;
    ack.messageId = p.messageId;
    auto& f = c.flows();
    f.rmsgs.clear();
    f.rqoss.clear();
    for (size_t i = 0; i < p.topics.size(); ++i) {
        const std::string& filter = p.topics[i];
        const uint8_t qos = i < p.qoss.size() ? p.qoss[i] : 0;
        if (!CheckTopicAuth(plugin::auth::kSub, cid, c.info.username, c.info.remoteIP, filter)) {
            log_.Error("订阅主题身份验证失败", {lg::String("topic", filter), lg::String("ClientID", cid)});
            ack.returnCodes.push_back(mqtt::QosFailure);
            continue;
        }
        if (bridgeMQ_) {
            plugin::bridge::Element e;
            e.ClientID = cid;
            e.Username = c.info.username;
            e.Topic = filter;
            e.Timestamp = UnixNow();
            e.Action = std::string(plugin::bridge::kSubscribe);
            PublishBridge(e);
        }
        auto sub = std::make_shared<subscription>();
        sub->client = c.weak_from_this();
        sub->clientPtr = &c;
        sub->qos = qos;
        if (filter.compare(0, 7, "$share/") == 0) {
            if (!ParseShare(filter, sub->groupName, sub->topic)) {
                ack.returnCodes.push_back(mqtt::QosFailure);
                continue;
            }
            sub->share = true;
        } else {
            sub->topic = filter;
        }
        {
            std::unique_lock lk(f.subMapMu);
            auto it = f.subMap.find(filter);
            if (it != f.subMap.end()) {
                (void)topicsMgr_->Unsubscribe(it->second);
                f.subMap.erase(it);
            }
        }
        auto [granted, err] = topicsMgr_->Subscribe(sub);
        if (err) {
            log_.Error("订阅错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
            ack.returnCodes.push_back(mqtt::QosFailure);
            continue;
        }
        {
            std::unique_lock lk(f.subMapMu);
            f.subMap[filter] = sub;
        }
        ack.returnCodes.push_back(granted);
        (void)topicsMgr_->GetRetained(sub->topic, f.rmsgs);
        f.rqoss.resize(f.rmsgs.size(), granted);
    }
    if (Error err = c.WritePacket(ack)) {
        log_.Error("发送 suback 错误, ", {lg::Err(err.text()), lg::String("ClientID", cid)});
        f.rmsgs.clear();
        return;
    }
    // Retained messages: RETAIN set, at the smaller of their QoS and the grant [MQTT-3.3.1-8].
    for (size_t i = 0; i < f.rmsgs.size(); ++i) {
        const auto& m = f.rmsgs[i];
        DeliveryCache cache(*m, true);
        if (Error err = c.Deliver(m, std::min(m->qos, f.rqoss[i]), cache)) {
            log_.Error("发布保留消息时出错", {lg::String("err", err.text()), lg::String("ClientID", cid)});
            continue;
        }
        if (log_.Enabled(lg::Level::Debug)) {
            std::string desc = "{\"messageId\":" + std::to_string(p.messageId) + ",\"topics\":" +
                               std::to_string(p.topics.size()) + "}";
            log_.Debug("处理保留消息 ", {lg::RawJson("packet", desc), lg::String("ClientID", cid)});
        }
    }
    f.rmsgs.clear();
}

void Broker::processUnSubscribe(Client& c, const mqtt::Unsubscribe& p) {
    const std::string& cid = c.info.clientID;
    for (const auto& filter : p.topics) {
        if (bridgeMQ_) {
            plugin::bridge::Element e;
            e.ClientID = cid;
            e.Username = c.info.username;
            e.Topic = filter;
            e.Timestamp = UnixNow();
            e.Action = std::string(plugin::bridge::kUnsubscribe);
            PublishBridge(e);
        }
        Client::Flows* f = c.flowsIfMade();
        if (!f) continue;  // never subscribed
        std::unique_lock lk(f->subMapMu);
        auto it = f->subMap.find(filter);
        if (it != f->subMap.end()) {
            (void)topicsMgr_->Unsubscribe(it->second);
            f->subMap.erase(it);
        }
    }
    if (Error err = c.WritePacket(mqtt::Unsuback{p.messageId}))
        log_.Error("发送 unsuback 错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
}

}  // namespace quro::broker
