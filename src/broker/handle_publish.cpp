// Inbound PUBLISH, SUBSCRIBE and UNSUBSCRIBE.
#include "broker/broker.hpp"

namespace quro::broker {

void Broker::processPublish(Client& c, const mqtt::PublishPtr& p) {
    (void)c;
    (void)p;
}

void Broker::processSubscribe(Client& c, const mqtt::Subscribe& p) {
    (void)c;
    (void)p;
}

void Broker::processUnSubscribe(Client& c, const mqtt::Unsubscribe& p) {
    (void)c;
    (void)p;
}

}  // namespace quro::broker
