/*
 * Turns packet records into MQTT wire bytes appended to a string. Each packet's body size is added
 * up first, because the fixed header that carries it goes out ahead of the body and is not patched
 * later. A field added to a packet must therefore be counted in the sum and appended under the
 * same condition. PUBLISH has its own function, so that one shared packet can be written with
 * different flags for each recipient.
 */
#include "mqtt/encoder.hpp"

#include <type_traits>

namespace quro::mqtt {
namespace {

// High byte first, as MQTT orders integers: 0x1234 goes out as 0x12, 0x34.
void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// The prefix has 16 bits, so s must be at most 65,535 bytes. An empty string is written as two
// zero bytes.
void putStr(Bytes& out, std::string_view s) {
    put16(out, static_cast<uint16_t>(s.size()));
    out.append(s);
}

void header(Bytes& out, uint8_t first, size_t remaining) {
    // One type-and-flags byte plus at most four length bytes.
    uint8_t buf[5];
    buf[0] = first;
    size_t n = PutRemainingLength(remaining, buf + 1);
    out.append(reinterpret_cast<const char*>(buf), n + 1);
}

// For packets whose whole body is a message id: the remaining length is always 2 and the packet
// four bytes long.
void idOnly(Bytes& out, uint8_t first, uint16_t id) {
    header(out, first, 2);
    put16(out, id);
}

}  // namespace

// Writes seven bits per byte, lowest group first, with the top bit set when more follow: 321 is 2
// * 128 + 65, so it becomes 0xC1, 0x02. Zero still takes one byte, hence the do-while. out needs
// room for four bytes, and len must not exceed 268,435,455, the most that four groups can hold.
size_t PutRemainingLength(size_t len, uint8_t* out) {
    size_t n = 0;
    do {
        uint8_t b = len & 0x7F;
        len >>= 7;
        if (len > 0) b |= 0x80;
        out[n++] = b;
    } while (len > 0 && n < 4);
    return n;
}

void EncodePublish(const Publish& p, const PublishFlags& f, Bytes& out) {
    const bool withId = f.qos > 0;
    // Topic "a/b" with a 5-byte payload takes 2 + 3 + 2 + 5 = 12 at QoS 1, and 10 at QoS 0, where
    // no message id is sent.
    const size_t remaining = 2 + p.topic.size() + (withId ? 2 : 0) + p.payload.size();
    // QoS 1 with RETAIN gives 0x30 | 0x02 | 0x01 = 0x33.
    const uint8_t first = static_cast<uint8_t>(0x30 | (f.dup ? 0x08 : 0) | ((f.qos & 0x03) << 1) | (f.retain ? 1 : 0));
    // 5 is the largest fixed header, so the appends below cannot reallocate the buffer again.
    out.reserve(out.size() + remaining + 5);
    header(out, first, remaining);
    putStr(out, p.topic);
    if (withId) put16(out, f.messageId);
    out.append(p.payload);
}

void Encode(const Packet& pkt, Bytes& out) {
    std::visit(
        [&out](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Connect>) {
                // The 4 covers level, flags and the two keepalive bytes; each 2 is a string's
                // length prefix. "MQTT" with an empty client id gives 2 + 4 + 4 + 2 + 0 = 12.
                size_t rem = 2 + p.protocolName.size() + 4 + 2 + p.clientId.size();
                if (p.willFlag) rem += 4 + p.willTopic.size() + p.willMessage.size();
                if (p.usernameFlag) rem += 2 + p.username.size();
                if (p.passwordFlag) rem += 2 + p.password.size();
                header(out, static_cast<uint8_t>(0x10 | (p.dup ? 0x08 : 0)), rem);
                putStr(out, p.protocolName);
                out.push_back(static_cast<char>(p.protocolLevel));
                uint8_t flags = static_cast<uint8_t>((p.reservedBit ? 0x01 : 0) | (p.cleanSession ? 0x02 : 0) |
                                                     (p.willFlag ? 0x04 : 0) | ((p.willQos & 0x03) << 3) |
                                                     (p.willRetain ? 0x20 : 0) | (p.passwordFlag ? 0x40 : 0) |
                                                     (p.usernameFlag ? 0x80 : 0));
                out.push_back(static_cast<char>(flags));
                put16(out, p.keepalive);
                putStr(out, p.clientId);
                // The protocol fixes this order: client id, will topic, will message, user name,
                // password. The flags tested here are those that sized rem.
                if (p.willFlag) {
                    putStr(out, p.willTopic);
                    putStr(out, p.willMessage);
                }
                if (p.usernameFlag) putStr(out, p.username);
                if (p.passwordFlag) putStr(out, p.password);
            } else if constexpr (std::is_same_v<T, Connack>) {
                header(out, 0x20, 2);
                out.push_back(static_cast<char>(p.sessionPresent ? 1 : 0));
                out.push_back(static_cast<char>(p.returnCode));
            } else if constexpr (std::is_same_v<T, PublishPtr>) {
                EncodePublish(*p, {p->qos, p->dup, p->retain, p->messageId}, out);
            } else if constexpr (std::is_same_v<T, Puback>) {
                idOnly(out, 0x40, p.messageId);
            } else if constexpr (std::is_same_v<T, Pubrec>) {
                idOnly(out, 0x50, p.messageId);
            } else if constexpr (std::is_same_v<T, Pubrel>) {
                // The low bits 0010 are required by MQTT for PUBREL, and likewise for SUBSCRIBE
                // (0x82) and UNSUBSCRIBE (0xA2).
                idOnly(out, 0x62, p.messageId);
            } else if constexpr (std::is_same_v<T, Pubcomp>) {
                idOnly(out, 0x70, p.messageId);
            } else if constexpr (std::is_same_v<T, Subscribe>) {
                size_t rem = 2;
                // Two length bytes and one QoS byte per filter.
                for (const auto& t : p.topics) rem += 3 + t.size();
                header(out, 0x82, rem);
                put16(out, p.messageId);
                for (size_t i = 0; i < p.topics.size(); ++i) {
                    putStr(out, p.topics[i]);
                    // A filter without a matching entry in qoss is sent with QoS 0, which keeps
                    // the byte count equal to rem.
                    out.push_back(static_cast<char>(i < p.qoss.size() ? p.qoss[i] : 0));
                }
            } else if constexpr (std::is_same_v<T, Suback>) {
                header(out, 0x90, 2 + p.returnCodes.size());
                put16(out, p.messageId);
                for (uint8_t c : p.returnCodes) out.push_back(static_cast<char>(c));
            } else if constexpr (std::is_same_v<T, Unsubscribe>) {
                size_t rem = 2;
                for (const auto& t : p.topics) rem += 2 + t.size();
                header(out, 0xA2, rem);
                put16(out, p.messageId);
                for (const auto& t : p.topics) putStr(out, t);
            } else if constexpr (std::is_same_v<T, Unsuback>) {
                idOnly(out, 0xB0, p.messageId);
            } else if constexpr (std::is_same_v<T, Pingreq>) {
                header(out, 0xC0, 0);
            } else if constexpr (std::is_same_v<T, Pingresp>) {
                header(out, 0xD0, 0);
            } else if constexpr (std::is_same_v<T, Disconnect>) {
                header(out, 0xE0, 0);
            }
        },
        pkt);
}

Bytes Encode(const Packet& p) {
    Bytes out;
    Encode(p, out);
    return out;
}

}  // namespace quro::mqtt
