// Codec tests: wire images, round trips, the incremental decoder at every
// split point, malformed input, CONNECT return codes and text checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "mqtt/decoder.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"

// The largest single allocation since the last reset: shows that the decoder
// reserves nothing for a length that has only been declared.
static std::atomic<size_t> gLargestAlloc{0};

// clang's ThreadSanitizer runtime links its own operator new statically, so
// it cannot be replaced there; the allocation check is skipped in that build.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QURO_NO_NEW_COUNTER 1
#endif
#endif

#ifndef QURO_NO_NEW_COUNTER
// Kept out of line: inlined, GCC takes the free() for a mismatched delete.
[[gnu::noinline]] void* operator new(size_t n) {
    // Relaxed ordering is enough because the counter stands alone: no other memory is published
    // through it, and the tests need just its numeric value.
    size_t seen = gLargestAlloc.load(std::memory_order_relaxed);
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the loop
    // ends either when n is stored or when another thread has already recorded at least n. With 40
    // recorded and n = 100, the exchange stores 100; if 200 slips in first, `seen` becomes 200 and
    // the loop stops.
    while (n > seen && !gLargestAlloc.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would then be reported as bad_alloc although memory is
    // left. Asking for one byte keeps a zero-sized new returning a real pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free. Replacing one side alone would mix two allocators.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace quro::mqtt {
namespace {

using Wire = std::vector<uint8_t>;

// The span borrows the string's bytes. A temporary such as AsSpan(Encode(p)) lives until the end
// of the full expression, so it may be passed straight into a call but must not be kept in a
// variable.
std::span<const uint8_t> AsSpan(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// The range constructor copies by length, so zero bytes inside a wire image survive.
std::string AsString(const Wire& w) { return std::string(w.begin(), w.end()); }

// Field-wise equality of the packet records.
auto Fields(const Connect& c) {
    // std::tie yields a tuple of references, so comparing copies no strings, and the result is
    // valid only while the packet lives. A field missing from this list would be ignored by Same,
    // and a codec error in it would go unnoticed.
    return std::tie(c.dup, c.protocolName, c.protocolLevel, c.usernameFlag, c.passwordFlag, c.willRetain, c.willQos,
                    c.willFlag, c.cleanSession, c.reservedBit, c.keepalive, c.clientId, c.willTopic, c.willMessage,
                    c.username, c.password);
}
auto Fields(const Connack& c) { return std::tie(c.sessionPresent, c.returnCode); }
// Compares what the pointers refer to, not the pointers: a decoded PUBLISH is a different object
// from the expected one. The pointer must not be null.
auto Fields(const PublishPtr& p) { return std::tie(p->dup, p->qos, p->retain, p->topic, p->messageId, p->payload); }
auto Fields(const Puback& p) { return std::tie(p.messageId); }
auto Fields(const Pubrec& p) { return std::tie(p.messageId); }
auto Fields(const Pubrel& p) { return std::tie(p.messageId); }
auto Fields(const Pubcomp& p) { return std::tie(p.messageId); }
auto Fields(const Subscribe& s) { return std::tie(s.messageId, s.topics, s.qoss); }
auto Fields(const Suback& s) { return std::tie(s.messageId, s.returnCodes); }
auto Fields(const Unsubscribe& u) { return std::tie(u.messageId, u.topics); }
auto Fields(const Unsuback& u) { return std::tie(u.messageId); }
// Packets without fields give empty tuples, which compare equal, so for these kinds the index
// check in Same decides alone.
auto Fields(const Pingreq&) { return std::tuple<>(); }
auto Fields(const Pingresp&) { return std::tuple<>(); }
auto Fields(const Disconnect&) { return std::tuple<>(); }

bool Same(const Packet& a, const Packet& b) {
    // Must come before the visit: std::get below throws bad_variant_access when b holds another
    // alternative than a.
    if (a.index() != b.index()) return false;
    // Visits a alone and takes the matching alternative out of b by a's decayed type. The overload
    // of Fields is then picked by that type, so a new packet kind does not compile here until it
    // has one.
    return std::visit([&b](const auto& x) { return Fields(x) == Fields(std::get<std::decay_t<decltype(x)>>(b)); }, a);
}

// A QoS 0 PUBLISH has no message id on the wire, so leave id at 0 for packets that are compared
// after decoding; another value would be lost and the comparison would fail.
Packet Pub(std::string topic, std::string payload, uint8_t qos = 0, uint16_t id = 0, bool dup = false,
           bool retain = false) {
    auto p = std::make_shared<Publish>();
    p->topic = std::move(topic);
    p->payload = std::move(payload);
    p->qos = qos;
    p->messageId = id;
    p->dup = dup;
    p->retain = retain;
    return PublishPtr(std::move(p));
}

Connect MinimalConnect() {
    Connect c;
    c.protocolName = "MQTT";
    c.protocolLevel = 4;
    c.cleanSession = true;
    c.keepalive = 60;
    c.clientId = "c1";
    return c;
}

Connect FullConnect() {
    Connect c = MinimalConnect();
    c.cleanSession = false;
    // Together with the user name and password flags below, these settings make the flags byte
    // 0xF4: 0x80 user name, 0x40 password, 0x20 will retain, 2 << 3 = 0x10 will QoS, 0x04 will.
    // Clean session is off, so bit 1 stays clear.
    c.willFlag = true;
    c.willQos = 2;
    c.willRetain = true;
    c.willTopic = "will/t";
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "bye". The password below starts with a NUL and needs its length for the same
    // reason.
    c.willMessage = std::string("bye\0!", 5);
    c.usernameFlag = true;
    c.username = "user";
    c.passwordFlag = true;
    c.password = std::string("\x00\xFFpw", 4);
    return c;
}

// topics and qoss run in parallel: filter i is requested with qoss[i], so both lists must have the
// same length.
Subscribe Sub(uint16_t id, std::vector<std::string> topics, std::vector<uint8_t> qoss) {
    Subscribe s;
    s.messageId = id;
    s.topics = std::move(topics);
    s.qoss = std::move(qoss);
    return s;
}

Unsubscribe Unsub(uint16_t id, std::vector<std::string> topics) {
    Unsubscribe u;
    u.messageId = id;
    u.topics = std::move(topics);
    return u;
}

// One packet of every kind, plus the interesting variants.
std::vector<Packet> SamplePackets() {
    // Two tests lean on this list. RoundTripsEveryPacketKind fails if one of the 14 kinds is
    // absent, and StoppingKeepsTheRestForALaterFeed needs a first packet longer than 3 bytes,
    // because it feeds a 3-byte prefix and expects that to be held back.
    return {
        MinimalConnect(),
        FullConnect(),
        Connack{true, 5},
        Pub("a/b", "hello"),
        Pub("a/b", "", 1, 0xBEEF),
        Pub("", std::string(300, 'x'), 2, 7, true, true),
        Puback{1},
        Pubrec{0xFFFF},
        Pubrel{2},
        Pubcomp{3},
        Sub(10, {"a/+", "b/#", "$share/g/c"}, {0, 1, 2}),
        Suback{10, {0, 1, 2, QosFailure}},
        Unsub(11, {"a/+", "中文/主题"}),
        Unsuback{11},
        Pingreq{},
        Pingresp{},
        Disconnect{},
    };
}

struct Outcome {
    // Packets delivered before an error stay here, so a test can check both the fault and what
    // came out ahead of it.
    std::vector<Packet> packets;
    Error err;
};

Error FeedInto(Decoder& d, std::span<const uint8_t> in, std::vector<Packet>& out) {
    // Returning true lets the decoder go on to the next packet. Packets are appended to `out`, so
    // repeated calls with the same vector collect the results of several feeds.
    return d.Feed(in, [&out](Packet&& p) {
        out.push_back(std::move(p));
        return true;
    });
}

// The default limit admits the largest packet the format can express: one type byte and four
// length bytes on top of the maximum remaining length.
Outcome DecodeAll(std::span<const uint8_t> in, size_t maxPacket = kMaxRemainingLength + 5) {
    // The decoder lives for this one call, so an incomplete packet at the end of the input is
    // dropped without an error. Callers notice it by comparing the packet list as well.
    Decoder d(maxPacket);
    Outcome o;
    o.err = FeedInto(d, in, o.packets);
    return o;
}

void ExpectSamePackets(const std::vector<Packet>& got, const std::vector<Packet>& want) {
    // A size mismatch leaves this helper at once, which keeps the indexing below in range. It does
    // not leave the calling test, which carries on with its next statement.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(Same(got[i], want[i])) << "packet " << i << " (" << NameOf(want[i]) << ")";
}

// --- Wire images ---------------------------------------------------------

struct WireCase {
    const char* name;
    Packet packet;
    Wire wire;
};

TEST(MqttCodec, EncodesAndDecodesWireImages) {
    const std::vector<WireCase> cases = {
        {"CONNECT",
         MinimalConnect(),
         {
             0x10, 0x0E,                      // CONNECT, remaining length 14
             0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
             0x04,                            // protocol level
             0x02,                            // flags: clean session
             0x00, 0x3C,                      // keep-alive 60
             0x00, 0x02, 'c', '1',            // client id
         }},
        {"CONNECT with will, user name and password",
         FullConnect(),
         {
             0x10, 0x29,                                   // CONNECT, remaining length 41
             0x00, 0x04, 'M',  'Q',  'T', 'T',             // protocol name
             0x04,                                         // protocol level
             0xF4,                                         // user, password, will retain, will QoS 2, will
             0x00, 0x3C,                                   // keep-alive 60
             0x00, 0x02, 'c',  '1',                        // client id
             0x00, 0x06, 'w',  'i',  'l', 'l',  '/', 't',  // will topic
             0x00, 0x05, 'b',  'y',  'e', 0x00, '!',       // will message
             0x00, 0x04, 'u',  's',  'e', 'r',             // user name
             0x00, 0x04, 0x00, 0xFF, 'p', 'w',             // password
         }},
        {"CONNACK",
         Connack{true, 5},
         {
             0x20, 0x02,  // CONNACK, remaining length 2
             0x01,        // session present
             0x05,        // return code
         }},
        {"PUBLISH QoS 1",
         Pub("a/b", "hi", 1, 0x1234, false, true),
         {
             0x33, 0x09,                 // PUBLISH QoS 1 RETAIN, remaining length 9
             0x00, 0x03, 'a', '/', 'b',  // topic
             0x12, 0x34,                 // message id
             'h', 'i',                   // payload
         }},
        {"PUBLISH QoS 0",
         Pub("t", "", 0, 0, true, false),
         {
             0x38, 0x03,       // PUBLISH DUP QoS 0, remaining length 3
             0x00, 0x01, 't',  // topic, no message id, empty payload
         }},
        {"PUBREL",
         Pubrel{0x0102},
         {
             0x62, 0x02,  // PUBREL (flags 0010), remaining length 2
             0x01, 0x02,  // message id
         }},
        {"SUBSCRIBE",
         Sub(0x0A0B, {"a/#", "b"}, {1, 2}),
         {
             0x82, 0x0C,                       // SUBSCRIBE (flags 0010), remaining length 12
             0x0A, 0x0B,                       // message id
             0x00, 0x03, 'a', '/', '#', 0x01,  // filter, QoS 1
             0x00, 0x01, 'b', 0x02,            // filter, QoS 2
         }},
        {"SUBACK",
         Suback{5, {0x00, 0x80}},
         {
             0x90, 0x04,  // SUBACK, remaining length 4
             0x00, 0x05,  // message id
             0x00, 0x80,  // return codes
         }},
        {"UNSUBSCRIBE",
         Unsub(6, {"x"}),
         {
             0xA2, 0x05,       // UNSUBSCRIBE (flags 0010), remaining length 5
             0x00, 0x06,       // message id
             0x00, 0x01, 'x',  // filter
         }},
        {"PINGREQ", Pingreq{}, {0xC0, 0x00}},
        {"PINGRESP", Pingresp{}, {0xD0, 0x00}},
        {"DISCONNECT", Disconnect{}, {0xE0, 0x00}},
    };
    // The encoder and the decoder are each held against the same hand-written bytes. A round trip
    // alone would miss an error that both share, such as swapped bytes in a message id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.packet), AsString(c.wire));
        Outcome o = DecodeAll(c.wire);
        EXPECT_FALSE(o.err) << o.err.text();
        ExpectSamePackets(o.packets, {c.packet});
    }
}

TEST(MqttCodec, RoundTripsEveryPacketKind) {
    // The sizes below subtract 3 because topic "t" takes two length bytes and one character, and
    // QoS 0 adds no message id. For 128 the payload is 125 bytes, giving a remaining length of
    // exactly 128, the first that needs two bytes.
    std::vector<Packet> packets = SamplePackets();
    // Payloads that put the remaining length at the one/two and two/three byte edges.
    for (size_t rem : {127u, 128u, 16383u, 16384u}) packets.push_back(Pub("t", std::string(rem - 3, 'p')));
    // Indexed by the position of the packet's type in the variant, so the size must match the
    // number of packet kinds.
    bool seen[14] = {};
    for (const auto& p : packets) {
        SCOPED_TRACE(std::string(NameOf(p)));
        seen[p.index()] = true;
        // The encoded string is a temporary that lasts until DecodeAll has returned, so the span
        // stays valid for the whole decode.
        Outcome o = DecodeAll(AsSpan(Encode(p)));
        EXPECT_FALSE(o.err) << o.err.text();
        ExpectSamePackets(o.packets, {p});
    }
    for (size_t i = 0; i < 14; ++i) EXPECT_TRUE(seen[i]) << "no sample of kind " << i + 1;
}

TEST(MqttCodec, RemainingLengthEdges) {
    // Values sit on both sides of each step in encoded length. A byte holds seven bits, lowest
    // group first, and its top bit says that another follows: 128 is 0x80, 0x01 (0 + 1 * 128), and
    // 16384 is 0x80, 0x80, 0x01 (1 * 128 * 128).
    const std::vector<std::pair<size_t, Wire>> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {kMaxRemainingLength, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& [len, want] : cases) {
        // Four bytes are the most the encoding uses, reached from 2097152 up to
        // kMaxRemainingLength. The returned count tells how many were written; the rest of the
        // array is uninitialised and must not be read.
        uint8_t buf[4];
        size_t n = PutRemainingLength(len, buf);
        EXPECT_EQ(Wire(buf, buf + n), want) << len;
    }
}

// --- The incremental decoder ---------------------------------------------

std::string SampleStream() {
    std::string s;
    // This form of Encode appends, so the packets lie back to back in the order of SamplePackets,
    // which tests call again to get the expected list.
    for (const auto& p : SamplePackets()) Encode(p, s);
    return s;
}

TEST(MqttDecoder, SeveralPacketsInOneFeed) {
    Outcome o = DecodeAll(AsSpan(SampleStream()));
    EXPECT_FALSE(o.err) << o.err.text();
    ExpectSamePackets(o.packets, SamplePackets());
}

TEST(MqttDecoder, EverySplitPointGivesTheSamePackets) {
    const std::string stream = SampleStream();
    const auto all = AsSpan(stream);
    const auto want = SamplePackets();
    // Runs up to and including the full size, so an empty first feed and an empty second feed are
    // covered along with cuts inside headers, lengths and bodies.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A fresh decoder for each cut keeps bytes left over from one split from affecting the
        // next.
        Decoder d;
        std::vector<Packet> got;
        ASSERT_FALSE(FeedInto(d, all.first(cut), got));
        ASSERT_FALSE(FeedInto(d, all.subspan(cut), got));
        // After the last byte no partial packet may remain; leftovers would mean that a length was
        // miscounted even though the packets looked right.
        EXPECT_TRUE(d.Empty());
        ExpectSamePackets(got, want);
    }
}

TEST(MqttDecoder, OneByteAtATime) {
    const std::string stream = SampleStream();
    Decoder d;
    std::vector<Packet> got;
    for (size_t i = 0; i < stream.size(); ++i) ASSERT_FALSE(FeedInto(d, AsSpan(stream).subspan(i, 1), got)) << i;
    EXPECT_TRUE(d.Empty());
    ExpectSamePackets(got, SamplePackets());
}

TEST(MqttDecoder, StoppingKeepsTheRestForALaterFeed) {
    const std::string stream = SampleStream();
    const auto all = AsSpan(stream);
    const auto want = SamplePackets();
    // Needed to tell how many bytes must remain once the first packet has been handed out.
    const size_t firstLen = Encode(want[0]).size();
    // prefix 0: the stop happens while decoding straight from the caller's
    // bytes; prefix 3: while decoding from the decoder's own buffer.
    for (size_t prefix : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(prefix);
        Decoder d;
        std::vector<Packet> got;
        ASSERT_FALSE(FeedInto(d, all.first(prefix), got));
        // Three bytes do not complete the CONNECT, so they are held and nothing has been delivered
        // yet.
        EXPECT_EQ(d.Buffered(), prefix);
        int calls = 0;
        // Returning false stops the feed after this packet. The packet itself counts as delivered
        // and is not handed out again, while the bytes behind it stay in the decoder.
        Error e = d.Feed(all.subspan(prefix), [&](Packet&& p) {
            ++calls;
            got.push_back(std::move(p));
            return false;
        });
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(calls, 1);
        // The same count holds for both prefixes, since a buffered prefix belongs to the first
        // packet and is used up with it.
        EXPECT_EQ(d.Buffered(), all.size() - firstLen);
        // An empty Feed hands out what was kept, in order.
        ASSERT_FALSE(FeedInto(d, {}, got));
        EXPECT_TRUE(d.Empty());
        ExpectSamePackets(got, want);
    }
}

TEST(MqttDecoder, StoppingAfterEveryPacket) {
    // Enough kept bytes that the decoder compacts its buffer on the way.
    std::string stream;
    // Each PUBACK takes 4 bytes, so about 12000 bytes are waiting when the one-at-a-time draining
    // starts.
    for (uint16_t id = 1; id <= 3000; ++id) Encode(Puback{id}, stream);
    const std::string last = Encode(Pub("t", "tail", 1, 3001));
    // The 5 bytes end right after the topic and before the message id: fixed header 2, topic
    // length 2, "t" 1. The PUBLISH therefore stays incomplete until the rest is fed at the end.
    stream += last.substr(0, 5);
    Decoder d;
    std::vector<uint16_t> ids;
    // std::get throws for anything but a PUBACK, so a PUBLISH delivered too early from its partial
    // bytes would fail the test here.
    auto takeOne = [&ids](Packet&& p) {
        ids.push_back(std::get<Puback>(p).messageId);
        return false;
    };
    // The first call brings in the whole stream and takes one packet; each empty feed after it
    // takes one more. The loop ends at 5 bytes, which is exactly the partial PUBLISH.
    ASSERT_FALSE(d.Feed(AsSpan(stream), takeOne));
    while (d.Buffered() > 5) ASSERT_FALSE(d.Feed({}, takeOne));
    ASSERT_EQ(ids.size(), 3000u);
    for (uint16_t id = 1; id <= 3000; ++id) ASSERT_EQ(ids[id - 1], id);
    std::vector<Packet> got;
    // Completing the tail shows that its first 5 bytes were kept intact while the packets before
    // it were consumed.
    ASSERT_FALSE(FeedInto(d, AsSpan(last).subspan(5), got));
    ExpectSamePackets(got, {Pub("t", "tail", 1, 3001)});
    EXPECT_TRUE(d.Empty());
}

TEST(MqttDecoder, NewBytesFollowTheKeptOnes) {
    // Stopping after the first packet leaves the second one buffered. The next feed must then put
    // packet 2 ahead of packet 3, although 3 arrives whole in the caller's bytes.
    const std::string a = Encode(Puback{1}) + Encode(Puback{2});
    const std::string b = Encode(Puback{3});
    Decoder d;
    std::vector<Packet> got;
    ASSERT_FALSE(d.Feed(AsSpan(a), [&](Packet&& p) {
        got.push_back(std::move(p));
        return false;
    }));
    ASSERT_FALSE(FeedInto(d, AsSpan(b), got));
    ExpectSamePackets(got, {Puback{1}, Puback{2}, Puback{3}});
}

struct BadCase {
    const char* name;
    Wire wire;
};

TEST(MqttDecoder, MalformedInputIsAnError) {
    // Where a value is at fault, the rest of the packet is well formed, so no other check can
    // account for the error. For will QoS 3 the flags are 0x1E = 0x18 + 0x04 + 0x02, and the body
    // fills its 19 bytes: 10 up to the keep-alive, 4 client id, 3 will topic, 2 empty will
    // message.
    const std::vector<BadCase> cases = {
        {"remaining length of five bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"topic length past the packet",
         {
             0x30, 0x04,            // PUBLISH, remaining length 4
             0x00, 0x05, 'a', 'b',  // topic of length 5, two bytes present
         }},
        {"protocol name past the packet", {0x10, 0x04, 0x00, 0x04, 'M', 'Q'}},
        {"CONNECT without keep-alive", {0x10, 0x08, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02}},
        {"CONNECT user name flag without user name",
         {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}},
        {"CONNECT will flag without will",
         {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}},
        {"CONNECT will QoS 3",
         {
             0x10, 0x13,                        // CONNECT, remaining length 19
             0x00, 0x04, 'M', 'Q',  'T',  'T',  // protocol name
             0x04,                              // level
             0x1E,                              // will QoS 3, will, clean session
             0x00, 0x3C,                        // keep-alive
             0x00, 0x02, 'c', '1',              // client id
             0x00, 0x01, 't', 0x00, 0x00,       // will topic, empty will message
         }},
        {"PUBLISH QoS 1 without message id", {0x32, 0x04, 0x00, 0x01, 't', 0x01}},
        {"PUBACK without message id", {0x40, 0x01, 0x00}},
        {"SUBSCRIBE without message id", {0x82, 0x01, 0x00}},
        {"SUBACK without message id", {0x90, 0x01, 0x00}},
        {"UNSUBSCRIBE without message id", {0xA2, 0x00}},
        {"PUBACK remaining length 3", {0x40, 0x03, 0x00, 0x01, 0x00}},
        {"PUBCOMP remaining length 3", {0x70, 0x03, 0x00, 0x01, 0x00}},
        {"UNSUBACK remaining length 0", {0xB0, 0x00}},
        {"CONNACK remaining length 3", {0x20, 0x03, 0x00, 0x00, 0x00}},
        {"PINGREQ with a body", {0xC0, 0x01, 0x00}},
        {"PINGRESP with a body", {0xD0, 0x01, 0x00}},
        {"DISCONNECT with a body", {0xE0, 0x01, 0x00}},
        {"SUBSCRIBE filter without QoS",
         {
             0x82, 0x05,       // SUBSCRIBE, remaining length 5
             0x00, 0x01,       // message id
             0x00, 0x01, 'a',  // filter, QoS byte missing
         }},
        {"UNSUBSCRIBE filter past the packet", {0xA2, 0x05, 0x00, 0x01, 0x00, 0x03, 'a'}},
        {"SUBSCRIBE flags 0", {0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}},
        {"UNSUBSCRIBE flags 0", {0xA0, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}},
        {"PUBREL flags 0", {0x60, 0x02, 0x00, 0x01}},
        {"PUBACK flags 2", {0x42, 0x02, 0x00, 0x01}},
        {"PINGREQ flags 1", {0xC1, 0x00}},
        {"DISCONNECT flags 8", {0xE8, 0x00}},
        {"CONNECT flags 0x8",
         {0x18, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}},
        {"packet type 0", {0x00, 0x00}},
        {"packet type 15", {0xF0, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = DecodeAll(c.wire);
        EXPECT_TRUE(o.err);
        // With a far larger size limit the error must still appear, which shows that it comes from
        // the content.
        EXPECT_TRUE(DecodeAll(c.wire, SIZE_MAX / 2).err) << "refused only for its size";
        EXPECT_TRUE(o.packets.empty());
        // Fed a byte at a time, the error comes at the latest with the last byte.
        Decoder d;
        std::vector<Packet> got;
        Error e;
        // Stops at the first error, so `e` keeps that result. Ending without one would mean that
        // the decoder is still waiting for bytes or has accepted the packet.
        for (size_t i = 0; i < c.wire.size() && !e; ++i) e = FeedInto(d, std::span(c.wire).subspan(i, 1), got);
        EXPECT_TRUE(e);
        EXPECT_TRUE(got.empty());
    }
}

TEST(MqttDecoder, PacketsBeforeTheFaultAreDelivered) {
    std::string s = Encode(Pingreq{});
    // The explicit length is needed because the literal starts with a NUL and would otherwise give
    // an empty string, leaving no fault in the stream.
    s += std::string("\x00\x00", 2);
    Outcome o = DecodeAll(AsSpan(s));
    EXPECT_TRUE(o.err);
    ExpectSamePackets(o.packets, {Pingreq{}});
}

TEST(MqttDecoder, StaysFailed) {
    Decoder d;
    std::vector<Packet> got;
    // A PINGREQ with a flag bit set, which is malformed. The well-formed PINGREQ fed next must not
    // revive the decoder.
    const Wire bad = {0xC1, 0x00};
    Error first = FeedInto(d, bad, got);
    ASSERT_TRUE(first);
    const std::string good = Encode(Pingreq{});
    Error again = FeedInto(d, AsSpan(good), got);
    EXPECT_TRUE(again);
    EXPECT_EQ(again.text(), first.text());
    // An empty feed reports the stored error too, so a caller cannot mistake a failed decoder for
    // an idle one.
    EXPECT_TRUE(FeedInto(d, {}, got));
    EXPECT_TRUE(got.empty());
}

TEST(MqttDecoder, PacketSizeLimit) {
    const std::string pkt = Encode(Pub("t", "0123456789"));  // 2 + 13 bytes
    ASSERT_EQ(pkt.size(), 15u);
    // The limit is inclusive and counts the fixed header: a 15-byte packet passes at 15 and fails
    // at 14, although its remaining length is just 13.
    EXPECT_FALSE(DecodeAll(AsSpan(pkt), 15).err);
    Outcome o = DecodeAll(AsSpan(pkt), 14);
    EXPECT_EQ(o.err.code(), Errc::PacketTooLarge);
    EXPECT_TRUE(o.packets.empty());

    // The declared length alone is refused, before any of the body arrives,
    // and the decoder stays failed.
    Decoder d(50);
    std::vector<Packet> got;
    const Wire header = {0x30, 0x64};  // PUBLISH, remaining length 100
    EXPECT_EQ(FeedInto(d, header, got).code(), Errc::PacketTooLarge);
    // This packet has 15 bytes and would fit the limit of 50; it is refused because the decoder
    // has already failed, and with the same code.
    EXPECT_EQ(FeedInto(d, AsSpan(pkt), got).code(), Errc::PacketTooLarge);
    EXPECT_TRUE(got.empty());

    // A body that would fit the protocol but not the limit: refused on the
    // header, with nothing allocated for it, whatever of it came along.
    Decoder mib(1 << 20);
    // The length bytes give 0x64 * 128 * 128 * 128 = 209715200 bytes, or 200 MiB, against a limit
    // of 1 MiB.
    const Wire over = {0x30, 0x80, 0x80, 0x80, 0x64, 0x00, 0x01, 't', 'p', 'p'};  // 200 MB declared
    // Reset after the test data and the decoder are built, so that their own allocations do not
    // count.
    gLargestAlloc = 0;
    EXPECT_EQ(FeedInto(mib, over, got).code(), Errc::PacketTooLarge);
#ifndef QURO_NO_NEW_COUNTER
    // The bound leaves room for small allocations but lies far below both the declared length and
    // the decoder's limit, so reserving either would fail here.
    EXPECT_LT(gLargestAlloc.load(), size_t{4096});
#endif
    EXPECT_EQ(mib.Buffered(), 0u);
    EXPECT_TRUE(got.empty());
    // Packets before the large one still come out.
    std::string two = Encode(Puback{1}) + std::string(over.begin(), over.end());
    Decoder mib2(1 << 20);
    EXPECT_EQ(FeedInto(mib2, AsSpan(two), got).code(), Errc::PacketTooLarge);
    ExpectSamePackets(got, {Puback{1}});
    // The vector is reused below, where it is expected to be empty at the end.
    got.clear();

    // Split inside the multi-byte remaining length.
    Decoder d2(1000);
    // 0xE8 contributes 0x68 = 104 and 0x07 contributes 7 * 128 = 896, together 1000. With the 3
    // header bytes the packet comes to 1003, just over the limit of 1000.
    const Wire big = {0x30, 0xE8, 0x07};  // remaining length 1000
    // The second byte still has its continuation bit set, so the length is not known yet and there
    // is nothing to refuse.
    EXPECT_FALSE(FeedInto(d2, std::span(big).first(2), got));
    EXPECT_TRUE(FeedInto(d2, std::span(big).subspan(2), got));

    // The largest expressible length is only waited for.
    Decoder d3;
    const Wire max = {0x30, 0xFF, 0xFF, 0xFF, 0x7F};
    // The default limit accepts this length, so the decoder keeps the 5 header bytes and reports
    // no error while the body is missing.
    EXPECT_FALSE(FeedInto(d3, max, got));
    EXPECT_EQ(d3.Buffered(), 5u);
    EXPECT_TRUE(got.empty());
}

TEST(MqttDecoder, UnknownTypeIsRefusedBeforeTheBody) {
    Decoder d;
    std::vector<Packet> got;
    const Wire head = {0xF0, 0x05, 0x00};  // type 15, body of 5 declared, 1 sent
    // Four body bytes are still outstanding. A decoder that looked at the type only once the
    // packet was complete would return no error here.
    EXPECT_TRUE(FeedInto(d, head, got));
}

TEST(MqttDecoder, BuffersOnlyWhatArrived) {
    // PUBLISH declaring 200 MB; only its first 10 bytes arrive.
    const Wire head = {0x30, 0x80, 0x80, 0x80, 0x64, 0x00, 0x01, 't', 'p', 'p'};
    ASSERT_EQ(head.size(), 10u);
    Decoder d;
    std::vector<Packet> got;
    gLargestAlloc = 0;
    // The first 4 bytes end inside the remaining length, whose last byte, 0x64, arrives with the
    // second feed. The size therefore becomes known only while decoding from buffered bytes.
    ASSERT_FALSE(FeedInto(d, std::span(head).first(4), got));
    ASSERT_FALSE(FeedInto(d, std::span(head).subspan(4), got));
#ifndef QURO_NO_NEW_COUNTER
    // The default limit admits the declared 200 MiB, so a decoder that reserved space from the
    // header would exceed this bound by far.
    EXPECT_LT(gLargestAlloc.load(), size_t{1} << 20);
#endif
    EXPECT_EQ(d.Buffered(), 10u);
    EXPECT_FALSE(d.Empty());
    d.Shrink();  // holds bytes: nothing is dropped
    EXPECT_EQ(d.Buffered(), 10u);

    Decoder e;
    const std::string pkt = Encode(Puback{9});
    // A PUBACK is 4 bytes long, so 3 of them leave it one byte short.
    ASSERT_FALSE(FeedInto(e, AsSpan(pkt).first(3), got));
    EXPECT_FALSE(e.Empty());
    EXPECT_EQ(e.Buffered(), 3u);
    ASSERT_FALSE(FeedInto(e, AsSpan(pkt).subspan(3), got));
    EXPECT_TRUE(e.Empty());
    EXPECT_EQ(e.Buffered(), 0u);
    e.Shrink();
    EXPECT_TRUE(e.Empty());
    ASSERT_FALSE(FeedInto(e, AsSpan(pkt), got));  // still decodes after Shrink
    // One PUBACK comes from the split feed and one from the feed after Shrink; the earlier partial
    // PUBLISH has added nothing to the vector.
    ExpectSamePackets(got, {Puback{9}, Puback{9}});
}

// --- CONNECT return codes --------------------------------------------------

struct ConnectCase {
    const char* name;
    std::string protocol;
    uint8_t level;
    bool username, password, reserved, clean;
    std::string clientId;
    // The expected result: 0 accepts, while 1, 2 and 4 are CONNACK return codes of MQTT 3.1.1 for
    // protocol version, client id and credentials. 255 lies outside the codes that standard
    // defines.
    uint8_t want;
};

TEST(MqttValidate, ConnectReturnCodesInOrder) {
    // Cases with several faults pin down the order of the checks. FOO with a password but no user
    // name gives 4, so that check comes first; a reserved bit with level 3 gives 255, not 1; level
    // 3 with an empty id gives 1, not 2. The long client id has 65536 bytes, one more than a
    // two-byte length can express.
    const std::vector<ConnectCase> cases = {
        {"accepted", "MQTT", 4, false, false, false, true, "c", 0},
        {"password without user name", "MQTT", 4, false, true, false, true, "c", 4},
        {"password without user name, bad protocol", "FOO", 9, false, true, true, false, "", 4},
        {"user name and password", "MQTT", 4, true, true, false, true, "c", 0},
        {"reserved bit", "MQTT", 4, false, false, true, true, "c", 255},
        {"reserved bit before protocol level", "MQTT", 3, false, false, true, true, "c", 255},
        {"MQTT level 3", "MQTT", 3, false, false, false, true, "c", 1},
        {"MQTT level 3, empty id", "MQTT", 3, false, false, false, false, "", 1},
        {"MQIsdp level 3", "MQIsdp", 3, false, false, false, true, "c", 0},
        {"MQIsdp level 4", "MQIsdp", 4, false, false, false, true, "c", 1},
        {"unknown protocol", "FOO", 4, false, false, false, true, "c", 255},
        {"protocol name case", "mqtt", 4, false, false, false, true, "c", 255},
        {"client id too long", "MQTT", 4, false, false, false, true, std::string(65536, 'c'), 255},
        {"empty id, clean session 0", "MQTT", 4, false, false, false, false, "", 2},
        {"empty id, clean session 1", "MQTT", 4, false, false, false, true, "", 0},
    };
    for (const auto& c : cases) {
        // Built directly rather than decoded, so that values which could not arrive in a packet,
        // such as the oversized client id, can be checked. Fields not set here keep their
        // defaults.
        Connect k;
        k.protocolName = c.protocol;
        k.protocolLevel = c.level;
        k.usernameFlag = c.username;
        k.passwordFlag = c.password;
        k.reservedBit = c.reserved;
        k.cleanSession = c.clean;
        k.clientId = c.clientId;
        EXPECT_EQ(ValidateConnect(k), c.want) << c.name;
    }
}

// --- Text fields -----------------------------------------------------------

TEST(MqttValidate, Utf8WithoutNul) {
    // The pairs sit at the edges of the valid ranges. U+D7FF and U+E000 pass while the surrogates
    // between them fail, and U+10FFFF passes while U+110000 fails. Overlong forms must fail even
    // if their value is allowed, since 0xC0 0x80 would otherwise bring in a NUL in two bytes.
    const std::vector<std::pair<std::string, bool>> cases = {
        // clang-format off
        {"", true},
        {"a/b/c", true},
        {"中文主题/温度", true},
        {"\xC3\xA9", true},                   // U+00E9
        {"\xED\x9F\xBF", true},               // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true},               // U+E000, above them
        {"\xF0\x9F\x98\x80", true},           // U+1F600
        {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
        {std::string("a\0b", 3), false},      // NUL
        {"\xC0\x80", false},                  // overlong NUL
        {"\xC1\xBF", false},                  // overlong
        {"\xE0\x80\xAF", false},              // overlong
        {"\xF0\x80\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},              // U+D800 surrogate
        {"\xED\xBF\xBF", false},              // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false},          // U+110000
        {"\xF8\x88\x80\x80\x80", false},      // five-byte form
        {"\xFF", false},
        {"\x80", false},                      // lone continuation
        {"\xC3", false},                      // truncated
        {"ab\xE4\xB8", false},                // truncated
        {"\xF0\x9F\x98", false},              // truncated
        {"\xE4\x41\x81", false},              // bad continuation
        // clang-format on
    };
    for (const auto& [s, want] : cases) {
        EXPECT_EQ(ValidUTF8NoNul(s), want) << testing::PrintToString(s);
        // The same text as a view into a longer buffer: bytes after the view
        // must not complete a sequence that is truncated within it.
        const std::string longer = s + "\x80\x80\x80";
        // For "\xC3" the next byte in the buffer is 0x80, and the two together would form a valid
        // U+00C0. Reading past the view would therefore turn the expected false into true.
        EXPECT_EQ(ValidUTF8NoNul(std::string_view(longer).substr(0, s.size())), want) << testing::PrintToString(s);
    }
}

TEST(MqttValidate, PacketFields) {
    const std::string bad = "\xC0\x80";
    Connect badConnect = MinimalConnect();
    badConnect.clientId = bad;
    // Topics and filters are checked, and one bad filter rejects the packet even in last place. A
    // PUBLISH payload may hold arbitrary bytes, and a bad client id in a CONNECT passes this
    // check. Empty topics and empty filter lists pass too.
    const std::vector<std::pair<Packet, bool>> cases = {
        {Pub("a/b", bad), true},
        {Pub("a/" + bad, "x"), false},
        {Pub(std::string("a\0", 2), "x"), false},
        {Pub("", "x"), true},
        {Sub(1, {"a", "b/#"}, {0, 1}), true},
        {Sub(1, {"a", bad}, {0, 1}), false},
        {Sub(1, {}, {}), true},
        {Unsub(1, {"中文", "b"}), true},
        {Unsub(1, {"a", "b", bad}), false},
        {badConnect, true},
        {Suback{1, {0}}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(validatePacketFields(cases[i].first), cases[i].second) << i << " " << NameOf(cases[i].first);
}

// --- Per-recipient PUBLISH -------------------------------------------------

TEST(MqttEncoder, PublishWithRecipientFlags) {
    Publish p;
    p.topic = "t";
    p.payload = "hi";
    p.qos = 2;  // the packet's own flags are ignored
    p.dup = true;
    p.retain = true;
    p.messageId = 99;
    struct Case {
        // Initialised in the order QoS, DUP, RETAIN, message id, as the cases below show.
        PublishFlags f;
        Wire wire;
    };
    // The first byte is built from the recipient's flags: QoS 2 with DUP gives 0x30 + 0x08 + 0x04
    // = 0x3C. At QoS 0 the id 7 is left out and the length is 5; at QoS 1 and 2 the id adds two
    // bytes, making 7. An id of 0 is written as it stands.
    const std::vector<Case> cases = {
        // clang-format off
        {{0, false, false, 7}, {0x30, 0x05, 0x00, 0x01, 't', 'h', 'i'}},              // QoS 0: no id
        {{0, true, true, 7}, {0x39, 0x05, 0x00, 0x01, 't', 'h', 'i'}},                // DUP, RETAIN
        {{1, false, false, 0x1234}, {0x32, 0x07, 0x00, 0x01, 't', 0x12, 0x34, 'h', 'i'}},
        {{2, true, false, 0xFF01}, {0x3C, 0x07, 0x00, 0x01, 't', 0xFF, 0x01, 'h', 'i'}},
        {{1, false, true, 0}, {0x33, 0x07, 0x00, 0x01, 't', 0x00, 0x00, 'h', 'i'}},
        // clang-format on
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Starting from a non-empty buffer reveals an encoder that clears or overwrites its output
        // instead of appending.
        Bytes out = "xy";  // appends to what is there
        EncodePublish(p, cases[i].f, out);
        EXPECT_EQ(out, "xy" + AsString(cases[i].wire)) << i;
    }
}

}  // namespace
}  // namespace quro::mqtt
