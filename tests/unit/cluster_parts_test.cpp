// Messages in parts between broker nodes: what is split comes back whole
// once, whatever the repeats a doubled subscription brings; a message
// whose parts stop coming, go missing, or would pass the memory bound is
// dropped and counted, and the bytes it held are given back.
#include "cluster/parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace quro::cluster {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(std::string_view sender, uint64_t number, std::string_view whole, size_t limit) {
    std::vector<std::string> parts;
    EXPECT_TRUE(SendInParts(sender, number, whole, limit, [&](std::string_view p) {
        EXPECT_LE(p.size(), limit);
        EXPECT_TRUE(IsPart(p));
        parts.emplace_back(p);
        return true;
    }));
    return parts;
}

std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

class ClusterParts : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetSinkForTest([](std::string_view) {});
    }
};

TEST_F(ClusterParts, ComeBackWholeOnceWithRepeatsSkipped) {
    struct Case {
        size_t size, limit;
        int copies;  // a node subscribed that many times gets each part as often
    };
    for (const Case c : {Case{100, 64, 1}, Case{1 << 20, 64 << 10, 1}, Case{5 << 20, 1 << 20, 2}, Case{1000, 200, 3}}) {
        Reassembly r;
        const std::string whole = bytes(c.size);
        const auto parts = split("node-a#1", 9, whole, c.limit);
        std::vector<std::string> got;
        for (const auto& p : parts)
            for (int i = 0; i < c.copies; ++i)
                if (auto w = r.Add(p)) got.push_back(std::move(*w));
        ASSERT_EQ(got.size(), 1u) << c.size;
        EXPECT_EQ(got[0], whole);
        EXPECT_EQ(r.HeldBytes(), 0u);
        EXPECT_EQ(r.Dropped(), 0u);
    }
}

TEST_F(ClusterParts, MessagesOfSeveralSendersInterleaved) {
    Reassembly r;
    const std::string one = bytes(3000), two = bytes(5000) + "x";
    auto a = split("a", 1, one, 500), b = split("b", 1, two, 500);
    std::vector<std::string> got;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        for (auto* list : {&a, &b})
            if (i < list->size())
                if (auto w = r.Add((*list)[i])) got.push_back(std::move(*w));
    EXPECT_EQ(got, (std::vector<std::string>{one, two}));
}

TEST_F(ClusterParts, DroppedWhenAPartIsMissingOrTheyStopComing) {
    Reassembly r({.maxBytes = 1 << 20, .timeout = 100ms});
    const auto t0 = Reassembly::Clock::now();
    auto parts = split("a", 1, bytes(4000), 1000);
    ASSERT_GE(parts.size(), 4u);
    EXPECT_FALSE(r.Add(parts[0], t0));
    EXPECT_FALSE(r.Add(parts[2], t0));  // parts[1] lost
    EXPECT_EQ(r.Dropped(), 1u);
    EXPECT_EQ(r.HeldBytes(), 0u);
    for (size_t i = 3; i < parts.size(); ++i) EXPECT_FALSE(r.Add(parts[i], t0));  // nothing to add them to

    auto late = split("a", 2, bytes(4000), 1000);
    EXPECT_FALSE(r.Add(late[0], t0));
    EXPECT_GT(r.HeldBytes(), 0u);
    r.Expire(t0 + 50ms);
    EXPECT_GT(r.HeldBytes(), 0u);
    r.Expire(t0 + 150ms);
    EXPECT_EQ(r.HeldBytes(), 0u);
    EXPECT_EQ(r.Dropped(), 2u);
    EXPECT_EQ(r.DroppedBytes(), 8000u);
}

TEST_F(ClusterParts, AMessagePastTheMemoryBoundIsDroppedOthersGoOn) {
    Reassembly r({.maxBytes = 10000, .timeout = 1s});
    auto big = split("a", 1, bytes(6000), 1000), other = split("b", 1, bytes(6000), 1000);
    EXPECT_FALSE(r.Add(big[0]));
    EXPECT_FALSE(r.Add(other[0]));  // 12,000 bytes would be held
    EXPECT_EQ(r.Dropped(), 1u);
    std::optional<std::string> w;
    for (size_t i = 1; i < big.size(); ++i) w = r.Add(big[i]);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 6000u);
    for (size_t i = 1; i < other.size(); ++i) EXPECT_FALSE(r.Add(other[i]));
    EXPECT_EQ(r.HeldBytes(), 0u);
}

TEST_F(ClusterParts, MalformedPartsAreRefused) {
    Reassembly r;
    auto parts = split("a", 1, bytes(3000), 1000);
    std::string cut = parts[0].substr(0, 20);
    std::string noBytes = parts[0].substr(0, 28);  // header and sender only
    std::string oneOfOne = parts[0];
    oneOfOne[16] = 1;  // count 1: a whole message never goes in parts
    for (const auto& bad : {cut, noBytes, oneOfOne, std::string("\x02")}) EXPECT_FALSE(r.Add(bad));
    EXPECT_EQ(r.Dropped(), 4u);
    EXPECT_EQ(r.HeldBytes(), 0u);
}

TEST_F(ClusterParts, SplittingRefusesWhatCannotGo) {
    auto none = [](std::string_view) { return true; };
    EXPECT_FALSE(SendInParts("a", 1, bytes(100), 200, none));  // fits whole
    EXPECT_FALSE(SendInParts("a", 1, bytes(100), 28, none));   // no room for a byte
    int sent = 0;
    EXPECT_FALSE(SendInParts("a", 1, bytes(1000), 100, [&](std::string_view) { return ++sent < 3; }));
    EXPECT_EQ(sent, 3);  // stopped at the refused part
}

}  // namespace
}  // namespace quro::cluster
