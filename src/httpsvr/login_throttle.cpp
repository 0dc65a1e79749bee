/*
 * Counts failed logins in a sliding window, once per user name and once per address, so that
 * either one can hold a login back. RetryAfter tells how long to wait, Failed adds a failure to
 * both counts, and Succeeded clears both. They share the map failures_, which mu_ guards; the
 * helpers ending in Locked rely on their caller holding it. AddressOnly gives an address one
 * spelling without its port, so that a new connection does not start a new count.
 */
#include "httpsvr/login_throttle.hpp"

#include <algorithm>

namespace quro::httpsvr {

namespace {

std::string userKey(std::string_view user) { return "u:" + std::string(user); }
std::string addrKey(std::string_view addr) { return "a:" + std::string(addr); }

}  // namespace

LoginThrottle::Clock::duration LoginThrottle::retryAfterLocked(const std::string& key, Clock::time_point now) {
    auto it = failures_.find(key);
    if (it == failures_.end()) return Clock::duration::zero();
    // Times are added at the back, so the oldest stands in front and expired ones can be dropped
    // from there. With a limit of 3, a window of 60 s and failures at 0, 10 and 20 s, a call at 30
    // s returns 0 + 60 - 30 = 30 s.
    auto& times = it->second;
    while (!times.empty() && times.front() + window_ <= now) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return Clock::duration::zero();
    }
    if (times.size() < maxFailures_) return Clock::duration::zero();
    // Blocked until enough failures leave the window to drop below the limit.
    return times[times.size() - maxFailures_] + window_ - now;
}

LoginThrottle::Clock::duration LoginThrottle::RetryAfter(std::string_view user, std::string_view addr,
                                                         Clock::time_point now) {
    util::LockGuard lk(mu_);
    return std::max(retryAfterLocked(userKey(user), now), retryAfterLocked(addrKey(addr), now));
}

void LoginThrottle::failedLocked(std::string key, Clock::time_point now) {
    if (failures_.size() >= maxKeys_ && !failures_.contains(key)) {
        // A new key at the limit first clears out keys whose newest failure has expired; if none
        // has, one entry is given up so that the map stays bounded.
        std::erase_if(failures_,
                      [&](const auto& kv) { return kv.second.empty() || kv.second.back() + window_ <= now; });
        if (failures_.size() >= maxKeys_) failures_.erase(failures_.begin());
    }
    auto& times = failures_[std::move(key)];
    times.push_back(now);
    while (times.size() > maxFailures_) times.pop_front();  // only the newest few matter
}

void LoginThrottle::Failed(std::string_view user, std::string_view addr, Clock::time_point now) {
    util::LockGuard lk(mu_);
    failedLocked(userKey(user), now);
    failedLocked(addrKey(addr), now);
}

void LoginThrottle::Succeeded(std::string_view user, std::string_view addr) {
    util::LockGuard lk(mu_);
    failures_.erase(userKey(user));
    failures_.erase(addrKey(addr));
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

}  // namespace quro::httpsvr
