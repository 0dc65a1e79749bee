/*
 * Packs a publication and its routing details into one byte string for other nodes, and unpacks it
 * with strict checks. Encoding tests the limits before it writes anything; decoding eats the input
 * from the front, one part after another, so both sides must keep the same field order.
 */
#include "cluster/envelope.hpp"

namespace quro::cluster {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kQosMask = 0x03;
constexpr uint8_t kRetain = 0x04;
constexpr size_t kMaxField = 0xFFFF;

void putField(std::string& out, std::string_view field) {
    out.push_back(static_cast<char>(field.size() >> 8));
    out.push_back(static_cast<char>(field.size() & 0xFF));
    out.append(field);
}

bool takeField(std::string_view& in, std::string& field) {
    if (in.size() < 2) return false;
    // Going through uint8_t keeps bytes above 127 from turning negative where char is signed: 0x01
    // 0x2C gives 1 * 256 + 44 = 300.
    const size_t n = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
    if (in.size() - 2 < n) return false;
    field.assign(in.substr(2, n));
    in.remove_prefix(2 + n);
    return true;
}

}  // namespace

bool EncodeEnvelopeInto(std::string& out, const EnvelopeFields& e) {
    if (e.qos > 2) return false;
    // The payload is left out of this check because it carries no length: it simply runs to the
    // end.
    for (std::string_view f : {e.origin, e.clientID, e.username, e.topic})
        if (f.size() > kMaxField) return false;
    out.clear();
    out.reserve(2 + 8 + 8 + e.origin.size() + e.clientID.size() + e.username.size() + e.topic.size() +
                e.payload.size());
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(e.qos | (e.retain ? kRetain : 0)));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(e.seq >> shift & 0xFF));
    putField(out, e.origin);
    putField(out, e.clientID);
    putField(out, e.username);
    putField(out, e.topic);
    out.append(e.payload);
    return true;
}

std::optional<std::string> EncodeEnvelope(const Envelope& e) {
    std::string out;
    if (!EncodeEnvelopeInto(out, {e.origin, e.clientID, e.username, e.topic, e.payload, e.qos, e.retain, e.seq}))
        return std::nullopt;
    return out;
}

std::optional<Envelope> DecodeEnvelope(std::string_view in) {
    if (in.size() < 2 || static_cast<uint8_t>(in[0]) != kVersion) return std::nullopt;
    const auto flags = static_cast<uint8_t>(in[1]);
    // QoS 3 fits the two bits but is refused here, as is a byte with a higher bit set, such as
    // 0x08.
    if ((flags & ~(kQosMask | kRetain)) != 0 || (flags & kQosMask) > 2) return std::nullopt;
    in.remove_prefix(2);
    if (in.size() < 8) return std::nullopt;
    Envelope e;
    e.qos = flags & kQosMask;
    e.retain = (flags & kRetain) != 0;
    for (int i = 0; i < 8; ++i) e.seq = e.seq << 8 | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    in.remove_prefix(8);
    if (!takeField(in, e.origin) || !takeField(in, e.clientID) || !takeField(in, e.username) || !takeField(in, e.topic))
        return std::nullopt;
    e.payload.assign(in);
    return e;
}

}  // namespace quro::cluster
