// The registry of connected clients: client id -> client, sharded so that
// lookups and changes from many threads need no broker-wide lock.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::broker {

template <class V>
class ConcurrentMap {
public:
    std::shared_ptr<V> Load(const std::string& key) const {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        return it == s.m.end() ? nullptr : it->second;
    }
    void Store(const std::string& key, std::shared_ptr<V> v) {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        s.m[key] = std::move(v);
    }
    // Removes the entry and gives what it held, in one step.
    std::shared_ptr<V> LoadAndDelete(const std::string& key) {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        if (it == s.m.end()) return nullptr;
        auto v = std::move(it->second);
        s.m.erase(it);
        return v;
    }
    // Removes the entry only if it holds `v`.
    bool CompareAndDelete(const std::string& key, const V* v) {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        if (it == s.m.end() || it->second.get() != v) return false;
        s.m.erase(it);
        return true;
    }
    // Calls f(key, value) for every entry, one shard at a time under that
    // shard's lock: f must not touch the map.
    template <class F>
    void ForEach(F&& f) const {
        for (auto& s : shards_) {
            util::LockGuard lk(s.mu);
            for (const auto& [k, v] : s.m) f(k, v);
        }
    }
    size_t Size() const {
        size_t n = 0;
        for (auto& s : shards_) {
            util::LockGuard lk(s.mu);
            n += s.m.size();
        }
        return n;
    }

private:
    static constexpr size_t kShards = 64;
    struct Shard {
        mutable util::Mutex mu;
        std::unordered_map<std::string, std::shared_ptr<V>> m GUARDED_BY(mu);
    };
    Shard& shard(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace quro::broker
