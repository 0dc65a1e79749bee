// The envelope between broker nodes: what is encoded comes back unchanged,
// and bytes it did not make (cut short, another version, bad flags) are
// refused rather than read past their end.
#include "cluster/envelope.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quro::cluster {
namespace {

TEST(ClusterEnvelope, RoundTrips) {
    const Envelope cases[] = {
        {},
        {"node-a", "dev1", "alice", "a/b", "payload", 1, false, 1},
        {"n", "", "", "$SYS/broker/connection/clients/c", "{\"online\":true}", 0, true, 7},
        {"n2", "c", "u", "t", std::string("\0\xff\x01", 3), 2, true, 0x0102030405060708},
        {"n", "c", "u", std::string(65535, 't'), std::string(100000, 'p'), 2, false, ~0ULL},
    };
    std::string reused = "left over from before";  // a buffer kept between calls, longest case last
    for (const auto& e : cases) {
        auto bytes = EncodeEnvelope(e);
        ASSERT_TRUE(bytes) << e.topic.size();
        EXPECT_EQ(DecodeEnvelope(*bytes), e) << e.topic.substr(0, 40);
        ASSERT_TRUE(
            EncodeEnvelopeInto(reused, {e.origin, e.clientID, e.username, e.topic, e.payload, e.qos, e.retain, e.seq}));
        EXPECT_EQ(reused, *bytes);
    }
}

TEST(ClusterEnvelope, RefusesWhatItCannotCarry) {
    Envelope e{"n", "c", "u", "t", "p", 3, false, 1};
    EXPECT_EQ(EncodeEnvelope(e), std::nullopt);
    e.qos = 1;
    e.clientID.assign(65536, 'c');
    EXPECT_EQ(EncodeEnvelope(e), std::nullopt);
}

TEST(ClusterEnvelope, RefusesBytesItDidNotMake) {
    const std::string good = *EncodeEnvelope({"node", "client", "user", "a/b", "xyz", 1, true, 42});
    // Every cut that ends inside the fixed part or a field.
    const size_t payloadAt = good.size() - 3;
    for (size_t n = 0; n < payloadAt; ++n) EXPECT_EQ(DecodeEnvelope(good.substr(0, n)), std::nullopt) << n;
    // A cut payload is still a payload.
    EXPECT_TRUE(DecodeEnvelope(good.substr(0, payloadAt)));
    for (auto [at, byte] : {std::pair<size_t, char>{0, 2}, {0, 0}, {1, 3}, {1, 0x08}, {1, char(0x80)}}) {
        std::string bad = good;
        bad[at] = byte;
        EXPECT_EQ(DecodeEnvelope(bad), std::nullopt) << at << " " << int(byte);
    }
    // A length that points past the end.
    std::string bad = good;
    bad[10] = '\x7f';
    EXPECT_EQ(DecodeEnvelope(bad), std::nullopt);
}

TEST(ClusterEnvelope, RandomBytesNeverReadPastTheEnd) {
    std::mt19937 rng(7);
    std::string bytes;
    for (int i = 0; i < 20000; ++i) {
        bytes.resize(rng() % 48);
        for (auto& b : bytes) b = static_cast<char>(rng() % 8 == 0 ? rng() % 4 : rng());
        if (!bytes.empty() && rng() % 2) bytes[0] = 1;
        if (auto e = DecodeEnvelope(bytes)) {
            EXPECT_EQ(EncodeEnvelope(*e), bytes);
        }
    }
}

}  // namespace
}  // namespace quro::cluster
