// Throttling of failed logins, per user name and per client address.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/thread_annotations.hpp"

namespace quro::httpsvr {

// Counts failed logins per user name and per address within a sliding
// window. Once either has kMaxFailures failures in the window, further
// attempts of that name or from that address are refused until the oldest
// of them leaves the window; other names and addresses are not slowed. A
// successful login clears the name's and the address's failures. The number
// of tracked keys is bounded: expired keys go first, then arbitrary ones.
// Safe for concurrent use.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(size_t maxFailures = 5, Clock::duration window = std::chrono::minutes(1),
                           size_t maxKeys = 65536)
        : maxFailures_(maxFailures), window_(window), maxKeys_(maxKeys) {}

    // How long the caller must wait before trying again; zero when it may
    // try now.
    Clock::duration RetryAfter(std::string_view user, std::string_view addr, Clock::time_point now);
    void Failed(std::string_view user, std::string_view addr, Clock::time_point now);
    void Succeeded(std::string_view user, std::string_view addr);

private:
    Clock::duration retryAfterLocked(const std::string& key, Clock::time_point now) REQUIRES(mu_);
    void failedLocked(std::string key, Clock::time_point now) REQUIRES(mu_);

    const size_t maxFailures_;
    const Clock::duration window_;
    const size_t maxKeys_;
    util::Mutex mu_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_ GUARDED_BY(mu_);  // oldest first
};

// The address part of "host:port", "[v6]:port" or a bare host; an IPv4
// address mapped into IPv6 counts as the IPv4 address.
std::string AddressOnly(std::string_view remote);

}  // namespace quro::httpsvr
