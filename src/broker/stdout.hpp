// Plain start-up output (banner, address lines, listener start lines) goes to
// standard output, one whole line at a time.
#pragma once

#include <string_view>

namespace quro::broker {

void PrintLine(std::string_view line);

}  // namespace quro::broker
