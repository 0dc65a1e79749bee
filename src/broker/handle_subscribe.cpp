// SUBSCRIBE: the topic check, the bridge, the subscription, SUBACK, then the
// retained messages.
#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

// Each filter adds exactly one return code, granted or refused, because SUBACK pairs codes with
// filters by position. A refused filter therefore does not stop the ones after it.
void HandleSubscribe(Broker& b, Client& c, const mqtt::Subscribe& p) {
    const auto& log = b.log();
    const std::string& cid = c.info.clientID;
    mqtt::Suback ack;
    ack.messageId = p.messageId;
    std::vector<mqtt::PublishPtr> retained;
    std::vector<uint8_t> grants;  // the granted QoS of each of `retained`
    for (size_t i = 0; i < p.topics.size(); ++i) {
        const std::string& filter = p.topics[i];
        const uint8_t qos = i < p.qoss.size() ? p.qoss[i] : 0;
        if (!b.CheckTopicAuth(plugin::auth::kSub, cid, c.info.username, c.info.RemoteIP(), filter)) {
            log.Error("订阅主题身份验证失败", {lg::String("topic", filter), lg::String("ClientID", cid)});
            ack.returnCodes.push_back(mqtt::QosFailure);
            continue;
        }
        if (!c.MaySubscribe(filter)) {
            if (c.FirstBreach(Limit::Subscriptions))
                log.Error("订阅错误",
                          {lg::Err("the client holds maxSubscriptions (" +
                                   std::to_string(b.config().Limits.MaxSubscriptions) + ") filters already: refused"),
                           lg::String("topic", filter), lg::String("ClientID", cid)});
            ack.returnCodes.push_back(mqtt::QosFailure);
            continue;
        }
        b.BridgeFilterEvent(c, plugin::bridge::kSubscribe, filter);
        auto sub = std::make_shared<subscription>();
        // A weak reference: the subscription does not keep its client alive, and Router::deliver
        // skips it once the client is gone.
        sub->client = c.weak_from_this();
        sub->clientPtr = &c;
        sub->qos = qos;
        // "$share/g1/a/+" gives group g1 and topic a/+. The router files it under the inner topic,
        // while the client still receives the whole filter.
        if (filter.compare(0, 7, "$share/") == 0) {
            if (!ParseShare(filter, sub->groupName, sub->topic)) {
                ack.returnCodes.push_back(mqtt::QosFailure);
                continue;
            }
            sub->share = true;
        } else {
            sub->topic = filter;
        }
        auto [granted, err] = c.Subscribe(filter, sub);
        if (err) {
            log.Error("订阅错误", {lg::Err(err.text()), lg::String("ClientID", cid)});
            ack.returnCodes.push_back(mqtt::QosFailure);
            continue;
        }
        ack.returnCodes.push_back(granted);
        (void)b.router().GetRetained(sub->topic, retained);
        // Only the entries this filter added get its grant. With two messages at grant 1 and then
        // three at grant 0, grants is 1,1,0,0,0.
        grants.resize(retained.size(), granted);
    }
    // SUBACK goes out before the retained messages, and when it cannot be written none of them is
    // sent.
    if (Error err = c.WritePacket(ack)) {
        log.Error("发送 suback 错误, ", {lg::Err(err.text()), lg::String("ClientID", cid)});
        return;
    }
    // Retained messages: RETAIN set, at the smaller of their QoS and the grant [MQTT-3.3.1-8].
    for (size_t i = 0; i < retained.size(); ++i) {
        const auto& m = retained[i];
        // A cache serves one message only, so each retained message gets its own, with RETAIN set.
        // One kept at QoS 2 under a grant of 1 goes out at QoS 1.
        DeliveryCache cache(*m, true);
        if (Error err = c.Deliver(m, std::min(m->qos, grants[i]), cache)) {
            log.Error("发布保留消息时出错", {lg::String("err", err.text()), lg::String("ClientID", cid)});
            // One failed delivery does not hold back the remaining messages.
            continue;
        }
        if (log.Enabled(lg::Level::Debug)) {
            std::string desc = "{\"messageId\":" + std::to_string(p.messageId) +
                               ",\"topics\":" + std::to_string(p.topics.size()) + "}";
            log.Debug("处理保留消息 ", {lg::RawJson("packet", desc), lg::String("ClientID", cid)});
        }
    }
}

}  // namespace quro::broker
