/*
 * Tests the rule-file access control from the bottom up: white space, parsing, loading from disk,
 * topic splitting, level matching and finally the allow or refuse decisions. Most tests are tables
 * of inputs and expected results, walked by a loop that prints the failing case. For decisions,
 * Rules turns text into an ACLConfig, and ExpectAnswers builds an aclAuth from it and puts each
 * Ask to CheckACL. Tests that need real files create them through TempDir. The last test reads the
 * rule file in the source tree, so editing that file can change its results.
 */
#include "plugin/auth/authfile/acl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plugin/auth/authfile/aclcheck.hpp"
#include "plugin/auth/authfile/aclconfig.hpp"
#include "plugin/auth/authfile/split.hpp"

namespace quro::plugin::auth::authfile {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Copies the levels into plain strings so that they can be compared with the expected lists.
Strings ToStrings(const Levels& levels) { return Strings(levels.begin(), levels.end()); }

// A parse error is recorded as a test failure but does not stop the test; the config is returned
// either way.
ACLConfig Rules(std::string_view text) {
    ACLConfig config;
    auto err = config.ParseText(text);
    EXPECT_FALSE(err) << err.text();
    return config;
}

// A private directory for rule files, removed at the end.
class TempDir {
public:
    // mkdtemp replaces the trailing X characters in place, so the template must be a writable
    // string and path_ is taken from it afterwards. EXPECT is used because the ASSERT macros
    // cannot return from a constructor.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quro_authfile_test_XXXXXX").string();
        EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
        path_ = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // The temporary stream is flushed and closed at the end of its statement, so the file is
    // complete when its path is returned.
    std::string Write(const std::string& name, const std::string& text) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Only builds the name and creates nothing, which lets tests ask for files that do not exist.
    std::string Path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// ---- white space ----

TEST(AuthfileText, TrimAndFieldsUseUnicodeWhiteSpace) {
    // Only the ends are trimmed; the space between "a" and "b" stays.
    EXPECT_EQ(trimSpace(" \t\r\v\f a b \r"), "a b");
    EXPECT_EQ(trimSpace("\u00a0\u2000\u3000a\u0085\u2028\u202f\u205f\u1680"), "a");
    EXPECT_EQ(trimSpace("\xc2"), "\xc2");              // a lone lead byte is not white space
    EXPECT_EQ(trimSpace("\xe2\x80 a"), "\xe2\x80 a");  // nor a cut-off character
    EXPECT_EQ(trimSpace("\u200b"), "\u200b");          // zero width space is not White_Space
    EXPECT_EQ(trimSpace(" \u3000 "), "");

    // A run of mixed white space is one separator: U+2028 followed by a tab yields no empty field
    // between "b" and "c". The stray lead byte is kept as a field of its own.
    auto fields = splitFields("  a\u00a0b\u2028\tc \xc2 d\u200a");
    EXPECT_EQ(Strings(fields.begin(), fields.end()), (Strings{"a", "b", "c", "\xc2", "d"}));
    EXPECT_TRUE(splitFields(" \t ").empty());
}

// ---- parser ----

struct ParseCase {
    const char* name;
    std::string text;
    // The expected rules in file order: verdict, kind of identity, its value, access digit as
    // text, and topic items.
    std::vector<AuthInfo> rules;
};

// Parsing stores text as written: "%c" is not replaced yet, and "a,,b/%c," yields four items, the
// second and the last empty. A blank or white-space line ends the rules, so the malformed "broken"
// after it causes no error.
TEST(AuthfileParse, ValidFiles) {
    const std::vector<ParseCase> cases = {
        {"empty", "", {}},
        {"one rule", "allow clientid * 3 a/b", {{"allow", "clientid", "*", "3", {"a/b"}}}},
        {"every keyword",
         "allow clientid c1 1 a\ndeny username u1 2 b\nallow ip 127.0.0.1 3 c\n",
         {{"allow", "clientid", "c1", "1", {"a"}},
          {"deny", "username", "u1", "2", {"b"}},
          {"allow", "ip", "127.0.0.1", "3", {"c"}}}},
        {"white space runs, CRLF, unicode spaces",
         "  allow\t\tusername   bob \u3000 3  a/#  \r\n\u00a0deny ip ::1 1 #\r\n",
         {{"allow", "username", "bob", "3", {"a/#"}}, {"deny", "ip", "::1", "1", {"#"}}}},
        {"topic list keeps empty items",
         "allow clientid * 3 a,,b/%c,",
         // clang-format off
         {{"allow", "clientid", "*", "3", {"a", "", "b/%c", ""}}}},
        {"single comma", "deny clientid * 3 ,", {{"deny", "clientid", "*", "3", {"", ""}}}},
        {"comments", "# c\n; c\n// c\n* c\n  #indented\n#\nallow clientid * 3 x\n",
         {{"allow", "clientid", "*", "3", {"x"}}}},
        {"comment that would be malformed", "#allow\n*nothing\n;x y\nallow ip * 2 t",
         {{"allow", "ip", "*", "2", {"t"}}}},
        {"blank line ends the rules", "allow clientid * 3 a\n\nallow clientid * 3 b\nbroken\n",
         {{"allow", "clientid", "*", "3", {"a"}}}},
        {"white-space line ends the rules", "allow clientid * 3 a\n \t\r\nbroken", {{"allow", "clientid", "*", "3", {"a"}}}},
        {"blank first line", "\nallow clientid * 3 a", {}},
        {"only comments", "# nothing here\n; or here\n", {}},
        {"last line without line feed", "# x\nallow clientid * 3 a", {{"allow", "clientid", "*", "3", {"a"}}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        ACLConfig config;
        // A rule left from earlier must be gone afterwards, even for empty text: ParseText
        // replaces the list rather than adding to it.
        config.Info.push_back({"left", "over", "", "", {}});
        auto err = config.ParseText(c.text);
        EXPECT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(config.Info, c.rules) << c.name;
    }
}

// A rule needs exactly five fields, keywords match case-sensitively, and the access must be "1",
// "2" or "3" as a whole field, so "12" fails. The message quotes the line with its ends trimmed
// but its inner spacing kept. One leading slash does not make a comment; two do.
TEST(AuthfileParse, MalformedLinesFailWithTheTrimmedLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"allow clientid * 3", "\"allow clientid * 3\" format is error"},
        {"allow clientid * 3 a b", "\"allow clientid * 3 a b\" format is error"},
        {"Allow clientid * 3 a", "\"Allow clientid * 3 a\" format is error"},
        {"permit clientid * 3 a", "\"permit clientid * 3 a\" format is error"},
        {"allow ClientID * 3 a", "\"allow ClientID * 3 a\" format is error"},
        {"allow user * 3 a", "\"allow user * 3 a\" format is error"},
        {"allow clientid * 4 a", "\"allow clientid * 4 a\" format is error"},
        {"allow clientid * 0 a", "\"allow clientid * 0 a\" format is error"},
        {"allow clientid * 12 a", "\"allow clientid * 12 a\" format is error"},
        {"  deny ip 1.2.3.4 3   a  b \r", "\"deny ip 1.2.3.4 3   a  b\" format is error"},
        {"\u3000x\u00a0", "\"x\" format is error"},
        {"/not/a/comment", "\"/not/a/comment\" format is error"},
        {"allow", "\"allow\" format is error"},
    };
    for (const auto& [line, text] : cases) {
        ACLConfig config;
        // The bad line follows a good rule, so the empty list checked below shows that a failed
        // parse keeps none of the rules read before it.
        auto err = config.ParseText("allow clientid * 3 ok\n# fine\n" + line + "\nallow clientid * 3 never\n");
        EXPECT_EQ(err.text(), text) << line << " -> " << err.text();
        EXPECT_TRUE(config.Info.empty()) << line;
    }
}

TEST(AuthfileParse, LimitsBoundLinesAndFiles) {
    // At most 16 bytes per line and 64 in total. "allow ip * 3 #" has 14 bytes and fits; "allow
    // clientid * 3 a/b/c/d" has 26 and does not.
    ParseLimits small{16, 64};
    ACLConfig config;
    EXPECT_FALSE(config.ParseText("allow ip * 3 #\n", small));
    EXPECT_EQ(config.ParseText("allow clientid * 3 a/b/c/d\n", small).text(), "line 1 is longer than 16 bytes");
    EXPECT_TRUE(config.Info.empty());
    // Comment lines count towards the line number in the message.
    EXPECT_EQ(config.ParseText("#\n#\nallow clientid * 3 a/b/c/d", small).text(), "line 3 is longer than 16 bytes");
    EXPECT_FALSE(config.ParseText("#\n\n" + std::string(1000, 'x'), small));  // never read
    std::string comments;
    // Each line has 9 bytes before its line feed, within the line limit, but twenty of them make
    // 200 bytes, so the total limit is the one that trips.
    for (int i = 0; i < 20; ++i) comments += "# comment\n";
    EXPECT_EQ(config.ParseText(comments, small).text(), "larger than 64 bytes");
    // Once File is set, limit errors start with it. Format errors do not, as the bad.conf case in
    // the loading test shows.
    config.File = "acl.conf";
    EXPECT_EQ(config.ParseText(comments, small).text(), "acl.conf: larger than 64 bytes");

    // Default limits: a line of several MiB is refused, not held.
    std::string huge(ParseLimits{}.maxLineBytes + 1, 'a');
    // The text is one byte over the default line limit and has no line feed, so the limit must
    // apply to an unfinished line too.
    EXPECT_EQ(config.ParseText(huge).text(), "acl.conf: line 1 is longer than 1048576 bytes");
}

TEST(AuthfileLoad, ReadsFiles) {
    TempDir dir;
    // Lines cut by the reader's chunks come out whole.
    std::string text = "# rules\n";
    // About 120 KB of rules, each ending in CR LF. The last one is compared in full, so a carriage
    // return left on its topic would show.
    for (int i = 0; i < 4000; ++i)
        text += "allow clientid c" + std::to_string(i) + " 3 t/" + std::to_string(i) + "\r\n";
    auto loaded = AclConfigLoad(dir.Write("acl.conf", text));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->File, dir.Path("acl.conf"));
    // ASSERT, because the next line indexes the last element.
    ASSERT_EQ(loaded->Info.size(), 4000u);
    EXPECT_EQ(loaded->Info[3999], (AuthInfo{"allow", "clientid", "c3999", "3", {"t/3999"}}));

