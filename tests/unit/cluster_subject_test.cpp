// Topics and filters as NATS subjects: every subject is one NATS accepts,
// topics come back unchanged, and a filter's subjects match, under NATS's
// rules, exactly the topics the broker's own topic tree gives it.
#include "cluster/subject.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "broker/router.hpp"

namespace quro::cluster {
namespace {

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty subject gives one empty token.
// ValidSubject relies on this to catch doubled, leading and trailing dots. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> Tokens(std::string_view subject) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t dot = subject.find('.');
        out.push_back(subject.substr(0, dot));
        // This test has to come before the removal below: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (dot == std::string_view::npos) return out;
        subject.remove_prefix(dot + 1);
    }
}

// NATS's own rules: tokens are non-empty and hold no white space; '*' and
// '>' are wildcards only as whole tokens, '>' only as the last one.
bool ValidSubject(std::string_view subject, bool wildcards) {
    const auto tokens = Tokens(subject);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto t = tokens[i];
        if (t.empty()) return false;
        if (t == "*" || t == ">") {
            if (!wildcards || (t == ">" && i + 1 != tokens.size())) return false;
            continue;
        }
        // Read as unsigned, since where char is signed the bytes of "\xc3\xa9" would be negative
        // and fall under the 0x20 limit.
        for (unsigned char c : t)
            if (c <= 0x20 || c == 0x7F || c == '*' || c == '>') return false;
    }
    return true;
}

// The NATS side of the comparison. One matching subject is enough: "a/#" becomes "quro.t.a" and
// "quro.t.a.>", and topic "a" is matched by the first alone because '>' needs at least one more
// token.
bool SubjectsMatch(std::string_view filter, std::string_view topic) {
    const std::string subject = TopicSubject(topic);
    for (const auto& pattern : FilterSubjects(filter))
        if (SubjectMatches(pattern, subject)) return true;
    return false;
}

// The reference answer. Each call builds a fresh tree holding this one subscription, so a
// non-empty result can only mean that the filter matched.
bool TreeMatches(std::string_view filter, std::string_view topic) {
    broker::Router tree;
    auto sub = std::make_shared<broker::subscription>();
    sub->topic = std::string(filter);
    auto [qos, err] = tree.Subscribe(sub);
    EXPECT_FALSE(err) << filter << ": " << err.text();
    mqtt::Publish pub;
    pub.topic = std::string(topic);
    std::vector<broker::SubscriptionPtr> subs;
    std::vector<uint8_t> qoss;
    EXPECT_FALSE(tree.MatchSubscribers(&pub, subs, qoss));
    return !subs.empty();
}

// Topics that differ only by a last slash can share a subject, so the way back is not always
// exact: "a//b/" and "a//b" both give "quro.t.a.%.b", read back as "a//b". An empty level inside a
// topic becomes "%", as NATS takes no empty token.
TEST(ClusterSubject, TopicsMapToValidSubjectsAndBack) {
    const struct {
        std::string topic;
        std::string subject;
        std::string back;  // the topic read back from the subject
    } cases[] = {
        {"a/b/c", "quro.t.a.b.c", "a/b/c"},
        {"a", "quro.t.a", "a"},
        {"/", "quro.t.%", "/"},
        {"//", "quro.t.%.%", "//"},
        {"a//", "quro.t.a.%", "a//"},
        {"a//b/", "quro.t.a.%.b", "a//b"},
        {"v1.2/x*y/>", "quro.t.v1%2E2.x%2Ay.%3E", "v1.2/x*y/>"},
        {"100%/ok", "quro.t.100%25.ok", "100%/ok"},
        {"%", "quro.t.%25", "%"},
        {"with space/tab\there", "quro.t.with%20space.tab%09here", "with space/tab\there"},
        {"$SYS/broker/connection/clients/c1", "quro.t.$SYS.broker.connection.clients.c1",
         "$SYS/broker/connection/clients/c1"},
        {"caf\xc3\xa9/\x7f", "quro.t.caf\xc3\xa9.%7F", "caf\xc3\xa9/\x7f"},
    };
    // Starts filled and is carried from case to case, so text left from an earlier subject would
    // show up in the comparison.
    std::string reused = "quro.t.left.over.from.before";
    for (const auto& c : cases) {
        const std::string subject = TopicSubject(c.topic);
        EXPECT_EQ(subject, c.subject) << c.topic;
        TopicSubjectInto(reused, c.topic);
        EXPECT_EQ(reused, subject);
        EXPECT_TRUE(ValidSubject(subject, false)) << subject;
        EXPECT_EQ(SubjectTopic(subject), c.back) << subject;
        // Holds even where the topic read back differs from the one sent: both must lead to the
        // same subject.
        EXPECT_EQ(TopicSubject(c.back), subject) << c.back;
    }
}

TEST(ClusterSubject, SubjectsNotMadeFromATopicAreRefused) {
    // Escapes must be in the one form the encoder uses: "%41" stands for 'A', which needs none,
    // and "%2e" has a lowercase digit. "%00" is refused here, though a client id may hold it.
    for (std::string_view s :
         {"", "quro.t", "quro.t.", "quro.tx.a", "other.t.a", "quro.t.a..b", "quro.t.a.", "quro.t.*", "quro.t.a.>",
          "quro.t.%2", "quro.t.%zz", "quro.t.%41", "quro.t.%2e", "quro.t.a/b", "quro.t.+", "quro.t.a#", "quro.t.%00"})
        EXPECT_EQ(SubjectTopic(s), std::nullopt) << s;
}

