// Claims of one client id made on two nodes at once: both nodes pick the
// same winner, whatever order they hear the claims in; take-over requests
// read back what was sent and nothing else; the claim clock never goes back
// and never repeats.
#include "cluster/claim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::cluster {
namespace {

TEST(ClusterClaim, BothNodesPickTheSameWinner) {
    struct Case {
        ClaimStamp a, b;
        bool aWins;
    };
    const Case cases[] = {
        {{100, "A"}, {99, "B"}, true},    // the later claim
        {{99, "A"}, {100, "B"}, false},   //
        {{100, "A"}, {100, "B"}, false},  // a tie: the name that sorts last
        {{100, "node-2"}, {100, "node-10"}, true},
        {{1, "Z"}, {2, "A"}, false},  // time before name
        {{~0ULL, "A"}, {~0ULL - 1, "Z"}, true},
    };
    for (const auto& c : cases) {
        // Each node weighs the other's claim against its own.
        EXPECT_EQ(Prevails(c.a, c.b), c.aWins) << c.a.node << c.a.time << " vs " << c.b.node << c.b.time;
        EXPECT_EQ(Prevails(c.b, c.a), !c.aWins) << c.a.node << c.a.time << " vs " << c.b.node << c.b.time;
    }
    const ClaimStamp same{5, "A"};
    EXPECT_FALSE(Prevails(same, same));
}

TEST(ClusterClaim, TakeRequestsRoundTrip) {
    for (const ClaimStamp& s :
         {ClaimStamp{0, "a"}, ClaimStamp{1734567890123456, "node 1"}, ClaimStamp{~0ULL, std::string(200, 'n')}}) {
        auto back = DecodeTake(EncodeTake(s));
        ASSERT_TRUE(back) << EncodeTake(s);
        EXPECT_EQ(back->time, s.time);
        EXPECT_EQ(back->node, s.node);
    }
}

TEST(ClusterClaim, UnstampedOrMalformedTakeRequestsDecodeToNothing) {
    for (std::string_view body : {"take", "take ", "take 12", "take 12 ", "take  A", "take x1 A", "take 1x A",
                                  "take -1 A", "take 99999999999999999999 A", "taken 1 A", "close", ""}) {
        EXPECT_FALSE(DecodeTake(body)) << body;
    }
}

TEST(ClusterClaim, ClockNeverGoesBackNorRepeats) {
    ClaimClock clock;
    EXPECT_EQ(clock.Next(1000), 1000u);
    EXPECT_EQ(clock.Next(1000), 1001u);  // the same microsecond: one more
    EXPECT_EQ(clock.Next(900), 1002u);   // the wall clock went back
    clock.Observe(5000);                 // another node's claim, ahead of this host's clock
    EXPECT_EQ(clock.Next(2000), 5001u);
    clock.Observe(10);  // an old one changes nothing
    EXPECT_EQ(clock.Next(7000), 7000u);
    EXPECT_EQ(clock.Last(), 7000u);
}

}  // namespace
}  // namespace quro::cluster
