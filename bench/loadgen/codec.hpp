// Minimal MQTT 3.1.1 packet encoder/decoder for the load generator.
//
// Deliberately independent of the broker's own codec (src/mqtt): the bench
// must keep measuring the broker from the outside, with its own view of the
// wire format.  Only what a client sends and receives is covered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlg::mqtt {

// The values are the wire values: put_fixed_header shifts them into the top four bits of the first
// byte, and next_frame casts those bits back only after checking that they lie in 1 to 14.
enum class Type : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// Largest value the 4-byte remaining-length field can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

// ---------------------------------------------------------------- encoding

namespace detail {

inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// MQTT sends integers high byte first, so 600 (0x0258) goes out as 0x02, 0x58; get_u16 reverses
// this.
inline void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

inline void put_str(std::string& out, std::string_view s) {
    put_u16(out, static_cast<std::uint16_t>(s.size()));
    out.append(s);
}

// Writes seven bits per byte, lowest group first, with the top bit set while more bytes follow.
// 200 becomes 0xC8 (72 with 0x80 added), then 0x01. The do-while makes a length of 0 still produce
// its one byte.
inline void put_remaining_length(std::string& out, std::size_t len) {
    do {
        auto byte = static_cast<std::uint8_t>(len % 128);
        len /= 128;
        if (len > 0) byte |= 0x80;
        put_u8(out, byte);
    } while (len > 0);
}

inline void put_fixed_header(std::string& out, Type t, std::uint8_t flags, std::size_t remaining) {
    put_u8(out, static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 4) | (flags & 0x0f)));
    put_remaining_length(out, remaining);
}

}  // namespace detail

struct Will {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 0;
    bool retain = false;
};