// Every client id has a subject of its own ("a" and "a/" are two clients,
// unlike two topics), one token under "quro.id".
TEST(ClusterSubject, ClientIdsMapToOneTokenEachAndBack) {
    const struct {
        std::string id;
        std::string subject;
    } cases[] = {
        {"dev-1", "quro.id.dev-1"},
        {"a", "quro.id.a"},
        {"a/", "quro.id.a/"},
        {"a/b", "quro.id.a/b"},
        {"", "quro.id.%"},
        {"x.y*z>%", "quro.id.x%2Ey%2Az%3E%25"},
        {"sp ace\t", "quro.id.sp%20ace%09"},
        {std::string("nul\0", 4), "quro.id.nul%00"},
        {"caf\xc3\xa9+#", "quro.id.caf\xc3\xa9+#"},
    };
    for (const auto& c : cases) {
        const std::string subject = ClientIdSubject(c.id);
        EXPECT_EQ(subject, c.subject) << c.id;
        EXPECT_TRUE(ValidSubject(subject, false)) << subject;
        // A slash stays as it is in an id, so "a/b" is still one token after "quro" and "id".
        EXPECT_EQ(Tokens(subject).size(), 3u) << subject;
        EXPECT_EQ(ClientIdOfSubject(subject), c.id) << subject;
        // A node's name is one token the same way.
        EXPECT_EQ(NodeSubject(c.id), "quro.n." + c.subject.substr(8)) << c.id;
    }
    for (std::string_view s :
         {"quro.id", "quro.id.", "quro.id.a.b", "quro.t.a", "quro.id.%2", "quro.id.%41", "quro.id.*"})
        EXPECT_EQ(ClientIdOfSubject(s), std::nullopt) << s;
}

TEST(ClusterSubject, FiltersMapToValidSubjects) {
    // In a filter '*' and '>' are plain characters and get escaped; only '+' and '#' turn into
    // NATS wildcards. A lone "#" has no parent level to match, so it needs one subject, not two.
    const struct {
        std::string filter;
        std::vector<std::string> subjects;
    } cases[] = {
        {"#", {"quro.t.>"}},         {"a/#", {"quro.t.a", "quro.t.a.>"}}, {"+", {"quro.t.*"}},
        {"+/b/+", {"quro.t.*.b.*"}}, {"/#", {"quro.t.%", "quro.t.%.>"}},  {"a.b/*/>", {"quro.t.a%2Eb.%2A.%3E"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FilterSubjects(c.filter), c.subjects) << c.filter;
        for (const auto& s : FilterSubjects(c.filter)) EXPECT_TRUE(ValidSubject(s, true)) << s;
    }
}

// Random filters against random topics over levels chosen to collide:
// NATS, given the subjects, decides as the topic tree does.
TEST(ClusterSubject, SubjectsMatchExactlyWhatTheTopicTreeMatches) {
    // "a.b" would pass for "a/b" if its dot were left bare, and "%2E" for an escaped dot if '%'
    // were.
    const std::vector<std::string> levels = {"a", "b", "", "$SYS", "a.b", "*", ">", "%", "%2E", " "};
    // The fixed seed repeats the same draws on every run with the same standard library.
    std::mt19937 rng(20261215);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto topic = [&] {
        std::string t;
        const size_t n = 1 + pick(4);
        for (size_t i = 0; i < n; ++i) t += (i ? "/" : "") + levels[pick(levels.size())];
        // A single empty level makes an empty topic, which MQTT does not allow, so "a" takes its
        // place.
        return t.empty() ? std::string("a") : t;
    };
    auto filter = [&] {
        std::string f;
        const size_t n = 1 + pick(4);
        for (size_t i = 0; i < n; ++i) {
            // With ten levels k runs from 0 to 12: 0 to 9 pick a literal level, 10 and 11 give
            // '+', and 12 gives '#' at the last level but '+' before it, since '#' may only end a
            // filter.
            const size_t k = pick(levels.size() + 3);
            std::string level = k < levels.size() ? levels[k] : "+";
            if (k == levels.size() + 2 && i + 1 == n) level = "#";
            f += (i ? "/" : "") + level;
        }
        return f.empty() ? std::string("#") : f;
    };
    int matched = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string f = filter();
        for (int j = 0; j < 20; ++j) {
            const std::string t = topic();
            const bool want = TreeMatches(f, t);
            EXPECT_EQ(SubjectsMatch(f, t), want) << "filter '" << f << "' topic '" << t << "'";
            matched += want;
        }
    }
    EXPECT_GT(matched, 200);  // the draw exercises both answers
}

// Below means at least one token more than the prefix, which has six. "$SYS/broker/+/+" also maps
// to six, so it matches the prefix itself but nothing under it; "+/+/+/+/x/y" maps to eight and
// reaches two levels down.
TEST(ClusterSubject, FiltersThatMatchSomeTopicBelowAPrefix) {
    const std::string prefix = "quro.t.$SYS.broker.connection.clients";
    const struct {
        std::string_view filter;
        bool some;
    } cases[] = {
        {"$SYS/broker/connection/clients/+", true},
        {"$SYS/broker/connection/clients/#", true},
        {"$SYS/broker/connection/clients/dev1", true},
        {"$SYS/#", true},
        {"#", true},
        {"+/+/+/+/x/y", true},
        {"$SYS/broker/connection/clients", false},
        {"$SYS/broker/+/+", false},
        {"$SYS/broker/connection/other/+", false},
        {"a/#", false},
    };
    for (const auto& c : cases) {
        bool some = false;
        // Any one subject may decide: for "$SYS/#" the plain "quro.t.$SYS" is too short, while
        // "quro.t.$SYS.>" covers everything under the prefix.
        for (const auto& s : FilterSubjects(c.filter)) some = some || SubjectMatchesSomeBelow(s, prefix);
        EXPECT_EQ(some, c.some) << c.filter;
    }
}

}  // namespace
}  // namespace quro::cluster
