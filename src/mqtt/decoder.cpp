/*
 * Cuts MQTT control packets out of a byte stream and turns each into a typed Packet. Decoder::Next
 * measures one packet from its fixed header, waits until all of it is there, then hands the first
 * byte and the exact body to DecodePacket. That function checks the flag bits, switches on the
 * packet type and pulls the fields out through a Reader, which refuses to read past the body.
 * Errors travel back as a Result, and Next records them through fail before it answers Failed.
 */
#include "mqtt/decoder.hpp"

#include <cstring>
#include <string>

namespace quro::mqtt {
namespace {

// Bounds-checked reader over one packet body.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    size_t left() const { return b_.size() - pos_; }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = b_[pos_++];
        return true;
    }
    // Big-endian, as MQTT sends integers: bytes 0x01 0x2C give 300. On failure the position does
    // not move.
    bool u16(uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    // Reads a two-byte length, then that many bytes. If the length exceeds what is left, the
    // prefix has already been consumed, so a caller must give up rather than retry.
    bool str(std::string& s) {
        uint16_t n;
        if (!u16(n) || left() < n) return false;
        s.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    void rest(std::string& s) {
        s.assign(reinterpret_cast<const char*>(b_.data() + pos_), left());
        pos_ = b_.size();
    }

private:
    // A view only: the body must outlive the Reader, while the strings read from it are copies.
    std::span<const uint8_t> b_;
    // Never passes b_.size(), which keeps the unsigned subtraction in left() from wrapping.
    size_t pos_ = 0;
};

Error Malformed(std::string_view what) { return MakeError(std::string("malformed packet: ") + std::string(what)); }

// The protocol name, level and reserved bit are passed on unjudged; only truncation and a will QoS
// of 3 are refused here.
Result<Packet> decodeConnect(Reader& r) {
    Connect c;
    uint8_t flags;
    if (!r.str(c.protocolName) || !r.u8(c.protocolLevel) || !r.u8(flags) || !r.u16(c.keepalive))
        return Malformed("truncated CONNECT variable header");
    // For example, flags 0xCE (1100 1110) mean user name, password, will with QoS 1 and no retain,
    // and clean session.
    c.reservedBit = flags & 0x01;
    c.cleanSession = flags & 0x02;
    c.willFlag = flags & 0x04;
    c.willQos = static_cast<uint8_t>((flags >> 3) & 0x03);
    c.willRetain = flags & 0x20;
    c.passwordFlag = flags & 0x40;
    c.usernameFlag = flags & 0x80;
    // A will QoS of 3 is malformed [MQTT-3.1.2-14].
    if (c.willQos == 3) return Malformed("will QoS 3");
    // The payload has no field tags: the flags alone tell which fields exist, so these reads must
    // keep this order.
    if (!r.str(c.clientId)) return Malformed("truncated client identifier");
    if (c.willFlag && (!r.str(c.willTopic) || !r.str(c.willMessage))) return Malformed("truncated will");
    if (c.usernameFlag && !r.str(c.username)) return Malformed("truncated user name");
    if (c.passwordFlag && !r.str(c.password)) return Malformed("truncated password");
    return Packet(std::move(c));
}

// For packets whose body is just the packet identifier: exactly two bytes, neither fewer nor more.
template <class T>
Result<Packet> decodeId(Reader& r) {
    T p;
    if (!r.u16(p.messageId) || r.left() != 0) return Malformed("bad acknowledgement length");
    return Packet(p);
}

}  // namespace

// The body must end where the packet ends, because PUBLISH, SUBSCRIBE, SUBACK and UNSUBSCRIBE read
// until nothing is left.
Result<Packet> DecodePacket(uint8_t firstByte, std::span<const uint8_t> body) {
    const uint8_t type = firstByte >> 4;
    const uint8_t flags = firstByte & 0x0F;
    Reader r(body);
    // Fixed-header flags that the protocol fixes [MQTT-2.2.2-1, MQTT-2.2.2-2].
    switch (type) {
        case 3:
            break;  // PUBLISH: flags carry DUP, QoS and RETAIN
        // PUBREL, SUBSCRIBE and UNSUBSCRIBE: their whole first bytes are 0x62, 0x82 and 0xA2.
        case 6:
        case 8:
        case 10:
            if (flags != 0x02) return Malformed("invalid fixed-header flags");
            break;
        case 1:
        case 2:
        case 4:
        case 5:
        case 7:
        case 9:
        case 11:
        case 12:
        case 13:
        case 14:
            if (flags != 0) return Malformed("invalid fixed-header flags");
            break;
        default:
            return Malformed("unknown packet type");
    }
    switch (static_cast<PacketType>(type)) {
        case PacketType::Connect:
            return decodeConnect(r);
        case PacketType::Connack: {
            Connack c;
            uint8_t f;
            if (!r.u8(f) || !r.u8(c.returnCode) || r.left() != 0) return Malformed("bad CONNACK length");
            c.sessionPresent = f & 0x01;
            return Packet(c);
        }
        case PacketType::Publish: {
            auto p = std::make_shared<Publish>();
            // First byte 0x3B has flags 1011: DUP set, QoS 1, RETAIN set.
            p->dup = flags & 0x08;
            p->qos = static_cast<uint8_t>((flags >> 1) & 0x03);
            p->retain = flags & 0x01;
            if (!r.str(p->topic)) return Malformed("truncated topic name");
            // QoS 0 carries no identifier; reading one would swallow the first two payload bytes.
            if (p->qos > 0 && !r.u16(p->messageId)) return Malformed("truncated packet identifier");
            r.rest(p->payload);
            return Packet(PublishPtr(std::move(p)));
        }
        case PacketType::Puback:
            return decodeId<Puback>(r);
        case PacketType::Pubrec:
            return decodeId<Pubrec>(r);
        case PacketType::Pubrel:
            return decodeId<Pubrel>(r);
        case PacketType::Pubcomp:
            return decodeId<Pubcomp>(r);
        case PacketType::Unsuback:
            return decodeId<Unsuback>(r);
        case PacketType::Subscribe: {
            Subscribe s;
            if (!r.u16(s.messageId)) return Malformed("truncated packet identifier");
            while (r.left() > 0) {
                std::string topic;
                uint8_t qos;
                if (!r.str(topic) || !r.u8(qos)) return Malformed("truncated subscription");
                // Both lists grow together, only after both reads succeed, so topics[n] always
                // pairs with qoss[n].
                s.topics.push_back(std::move(topic));
                s.qoss.push_back(qos);
            }
            return Packet(std::move(s));
        }
        case PacketType::Suback: {
            Suback s;
            if (!r.u16(s.messageId)) return Malformed("truncated packet identifier");
            uint8_t code;
            while (r.u8(code)) s.returnCodes.push_back(code);
            return Packet(std::move(s));
        }
        case PacketType::Unsubscribe: {
            Unsubscribe u;
            if (!r.u16(u.messageId)) return Malformed("truncated packet identifier");
            while (r.left() > 0) {
                std::string topic;
                if (!r.str(topic)) return Malformed("truncated topic filter");
                u.topics.push_back(std::move(topic));
            }
            return Packet(std::move(u));
        }
        case PacketType::Pingreq:
            if (r.left() != 0) return Malformed("bad PINGREQ length");
            return Packet(Pingreq{});
        case PacketType::Pingresp:
            if (r.left() != 0) return Malformed("bad PINGRESP length");
            return Packet(Pingresp{});
        case PacketType::Disconnect:
            if (r.left() != 0) return Malformed("bad DISCONNECT length");
            return Packet(Disconnect{});
    }
    return Malformed("unknown packet type");
}

// On NeedMore, used and out are untouched and no progress is kept, so the next call must start
// again at the same first byte.
Decoder::Step Decoder::Next(std::span<const uint8_t> in, size_t& used, Packet& out) {
    if (in.size() < 2) return Step::NeedMore;
    // Remaining length: at most four bytes, 7 bits each [MQTT-2.2.3].
    size_t remaining = 0;
    size_t i = 1;
    // Low group first: 0xC1 0x02 gives 65 + (2 << 7) = 321. The i > 4 test precedes the size test,
    // so a fourth byte with its top bit set fails without waiting for a fifth.
    for (int shift = 0;; shift += 7, ++i) {
        if (i > 4) {
            fail(Malformed("remaining length longer than four bytes"));
            return Step::Failed;
        }
        if (i >= in.size()) return Step::NeedMore;
        remaining |= static_cast<size_t>(in[i] & 0x7F) << shift;
        if ((in[i] & 0x80) == 0) break;
    }
    const size_t header = i + 1;
    // The limit counts the fixed header too, and a packet of exactly maxPacket_ bytes passes.
    if (header + remaining > maxPacket_) {
        // Refused on its header alone: nothing of the body is waited for.
        fail(MakeError(Errc::PacketTooLarge, "packet too large: " + std::to_string(header + remaining) +
                                                 " bytes declared, at most " + std::to_string(maxPacket_) + " taken"));
        return Step::Failed;
    }
    if (in.size() < header + remaining) {
        // Refuse a bad first byte early instead of waiting for a body.
        uint8_t type = in[0] >> 4;
        // Only the type is checked early; wrong flags on a known type surface once the body is
        // complete.
        if (type == 0 || type == 15) {
            fail(Malformed("unknown packet type"));
            return Step::Failed;
        }
        return Step::NeedMore;
    }
    auto r = DecodePacket(in[0], in.subspan(header, remaining));
    if (!r.ok()) {
        fail(r.error());
        return Step::Failed;
    }
    out = std::move(r).value();
    // Added to, not assigned, so a caller can total several packets.
    used += header + remaining;
    return Step::Packet;
}

void Decoder::fail(Error err) { held().err = std::move(err); }

// A recorded error blocks the release, so it is not lost with held_.
void Decoder::Shrink() {
    if (held_ && !held_->err && Empty()) {
        held_.reset();
        start_ = 0;
    }
}

}  // namespace quro::mqtt