struct ConnectOptions {
    std::string client_id;
    std::uint16_t keepalive = 600;
    bool clean_session = true;
    std::optional<Will> will;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// The remaining length precedes the fields on the wire, so it is summed first; an optional field
// must be counted, flagged and written under the same condition. With client id "ab" and username
// "u", rem is 10 + 2 + 2 + 2 + 1 = 17.
inline void encode_connect(std::string& out, const ConnectOptions& o) {
    using namespace detail;
    // The 10 covers the protocol name with its length prefix (6), the level (1), the flags (1) and
    // the keepalive (2).
    std::size_t rem = 10 + 2 + o.client_id.size();
    if (o.will) rem += 2 + o.will->topic.size() + 2 + o.will->payload.size();
    if (o.username) rem += 2 + o.username->size();
    if (o.password) rem += 2 + o.password->size();

    std::uint8_t flags = 0;
    if (o.clean_session) flags |= 0x02;
    if (o.will) {
        flags |= 0x04;
        // The will QoS occupies bits 3 and 4, so QoS 1 adds 0x08 and QoS 2 adds 0x10.
        flags |= static_cast<std::uint8_t>((o.will->qos & 0x03) << 3);
        if (o.will->retain) flags |= 0x20;
    }
    if (o.password) flags |= 0x40;
    if (o.username) flags |= 0x80;

    put_fixed_header(out, Type::Connect, 0, rem);
    put_str(out, "MQTT");
    put_u8(out, 4);  // protocol level 3.1.1
    put_u8(out, flags);
    put_u16(out, o.keepalive);
    put_str(out, o.client_id);
    // MQTT fixes the order client id, will topic, will payload, username, password; the flags tell
    // the receiver which of them are present.
    if (o.will) {
        put_str(out, o.will->topic);
        put_str(out, o.will->payload);
    }
    if (o.username) put_str(out, *o.username);
    if (o.password) put_str(out, *o.password);
}

// At QoS 0 the packet has no id field, so packet_id is ignored. For topic "a/b", a 5-byte payload
// and QoS 1, rem is 2 + 3 + 5 + 2 = 12 and the flags are 0x02.
inline void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos,
                           bool retain, bool dup, std::uint16_t packet_id) {
    using namespace detail;
    std::size_t rem = 2 + topic.size() + payload.size() + (qos > 0 ? 2 : 0);
    std::uint8_t flags = static_cast<std::uint8_t>((qos & 0x03) << 1);
    if (retain) flags |= 0x01;
    if (dup) flags |= 0x08;
    put_fixed_header(out, Type::Publish, flags, rem);
    put_str(out, topic);
    if (qos > 0) put_u16(out, packet_id);
    // The payload carries no length prefix; a receiver takes whatever the remaining length leaves
    // after the topic and id.
    out.append(payload);
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: a packet id and nothing else.
inline void encode_ack(std::string& out, Type t, std::uint16_t packet_id) {
    using namespace detail;
    // MQTT requires flag bits 0010 on PUBREL and 0000 on the other acknowledgements;
    // parse_packet_id checks the same rule.
    put_fixed_header(out, t, t == Type::Pubrel ? 0x02 : 0x00, 2);
    put_u16(out, packet_id);
}

struct Subscription {
    std::string filter;
    std::uint8_t qos = 0;
};

inline void encode_subscribe(std::string& out, std::uint16_t packet_id, std::span<const Subscription> subs) {
    using namespace detail;
    std::size_t rem = 2;
    // Each entry takes a length prefix, the filter and one QoS byte, so a single filter "a/#"
    // makes rem 2 + 2 + 3 + 1 = 8.
    for (const auto& s : subs) rem += 2 + s.filter.size() + 1;
    put_fixed_header(out, Type::Subscribe, 0x02, rem);
    put_u16(out, packet_id);
    for (const auto& s : subs) {
        put_str(out, s.filter);
        put_u8(out, s.qos & 0x03);
    }
}

inline void encode_unsubscribe(std::string& out, std::uint16_t packet_id, std::span<const std::string> filters) {
    using namespace detail;
    std::size_t rem = 2;
    // Unlike SUBSCRIBE, no QoS byte follows a filter, so an entry is only the prefix and the text.
    for (const auto& f : filters) rem += 2 + f.size();
    put_fixed_header(out, Type::Unsubscribe, 0x02, rem);
    put_u16(out, packet_id);
    for (const auto& f : filters) put_str(out, f);
}

inline void encode_pingreq(std::string& out) { detail::put_fixed_header(out, Type::Pingreq, 0, 0); }

inline void encode_disconnect(std::string& out) { detail::put_fixed_header(out, Type::Disconnect, 0, 0); }

// ---------------------------------------------------------------- decoding

struct Frame {
    Type type{};
    std::uint8_t flags = 0;
    // Points into the buffer given to next_frame, so it is valid only while those bytes stay in
    // place.
    std::span<const std::uint8_t> body;
};

enum class FrameStatus { Ok, NeedMore, Malformed, TooLarge };

// Splits one packet off the front of `in`.  On Ok, `frame` views into `in`
// and `consumed` is the packet's full size.  On NeedMore, `consumed` is the
// full size of the packet when its header is already complete (so the caller
// can size its buffer), or 0 when even the header is incomplete.
inline FrameStatus next_frame(std::span<const std::uint8_t> in, std::size_t max_packet, Frame& frame,
                              std::size_t& consumed) {
    consumed = 0;
    if (in.size() < 2) return FrameStatus::NeedMore;
    std::size_t len = 0;
    std::size_t mult = 1;
    std::size_t pos = 1;
    // Decodes the remaining length with mult as the weight of the next seven bits: 0xC8, 0x01
    // gives 72 + 1 * 128 = 200 and leaves pos at 3, the start of the body.
    for (;;) {
        if (pos >= in.size()) return FrameStatus::NeedMore;
        // The length has at most four bytes, at positions 1 to 4; needing a fifth means the fourth
        // still had its continuation bit set.
        if (pos > 4) return FrameStatus::Malformed;
        const std::uint8_t b = in[pos++];
        len += static_cast<std::size_t>(b & 0x7f) * mult;
        if ((b & 0x80) == 0) break;
        mult *= 128;
    }
    const std::size_t total = pos + len;
    // Tested before asking for more data, so the caller is not told to grow its buffer beyond
    // max_packet.
    if (total > max_packet) return FrameStatus::TooLarge;
    const std::uint8_t type = in[0] >> 4;
    if (type < 1 || type > 14) return FrameStatus::Malformed;
    if (in.size() < total) {
        consumed = total;
        return FrameStatus::NeedMore;
    }
    frame.type = static_cast<Type>(type);
    frame.flags = in[0] & 0x0f;
    frame.body = in.subspan(pos, len);
    consumed = total;
    return FrameStatus::Ok;
}

namespace detail {

// Does no bounds check; callers must first make sure that at + 1 is inside b.
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace detail

struct Connack {
    bool session_present = false;
    std::uint8_t code = 0;
};

inline bool parse_connack(const Frame& f, Connack& out) {
    if (f.type != Type::Connack || f.flags != 0 || f.body.size() != 2) return false;
    // Only bit 0, session present, may be set in the first byte; the other seven are reserved as
    // zero.
    if ((f.body[0] & 0xfe) != 0) return false;
    out.session_present = (f.body[0] & 0x01) != 0;
    out.code = f.body[1];
    return true;
}

struct PublishView {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t packet_id = 0;
};

// Fills out as it goes, so its contents mean something only when the result is true. The topic and
// payload are views into the frame's buffer, not copies.
inline bool parse_publish(const Frame& f, PublishView& out) {
    if (f.type != Type::Publish) return false;
    out.qos = (f.flags >> 1) & 0x03;
    out.retain = (f.flags & 0x01) != 0;
    out.dup = (f.flags & 0x08) != 0;
    if (out.qos == 3) return false;
    const auto& b = f.body;
    if (b.size() < 2) return false;
    const std::size_t tlen = detail::get_u16(b, 0);
    std::size_t pos = 2 + tlen;
    if (b.size() < pos) return false;
    out.topic = std::string_view(reinterpret_cast<const char*>(b.data()) + 2, tlen);
    if (out.qos > 0) {
        if (b.size() < pos + 2) return false;
        out.packet_id = detail::get_u16(b, pos);
        // MQTT reserves packet id 0, so a QoS 1 or 2 message carrying it is rejected.
        if (out.packet_id == 0) return false;
        pos += 2;
    } else {
        out.packet_id = 0;
    }
    out.payload = std::string_view(reinterpret_cast<const char*>(b.data()) + pos, b.size() - pos);
    return true;
}

// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK.
inline bool parse_packet_id(const Frame& f, std::uint16_t& id) {
    // The type itself is not checked beyond choosing the flags, so the caller must already have
    // dispatched on f.type.
    const std::uint8_t want_flags = f.type == Type::Pubrel ? 0x02 : 0x00;
    if (f.flags != want_flags || f.body.size() != 2) return false;
    id = detail::get_u16(f.body, 0);
    return true;
}

struct SubackView {
    std::uint16_t packet_id = 0;
    std::span<const std::uint8_t> codes;  // 0..2 granted QoS, 0x80 failure
};

inline bool parse_suback(const Frame& f, SubackView& out) {
    // Three bytes are the minimum: the packet id and at least one return code. The code values are
    // passed on unchecked.
    if (f.type != Type::Suback || f.flags != 0 || f.body.size() < 3) return false;
    out.packet_id = detail::get_u16(f.body, 0);
    out.codes = f.body.subspan(2);
    return true;
}

inline bool is_empty_packet(const Frame& f) { return f.flags == 0 && f.body.empty(); }

}  // namespace qlg::mqtt
