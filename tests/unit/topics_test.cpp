/*
 * Tests how topic strings are split into levels and how a Router matches subscriptions, rotates
 * shared groups and keeps retained messages. Small builders make subscription records and publish
 * messages, and two query helpers run them through a Router and return results that are easy to
 * compare. An Error converts to true on failure, so ASSERT_FALSE around a call means that it
 * succeeded. Records are told apart by pointer, which is why tests hold on to the pointers they
 * subscribe. The deep-topic tests run the same operations on a thread with a small stack, and the
 * last test runs them from several threads at once.
 */
#include "broker/router.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quro::broker {
namespace {

// The group goes into `share` and `groupName`, while `topic` holds the bare filter without any
// "$share/..." prefix. An empty group makes a plain subscription. Each call makes a new record, so
// two calls with equal arguments give two different subscribers.
SubscriptionPtr Sub(std::string filter, uint8_t qos = 0, std::string group = {}) {
    auto s = std::make_shared<subscription>();
    s->topic = std::move(filter);
    s->qos = qos;
    s->share = !group.empty();
    s->groupName = std::move(group);
    return s;
}

// The default payload is not empty on purpose: Retain treats an empty payload as a request to
// remove the topic's message, so tests that want a removal pass "" explicitly.
mqtt::PublishPtr Pub(std::string topic, uint8_t qos = 0, std::string payload = "p") {
    auto p = std::make_shared<mqtt::Publish>();
    p->topic = std::move(topic);
    p->qos = qos;
    p->payload = std::move(payload);
    return p;
}

// Result of one match. `subs` and `qoss` run in parallel: qoss[i] is the delivery QoS for subs[i].
struct Matched {
    std::vector<SubscriptionPtr> subs;
    std::vector<uint8_t> qoss;
    Error err;
    // Counts entries equal to this pointer, so a record returned twice shows up as 2 and another
    // record with the same contents is not counted.
    size_t Count(const SubscriptionPtr& s) const {
        return static_cast<size_t>(std::count(subs.begin(), subs.end(), s));
    }
    // Gives 0xff when the record was not matched. That value equals no QoS from 0 to 2, so a
    // comparison with an expected QoS fails instead of reading a wrong entry.
    uint8_t QosOf(const SubscriptionPtr& s) const {
        auto it = std::find(subs.begin(), subs.end(), s);
        return it == subs.end() ? 0xff : qoss[static_cast<size_t>(it - subs.begin())];
    }
};

// The default message QoS of 2 is the highest valid one, so the delivered QoS then equals the
// subscription's own: a subscription at 1 yields min(2, 1) = 1. Errors are handed back in `err`
// and not asserted here, so the caller has to check them where they matter.
Matched Match(Router& t, const std::string& topic, uint8_t qos = 2) {
    Matched m;
    auto p = Pub(topic, qos);
    m.err = t.MatchSubscribers(p.get(), m.subs, m.qoss);
    EXPECT_EQ(m.subs.size(), m.qoss.size());
    return m;
}

// Returns only the topics, in the order GetRetained produced them. Callers that check the order
// use the result directly, and the others pass it through Sorted first.
std::vector<std::string> Retained(Router& t, std::string_view filter) {
    std::vector<mqtt::PublishPtr> out;
    Error err = t.GetRetained(filter, out);
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> r;
    for (auto& m : out) r.push_back(m->topic);
    return r;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string Repeat(std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Runs `body` on a thread whose stack is only 256 KiB, so that a walk that
// recurses once per topic level overflows it.
void RunOnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attr;
    // A failed ASSERT returns from this function only. The calling test goes on unless it checks
    // for the failure itself.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t th;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // expects. The callable travels through the void pointer argument instead.
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // Only the address of `body` is passed, without a copy. That holds because the join below
    // waits for the thread before the caller's object can go away.
    ASSERT_EQ(pthread_create(&th, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
    // The attributes are read when the thread is created, so they can be destroyed while it is
    // still running.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(th, nullptr), 0);
}

// ---------------------------------------------------------------------------
// getTopicLevel

struct LevelCase {
    std::string_view in;
    // `level` and `remain` are compared only when `err` is empty. The blanks in the error rows are
    // fillers and not expected results.
    std::string_view level;
    std::string_view remain;
    std::string_view err;  // empty: no error
};

// Pins how one level is cut off at the first '/': "a/b/c" gives "a" and leaves "b/c". Both "a/"
// and "abc" leave an empty remainder, so a trailing slash after a level looks the same as the end
// of the topic. "a//b" leaves "/b", which keeps the empty level in the middle.
TEST(TopicLevel, Table) {
    const LevelCase cases[] = {
        // clang-format off
        {"a/b", "a", "b", ""},
        {"a/b/c", "a", "b/c", ""},
        {"/a", "", "a", ""},
        {"a/", "a", "", ""},
        {"a//b", "a", "/b", ""},
        {"/", "", "", ""},
        {"", "", "", ""},
        {"abc", "abc", "", ""},
        {"#", "#", "", ""},
        {"+", "+", "", ""},
        {"+/a", "+", "a", ""},
        {"+/#", "+", "#", ""},
        {"a#", "", "", kErrMWC},
        {"a/b#", "a", "b#", ""},  // only the first level is examined
        {"a+", "", "", kErrSWC},
        {"ab+/c", "", "", kErrSWC},
        {"#x", "", "", kErrWC},
        {"+x", "", "", kErrWC},
        {"#/a", "", "", kErrWC},
        {"#/", "", "", kErrWC},
        {"##", "", "", kErrMWC},
        {"+#", "", "", kErrMWC},
        {"#+", "", "", kErrSWC},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input '") + std::string(c.in) + "'");
        auto tl = getTopicLevel(c.in);
        if (c.err.empty()) {
            EXPECT_FALSE(tl.err) << tl.err.text();
            EXPECT_EQ(tl.level, c.level);
            EXPECT_EQ(tl.remain, c.remain);
        } else {
            ASSERT_TRUE(tl.err);
            EXPECT_EQ(tl.err.text(), c.err);
        }
    }
    // The exact texts callers compare against.
    EXPECT_EQ(getTopicLevel("a#").err.text(), "通配符“#”必须占据整个主题级别");
    EXPECT_EQ(getTopicLevel("a+").err.text(), "通配符“+”必须占据整个主题级别");
    EXPECT_EQ(getTopicLevel("#x").err.text(), "通配符“#”和“+”必须占据整个主题级别");
    EXPECT_EQ(getTopicLevel("+x").err.text(), "通配符“#”和“+”必须占据整个主题级别");
    EXPECT_EQ(getTopicLevel("#/a").err.text(), "通配符“#”和“+”必须占据整个主题级别");
}

// ---------------------------------------------------------------------------
// ParseShare

TEST(ParseShare, Table) {
    // `group` and `inner` are looked at only when `ok` is true.
    struct Case {
        std::string_view in;
        bool ok;
        std::string_view group, inner;
    };
    const Case cases[] = {
        {"$share/g1/x/y", true, "g1", "x/y"},
        {"$share/g1/", true, "g1", ""},
        {"$share/g1/#", true, "g1", "#"},
        {"$share/g1//a", true, "g1", "/a"},
        {"$share/Az09_-/t", true, "Az09_-", "t"},
        {"$share/g 1/x", false, "", ""},
        {"$share/g1", false, "", ""},
        {"$share//x", false, "", ""},
        {"$share/", false, "", ""},
        {"$share", false, "", ""},
        {"$SHARE/g1/x", false, "", ""},
        {"share/g1/x", false, "", ""},
        {"$share/g.1/x", false, "", ""},
        {"$share/g+/x", false, "", ""},
        {"$share/g#/x", false, "", ""},
        {"$share/é/x", false, "", ""},
        {"a/$share/g1/x", false, "", ""},
        {"$share/g1/a\nb", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input '") + std::string(c.in) + "'");
        // The outputs start with a marker so that a success that forgets to write one is noticed.
        // For "$share/g1/" the inner filter must become empty, which an initially empty string
        // could not show.
        std::string group = "untouched", inner = "untouched";
        ASSERT_EQ(ParseShare(c.in, group, inner), c.ok);
        if (c.ok) {
            EXPECT_EQ(group, c.group);
            EXPECT_EQ(inner, c.inner);
        }
    }
    // Every byte as a second group character ('/' ends the group instead).
    for (int ch = 1; ch < 256; ++ch) {
        // With '/' the input would be "$share/g//t", a valid filter with group "g" and inner "/t",
        // so the expectations below would not fit.
        if (ch == '/') continue;
        const bool allowed =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
        // The leading 'g' keeps the group from being empty, so the outcome depends on the byte
        // under test alone.
        std::string f = "$share/g";
        f.push_back(static_cast<char>(ch));
        f += "/t";
        std::string group, inner;
        EXPECT_EQ(ParseShare(f, group, inner), allowed) << "char " << ch;
        if (allowed) {
            // Two characters: the fixed 'g' and the tested byte.
            EXPECT_EQ(group.size(), 2u);
            EXPECT_EQ(inner, "t");
        }
    }
}

// ---------------------------------------------------------------------------
// Subscribe / MatchSubscribers

struct MatchCase {
    std::string filter;
    std::string topic;
    bool match;
};

// One table serves both match tests and is built on first use. The rows follow from how levels are
// split: "a/" and "a" both have the single level "a" and match each other, while "//" has two
// empty levels and "/" only one. A "/#" at the end also takes the parent, so "a/#" matches "a",
// and '+' accepts an empty level, so "a/+/c" matches "a//c".
const std::vector<MatchCase>& MatchCases() {
    static const std::vector<MatchCase> cases = {
        // clang-format off
        {"a/+/c", "a/b/c", true},
        {"a/+/c", "a//c", true},
        {"a/+/c", "a/b", false},
        {"a/+/c", "a/b/c/d", false},
        {"a/+/c", "a/c", false},
        {"a/#", "a", true},
        {"a/#", "a/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "b", false},
        {"a/#", "ab", false},
        {"#", "a", true},
        {"#", "a/b/c", true},
        {"#", "/", true},
        {"#", "$SYS/broker/connection/clients/x", true},
        {"#", "", true},
        {"a/", "a", true},
        {"a", "a/", true},
        {"a/", "a/", true},
        {"+/a", "/a", true},
        {"+/a", "x/a", true},
        {"+/a", "a", false},
        {"+/a", "x/a/b", false},
        {"+", "a", true},
        {"+", "a/b", false},
        {"+/+", "a/b", true},
        {"+/+", "a", false},
        {"+/#", "a", true},
        {"+/#", "a/b/c", true},
        {"/#", "/a", true},
        {"/#", "a", false},
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a", false},
        {"a/b", "a/b/c", false},
        {"a/b", "A/b", false},
        {"a/+/#", "a/b/c/d", true},
        {"a/+/#", "b/b/c", false},
        {"$SYS/#", "$SYS/x", true},
        {"//", "//", true},
        {"//", "/", false},
        // clang-format on
    };
    return cases;
}

// A fresh Router for each row keeps other filters from affecting the result. The total size is
// checked next to the record's own count, so an unexpected extra entry fails as well.
TEST(Subscribe, MatchTableEachAlone) {
    for (const auto& c : MatchCases()) {
        SCOPED_TRACE("filter '" + c.filter + "' topic '" + c.topic + "'");
        Router t;
        auto s = Sub(c.filter, 1);
        auto [granted, err] = t.Subscribe(s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(granted, 1);
        auto m = Match(t, c.topic);
        EXPECT_FALSE(m.err);
        EXPECT_EQ(m.Count(s), c.match ? 1u : 0u);
        EXPECT_EQ(m.subs.size(), c.match ? 1u : 0u);
    }
}

// All filters in one tree: each topic must reach exactly the filters that
// reach it in a tree of their own; also beside many siblings at each level
// (a level with many children is searched, not scanned).
TEST(Subscribe, MatchTableAllTogether) {
    // The same check runs with a sparse tree and with a crowded one, so that both ways of finding
    // a child are used.
    for (int siblings : {0, 40}) {
        SCOPED_TRACE("siblings " + std::to_string(siblings));
        // The table repeats filters and topics across rows, and the sets reduce them to one each.
        // Without that, byFilter would lose the pointer of an earlier record that is still
        // subscribed.
        std::set<std::string> filters, topicNames;
        for (const auto& c : MatchCases()) {
            filters.insert(c.filter);
            topicNames.insert(c.topic);
        }
        // Adds dev0 to dev39 under five prefixes, 200 filters in total, which widens the root,
        // 'a', 'a/b', '+' and '$SYS'.
        for (int i = 0; i < siblings; ++i)
            for (const char* prefix : {"", "a/", "a/b/", "+/", "$SYS/"})
                filters.insert(prefix + ("dev" + std::to_string(i)));
        // These topics land on the added siblings, from dev0 up to dev39. "x/dev39" has no literal
        // filter of its own and gets there through "+/dev39".
        if (siblings > 0) topicNames.insert({"dev3", "a/dev7", "a/b/dev0", "x/dev39", "$SYS/dev1"});
        Router all;
        std::map<std::string, SubscriptionPtr> byFilter;
        for (const auto& f : filters) {
            byFilter[f] = Sub(f);
            ASSERT_FALSE(all.Subscribe(byFilter[f]).second);
        }
        for (const auto& topic : topicNames) {
            SCOPED_TRACE("topic '" + topic + "'");
            auto m = Match(all, topic);
            ASSERT_FALSE(m.err);
            for (const auto& f : filters) {
                // A tree holding just this filter gives the expected count. The two trees hold
                // different records for the same filter, so counts are compared and not pointers.
                Router alone;
                auto s = Sub(f);
                ASSERT_FALSE(alone.Subscribe(s).second);
                EXPECT_EQ(m.Count(byFilter[f]), Match(alone, topic).Count(s)) << "filter '" << f << "'";
            }
            EXPECT_LE(m.subs.size(), filters.size());
        }
    }
}

// Subscribing the same pointer again replaces the earlier entry and does not add a second one. The
// QoS is moved up from 0 to 2 and then down to 1, so keeping the highest value seen would fail.
TEST(Subscribe, SameRecordTwiceUpdatesQos) {
    Router t;
    auto s = Sub("a/b", 0);
    ASSERT_FALSE(t.Subscribe(s).second);
    s->qos = 2;
    auto [granted, err] = t.Subscribe(s);
    ASSERT_FALSE(err);
    EXPECT_EQ(granted, 2);
    auto m = Match(t, "a/b", 2);
    ASSERT_EQ(m.subs.size(), 1u);
    EXPECT_EQ(m.qoss[0], 2);
    s->qos = 1;
    ASSERT_FALSE(t.Subscribe(s).second);
    m = Match(t, "a/b", 2);
    ASSERT_EQ(m.subs.size(), 1u);
    EXPECT_EQ(m.qoss[0], 1);
    // One Unsubscribe removes it entirely.
    ASSERT_FALSE(t.Unsubscribe(s));
    EXPECT_TRUE(Match(t, "a/b").subs.empty());
}

TEST(Subscribe, QosIsMinimumOfMessageAndSubscription) {
    struct Case {
        uint8_t msg;
        // Expected delivery QoS for subscriptions made at 0, 1 and 2. A message at 1 gives 0, 1,
        // 1.
        uint8_t want0, want1, want2;
    };
    const Case cases[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 1, 2}};
    Router t;
    auto s0 = Sub("q", 0), s1 = Sub("q", 1), s2 = Sub("q", 2);
    // The braced list copies the pointers, not the records, so s0, s1 and s2 are what gets
    // subscribed.
    for (auto& s : {s0, s1, s2}) ASSERT_FALSE(t.Subscribe(s).second);
    // Also through a shared group and a '#' filter.
    auto g = Sub("q", 2, "g"), h = Sub("#", 1);
    ASSERT_FALSE(t.Subscribe(g).second);
    ASSERT_FALSE(t.Subscribe(h).second);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.msg));
        auto m = Match(t, "q", c.msg);
        // Five entries: the three plain records, the only member of group "g", and the '#' filter.
        ASSERT_EQ(m.subs.size(), 5u);
        EXPECT_EQ(m.QosOf(s0), c.want0);
        EXPECT_EQ(m.QosOf(s1), c.want1);
        EXPECT_EQ(m.QosOf(s2), c.want2);
        // g was subscribed at 2 and h at 1, so they must follow the columns for those values.
        EXPECT_EQ(m.QosOf(g), c.want2);
        EXPECT_EQ(m.QosOf(h), c.want1);
    }
}

// A refused Subscribe reports 0x80 as the granted QoS together with an error, and stores nothing.
// The error text carries the rejected number.
TEST(Subscribe, InvalidQosAndNull) {
    Router t;
    auto bad = Sub("a", 3);
    auto [granted, err] = t.Subscribe(bad);
    EXPECT_EQ(granted, 0x80);
    EXPECT_EQ(err.text(), "无效的 QoS 3");
    EXPECT_TRUE(Match(t, "a").subs.empty());
    auto bad2 = Sub("a", 0x80);
    EXPECT_EQ(t.Subscribe(bad2).first, mqtt::QosFailure);

    auto [g2, e2] = t.Subscribe(nullptr);
    EXPECT_EQ(g2, 0x80);
    EXPECT_EQ(e2.text(), "订阅者不能为空");
    EXPECT_EQ(t.Unsubscribe(nullptr).text(), "订阅者不能为空");

    // An invalid filter is refused with the level's error.
    auto [g3, e3] = t.Subscribe(Sub("a/b#"));
    // The first level 'a' is fine and the fault is in the second, 'b#', so the whole filter has to
    // be checked and not just its start.
    EXPECT_EQ(g3, 0x80);
    EXPECT_EQ(e3.text(), kErrMWC);
    EXPECT_EQ(t.Subscribe(Sub("a/#/b")).second.text(), kErrWC);
}

// The filter 'a' would match, so an empty result shows that the message's QoS is checked before
// any subscriber is added.
TEST(Subscribe, MatchRejectsInvalidPublishQos) {
    Router t;
    ASSERT_FALSE(t.Subscribe(Sub("a")).second);
    Matched m;
    auto p = Pub("a", 3);
    Error err = t.MatchSubscribers(p.get(), m.subs, m.qoss);
    EXPECT_EQ(err.text(), "无效的 QoS 3");
    EXPECT_TRUE(m.subs.empty());
}

// Three records match the same topic, and each is returned with its own QoS. They are not merged
// into one delivery at the highest value.
TEST(Subscribe, OverlappingFiltersOfOneClientReturnedEach) {
    Router t;
    auto plus = Sub("a/+", 1), hash = Sub("a/#", 2), exact = Sub("a/b", 0);
    for (auto& s : {plus, hash, exact}) ASSERT_FALSE(t.Subscribe(s).second);
    auto m = Match(t, "a/b", 2);
    EXPECT_EQ(m.subs.size(), 3u);
    EXPECT_EQ(m.QosOf(plus), 1);
    EXPECT_EQ(m.QosOf(hash), 2);
    EXPECT_EQ(m.QosOf(exact), 0);
}

// ---------------------------------------------------------------------------
// Unsubscribe

TEST(Unsubscribe, ByIdentity) {
    Router t;
    auto a = Sub("x/y"), b = Sub("x/y");  // equal contents, distinct records
    ASSERT_FALSE(t.Subscribe(a).second);
    ASSERT_FALSE(t.Subscribe(b).second);
    // The node for 'x/y' exists but does not hold this new record, hence "subscription not found"
    // and not "topic not found".
    EXPECT_EQ(t.Unsubscribe(Sub("x/y")).text(), kErrSubNotFound);
    EXPECT_EQ(Match(t, "x/y").subs.size(), 2u);
    ASSERT_FALSE(t.Unsubscribe(a));
    auto m = Match(t, "x/y");
    ASSERT_EQ(m.subs.size(), 1u);
    EXPECT_EQ(m.subs[0], b);
    // A second removal of the same record reports an error. The node is still there because of
    // `b`, which decides which of the two errors is returned.
    EXPECT_EQ(t.Unsubscribe(a).text(), kErrSubNotFound);
    ASSERT_FALSE(t.Unsubscribe(b));
    EXPECT_TRUE(Match(t, "x/y").subs.empty());
}

// Unsubscribing a record that was never added serves as a probe for tree nodes. kErrTopicNotFound
// means there is no node on that path, and kErrSubNotFound means the node exists without this
// record. The other tests that look for leftover nodes rely on the same distinction.
TEST(Unsubscribe, PrunesEmptyBranches) {
    Router t;
    auto deep = Sub("a/b/c");
    ASSERT_FALSE(t.Subscribe(deep).second);
    ASSERT_FALSE(t.Unsubscribe(deep));
    // The whole branch is gone: no node at 'a', 'a/b' or 'a/b/c'.
    for (const char* f : {"a", "a/b", "a/b/c"}) EXPECT_EQ(t.Unsubscribe(Sub(f)).text(), kErrTopicNotFound) << f;
    EXPECT_EQ(t.Unsubscribe(deep).text(), kErrTopicNotFound);

    // Subscribing elsewhere and matching still works.
    auto other = Sub("a/x");
    ASSERT_FALSE(t.Subscribe(other).second);
    EXPECT_EQ(Match(t, "a/x").Count(other), 1u);
    EXPECT_TRUE(Match(t, "a/b/c").subs.empty());

    // Pruning stops at a node that still holds a record or a child.
    auto mid = Sub("a"), leaf = Sub("a/x/y");
    ASSERT_FALSE(t.Subscribe(mid).second);
    ASSERT_FALSE(t.Subscribe(leaf).second);
    ASSERT_FALSE(t.Unsubscribe(leaf));
    // Removing `leaf` takes away only its own node. 'a/x' above it still holds `other`, so pruning
    // ends there.
    EXPECT_EQ(t.Unsubscribe(Sub("a/x/y")).text(), kErrTopicNotFound);
    EXPECT_EQ(t.Unsubscribe(Sub("a/x")).text(), kErrSubNotFound);  // node kept for `other`
    EXPECT_EQ(Match(t, "a/x").Count(other), 1u);
    EXPECT_EQ(Match(t, "a").Count(mid), 1u);
    ASSERT_FALSE(t.Unsubscribe(other));
    // With `other` gone, 'a/x' has neither record nor child and disappears, while 'a' stays for
    // `mid`.
    EXPECT_EQ(t.Unsubscribe(Sub("a/x")).text(), kErrTopicNotFound);
    EXPECT_EQ(t.Unsubscribe(Sub("a")).text(), kErrSubNotFound);  // node kept for `mid`
    EXPECT_EQ(Match(t, "a").Count(mid), 1u);
}

// Unsubscribe looks the filter up literally: "a/+" finds no node although it would match "a/b" as
// a wildcard. "a" does have a node, as the parent of 'b' and '#', but that node holds no record.
TEST(Unsubscribe, MissingRecordChangesNothing) {
    Router t;
    auto keep = Sub("a/b", 1), keepHash = Sub("a/#", 2);
    ASSERT_FALSE(t.Subscribe(keep).second);
    ASSERT_FALSE(t.Subscribe(keepHash).second);
    struct Case {
        std::string filter;
        std::string_view err;
    };
    const Case cases[] = {
        {"a/b/c", kErrTopicNotFound}, {"z", kErrTopicNotFound}, {"a/+", kErrTopicNotFound},
        {"a/b", kErrSubNotFound},     {"a/#", kErrSubNotFound}, {"a", kErrSubNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(t.Unsubscribe(Sub(c.filter)).text(), c.err);
        // Repeated after every failed removal, so a call that reports an error and still changes
        // the tree is caught at the row that did it.
        auto m = Match(t, "a/b", 2);
        EXPECT_EQ(m.subs.size(), 2u);
        EXPECT_EQ(m.QosOf(keep), 1);
        EXPECT_EQ(m.QosOf(keepHash), 2);
    }
    // A shared record with the same group is not the same record either.
    EXPECT_EQ(t.Unsubscribe(Sub("a/b", 1, "g")).text(), kErrSubNotFound);
}

// A refused filter must not leave nodes behind: otherwise a client can grow
// the tree without bound by sending invalid filters.
TEST(Unsubscribe, RefusedSubscribeLeavesNoNodes) {
    Router t;
    // The bad level comes third. A walk that created nodes while still checking would leave 'x'
    // and 'x/y' behind, and the two probes below look for exactly those.
    EXPECT_EQ(t.Subscribe(Sub("x/y/a#")).second.text(), kErrMWC);
    EXPECT_EQ(t.Unsubscribe(Sub("x")).text(), kErrTopicNotFound);
    EXPECT_EQ(t.Unsubscribe(Sub("x/y")).text(), kErrTopicNotFound);
}

// ---------------------------------------------------------------------------
// Shared subscriptions

TEST(Shared, RoundRobinWithinGroupEveryoneElseAlways) {
    Router t;
    auto g1a = Sub("a/b", 1, "g1"), g1b = Sub("a/b", 1, "g1"), g1c = Sub("a/b", 1, "g1");
    auto plain = Sub("a/b", 1);
    auto g2 = Sub("a/b", 1, "g2");
    // The members of g1 are interleaved with the plain subscriber and with g2, so the turn has to
    // go by position within the group and not by position at the node.
    for (auto& s : {g1a, plain, g1b, g2, g1c}) ASSERT_FALSE(t.Subscribe(s).second);

    std::map<SubscriptionPtr, int> count;
    // Nine messages over three members make three full rounds, so each member gets exactly 3
    // wherever the rotation starts. The sole member of g2 and the plain subscriber get all 9.
    for (int i = 0; i < 9; ++i) {
        auto m = Match(t, "a/b", 1);
        ASSERT_EQ(m.subs.size(), 3u) << "message " << i;  // one of g1, g2, plain
        EXPECT_EQ(m.Count(plain), 1u);
        EXPECT_EQ(m.Count(g2), 1u);
        EXPECT_EQ(m.Count(g1a) + m.Count(g1b) + m.Count(g1c), 1u);
        for (auto& s : m.subs) ++count[s];
    }
    EXPECT_EQ(count[g1a], 3);
    EXPECT_EQ(count[g1b], 3);
    EXPECT_EQ(count[g1c], 3);
    EXPECT_EQ(count[g2], 9);
    EXPECT_EQ(count[plain], 9);

    // Consecutive messages go to different members.
    SubscriptionPtr prev;
    // `prev` is empty at first, so the first comparison passes and the following ones compare real
    // neighbours.
    for (int i = 0; i < 6; ++i) {
        auto m = Match(t, "a/b", 1);
        SubscriptionPtr pick;
        for (auto& s : m.subs)
            if (s->share && s->groupName == "g1") pick = s;
        ASSERT_TRUE(pick);
        EXPECT_NE(pick, prev);
        prev = pick;
    }

    // After a member leaves, the other two share the load.
    ASSERT_FALSE(t.Unsubscribe(g1b));
    // Without the reset, the counts from the first nine messages would be added to the ones
    // checked below.
    count.clear();
    // The loop refers to a member of the temporary result, which keeps the whole temporary alive
    // until the loop ends. Four messages over two members give 2 each whichever is next in turn.
    for (int i = 0; i < 4; ++i)
        for (auto& s : Match(t, "a/b").subs) ++count[s];
    EXPECT_EQ(count[g1a], 2);
    EXPECT_EQ(count[g1b], 0);
    EXPECT_EQ(count[g1c], 2);
    EXPECT_EQ(count[plain], 4);
}

// A group is identified by its filter together with its name. The topic matches both filters, so
// each message yields one pick from each group, and four messages give every member 2.
TEST(Shared, SameGroupNameOnDifferentFilterIsAnotherGroup) {
    Router t;
    auto x1 = Sub("a/b", 0, "g1"), x2 = Sub("a/b", 0, "g1");
    auto y1 = Sub("a/+", 0, "g1"), y2 = Sub("a/+", 0, "g1");
    for (auto& s : {x1, x2, y1, y2}) ASSERT_FALSE(t.Subscribe(s).second);
    std::map<SubscriptionPtr, int> count;
    for (int i = 0; i < 4; ++i) {
        auto m = Match(t, "a/b");
        ASSERT_EQ(m.subs.size(), 2u);
        EXPECT_EQ(m.Count(x1) + m.Count(x2), 1u);
        EXPECT_EQ(m.Count(y1) + m.Count(y2), 1u);
        for (auto& s : m.subs) ++count[s];
    }
    for (auto& s : {x1, x2, y1, y2}) EXPECT_EQ(count[s], 2);
    // Only the 'a/+' group takes 'a/c'.
    auto m = Match(t, "a/c");
    ASSERT_EQ(m.subs.size(), 1u);
    EXPECT_TRUE(m.subs[0] == y1 || m.subs[0] == y2);
}

// A change at the node (a member or a plain subscriber joining) does not
// restart the group's turn.
TEST(Shared, TurnSurvivesChangesAtTheNode) {
    Router t;
    auto m1 = Sub("r", 0, "g"), m2 = Sub("r", 0, "g");
    ASSERT_FALSE(t.Subscribe(m1).second);
    ASSERT_FALSE(t.Subscribe(m2).second);
    // Returns the first shared entry in the result, or an empty pointer if there is none. The
    // return is a copy, so it stays valid after the match result is destroyed.
    auto pick = [&] {
        for (auto& s : Match(t, "r").subs)
            if (s->share) return s;
        return SubscriptionPtr{};
    };
    auto first = pick();
    ASSERT_TRUE(first);
    ASSERT_FALSE(t.Subscribe(Sub("r")).second);  // plain subscriber joins
    auto second = pick();
    // With two members the second pick must be the other one. A turn that restarted when the plain
    // subscriber joined would choose `first` again.
    EXPECT_NE(second, first);
    ASSERT_FALSE(t.Subscribe(Sub("r", 0, "other")).second);  // another group joins
    // The third pick wraps round to `first`. The result now also holds the member of "other", and
    // since pick() takes the first shared entry, this relies on "g" being listed ahead of it.
    EXPECT_EQ(pick(), first);
}

// A group of one gets every message, as its turn always comes back to the same member. When that
// member leaves, the node is pruned as for a plain subscription.
TEST(Shared, SoleMemberAlwaysAndGroupGoneAfterLastLeaves) {
    Router t;
    auto only = Sub("s", 2, "g");
    ASSERT_FALSE(t.Subscribe(only).second);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Match(t, "s").Count(only), 1u);
    ASSERT_FALSE(t.Unsubscribe(only));
    EXPECT_TRUE(Match(t, "s").subs.empty());
    EXPECT_EQ(t.Unsubscribe(Sub("s")).text(), kErrTopicNotFound);
}

// ---------------------------------------------------------------------------
// Retained tree

TEST(Retained, ReplaceAndRemove) {
    Router t;
    auto first = Pub("a", 0, "one"), second = Pub("a", 1, "two");
    ASSERT_FALSE(t.Retain(first));
    ASSERT_FALSE(t.Retain(second));
    std::vector<mqtt::PublishPtr> out;
    ASSERT_FALSE(t.GetRetained("a", out));
    ASSERT_EQ(out.size(), 1u);
    // The stored pointer itself comes back, so the newer message has replaced the older one
    // completely.
    EXPECT_EQ(out[0], second);

    // Empty payload removes, and the node goes with it.
    ASSERT_FALSE(t.Retain(Pub("a", 0, "")));
    EXPECT_TRUE(Retained(t, "a").empty());
    EXPECT_TRUE(Retained(t, "#").empty());
    // A second removal fails because the first one pruned the node.
    EXPECT_EQ(t.Retain(Pub("a", 0, "")).text(), kErrTopicNotFound);
}

TEST(Retained, RemovalKeepsAncestorsAndSiblings) {
    {
        Router t;
        ASSERT_FALSE(t.Retain(Pub("a")));
        ASSERT_FALSE(t.Retain(Pub("a/b")));
        ASSERT_FALSE(t.Retain(Pub("a/b", 0, "")));
        // 'a' has lost its only child but holds a message of its own, so pruning must not go past
        // it.
        EXPECT_EQ(Retained(t, "#"), (std::vector<std::string>{"a"}));
        EXPECT_EQ(Retained(t, "a"), (std::vector<std::string>{"a"}));
    }
    Router t;
    for (const char* topic : {"a", "a/b", "a/c"}) ASSERT_FALSE(t.Retain(Pub(topic)));
    ASSERT_FALSE(t.Retain(Pub("a/b", 0, "")));
    EXPECT_EQ(Sorted(Retained(t, "#")), (std::vector<std::string>{"a", "a/c"}));
    EXPECT_EQ(t.Retain(Pub("a/b", 0, "")).text(), kErrTopicNotFound);  // pruned
    // Removals for topics without a node, on an unknown branch and below an existing leaf, must
    // fail without creating the missing levels. The listing below confirms that nothing changed.
    EXPECT_EQ(t.Retain(Pub("q/r", 0, "")).text(), kErrTopicNotFound);
    EXPECT_EQ(t.Retain(Pub("a/c/d", 0, "")).text(), kErrTopicNotFound);
    EXPECT_EQ(Sorted(Retained(t, "#")), (std::vector<std::string>{"a", "a/c"}));
    // Removing 'a' keeps 'a/c'.
    ASSERT_FALSE(t.Retain(Pub("a", 0, "")));
    // 'a' no longer has a message, but its node must remain as the way to 'a/c'.
    EXPECT_EQ(Retained(t, "#"), (std::vector<std::string>{"a/c"}));
}

TEST(Retained, RemoveAtNodeWithoutMessage) {
    Router t;
    ASSERT_FALSE(t.Retain(Pub("a/b")));
    EXPECT_FALSE(t.Retain(Pub("a", 0, "")));  // node exists, no message: success
    EXPECT_EQ(Retained(t, "a/b"), (std::vector<std::string>{"a/b"}));
    EXPECT_TRUE(Retained(t, "a").empty());
}

TEST(Retained, FilterTable) {
    Router t;
    for (const char* topic : {"a", "a/b", "x/b"}) ASSERT_FALSE(t.Retain(Pub(topic)));
    struct Case {
        std::string_view filter;
        std::vector<std::string> want;  // exact order
        // False where several branches contribute, because the order between siblings is left
        // open. The topics are then compared sorted.
        bool ordered;
    };
    const Case cases[] = {
        {"a/#", {"a", "a/b"}, true},  // a node's message before its descendants
        {"+/b", {"a/b", "x/b"}, false},
        {"#", {"a", "a/b", "x/b"}, false},
        {"a/+", {"a/b"}, true},
        {"a", {"a"}, true},
        {"a/b", {"a/b"}, true},
        {"+", {"a"}, true},
        {"+/+", {"a/b", "x/b"}, false},
        {"x", {}, true},
        {"x/#", {"x/b"}, true},
        {"a/b/#", {"a/b"}, true},
        {"a/b/c", {}, true},
        {"b", {}, true},
        {"+/c", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter));
        auto got = Retained(t, c.filter);
        // A node without a message adds nothing to the result: "x" exists only as the parent of
        // "x/b", so "x" gives an empty list and "x/#" gives just "x/b".
        if (c.ordered)
            EXPECT_EQ(got, c.want);
        else
            EXPECT_EQ(Sorted(got), Sorted(c.want));
    }
    // With '#', every message comes before the messages below it.
    ASSERT_FALSE(t.Retain(Pub("a/b/c")));
    auto all = Retained(t, "#");
    // The three topics from above and 'a/b/c'. Checking the count first matters because pos()
    // returns the end index for a missing topic, which could satisfy a "less than" check.
    ASSERT_EQ(all.size(), 4u);
    auto pos = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
    EXPECT_LT(pos("a"), pos("a/b"));
    EXPECT_LT(pos("a/b"), pos("a/b/c"));
}

// GetRetained adds to the vector it is given and does not clear it, so a caller that reuses one
// has to clear it between calls.
TEST(Retained, GetRetainedAppends) {
    Router t;
    ASSERT_FALSE(t.Retain(Pub("a")));
    auto sentinel = Pub("sentinel");
    std::vector<mqtt::PublishPtr> out{sentinel};
    ASSERT_FALSE(t.GetRetained("a", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], sentinel);
    EXPECT_EQ(out[1]->topic, "a");
}

TEST(Retained, RefusedTopicLeavesNoNodes) {
    Router t;
    EXPECT_EQ(t.Retain(Pub("x/y/a#")).text(), kErrMWC);
    // Removing from an existing node without a message succeeds, so this error can only mean that
    // no node 'x' was left behind.
    EXPECT_EQ(t.Retain(Pub("x", 0, "")).text(), kErrTopicNotFound);
}

// The retained total follows every change, and a message beyond a limit is
// not kept while its topic's older message goes; removing always works.
TEST(Retained, LimitsAndTheirAccounting) {
    // The cost is topic bytes, payload bytes, a fixed amount per entry and an amount per level: 4
    // for "a/bc", 5 for the payload, and two levels.
    EXPECT_EQ(RetainedCost(*Pub("a/bc", 0, "12345")), 4 + 5 + kRetainedEntryCost + 2 * kRetainedLevelCost);
    // The cost of a three-byte, two-level topic with no payload. Since the topics below have that
    // shape, a message costs `base` plus its payload length.
    const size_t base = RetainedCost(*Pub("t/x", 0, ""));  // every topic here is t/<one letter>
    Router t;
    // The first limit is on payload bytes per message, the second on the summed costs. The total
    // leaves room for three topics with 25 payload bytes between them.
    t.SetRetainedLimits(10, 3 * base + 25);
    using Kept = std::map<std::string, size_t>;  // topic -> payload bytes
    struct Step {
        const char* what;
        std::string topic;
        size_t payload;  // bytes; 0 removes
        Errc want;
        Kept kept;  // afterwards
    };
    // The steps build on each other, so their order matters. 5 + 10 + 10 = 25 fills the total
    // exactly and a fourth topic is refused. Later 't/a' grows from 5 to 10, which would make 30,
    // so it is refused and its old message is dropped, leaving 't/c' and 't/d'.
    const Step steps[] = {
        {"first", "t/a", 10, Errc::None, {{"t/a", 10}}},
        {"second", "t/b", 10, Errc::None, {{"t/a", 10}, {"t/b", 10}}},
        {"replaced by a smaller one", "t/a", 5, Errc::None, {{"t/a", 5}, {"t/b", 10}}},
        {"up to the total exactly", "t/c", 10, Errc::None, {{"t/a", 5}, {"t/b", 10}, {"t/c", 10}}},
        {"over the total", "t/d", 1, Errc::RetainedFull, {{"t/a", 5}, {"t/b", 10}, {"t/c", 10}}},
        {"over the size: the older one goes too", "t/b", 11, Errc::RetainedTooLarge, {{"t/a", 5}, {"t/c", 10}}},
        {"room again", "t/d", 10, Errc::None, {{"t/a", 5}, {"t/c", 10}, {"t/d", 10}}},
        {"growing over the total: the older one goes", "t/a", 10, Errc::RetainedFull, {{"t/c", 10}, {"t/d", 10}}},
        {"removal", "t/c", 0, Errc::None, {{"t/d", 10}}},
        {"removal", "t/d", 0, Errc::None, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Error err = t.Retain(Pub(s.topic, 0, std::string(s.payload, 'x')));
        EXPECT_EQ(err.code(), s.want) << err.text();
        std::vector<mqtt::PublishPtr> out;
        ASSERT_FALSE(t.GetRetained("#", out));
        Kept kept;
        size_t total = 0;
        for (const auto& m : out) kept[m->topic] = m->payload.size();
        // The expected total is worked out from the expected messages and not from what the router
        // returned, so an accounting error cannot hide behind a matching listing error.
        for (const auto& [topic, n] : s.kept) total += base + n;
        EXPECT_EQ(kept, s.kept);
        EXPECT_EQ(t.RetainedBytes(), total);
    }
    // Removal works whatever the limits.
    Router full;
    // A size limit of 0 means no limit per message. The total has room for just one topic with 10
    // payload bytes, so 't/a' fills it and even one byte under 't/b' is refused.
    full.SetRetainedLimits(0, base + 10);
    ASSERT_FALSE(full.Retain(Pub("t/a", 0, std::string(10, 'x'))));
    EXPECT_EQ(full.Retain(Pub("t/b", 0, "x")).code(), Errc::RetainedFull);
    EXPECT_FALSE(full.Retain(Pub("t/a", 0, "")));
    EXPECT_EQ(full.RetainedBytes(), 0u);
    // A refused message of a topic that had none leaves no node behind.
    EXPECT_EQ(full.Retain(Pub("u/v", 0, std::string(11, 'x'))).code(), Errc::RetainedFull);
    // 'u/v' never held a message, so a removal reporting a missing topic shows that the refusal
    // created no node.
    EXPECT_EQ(full.Retain(Pub("u/v", 0, "")).text(), kErrTopicNotFound);
    // 0 lifts both limits.
    Router open;
    const auto big = Pub("big", 0, std::string(1 << 20, 'x'));
    ASSERT_FALSE(open.Retain(big));
    // The 1 MiB message is accepted by a router on which SetRetainedLimits was not called, and its
    // cost is still counted.
    EXPECT_EQ(open.RetainedBytes(), RetainedCost(*big));
}

// ---------------------------------------------------------------------------
// Deep topics: 32,768 levels within 65,535 bytes.

void DeepBody(const std::string& deep) {
    SCOPED_TRACE("levels of '" + deep.substr(0, 4) + "...' size " + std::to_string(deep.size()));
    // 65,535 bytes is the longest string that MQTT's two-byte length prefix can describe.
    ASSERT_LE(deep.size(), 65535u);
    // Held by pointer so that the object itself stays off the small stack and its destruction can
    // be triggered inside this function.
    auto t = std::make_unique<Router>();
    // `s` and `stay` share one filter but are separate records. Removing `s` later leaves the long
    // branch in place for `stay`, so there is still something deep to destroy at the end.
    auto s = Sub(deep, 1), hash = Sub("#", 0), stay = Sub(deep, 2);
    ASSERT_FALSE(t->Subscribe(s).second);
    ASSERT_FALSE(t->Subscribe(hash).second);
    ASSERT_FALSE(t->Subscribe(stay).second);

    auto m = Match(*t, deep, 2);
    ASSERT_FALSE(m.err);
    EXPECT_EQ(m.Count(s), 1u);
    EXPECT_EQ(m.Count(hash), 1u);
    EXPECT_EQ(m.Count(stay), 1u);
    // The longer topic passes through the whole branch and goes on beyond it, so the record at its
    // end must not match.
    EXPECT_EQ(Match(*t, deep + "/z").Count(s), 0u);

    // The walk has to reach the last node to tell an unknown record from a missing topic.
    EXPECT_EQ(t->Unsubscribe(Sub(deep)).text(), kErrSubNotFound);
    ASSERT_FALSE(t->Unsubscribe(s));
    EXPECT_EQ(Match(*t, deep).Count(s), 0u);
    EXPECT_EQ(Match(*t, deep).Count(stay), 1u);

    auto msg = Pub(deep);
    ASSERT_FALSE(t->Retain(msg));
    EXPECT_EQ(Retained(*t, deep).size(), 1u);
    EXPECT_EQ(Retained(*t, "#").size(), 1u);
    ASSERT_FALSE(t->Retain(Pub(deep, 0, "")));
    EXPECT_TRUE(Retained(*t, "#").empty());
    EXPECT_EQ(t->Retain(Pub(deep, 0, "")).text(), kErrTopicNotFound);  // pruned all the way
    ASSERT_FALSE(t->Retain(msg));

    // Destroy with a deep subscription and a deep retained message in place.
    t.reset();
}

TEST(Deep, ThirtyTwoThousandLevels) {
    const std::string aa = Repeat("a/", 32767) + "a";  // 32,768 levels, 65,535 bytes
    const std::string trailing = Repeat("a/", 32767);  // 65,534 bytes
    const std::string slashes = Repeat("/", 32768);    // empty levels
    ASSERT_EQ(aa.size(), 65535u);
    // Each topic gets a thread of its own. Capturing the pointer avoids copying the long string,
    // and the strings outlive the thread because it is joined before the call returns.
    for (const std::string* d : {&aa, &trailing, &slashes}) RunOnSmallStack([d] { DeepBody(*d); });
}

TEST(Deep, WildcardsOverDeepTopics) {
    RunOnSmallStack([] {
        const std::string topic = Repeat("a/", 32767) + "a";
        Router t;
        // The '#' stands at level 32,768 and takes the topic's last 'a', so the match has to
        // descend the full depth before the wildcard applies.
        auto prefixHash = Sub(Repeat("a/", 32767) + "#");  // 65,535 bytes
        // One '+' for each of the 32,768 levels, which makes the wildcard branch as deep as the
        // topic.
        auto pluses = Sub(Repeat("+/", 32767) + "+");
        auto plusHash = Sub("+/#");
        for (auto& s : {prefixHash, pluses, plusHash}) ASSERT_FALSE(t.Subscribe(s).second);
        auto m = Match(t, topic);
        EXPECT_EQ(m.Count(prefixHash), 1u);
        EXPECT_EQ(m.Count(pluses), 1u);
        EXPECT_EQ(m.Count(plusHash), 1u);
        ASSERT_FALSE(t.Retain(Pub(topic)));
        EXPECT_EQ(Retained(t, pluses->topic).size(), 1u);
        EXPECT_EQ(Retained(t, prefixHash->topic).size(), 1u);
        EXPECT_EQ(Retained(t, "a/#").size(), 1u);
        // The deep wildcard branches are pruned here, while the retained message stays and is
        // destroyed with the router on the same small stack.
        ASSERT_FALSE(t.Unsubscribe(pluses));
        ASSERT_FALSE(t.Unsubscribe(prefixHash));
    });
}

// ---------------------------------------------------------------------------
// Concurrency smoke test

TEST(Concurrency, MatchWhileSubscribing) {
    Router t;
    // This record stays subscribed throughout and matches both topics the readers use, "c/b/x" and
    // "c/d/x". The readers must find it exactly once whatever the writers do at the same nodes.
    auto fixed = Sub("c/+/x", 1);
    ASSERT_FALSE(t.Subscribe(fixed).second);
    std::atomic<bool> stop{false};
    // The reader threads count failures here, and the test checks the sum once after they have
    // joined.
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            std::vector<SubscriptionPtr> subs;
            std::vector<uint8_t> qoss;
            auto p = Pub(i % 2 ? "c/b/x" : "c/d/x", 2);
            std::vector<mqtt::PublishPtr> out;
            while (!stop.load()) {
                if (t.MatchSubscribers(p.get(), subs, qoss)) ++missing;
                // `subs` is reused without clearing, so a count of 1 on later rounds also requires
                // MatchSubscribers to replace its contents. GetRetained appends, which is why
                // `out` is cleared below.
                if (std::count(subs.begin(), subs.end(), fixed) != 1) ++missing;
                out.clear();
                (void)t.GetRetained("c/#", out);
            }
        });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            const char* filters[] = {"c/b/x", "c/+/x", "c/#", "#", "c/d", "c/b/x/y"};
            // Each writer owns 12 records: for every filter a plain one at an even index and a
            // grouped one at the odd index after it. The writers use different group names and
            // never touch each other's records.
            std::vector<SubscriptionPtr> mine;
            for (const char* f : filters) {
                mine.push_back(Sub(f, 1));
                mine.push_back(Sub(f, 0, i ? "g" : "h"));
            }
            unsigned n = 0;
            while (!stop.load()) {
                // `n` is already one past the index afterwards. A plain record at an even index
                // therefore meets an odd `n` and retains "v", and the grouped record that follows
                // meets an even `n` and removes it from the same topic. For the filter "#" the
                // topic "c" is used.
                auto& s = mine[n++ % mine.size()];
                (void)t.Subscribe(s);
                (void)t.Retain(Pub(s->topic == "#" ? "c" : s->topic, 0, (n & 1) ? "v" : ""));
                // Every third turn leaves its record subscribed. As 12 is a multiple of 3, these
                // are the records at index 2, 5, 8 and 11, so their later turns also exercise
                // subscribing a record that is already there.
                if (n % 3) (void)t.Unsubscribe(s);
            }
            // Clears what the loop left subscribed. Errors are ignored, since most of these
            // records are already gone.
            for (auto& s : mine) (void)t.Unsubscribe(s);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // The threads refer to locals of this test, so they must end before the final checks and
    // before the router is destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0);
    auto m = Match(t, "c/b/x");
    // With the writers' records removed, the long-lived one must be the only match left, which
    // shows that no removal was lost and no stray entry remained.
    ASSERT_EQ(m.subs.size(), 1u);
    EXPECT_EQ(m.subs[0], fixed);
}

}  // namespace
}  // namespace quro::broker
