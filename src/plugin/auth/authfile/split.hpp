// Splitting topic filters and topic names into levels for the rule matchers.
// An empty first or last level becomes the level "/", so "/a" gives "/", "a"
// and "a/" gives "a", "/"; an empty level anywhere else is an error.
#pragma once

#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quro::plugin::auth::authfile {

inline constexpr std::string_view kErrIndexOfHash = "Topic format error with index of #";
inline constexpr std::string_view kErrIndexOfSlash = "Topic format error with index of //";
inline constexpr std::string_view kErrIndexOfPlus = "Topic format error with index of +";
inline constexpr std::string_view kErrPubWildcard = "PublishBridge Topic format error with + and #";

// The levels view the text they were split from (or a static "/"): the text
// must outlive them.
using Levels = std::vector<std::string_view>;

// A topic filter (a rule's topic item or a requested subscription): "#" only
// as the last character, "+" only as a whole level (not checked in the first
// and the last level).
Result<Levels> SubscribeTopicSplit(std::string_view topic);

// A topic name: no "+" or "#" at all.
Result<Levels> PublishTopicSplit(std::string_view topic);

}  // namespace quro::plugin::auth::authfile