    auto bad = AclConfigLoad(dir.Write("bad.conf", "allow clientid * 3 a\ndeny ip 3 a\n"));
    EXPECT_EQ(bad.error().text(), "\"deny ip 3 a\" format is error");

    auto missing = AclConfigLoad(dir.Path("none.conf"));
    EXPECT_EQ(missing.error().text(), "open " + dir.Path("none.conf") + ": No such file or directory");

    // A directory can be opened for reading, and only the read fails, so the message begins with
    // "read" rather than "open".
    fs::create_directory(dir.Path("sub"));
    auto directory = AclConfigLoad(dir.Path("sub"));
    EXPECT_EQ(directory.error().text(), "read " + dir.Path("sub") + ": Is a directory");

    // 3 MiB without a line feed: the line limit is reported, with the file name in front.
    std::string huge(3 << 20, 'x');
    auto tooLong = AclConfigLoad(dir.Write("huge.conf", huge));
    EXPECT_EQ(tooLong.error().text(), dir.Path("huge.conf") + ": line 1 is longer than 1048576 bytes");
}

// ---- splitters ----

struct SplitCase {
    std::string topic;
    Strings levels;        // when err is empty
    std::string_view err;  // expected error text
};

// A slash at the start or end becomes a level of its own, written "/", so "/a/" has three levels
// and "/" has two. The empty topic is the single level "/".
TEST(AuthfileSplit, SubscribeTopicSplit) {
    // A "#" is accepted only at the very end, though it may follow other characters, as in "a#". A
    // "+" joined to other characters passes in the first or last level, as in "+a/b+", but not
    // between them. The leftmost fault is reported: "a//b+/c" gives the slash error, "a/b+//c" the
    // plus error.
    const std::vector<SplitCase> cases = {
        {"", {"/"}, {}},
        {"/", {"/", "/"}, {}},
        {"/a", {"/", "a"}, {}},
        {"a/", {"a", "/"}, {}},
        {"/a/", {"/", "a", "/"}, {}},
        {"a/b/c", {"a", "b", "c"}, {}},
        {"#", {"#"}, {}},
        {"a/#", {"a", "#"}, {}},
        {"a#", {"a#"}, {}},
        {"+", {"+"}, {}},
        {"a/+/b", {"a", "+", "b"}, {}},
        {"+a/b+", {"+a", "b+"}, {}},
        {"a/b/%c", {"a", "b", "%c"}, {}},
        {"a/#/b", {}, kErrIndexOfHash},
        {"#/", {}, kErrIndexOfHash},
        {"##", {}, kErrIndexOfHash},
        {"a//b", {}, kErrIndexOfSlash},
        {"//", {}, kErrIndexOfSlash},
        {"a/b+/c", {}, kErrIndexOfPlus},
        {"a/++/c", {}, kErrIndexOfPlus},
        {"a//b+/c", {}, kErrIndexOfSlash},
        {"a/b+//c", {}, kErrIndexOfPlus},
    };
    for (const auto& c : cases) {
        auto r = SubscribeTopicSplit(c.topic);
        if (c.err.empty()) {
            // Stops the test on a failed split, since value() needs a successful result.
            ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().text();
            EXPECT_EQ(ToStrings(r.value()), c.levels) << c.topic;
        } else {
            EXPECT_EQ(r.error().text(), c.err) << c.topic;
        }
    }
}

// Slashes are treated as for subscriptions, but a "+" or "#" anywhere in the topic is an error,
// even inside a level as in "a+b".
TEST(AuthfileSplit, PublishTopicSplit) {
    const std::vector<SplitCase> cases = {
        {"", {"/"}, {}},
        {"/", {"/", "/"}, {}},
        {"/a", {"/", "a"}, {}},
        {"a/", {"a", "/"}, {}},
        {"a/b/c", {"a", "b", "c"}, {}},
        {"a/+", {}, kErrPubWildcard},
        {"#", {}, kErrPubWildcard},
        {"a+b", {}, kErrPubWildcard},
        {"a//b", {}, kErrIndexOfSlash},
        {"//", {}, kErrIndexOfSlash},
    };
    for (const auto& c : cases) {
        auto r = PublishTopicSplit(c.topic);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().text();
            EXPECT_EQ(ToStrings(r.value()), c.levels) << c.topic;
        } else {
            EXPECT_EQ(r.error().text(), c.err) << c.topic;
        }
    }
}

