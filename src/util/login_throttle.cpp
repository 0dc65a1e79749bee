/*
 * Remembers the times of recent failed logins in one map under one mutex and works out from them
 * how long a caller has to wait. A failure is written under two keys, the user name with the
 * address and the address alone, each with its own limit; RetryAfter gives the longer of the two
 * waits. There is no timer: old times are dropped when a key is looked at, judged by the time the
 * caller passes in.
 */
#include "util/login_throttle.hpp"

#include <algorithm>

namespace quro::util {

namespace {

// A name may hold any byte but NUL is never part of an address, so the two
// parts of a pair key cannot be confused.
std::string pairKey(std::string_view user, std::string_view addr) {
    std::string k = "p:";
    k.append(addr).push_back('\0');
    k.append(user);
    return k;
}
std::string addrKey(std::string_view addr) { return "a:" + std::string(addr); }

}  // namespace

LoginThrottle& Logins() {
    static LoginThrottle t;
    return t;
}

LoginThrottle::Clock::duration LoginThrottle::retryAfterLocked(const std::string& key, size_t limit,
                                                               Clock::time_point now) {
    auto it = failures_.find(key);
    if (it == failures_.end()) return Clock::duration::zero();
    auto& times = it->second;
    while (!times.empty() && times.front() + window_ <= now) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return Clock::duration::zero();
    }
    // With limit 5, a 60 s window and failures at 0, 10, 20, 30 and 40 s, a question at 45 s finds
    // index 0 deciding: 0 + 60 - 45 gives a wait of 15 s.
    if (times.size() < limit) return Clock::duration::zero();
    // Blocked until enough failures leave the window to drop below the limit.
    return times[times.size() - limit] + window_ - now;
}

LoginThrottle::Clock::duration LoginThrottle::RetryAfter(std::string_view user, std::string_view addr,
                                                         Clock::time_point now) {
    LockGuard lk(mu_);
    return std::max(retryAfterLocked(pairKey(user, addr), maxFailures_, now),
                    retryAfterLocked(addrKey(addr), maxAddrFailures_, now));
}

bool LoginThrottle::failedLocked(std::string key, size_t limit, Clock::time_point now) {
    if (failures_.size() >= maxKeys_ && !failures_.contains(key)) {
        // The newest time is at the back, so once it has expired the whole entry has. This sweep
        // over all keys runs only when a new key meets a full map.
        std::erase_if(failures_,
                      [&](const auto& kv) { return kv.second.empty() || kv.second.back() + window_ <= now; });
        if (failures_.size() >= maxKeys_) failures_.erase(failures_.begin());
    }
    auto& times = failures_[std::move(key)];
    while (!times.empty() && times.front() + window_ <= now) times.pop_front();
    times.push_back(now);
    while (times.size() > limit) times.pop_front();  // only the newest few matter
    return times.size() == limit;
}

bool LoginThrottle::Failed(std::string_view user, std::string_view addr, Clock::time_point now) {
    LockGuard lk(mu_);
    // Both calls are made before the results are combined; joining them directly with || would
    // leave the address uncounted whenever the pair is blocked.
    const bool pairBlocked = failedLocked(pairKey(user, addr), maxFailures_, now);
    const bool addrBlocked = failedLocked(addrKey(addr), maxAddrFailures_, now);
    return pairBlocked || addrBlocked;
}

void LoginThrottle::Succeeded(std::string_view user, std::string_view addr) {
    LockGuard lk(mu_);
    // The address key stays, so one good login does not wipe out the failures of other names from
    // there.
    failures_.erase(pairKey(user, addr));
}
std::string AddressOnly(std::string_view remote) {
    std::string_view host = remote;
    if (!host.empty() && host.front() == '[') {
        size_t end = host.find(']');
        host = end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    constexpr std::string_view kMapped = "::ffff:";
    if (host.size() > kMapped.size() && host.substr(0, kMapped.size()) == kMapped &&
        host.find('.') != std::string_view::npos)
        host.remove_prefix(kMapped.size());
    return std::string(host);
}

}  // namespace quro::util
