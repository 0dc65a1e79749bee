// WebSocket framing: the frame headers written in front of packets, and a
// client's frames read back into a byte stream at every split of the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/ws_frame.hpp"

namespace quro::net {
namespace {

using Bytes = std::vector<uint8_t>;

// A client frame: FIN as given, the opcode, masked with a fixed key.
Bytes Frame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true) {
    Bytes f;
    f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
    const uint8_t m = masked ? 0x80 : 0;
    const size_t n = payload.size();
    // The shortest length form is chosen. A masked 300-byte payload gives 0xfe, 0x01, 0x2c: mask
    // bit plus 126, then the length high byte first.
    if (n < 126) {
        f.push_back(static_cast<uint8_t>(m | n));
    } else if (n <= 0xFFFF) {
        f.push_back(m | 126);
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    } else {
        f.push_back(m | 127);
        // The widening cast keeps the shift by 56 valid even where size_t has 32 bits.
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.insert(f.end(), key, key + 4);
    // The key index starts at 0 for each frame, and XOR with 0 leaves an unmasked payload as it
    // is.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i]) ^ (masked ? key[i & 3] : 0));
    return f;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Totals over all reads of one stream; closed and failed stay set once any read reports them.
struct Fed {
    std::string data;
    std::string reply;
    bool closed = false;
    bool failed = false;
};

// Feeds the input in reads of the given sizes (the rest in the last).
Fed FeedSplit(Bytes in, std::vector<size_t> cuts) {
    WsDeframer d;
    Fed out;
    size_t at = 0;
    cuts.push_back(in.size());
    for (size_t cut : cuts) {
        cut = std::min(cut, in.size());
        // Cuts must ascend: one behind the current position is skipped, while one equal to it
        // still feeds an empty read, as a cut of 0 does.
        if (cut < at) continue;
        auto r = d.Feed(std::span<uint8_t>(in.data() + at, cut - at));
        // Feed works on the buffer in place and leaves r.data payload bytes at the front of the
        // span. That is why the input is taken by value: the caller can feed the same bytes again
        // at another split.
        out.data.append(reinterpret_cast<const char*>(in.data() + at), r.data);
        out.reply += r.reply;
        out.closed = out.closed || r.closed;
        out.failed = out.failed || static_cast<bool>(r.err);
        at = cut;
        if (r.err || r.closed) break;
    }
    return out;
}

// Lengths sit on both sides of each switch: 125 to 126 and 65535 to 65536. The second byte has no
// mask bit, unlike in the client frames built above.
TEST(WsFrameHeader, LengthForms) {
    struct Case {
        size_t len;
        Bytes want;
    };
    // clang-format off
    const Case cases[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    // clang-format on
    for (const auto& c : cases) {
        uint8_t out[kWsMaxHeader];
        const size_t n = WsFrameHeader(c.len, out);
        EXPECT_EQ(Bytes(out, out + n), c.want) << c.len;
    }
}

TEST(WsDeframer, StreamsDataFramesAtEverySplit) {
    const std::string big(70000, 'x');
    // "abc" without FIN and its continuation "def" must join up, the empty frame adds nothing,
    // text counts as data like binary, and the pong gets no reply.
    const Bytes in =
        Concat({Frame(0x2, "\x10\x0c"), Frame(0x9, "hi"), Frame(0x2, "abc", false), Frame(0x0, "def"), Frame(0x2, ""),
                Frame(0x1, "text"), Frame(0xA, ""), Frame(0x2, std::string(300, 'y')), Frame(0x2, big)});
    const std::string want = std::string("\x10\x0c") + "abcdef" + "text" + std::string(300, 'y') + big;
    const std::string pong = std::string("\x8a\x02hi");
    // Every split point up to past the control frames, then a few further on.
    for (size_t cut = 0; cut < 120; ++cut) {
        // The first seven frames take 56 bytes and the next header ends at 64, so these cuts fall
        // at every position in those headers and keys.
        auto got = FeedSplit(in, {cut});
        ASSERT_FALSE(got.failed) << cut;
        EXPECT_EQ(got.data, want) << cut;
        EXPECT_EQ(got.reply, pong) << cut;
    }
    std::vector<size_t> ones;
    for (size_t i = 1; i < 400; ++i) ones.push_back(i);  // one byte per read
    // The last frame's 14-byte header spans offsets 364 to 377, so it too arrives byte by byte
    // before the rest comes in one read.
    auto got = FeedSplit(in, ones);
    EXPECT_EQ(got.data, want);
    EXPECT_EQ(got.reply, pong);
}

TEST(WsDeframer, CloseIsAnsweredAndEndsTheStream) {
    // With no cuts everything arrives in one read, so "after" is already in the buffer when the
    // close is handled and must still not come out as data.
    auto got = FeedSplit(Concat({Frame(0x2, "ab"),
                                 Frame(0x8,
                                       "\x03\xe8"
                                       "bye"),
                                 Frame(0x2, "after")}),
                         {});
    EXPECT_EQ(got.data, "ab");
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.reply, std::string("\x88\x02\x03\xe8", 4));  // the peer's code, no reason
    auto empty = FeedSplit(Frame(0x8, ""), {1});
    EXPECT_TRUE(empty.closed);
    // The explicit length is needed because the zero byte would otherwise end the literal.
    EXPECT_EQ(empty.reply, std::string("\x88\x00", 2));
}

TEST(WsDeframer, ProtocolErrorsEndTheStream) {
    struct Case {
        const char* name;
        Bytes in;
    };
    const Case cases[] = {
        {"unmasked", Frame(0x2, "ab", true, false)},
        {"reserved bits",
         [] {
             Bytes f = Frame(0x2, "ab");
             // Turns the first byte from 0x82 into 0xc2, setting one reserved bit.
             f[0] |= 0x40;
             return f;
         }()},
        {"unknown data opcode", Frame(0x3, "ab")},
        {"unknown control opcode", Frame(0xB, "")},
        {"fragmented ping", Frame(0x9, "ab", false)},
        {"control frame over 125 bytes", Frame(0x9, std::string(126, 'p'))},
        {"length with the top bit set", Bytes{0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // The valid frame in front shares a read with the bad one, so its data must be delivered
        // even though that same Feed reports an error.
        auto got = FeedSplit(Concat({Frame(0x2, "ok"), c.in, Frame(0x2, "never")}), {});
        EXPECT_TRUE(got.failed) << c.name;
        EXPECT_EQ(got.data, "ok") << c.name;
        EXPECT_EQ(got.reply, std::string("\x88\x02\x03\xea", 4)) << c.name;  // 1002
    }
}

}  // namespace
}  // namespace quro::net
