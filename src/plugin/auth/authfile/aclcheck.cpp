#include "plugin/auth/authfile/aclcheck.hpp"

#include "plugin/auth/auth.hpp"
#include "plugin/auth/authfile/split.hpp"

namespace quro::plugin::auth::authfile {

namespace {

// Level by level over the item: does every topic that `request` names fall
// under the item? A wildcard of the request names every topic at its level,
// so it passes only an item level that admits every topic there too: "+" a
// "+" (or a "#"), "#" only a "#". The item's own wildcards keep their
// meaning, and levels beyond the item's are not looked at. A published
// topic holds no wildcard, so this is also the match of a publication.
bool coversLevels(const Levels& request, const Levels& item) {
    for (size_t i = 0; i < item.size(); ++i) {
        if (i >= request.size()) return false;
        if (item[i] == "#") return true;
        if (request[i] == "#") return false;
        if (item[i] == "+") continue;
        if (request[i] != item[i]) return false;  // a "+" of the request included
    }
    return true;
}

// Level by level over the item: does at least one topic that `request`
// names fall under the item?
bool meetsLevels(const Levels& request, const Levels& item) {
    for (size_t i = 0; i < item.size(); ++i) {
        if (i >= request.size()) return false;
        if (item[i] == "#" || request[i] == "#") return true;
        if (item[i] == "+" || request[i] == "+" || request[i] == item[i]) continue;
        return false;
    }
    return true;
}

// A rule that would grant the action must cover all of the request; one
// that would refuse it applies as soon as the request reaches into it, so
// that no wildcard carries a subscription past a refusal into a later grant.
bool itemMatches(std::string_view action, bool grants, std::string_view topic, std::string_view item) {
    if (action == kPub) return pubTopicMatch(topic, item);
    if (action == kSub) return grants ? subTopicMatch(topic, item) : subTopicMeets(topic, item);
    return false;
}

// The rule's answer when it applies to `identity` and one of its items
// matches; `placeholder` in an item stands for the identity.
std::optional<bool> checkWith(const AuthInfo& info, std::string_view action, std::string_view identity,
                              std::string_view placeholder, std::string_view topic) {
    if (info.Val != kAnyClient && info.Val != identity) return std::nullopt;
    const bool grants = checkAuth(info, action);
    for (const auto& item : info.Topics) {
        bool matched = placeholder.empty() || item.find(placeholder) == std::string::npos
                           ? itemMatches(action, grants, topic, item)
                           : itemMatches(action, grants, topic, replaceAll(item, placeholder, identity));
        if (matched) return grants;
    }
    return std::nullopt;
}

}  // namespace

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) return std::string(text);
    size_t start = 0;
    for (;;) {  // one round per occurrence
        size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start)).append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

bool pubTopicMatch(std::string_view pub, std::string_view des) {
    auto item = SubscribeTopicSplit(des);
    if (!item.ok()) return false;
    auto topic = PublishTopicSplit(pub);
    return coversLevels(topic.ok() ? topic.value() : Levels{}, item.value());
}

bool subTopicMatch(std::string_view pub, std::string_view des) {
    auto item = SubscribeTopicSplit(des);
    if (!item.ok()) return false;
    auto request = SubscribeTopicSplit(pub);
    return coversLevels(request.ok() ? request.value() : Levels{}, item.value());
}

bool subTopicMeets(std::string_view pub, std::string_view des) {
    auto item = SubscribeTopicSplit(des);
    if (!item.ok()) return false;
    auto request = SubscribeTopicSplit(pub);
    return meetsLevels(request.ok() ? request.value() : Levels{}, item.value());
}

bool checkAuth(const AuthInfo& info, std::string_view action) {
    bool covers = info.PubSub == kAccessPubSub || info.PubSub == action;
    return info.Auth == kAllow ? covers : !covers;
}

std::optional<bool> checkWithClientID(const AuthInfo& info, std::string_view action, std::string_view clientID,
                                      std::string_view topic) {
    return checkWith(info, action, clientID, "%c", topic);
}

std::optional<bool> checkWithUsername(const AuthInfo& info, std::string_view action, std::string_view username,
                                      std::string_view topic) {
    return checkWith(info, action, username, "%u", topic);
}

std::optional<bool> checkWithIP(const AuthInfo& info, std::string_view action, std::string_view ip,
                                std::string_view topic) {
    return checkWith(info, action, ip, {}, topic);
}

bool checkTopicAuth(const ACLConfig& config, std::string_view action, std::string_view clientID,
                    std::string_view username, std::string_view ip, std::string_view topic) {
    for (const auto& info : config.Info) {
        std::optional<bool> decision;
        if (info.Typ == kTypClientID) {
            decision = checkWithClientID(info, action, clientID, topic);
        } else if (info.Typ == kTypUsername) {
            decision = checkWithUsername(info, action, username, topic);
        } else if (info.Typ == kTypIP) {
            decision = checkWithIP(info, action, ip, topic);
        }
        if (decision) return *decision;
    }
    return false;
}

}  // namespace quro::plugin::auth::authfile
