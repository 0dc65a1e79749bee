#include "util/stdout.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quro::util {

void PrintLine(std::string_view line) {
    static std::mutex mu;
    std::string s(line);
    s.push_back('\n');
    std::lock_guard lk(mu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quro::util
