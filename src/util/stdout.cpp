/*
 * Joins text and newline before taking the lock, so concurrent calls write and flush whole lines
 * in turn.
 */
#include "util/stdout.hpp"

#include <cstdio>
#include <string>

#include "util/thread_annotations.hpp"

namespace quro::util {

void PrintLine(std::string_view line) {
    static Mutex mu;  // stdout
    std::string s(line);
    s.push_back('\n');
    LockGuard lk(mu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quro::util
