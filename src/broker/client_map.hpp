// The registry of connected clients: client id -> client, sharded so that
// lookups and changes from many threads need no broker-wide lock.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::broker {

// KeyOf gives a value's key (a const std::string& that does not change while
// the value is in the map): the map stores only the shared pointers, each
// node two words, and looks values up by their own key.
template <class V, class KeyOf>
class ConcurrentMap {
public:
    std::shared_ptr<V> Load(std::string_view key) const {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        return it == s.m.end() ? nullptr : *it;
    }
    // Stores v under its key, in place of what was there.
    void Store(std::shared_ptr<V> v) {
        const std::string& key = KeyOf{}(*v);
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        if (auto it = s.m.find(std::string_view(key)); it != s.m.end()) {
            auto node = s.m.extract(it);
            node.value() = std::move(v);
            s.m.insert(std::move(node));
        } else {
            s.m.insert(std::move(v));
        }
    }
    // Removes the entry and gives what it held, in one step.
    std::shared_ptr<V> LoadAndDelete(std::string_view key) {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        if (it == s.m.end()) return nullptr;
        return std::move(s.m.extract(it).value());
    }
    // Removes the entry only if it holds `v`.
    bool CompareAndDelete(std::string_view key, const V* v) {
        auto& s = shard(key);
        util::LockGuard lk(s.mu);
        auto it = s.m.find(key);
        if (it == s.m.end() || it->get() != v) return false;
        s.m.erase(it);
        return true;
    }
    // Calls f(key, value) for every entry, one shard at a time under that
    // shard's lock: f must not touch the map.
    template <class F>
    void ForEach(F&& f) const {
        for (auto& s : shards_) {
            util::LockGuard lk(s.mu);
            for (const auto& v : s.m) f(KeyOf{}(*v), v);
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
    // Hashes and compares values by their key, and keys as they are.
    struct ByKey {
        using is_transparent = void;
        static std::string_view key(std::string_view k) { return k; }
        static std::string_view key(const std::shared_ptr<V>& v) { return KeyOf{}(*v); }
        template <class A>
        size_t operator()(const A& a) const noexcept {
            return std::hash<std::string_view>{}(key(a));
        }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return key(a) == key(b);
        }
    };
    struct Shard {
        mutable util::Mutex mu;
        std::unordered_set<std::shared_ptr<V>, ByKey, ByKey> m GUARDED_BY(mu);
    };
    Shard& shard(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace quro::broker
