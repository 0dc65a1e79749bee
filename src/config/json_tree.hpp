// The configuration file's JSON, read into a tree only as deep as the
// configuration needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/text.hpp"

namespace quro::config {

// A decoded JSON value, kept only as deep as the configuration needs: the
// members of the top object and of its member objects. Members keep their
// document order, duplicates included; numbers keep their literal text.
struct JNode {
    using Kind = util::JsonKind;
    explicit JNode(Kind k = Kind::Null) : kind(k) {}
    Kind kind;
    bool b = false;
    std::string text;  // string value or number literal
    std::vector<std::pair<std::string, JNode>> members;
    std::string pendingKey;  // while an object is being built
};

// The tree of a whole document; a syntax error reads "configuration is not
// valid JSON: ..." with the offending character and its offset. Invalid
// UTF-8 in strings is kept as it is.
Result<JNode> ParseTree(std::string_view text);

}  // namespace quro::config
