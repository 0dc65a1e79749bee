// Quoting of values in the command line's error texts.
#pragma once

#include <string>
#include <string_view>

namespace quro::config {

// A double-quoted, escaped rendering of s (as Go's %q prints a string).
std::string Quote(std::string_view s);

}  // namespace quro::config
