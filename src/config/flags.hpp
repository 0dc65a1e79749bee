// The command line's flags. A flag is "-name" or "--name", its value after
// "=" or, except for booleans, in the next argument; the flags end at the
// first argument that is not one, or at "--".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace quro::config {

struct FlagValues {
    Config cfg;
    bool help = false;
    std::string configFile;
    bool dSeen = false;  // "D" given in any form, whatever its value
};

// Parses flags into out; the text of the first failure, if any.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args, FlagValues& out);

}  // namespace quro::config
