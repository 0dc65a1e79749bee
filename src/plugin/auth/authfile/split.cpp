#include "plugin/auth/authfile/split.hpp"

namespace quro::plugin::auth::authfile {

namespace {

constexpr std::string_view kRootLevel = "/";

// Splits at every "/"; the first and the last level, when empty, become "/",
// an empty level between them is an error. checkPlus also refuses a middle
// level that holds "+" among other characters.
Result<Levels> splitLevels(std::string_view topic, bool checkPlus) {
    Levels levels;
    size_t start = 0;
    for (;;) {  // one pass per "/", so at most topic.size() + 1 rounds
        size_t slash = topic.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string_view level = topic.substr(start, last ? std::string_view::npos : slash - start);
        bool first = start == 0;
        if (level.empty()) {
            if (!first && !last) return Error(std::string(kErrIndexOfSlash));
            level = kRootLevel;
        } else if (checkPlus && !first && !last && level != "+" && level.find('+') != std::string_view::npos) {
            return Error(std::string(kErrIndexOfPlus));
        }
        levels.push_back(level);
        if (last) break;
        start = slash + 1;
    }
    return levels;
}

}  // namespace

Result<Levels> SubscribeTopicSplit(std::string_view topic) {
    size_t hash = topic.find('#');
    if (hash != std::string_view::npos && hash != topic.size() - 1) return Error(std::string(kErrIndexOfHash));
    return splitLevels(topic, true);
}

Result<Levels> PublishTopicSplit(std::string_view topic) {
    if (topic.find_first_of("#+") != std::string_view::npos) return Error(std::string(kErrPubWildcard));
    return splitLevels(topic, false);
}

}  // namespace quro::plugin::auth::authfile
