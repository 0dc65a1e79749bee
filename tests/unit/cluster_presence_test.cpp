// What a node's subscribers are told of clients' presence across nodes:
// each connection's end exactly once, whether its node announced it, the
// client moved while its node was dead, the news crossed, or its node died.
#include "cluster/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace quro::cluster {
namespace {

// Notices as they reach a node, and what its subscribers hear of them.
struct Step {
    const char* origin;
    bool online;
    const char* told;  // "on", "off", "off on" (an offline notice first), or "" (nothing)
};

std::string told(const PresenceBook::Told& t, bool online) {
    std::string s = t.offlineFirst ? "off" : "";
    if (t.notice) s += std::string(s.empty() ? "" : " ") + (online ? "on" : "off");
    return s;
}

TEST(ClusterPresence, EachConnectionEndsOnceForItsSubscribers) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"at one node", {{"A#1", true, "on"}, {"A#1", false, "off"}, {"A#1", true, "on"}}},
        {"moved, its end on time", {{"A#1", true, "on"}, {"A#1", false, "off"}, {"B#1", true, "on"}}},
        {"moved from a dead node", {{"A#1", true, "on"}, {"B#1", true, "off on"}}},
        {"moved, its end late", {{"A#1", true, "on"}, {"B#1", true, "off on"}, {"A#1", false, ""}}},
        {"back at a restarted node", {{"A#1", true, "on"}, {"A#2", true, "off on"}, {"A#1", false, ""}}},
        {"an end never heard begun", {{"A#1", false, "off"}}},
        {"online twice at one node", {{"A#1", true, "on"}, {"A#1", true, "on"}, {"A#1", false, "off"}}},
    };
    for (const auto& c : cases) {
        PresenceBook book;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(told(book.Notice("dev", s.origin, s.online), s.online), s.told) << c.name << ", step " << i;
        }
    }
}

TEST(ClusterPresence, ANodeGoneEndsWhatItHeldThere) {
    PresenceBook book;
    for (const char* id : {"a", "b", "c"}) book.Notice(id, "N#1", true);
    book.Notice("d", "N#2", true);      // N restarted: d is of its new run
    book.Notice("e", "M#1", true);      // another node
    book.Notice("b", "M#1", true);      // moved to M
    auto gone = book.Gone("N", "N#2");  // N says hello as N#2
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(book.Gone("N", "N#2"), std::vector<std::string>{});  // once
    gone = book.Gone("N");                                         // then silent for good
    EXPECT_EQ(gone, std::vector<std::string>{"d"});
    EXPECT_EQ(book.Size(), 2u);
    // A node name holding '#' is told apart by the last one.
    book.Notice("f", "x#y#1", true);
    EXPECT_EQ(book.Gone("x#y"), std::vector<std::string>{"f"});
}

TEST(ClusterPresence, ListsNoteOnlyWhatIsNotKnownOrEndedSince) {
    PresenceBook book;
    book.Notice("moved", "B#1", true);
    book.Notice("ended", "A#1", false);  // its end overtook the list below
    book.Snapshot("A#1", {"moved", "ended", "kept"});
    auto gone = book.Gone("A");
    EXPECT_EQ(gone, std::vector<std::string>{"kept"});
    // An end remembered from long ago no longer holds a client back.
    const auto t0 = PresenceBook::Clock::now();
    book.Notice("late", "A#1", false, t0);
    book.Expire(t0 + PresenceBook::kRemembered + std::chrono::seconds(1));
    book.Snapshot("A#1", {"late"});
    EXPECT_EQ(book.Gone("A"), std::vector<std::string>{"late"});
}

TEST(ClusterPresence, ClearedWhenNobodyListens) {
    PresenceBook book;
    book.Notice("a", "A#1", true);
    book.Clear();
    EXPECT_EQ(book.Size(), 0u);
    EXPECT_EQ(told(book.Notice("a", "B#1", true), true), "on");  // nothing to end first
}

}  // namespace
}  // namespace quro::cluster
