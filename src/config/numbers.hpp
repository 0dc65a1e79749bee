// Numbers and booleans of the command line, read by the rules of Go's
// strconv: a base taken from the prefix (0x, 0o, 0b, a leading 0 for octal),
// "_" between digits, and the boolean words "1", "t", "true", "0", "f", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quro::config {

enum class NumErr { None, Syntax, Range };

// Unsigned, without a sign; out is the largest value on Range.
NumErr ParseUintBase0(std::string_view s, uint64_t& out);
// With an optional sign.
NumErr ParseIntBase0(std::string_view s, int64_t& out);
std::optional<bool> ParseGoBool(std::string_view s);

}  // namespace quro::config
