// What travels between broker nodes with each message: the exact topic
// name (a subject keeps only what routing needs), the QoS and retain flag,
// the node it came from and its number there (a node whose filters overlap
// gets a message once per filter and delivers it once), and the
// publisher's client id and user name for the message store.
//
// Layout: one version byte (1); one flags byte (bits 0-1 the QoS, bit 2
// retain, the rest 0); the number, 64 bits big-endian; origin, client id,
// user name and topic, each a 16-bit big-endian length and its bytes; the
// payload to the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro::cluster {

struct Envelope {
    std::string origin;
    std::string clientID;
    std::string username;
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    bool retain = false;
    uint64_t seq = 0;  // counts up from 1 per origin

    bool operator==(const Envelope&) const = default;
};

// An envelope's fields as views, for encoding without copying them first.
struct EnvelopeFields {
    std::string_view origin, clientID, username, topic, payload;
    uint8_t qos = 0;
    bool retain = false;
    uint64_t seq = 0;
};

// The bytes of the envelope; nothing when a field is longer than 65,535
// bytes or the QoS is above 2.
std::optional<std::string> EncodeEnvelope(const Envelope& e);
// The same into `out`, replacing what it held (a buffer kept between
// calls); false, and `out` unspecified, where EncodeEnvelope gives nothing.
bool EncodeEnvelopeInto(std::string& out, const EnvelopeFields& e);

// The envelope in the bytes; nothing for anything EncodeEnvelope does not
// make (another version, flags out of range, a length past the end).
std::optional<Envelope> DecodeEnvelope(std::string_view bytes);

}  // namespace quro::cluster
