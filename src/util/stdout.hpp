// Plain start-up output (banner, address lines, listener start lines) goes to
// standard output, one whole line at a time.
#pragma once

#include <string_view>

namespace quro::util {

void PrintLine(std::string_view line);

}  // namespace quro::util
