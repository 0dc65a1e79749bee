/*
 * Keeps one entry per user name and hides it from lookups once its expiry time is reached. Lookups
 * share the lock on the map, while storing and sweeping hold it exclusively. A background thread
 * sweeps after each interval until the destructor stops it.
 */
#include "plugin/auth/authhttp/cache.hpp"

#include <utility>

namespace quro::plugin::auth::authhttp {

Cache::Cache(std::chrono::milliseconds ttl, std::chrono::milliseconds cleanupInterval)
    : ttl_(ttl), cleanupInterval_(cleanupInterval), cleaner_([this](std::stop_token st) { janitor(st); }) {}

Cache::~Cache() {
    cleaner_.request_stop();  // wakes the wait in janitor
    cleaner_.join();
}

std::optional<authCache> Cache::Get(std::string_view username) const {
    util::SharedLock lk(mu_);
    auto it = items_.find(username);
    // An expired entry is only hidden here, since a shared lock does not permit erasing. With the
    // defaults, one set at minute 6 expires at 11 and is swept at about 20.
    if (it == items_.end() || Clock::now() >= it->second.expires) return std::nullopt;
    return it->second.value;
}

void Cache::Set(authCache entry) {
    Clock::time_point expires = Clock::now() + ttl_;
    util::LockGuard lk(mu_);
    // Copied out first, because the next statement moves entry into the map.
    std::string key = entry.username;
    items_.insert_or_assign(std::move(key), item{std::move(entry), expires});
}

size_t Cache::Len() const {
    util::SharedLock lk(mu_);
    return items_.size();
}

void Cache::DeleteExpired() {
    Clock::time_point now = Clock::now();
    util::LockGuard lk(mu_);
    std::erase_if(items_, [now](const auto& kv) { return now >= kv.second.expires; });
}

void Cache::janitor(std::stop_token st) {
    util::UniqueLock lk(stopMu_);
    for (;;) {
        // Nothing notifies the condition: the wait ends on a stop request or
        // when the interval has passed.
        stopCv_.wait_for(lk.native(), st, cleanupInterval_, [] { return false; });
        if (st.stop_requested()) return;
        lk.unlock();
        DeleteExpired();
        lk.lock();
    }
}

std::shared_ptr<Cache> DefaultCache() {
    static const std::shared_ptr<Cache> cache = std::make_shared<Cache>();
    return cache;
}

}  // namespace quro::plugin::auth::authhttp
