// The decision of the "authfile" authenticator: the first rule whose client
// and topic match decides; when none does, the action is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/auth/authfile/aclconfig.hpp"

namespace quro::plugin::auth::authfile {

// Does the published topic `pub` fall under the rule's topic item `des`?
// An item that cannot be split matches nothing; a topic that cannot be
// split has no levels (and so is matched by no item).
bool pubTopicMatch(std::string_view pub, std::string_view des);
// Does all of the requested filter `pub` fall under the rule's topic item
// `des`? A "+" level of the request passes only a "+" or "#" of the item, a
// "#" only a "#"; the item's own wildcards keep their meaning.
bool subTopicMatch(std::string_view pub, std::string_view des);
// Does any of the requested filter `pub` fall under the item `des`? Here a
// wildcard of the request passes every level of the item. Rules that would
// refuse a subscription are matched this way, rules that would grant it by
// subTopicMatch.
bool subTopicMeets(std::string_view pub, std::string_view des);

// The answer of a rule whose topic matched: "allow" grants exactly the
// actions of its access, "deny" refuses exactly those and grants the others.
bool checkAuth(const AuthInfo& info, std::string_view action);

// The rule's answer for this client and topic, or none when the rule does
// not decide (another client, or no topic item matches). Each applies to a
// rule of its own kind; "%c" / "%u" in the items stand for the identity.
std::optional<bool> checkWithClientID(const AuthInfo& info, std::string_view action, std::string_view clientID,
                                      std::string_view topic);
std::optional<bool> checkWithUsername(const AuthInfo& info, std::string_view action, std::string_view username,
                                      std::string_view topic);
std::optional<bool> checkWithIP(const AuthInfo& info, std::string_view action, std::string_view ip,
                                std::string_view topic);

// action "1" subscribe or "2" publish; anything else is refused.
bool checkTopicAuth(const ACLConfig& config, std::string_view action, std::string_view clientID,
                    std::string_view username, std::string_view ip, std::string_view topic);

// Every occurrence of `from` in `text` replaced by `to`, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quro::plugin::auth::authfile
