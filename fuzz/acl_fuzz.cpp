// libFuzzer target for the ACL rule file parser, the topic splitters and the
// matchers. The whole input is parsed as a rule file; the text before and
// after its first line feed is also used as a topic and a rule item. Broken
// invariants abort:
//   - a failed load keeps no rules; a loaded rule has valid keywords and
//     fields without white space, and written back as a line it parses to
//     itself;
//   - tighter limits never accept what the default limits refuse;
//   - a topic name that splits also splits as a filter, to the same levels,
//     one more than its "/" count; a splittable topic matches itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/auth/auth.hpp"
#include "plugin/auth/authfile/aclcheck.hpp"
#include "plugin/auth/authfile/aclconfig.hpp"
#include "plugin/auth/authfile/split.hpp"

using namespace quro::plugin::auth;
using namespace quro::plugin::auth::authfile;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool oneField(std::string_view s) { return splitFields(s).size() == 1 && splitFields(s)[0] == s; }

std::string lineOf(const AuthInfo& r) {
    std::string line = r.Auth + " " + r.Typ + " " + r.Val + " " + r.PubSub + " ";
    for (size_t i = 0; i < r.Topics.size(); ++i) line += (i ? "," : "") + r.Topics[i];
    return line + "\n";
}

void checkRules(const ACLConfig& config) {
    std::string text;
    for (const auto& r : config.Info) {
        check(r.Auth == kAllow || r.Auth == kDeny);
        check(r.Typ == kTypClientID || r.Typ == kTypUsername || r.Typ == kTypIP);
        check(r.PubSub == kAccessSub || r.PubSub == kAccessPub || r.PubSub == kAccessPubSub);
        check(oneField(r.Val) && !r.Topics.empty());
        text += lineOf(r);
    }
    ACLConfig again;
    check(!again.ParseText(text) && again.Info == config.Info);
}

void checkTopic(std::string_view t) {
    auto filter = SubscribeTopicSplit(t);
    auto name = PublishTopicSplit(t);
    size_t slashes = static_cast<size_t>(std::count(t.begin(), t.end(), '/'));
    if (filter.ok()) {
        check(filter.value().size() == slashes + 1);
        check(subTopicMatch(t, t));
    }
    if (name.ok()) {
        check(filter.ok() && filter.value() == name.value());
        check(pubTopicMatch(t, t));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    ACLConfig config;
    auto err = config.ParseText(text);
    if (err) {
        check(config.Info.empty());
    } else {
        checkRules(config);
    }
    ACLConfig tight;
    if (!tight.ParseText(text, ParseLimits{64, 1024})) check(!err && tight.Info == config.Info);

    size_t nl = text.find('\n');
    std::string_view a = text.substr(0, nl);
    std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    checkTopic(a);
    checkTopic(b);
    (void)pubTopicMatch(a, b);
    (void)subTopicMatch(a, b);

    // A few decisions over the loaded rules, with identities and topics taken
    // from the rules themselves.
    size_t asked = 0;
    for (const auto& r : config.Info) {
        for (const auto& item : r.Topics) {
            if (++asked > 16) return 0;
            (void)checkTopicAuth(config, kPub, r.Val, r.Val, r.Val, item);
            (void)checkTopicAuth(config, kSub, r.Val, r.Val, r.Val, item);
            (void)checkTopicAuth(config, kSub, "c", "u", "::1", a);
        }
    }
    return 0;
}