// ---- matchers ----

struct MatchCase {
    // The requested topic; for the subTopic functions it is a filter that may hold wildcards.
    std::string pub;
    // The topic item of a rule that the request is held against.
    std::string des;
    bool want;
};

// An item matches as a prefix of levels: "a/b" admits "a/b/c", but "a/b/" does not admit "a/b",
// because its trailing slash is a third level. "a/#" needs at least one level below "a", so it
// does not admit "a" itself.
TEST(AuthfileMatch, PubTopicMatch) {
    // The empty item splits into the level "/", so it admits "/x" and "/" but not "x". If either
    // side cannot be split there is no match, which is why "a//b" fails even against "#".
    const std::vector<MatchCase> cases = {
        // clang-format off
        {"a/b", "a/b", true},      {"a/b/c", "a/b", true},   {"a", "a/b", false},
        {"a", "a/#", false},       {"a/b", "a/#", true},     {"a/b/c", "a/#", true},
        {"x/y", "#", true},        {"", "#", true},          {"/", "#", true},
        {"a/x/c", "a/+/c", true},  {"a/x/c/d", "a/+/c", true}, {"a/c", "a/+/c", false},
        {"/x", "", true},          {"/", "", true},          {"x", "", false},
        {"/a", "/a", true},        {"/a", "a", false},       {"a/b", "a/b/", false},
        {"a/b", "a//b", false},    {"a//b", "#", false},     {"a/+", "a/+", false},
        {"a/#", "#", false},       {"a/b", "a/#/b", false},  {"a/b", "+/b", true},
        {"a/b", "A/b", false},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(pubTopicMatch(c.pub, c.des), c.want) << c.pub << " vs " << c.des;
}

// Asks whether the item covers the whole subscription. The prefix rule holds here too: "a/b/#"
// passes "a/b", since both item levels match and the rest of the request is not compared. "a/#"
// fails there because its "#" stands where the item has "b".
TEST(AuthfileMatch, SubTopicMatch) {
    const std::vector<MatchCase> cases = {
        // clang-format off
        {"a/b", "a/b", true},     {"a/#", "a/b", false},   {"#", "a/b", false},
        {"a/#", "a/#", true},     {"a/b/c", "a/+", true},  {"a/b", "a/b/c", false},
        {"a/+", "a/+/c", false},  {"a//b", "#", false},    {"a/b", "a/b+/c", false},
        {"/x", "", true},         {"x", "", false},        {"a/b/#", "a/b", true},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(subTopicMatch(c.pub, c.des), c.want) << c.pub << " vs " << c.des;
}

// A wildcard of the request names every topic at its level, so it passes
// only an item level that admits every topic there too: "+" a "+" or "#",
// "#" only a "#". The item's own wildcards keep their meaning.
TEST(AuthfileMatch, RequestWildcardPassesOnlyAWildcardOfTheItem) {
    // Levels are compared in pairs from the left. "+/+" fails against "a/#" at the first pair,
    // since "+" names more than "a". "#" fails against "+/#" because it meets the "+" first,
    // although the item ends in "#".
    const std::vector<MatchCase> cases = {
        {"a/+", "a/b", false},
        {"+/b", "a/b", false},
        {"+", "", false},
        {"+/+", "a/#", false},
        {"a/+", "a/+", true},
        {"a/+", "a/#", true},
        {"a/+", "+/+", true},
        {"+/+", "+/#", true},
        {"a/+/c", "a/+/c", true},
        {"a/+/c", "a/+", true},
        {"a/#", "a/+", false},
        {"#", "+", false},
        {"#", "+/#", false},
        {"#", "#", true},
        {"a/#", "a/#", true},
        {"a/b/#", "a/+/#", true},
        {"devices/+/cmd/#", "devices/dev1/cmd/#", false},
        {"devices/dev1/cmd/+", "devices/dev1/cmd/#", true},
        {"$SYS/broker/connection/clients/+", "$SYS/broker/connection/clients/me", false},
        {"$SYS/broker/connection/clients/+", "$SYS/#", true},
    };
    for (const auto& c : cases) EXPECT_EQ(subTopicMatch(c.pub, c.des), c.want) << c.pub << " vs " << c.des;
}

// Asks whether the two overlap, not whether one covers the other, so wildcards count on both
// sides. "a/+/#" meets "+/b/c": "a" fits "+", "+" fits "b" and "#" fits "c". A request with too
// few levels still fails, as "a/b" does against "a/+/c". CheckACL needs this wider test for rules
// that refuse a subscription.
TEST(AuthfileMatch, SubTopicMeets) {
    const std::vector<MatchCase> cases = {
        // clang-format off
        {"a/b", "a/b", true},   {"a/b/c", "a/b", true}, {"a", "a/b", false},  {"a/+", "a/b", true},
        {"+/+", "a/#", true},   {"#", "a/b", true},     {"a/#", "a/b", true}, {"+/c", "a/b", false},
        {"b/#", "a/#", false},  {"a/b", "a/+/c", false}, {"a/+/#", "+/b/c", true},
        {"a//b", "#", false},   {"x", "", false},       {"/x", "", true},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(subTopicMeets(c.pub, c.des), c.want) << c.pub << " vs " << c.des;
}

TEST(AuthfileMatch, ReplaceAll) {
    EXPECT_EQ(replaceAll("d/%c/%c", "%c", "x"), "d/x/x");
    // Replacing "%c" by itself must end: inserted text is not searched again, and the "%" before
    // the match stays.
    EXPECT_EQ(replaceAll("%%cc", "%c", "%c"), "%%cc");
    EXPECT_EQ(replaceAll("none", "%c", "x"), "none");
    EXPECT_EQ(replaceAll("%c", "%c", ""), "");
}

// ---- decisions ----

struct Ask {
    // Normally kPub or kSub; the edge cases also pass other text.
    std::string_view action;
    std::string_view clientID;
    std::string_view username;
    std::string_view ip;
    // A topic name for a publication, a filter for a subscription.
    std::string_view topic;
    bool want;
};

// Puts all questions to one aclAuth built from the rules. A wrong answer does not stop the loop,
// and its message shows the rules and the question.
void ExpectAnswers(std::string_view rules, const std::vector<Ask>& asks) {
    aclAuth auth(Rules(rules));
    for (const auto& a : asks) {
        EXPECT_EQ(auth.CheckACL(a.action, a.clientID, a.username, a.ip, a.topic), a.want)
            << "rules:\n"
            << rules << "\nask: " << a.action << " " << a.clientID << " " << a.username << " " << a.ip << " "
            << a.topic;
    }
}

TEST(AuthfileCheck, FirstMatchingRuleDecides) {
    // For bob publishing to "a/x", the first rule does not match and the second refuses. For alice
    // the second rule does not apply, so no rule is left and the answer is no. "a/b/c" is allowed
    // to bob because "a/b" in the first rule matches as a prefix.
    ExpectAnswers("allow username * 3 a/b\ndeny username bob 3 a/#\n",
                  {
                      // clang-format off
                      {kPub, "c", "bob", "1.1.1.1", "a/b", true},
                      {kPub, "c", "bob", "1.1.1.1", "a/b/c", true},
                      {kPub, "c", "bob", "1.1.1.1", "a/x", false},
                      {kSub, "c", "bob", "1.1.1.1", "a/b", true},
                      {kSub, "c", "bob", "1.1.1.1", "a/x", false},
                      {kSub, "c", "bob", "1.1.1.1", "a/+", false},  // the second rule decides
                      {kSub, "c", "alice", "1.1.1.1", "a/+", false},  // a "+" does not pass "b"
                      {kSub, "c", "bob", "1.1.1.1", "a/#", false},
                      {kPub, "c", "alice", "1.1.1.1", "a/x", false},  // no rule decides
                      {kPub, "c", "alice", "1.1.1.1", "a/b", true},
                      // clang-format on
                  });
}

// A subscription is granted only by a rule that covers every topic it names;
// a rule that would refuse it decides as soon as the subscription reaches
// into one of its topics, so a wildcard cannot skip a refusal and land on a
// later, wider grant.
TEST(AuthfileCheck, WildcardSubscriptionCannotPassARefusal) {
    // For bob and "a/+", the first rule does not cover the filter and is passed over; the second
    // overlaps it and refuses, so the last rule is never reached. "+" has one level while "a/#"
    // needs two, so it goes on to the final grant. For alice the refusal does not apply, and "#"
    // is covered by the last rule.
    ExpectAnswers("allow username * 3 a/b\ndeny username bob 3 a/#\nallow username * 3 #\n",
                  {
                      {kSub, "c", "bob", "", "a/b", true},
                      {kSub, "c", "bob", "", "a/+", false},
                      {kSub, "c", "bob", "", "+/+", false},
                      {kSub, "c", "bob", "", "+/b", false},
                      {kSub, "c", "bob", "", "#", false},
                      {kSub, "c", "bob", "", "b/#", true},
                      {kSub, "c", "bob", "", "+", true},  // "a" alone is not below a/
                      {kSub, "c", "alice", "", "#", true},
                      {kSub, "c", "alice", "", "+/+", true},
                      {kPub, "c", "bob", "", "a/b", true},
                      {kPub, "c", "bob", "", "a/x", false},
                  });
    // An allow rule for publishing refuses subscriptions below it.
    ExpectAnswers("allow clientid * 2 devices/%c/#\nallow clientid * 3 #",
                  {
                      {kSub, "dev1", "", "", "#", false},
                      {kSub, "dev1", "", "", "devices/+/up", false},
                      {kSub, "dev1", "", "", "+/dev2/up", true},
                      {kSub, "dev1", "", "", "x/#", true},
                  });
    // A deny rule for publishing grants subscriptions, and must cover them.
    ExpectAnswers("deny clientid * 2 a/#\ndeny clientid * 1 #", {
                                                                    {kSub, "c", "", "", "a/+", true},
                                                                    {kSub, "c", "", "", "a/#", true},
                                                                    {kSub, "c", "", "", "+/x", false},
                                                                    {kSub, "c", "", "", "#", false},
                                                                });
}

// Rules that close the "$SYS" topics keep wildcard subscriptions out of
// them too: "#" and "+/..." reach into the presence topics.
TEST(AuthfileCheck, ClosedSysTopicsAreNotReachedByWildcards) {
    // "$SYS" is matched like an ordinary first level, so "+/#" overlaps "$SYS/#" and is refused by
    // the first rule. "a/#" does not overlap it and falls through to the second.
    ExpectAnswers("deny clientid * 1 $SYS/#\nallow clientid * 3 #",
                  {
                      {kSub, "c", "", "", "$SYS/broker/connection/clients/+", false},
                      {kSub, "c", "", "", "$SYS/#", false},
                      {kSub, "c", "", "", "#", false},
                      {kSub, "c", "", "", "+/broker/connection/clients/+", false},
                      {kSub, "c", "", "", "+/#", false},
                      {kSub, "c", "", "", "a/#", true},
                      {kSub, "c", "", "", "a/+", true},
                      {kPub, "c", "", "", "a/b", true},
                  });
}

TEST(AuthfileCheck, ClientIDPlaceholder) {
    // The client ID is put into the item before the item is split. "dev1/x" therefore adds a level
    // and gives "devices/dev1/x/#", while "x+y" and "a#" give items that cannot be split and match
    // nothing. The subscription is refused although its topic matches, because access 2 covers
    // publishing only.
    ExpectAnswers("allow clientid * 2 devices/%c/#",
                  {
                      {kPub, "dev1", "", "", "devices/dev1/up", true},
                      {kPub, "dev1", "", "", "devices/dev2/up", false},
                      {kSub, "dev1", "", "", "devices/dev1/down", false},
                      {kPub, "dev1/x", "", "", "devices/dev1/x/up", true},
                      {kPub, "x+y", "", "", "devices/x+y/up", false},  // item becomes unsplittable
                      {kPub, "", "", "", "devices//up", false},
                      {kPub, "a#", "", "", "devices/a/up", false},
                  });
    // A placeholder only counts in rules of its own kind.
    ExpectAnswers("allow clientid * 3 u/%u\nallow username * 3 c/%c,u/%u",
                  {
                      {kPub, "c1", "bob", "", "u/%u", true},
                      {kPub, "c1", "bob", "", "u/bob", true},  // second rule
                      {kPub, "c1", "bob", "", "c/c1", false},
                      {kPub, "c1", "bob", "", "c/%c", true},
                  });
    // Both placeholders are replaced, so client "d" gets the item "d/d".
    ExpectAnswers("allow clientid * 3 %c/%c", {{kPub, "d", "", "", "d/d", true}, {kPub, "d", "", "", "d/e", false}});
}

TEST(AuthfileCheck, AccessOfTheDecidingRule) {
    // A matching allow rule for subscribing refuses a publication instead of
    // letting the walk go on; a matching deny rule for subscribing allows it.
    ExpectAnswers(
        "allow clientid * 1 a/#\nallow clientid * 3 #",
        {{kPub, "c", "", "", "a/b", false}, {kSub, "c", "", "", "a/b", true}, {kPub, "c", "", "", "x", true}});
    // The matching deny rule allows the publication to "a/b" by itself. "x" matches no rule and is
    // refused.
    ExpectAnswers(
        "deny clientid * 1 a/#",
        {{kPub, "c", "", "", "a/b", true}, {kSub, "c", "", "", "a/b", false}, {kPub, "c", "", "", "x", false}});
    // The first rule decides both questions: it refuses the publication and, as a deny for
    // publishing only, grants the subscription. The second rule is not needed.
    ExpectAnswers("deny username u 2 #\nallow username u 3 #",
                  {{kPub, "c", "u", "", "t", false}, {kSub, "c", "u", "", "t", true}});
}

TEST(AuthfileCheck, IdentityValues) {
    // An address is compared as a whole string, so one with a port appended does not match. The
    // "::1" rule has access 1, which grants the subscription and refuses the publication.
    ExpectAnswers("allow ip 127.0.0.1 3 #\nallow ip ::1 1 #", {
                                                                  {kPub, "c", "u", "127.0.0.1", "t", true},
                                                                  {kPub, "c", "u", "127.0.0.1:1883", "t", false},
                                                                  {kPub, "c", "u", "127.0.0.2", "t", false},
                                                                  {kSub, "c", "u", "::1", "t", true},
                                                                  {kPub, "c", "u", "::1", "t", false},
                                                              });
    // Names are compared exactly, including case and a trailing space. A rule of a kind that does
    // not match is passed over, so "c1" with an empty user name still reaches the second rule, and
    // "c10" matches neither.
    ExpectAnswers("allow username bob 3 #\nallow clientid c1 3 #", {
                                                                       {kPub, "c", "bob", "", "t", true},
                                                                       {kPub, "c", "Bob", "", "t", false},
                                                                       {kPub, "c", "bob ", "", "t", false},
                                                                       {kPub, "c1", "", "", "t", true},
                                                                       {kPub, "c10", "", "", "t", false},
                                                                   });
}

TEST(AuthfileCheck, EdgeCases) {
    // With no rules, the answer is no for both actions.
    ExpectAnswers("", {{kPub, "c", "u", "i", "t", false}, {kSub, "c", "u", "i", "#", false}});
    // An action other than kPub or kSub is refused even though the rule admits everything. "3" is
    // the rule's access digit, not an action.
    ExpectAnswers("allow clientid * 3 #", {
                                              {"3", "c", "u", "i", "t", false},
                                              {"", "c", "u", "i", "t", false},
                                              {kPub, "c", "u", "i", "a//b", false},  // unsplittable topic
                                              {kSub, "c", "u", "i", "a/#/b", false},
                                              {kSub, "c", "u", "i", "#", true},
                                          });
    // The trailing comma adds an empty item, which stands for the level "/". It admits "/a", but
    // not "a".
    ExpectAnswers("allow clientid * 3 x,", {{kPub, "c", "", "", "/a", true}, {kPub, "c", "", "", "a", false}});
    // Items that cannot be split are passed over, and the later "c" in the same list still counts.
    ExpectAnswers("allow clientid * 3 a//b,a/#/b,c",
                  {{kPub, "c", "", "", "c", true}, {kPub, "c", "", "", "a/b", false}});
    // The blank line ended the rules, so the wide grant below it was not loaded.
    ExpectAnswers("allow clientid * 3 a\n\nallow clientid * 3 #", {{kPub, "c", "", "", "b", false}});
}

// The rules have no say in connecting: neither an empty list nor one that denies everything stops
// it, and empty credentials pass too.
TEST(AuthfileAuth, ConnectIsAlwaysAllowed) {
    aclAuth none(Rules(""));
    EXPECT_TRUE(none.CheckConnect("c", "u", "p"));
    EXPECT_TRUE(none.CheckConnect("", "", ""));
    aclAuth deny(Rules("deny clientid * 3 #"));
    EXPECT_TRUE(deny.CheckConnect("c", "u", "p"));
}

TEST(AuthfileAuth, NewAclAuth) {
    TempDir dir;
    // Access 2 admits publishing only, so the same topic is allowed for kPub and refused for kSub
    // below.
    auto made = NewAclAuth(dir.Write("acl.conf", "allow username u 2 t/#\n"));
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_TRUE(made.value()->CheckACL(kPub, "c", "u", "::1", "t/1"));
    EXPECT_FALSE(made.value()->CheckACL(kSub, "c", "u", "::1", "t/1"));

    // A load error comes back from NewAclAuth with the same text that AclConfigLoad gives.
    EXPECT_EQ(NewAclAuth(dir.Write("bad.conf", "allow username u 5 t\n")).error().text(),
              "\"allow username u 5 t\" format is error");
    EXPECT_EQ(NewAclAuth(dir.Path("none.conf")).error().text(),
              "open " + dir.Path("none.conf") + ": No such file or directory");
}

// The rule file shipped in the run-time tree loads and means what its
// comments say.
TEST(AuthfileAuth, DefaultRuleFile) {
    // The path starts from the source directory given by the build, so the test does not depend on
    // where it is run.
    fs::path file = fs::path(QURO_SOURCE_DIR) / "plugin/auth/authfile/acl.conf";
    auto made = NewAclAuth(file.string());
    ASSERT_TRUE(made.ok()) << made.error().text();
    // Refers to the object held by `made`, which must stay alive while the questions are asked.
    auto& auth = *made.value();
    // These answers depend on the rules in that file and on their order; a change there has to be
    // matched here. Publishing to "a/x" is refused to bob but allowed to alice, while devices are
    // told apart by the client ID alone, with empty user name and address.
    const std::vector<Ask> asks = {
        {kSub, "dev1", "", "", "devices/dev1/cmd/reboot", true},
        {kPub, "dev1", "", "", "devices/dev1/cmd/reboot", false},
        {kPub, "dev1", "", "", "devices/dev1/up", true},
        {kSub, "dev1", "", "", "devices/dev1/up", false},
        {kPub, "dev1", "", "", "devices/dev2/up", false},
        {kSub, "dev1", "", "", "devices/dev2/cmd/x", false},
        {kPub, "c", "bob", "", "a/b", true},
        {kPub, "c", "bob", "", "a/x", false},
        {kPub, "c", "alice", "", "a/x", true},
        {kSub, "c", "", "", "x/y", true},
        {kPub, "c", "", "", "x/y", true},
        // A device reads its own commands only.
        {kSub, "dev1", "", "", "devices/dev1/cmd/#", true},
        {kSub, "dev1", "", "", "devices/dev1/cmd/+", true},
        {kSub, "dev1", "", "", "devices/+/cmd/#", false},
        {kSub, "dev1", "", "", "devices/+/cmd/reboot", false},
        {kSub, "dev1", "", "", "devices/#", false},
        {kSub, "dev1", "", "", "+/dev1/cmd/#", false},
        {kSub, "c", "bob", "", "a/+", false},
        // Presence topics fall under the last rule, open to everybody.
        {kSub, "c", "bob", "", "$SYS/broker/connection/clients/+", true},
        {kSub, "c", "", "", "$SYS/#", true},
        // "#" and "+/..." reach into the devices' topics.
        {kSub, "c", "", "", "#", false},
        {kSub, "dev1", "", "", "+/+/cmd/#", false},
        {kSub, "c", "", "", "+/broker/connection/clients/+", false},
    };
    for (const auto& a : asks)
        EXPECT_EQ(auth.CheckACL(a.action, a.clientID, a.username, a.ip, a.topic), a.want) << a.action << " " << a.topic;
}

}  // namespace
}  // namespace quro::plugin::auth::authfile
