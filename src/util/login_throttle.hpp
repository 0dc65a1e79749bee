// Throttling of failed logins, shared by the HTTP login and the MQTT logins
// checked against the local users.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/thread_annotations.hpp"

namespace quro::util {

// Counts failed logins per (user name, address) and per address within a
// sliding window. A pair with maxFailures failures in the window is refused
// until the oldest of them leaves it; an address with maxAddrFailures
// failures (of any names) likewise. The right password from another address
// is never held back by someone else's guessing, and one user's mistakes
// behind a shared address (a proxy) do not block the others. A successful
// login clears its pair. The number of tracked keys is bounded: expired keys
// go first, then arbitrary ones. Safe for concurrent use.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(size_t maxFailures = 5, Clock::duration window = std::chrono::minutes(1),
                           size_t maxKeys = 65536, size_t maxAddrFailures = 30)
        : maxFailures_(maxFailures), maxAddrFailures_(maxAddrFailures), window_(window), maxKeys_(maxKeys) {}

    // How long the caller must wait before trying again; zero when it may
    // try now.
    Clock::duration RetryAfter(std::string_view user, std::string_view addr, Clock::time_point now);
    // Counts a failure; true when it is the one that starts a block (of the
    // pair or of the address), so that a block is logged once.
    bool Failed(std::string_view user, std::string_view addr, Clock::time_point now);
    void Succeeded(std::string_view user, std::string_view addr);

private:
    Clock::duration retryAfterLocked(const std::string& key, size_t limit, Clock::time_point now) REQUIRES(mu_);
    // Whether the key reached its limit with this failure.
    bool failedLocked(std::string key, size_t limit, Clock::time_point now) REQUIRES(mu_);

    const size_t maxFailures_;
    const size_t maxAddrFailures_;
    const Clock::duration window_;
    const size_t maxKeys_;
    Mutex mu_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_ GUARDED_BY(mu_);  // oldest first
};

// The process's throttle: the HTTP login and the local authenticator's
// MQTT logins count against the same keys.
LoginThrottle& Logins();

// The address part of "host:port", "[v6]:port" or a bare host; an IPv4
// address mapped into IPv6 counts as the IPv4 address.
std::string AddressOnly(std::string_view remote);

}  // namespace quro::util
