// Outbound PUBLISH: each message is encoded once per (delivery QoS, RETAIN)
// and copied into each subscriber's output with that subscriber's own packet
// id written in.
#pragma once

#include <optional>
#include <string>

#include "mqtt/encoder.hpp"
#include "mqtt/packet.hpp"

namespace quro::broker {

struct EncodedPublish {
    std::string bytes;                    // DUP 0, packet id 0 (to be patched)
    size_t idOffset = std::string::npos;  // where the id goes (QoS > 0)
};

inline EncodedPublish EncodeForDelivery(const mqtt::Publish& p, uint8_t qos, bool retain) {
    EncodedPublish e;
    mqtt::EncodePublish(p, {qos, false, retain, 0}, e.bytes);
    if (qos > 0) e.idOffset = e.bytes.size() - p.payload.size() - 2;
    return e;
}

// The encodings of one message made so far, by delivery QoS.
class DeliveryCache {
public:
    DeliveryCache(const mqtt::Publish& p, bool retain) : p_(p), retain_(retain) {}
    const EncodedPublish& get(uint8_t qos) {
        auto& e = enc_[qos > 2 ? 2 : qos];
        if (!e) e = EncodeForDelivery(p_, qos, retain_);
        return *e;
    }
    bool retain() const { return retain_; }

private:
    const mqtt::Publish& p_;
    bool retain_;
    std::optional<EncodedPublish> enc_[3];
};

}  // namespace quro::broker
