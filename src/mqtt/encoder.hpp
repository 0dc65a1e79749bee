// MQTT 3.1.1 encoder: each packet becomes one contiguous run of bytes,
// appended to the caller's buffer so that several packets queued for one
// socket can go out in a single write.
#pragma once

#include <cstdint>
#include <string>

#include "mqtt/packet.hpp"

namespace quro::mqtt {

using Bytes = std::string;

void Encode(const Packet& p, Bytes& out);
Bytes Encode(const Packet& p);

// A PUBLISH with its QoS, DUP, RETAIN and message id given per recipient;
// the topic and payload come from the shared packet.
struct PublishFlags {
    uint8_t qos = 0;
    bool dup = false;
    bool retain = false;
    uint16_t messageId = 0;
};
void EncodePublish(const Publish& p, const PublishFlags& f, Bytes& out);

// Encodes the variable-length remaining length; returns the bytes written (1..4).
size_t PutRemainingLength(size_t len, uint8_t* out);

}  // namespace quro::mqtt
