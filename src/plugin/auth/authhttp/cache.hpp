// The HTTP authenticator's answer cache: the last positive answer of the
// outside service per user name, kept for a fixed lifetime. A thread of its
// own removes expired entries periodically; lookups never return one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "util/thread_annotations.hpp"

namespace quro::plugin::auth::authhttp {

// One remembered answer. A connection entry has action "connect", the client
// id and the password; a topic entry has the allowed action code ("1" or "2")
// and the topic.
struct authCache {
    std::string action;
    std::string username;
    std::string clientID;
    std::string password;
    std::string topic;
};

class Cache {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kDefaultTTL = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kDefaultCleanup = std::chrono::minutes(10);

    explicit Cache(std::chrono::milliseconds ttl = kDefaultTTL,
                   std::chrono::milliseconds cleanupInterval = kDefaultCleanup);
    ~Cache();  // stops and joins the clean-up thread
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The live entry for the user name, if any.
    std::optional<authCache> Get(std::string_view username) const;
    // Stores the entry under its user name, replacing any previous one and
    // starting its lifetime afresh.
    void Set(authCache entry);
    // Entries held, expired ones not yet removed included.
    size_t Len() const;
    // Drops every expired entry (what the clean-up thread runs).
    void DeleteExpired();

private:
    struct item {
        authCache value;
        Clock::time_point expires;
    };
    struct keyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void janitor(std::stop_token st);

    const std::chrono::milliseconds ttl_;
    const std::chrono::milliseconds cleanupInterval_;
    mutable util::SharedMutex mu_;
    std::unordered_map<std::string, item, keyHash, std::equal_to<>> items_ GUARDED_BY(mu_);

    util::Mutex stopMu_;  // for the janitor's wait only
    std::condition_variable_any stopCv_;
    std::jthread cleaner_;  // last: started after, stopped before the members above
};

// The process-wide cache with the production lifetimes, made on first use.
std::shared_ptr<Cache> DefaultCache();

}  // namespace quro::plugin::auth::authhttp
