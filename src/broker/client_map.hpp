// The registry of connected clients: client id -> client, sharded so that
// lookups and changes from many threads need no broker-wide lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::broker {

// Intrusive: each value carries the link of its bucket's chain, so that an
// entry costs no allocation of its own. Traits give a value's key
// (Traits::Key, a const std::string& that does not change while the value
// is in the map), its link (Traits::Next) and a reference to it
// (Traits::Share: null once the value is being destroyed).
//
// The map holds no reference: a value leaves it before it is destroyed
// (CompareAndDelete, from its destructor), and Load gives a value only while
// something else still holds it.
template <class V, class Traits>
class ConcurrentMap {
public:
    ConcurrentMap() = default;
    ConcurrentMap(const ConcurrentMap&) = delete;
    ConcurrentMap& operator=(const ConcurrentMap&) = delete;

    std::shared_ptr<V> Load(std::string_view key) const {
        const size_t h = hash(key);
        auto& s = shard(h);
        util::LockGuard lk(s.mu);
        V* v = *s.find(key, h);
        return v ? Traits::Share(*v) : nullptr;
    }
    // Stores v under its key, in place of what was there.
    void Store(const std::shared_ptr<V>& v) {
        const std::string& key = Traits::Key(*v);
        const size_t h = hash(key);
        auto& s = shard(h);
        util::LockGuard lk(s.mu);
        V** at = s.find(key, h);
        if (*at == v.get()) return;
        if (*at) {
            Traits::Next(*v) = Traits::Next(**at);
            Traits::Next(**at) = nullptr;
            *at = v.get();
            return;
        }
        Traits::Next(*v) = nullptr;
        *at = v.get();
        if (++s.count > s.buckets.size()) s.grow();
    }
    // Removes the entry and gives what it held, in one step.
    std::shared_ptr<V> LoadAndDelete(std::string_view key) {
        const size_t h = hash(key);
        auto& s = shard(h);
        util::LockGuard lk(s.mu);
        V** at = s.find(key, h);
        if (!*at) return nullptr;
        auto out = Traits::Share(**at);
        s.unlink(at);
        return out;
    }
    // Removes the entry only if it holds `v`.
    bool CompareAndDelete(std::string_view key, const V* v) {
        const size_t h = hash(key);
        auto& s = shard(h);
        util::LockGuard lk(s.mu);
        V** at = s.find(key, h);
        if (*at != v) return false;
        s.unlink(at);
        return true;
    }
    // Calls f(key, value) for every value still held elsewhere, one shard at
    // a time, outside the shard's lock.
    template <class F>
    void ForEach(F&& f) const {
        std::vector<std::shared_ptr<V>> live;
        for (auto& s : shards_) {
            {
                util::LockGuard lk(s.mu);
                for (V* head : s.buckets)
                    for (V* v = head; v; v = Traits::Next(*v))
                        if (auto p = Traits::Share(*v)) live.push_back(std::move(p));
            }
            for (const auto& v : live) f(Traits::Key(*v), v);
            live.clear();
        }
    }
    size_t Size() const {
        size_t n = 0;
        for (auto& s : shards_) {
            util::LockGuard lk(s.mu);
            n += s.count;
        }
        return n;
    }

private:
    static constexpr size_t kShards = 64;
    static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    struct Shard {
        mutable util::Mutex mu;
        std::vector<V*> buckets GUARDED_BY(mu);  // chains through Traits::Next
        size_t count GUARDED_BY(mu) = 0;

        // The link that holds the value with this key, or the null link at
        // the end of its chain.
        V** find(std::string_view key, size_t h) REQUIRES(mu) {
            if (buckets.empty()) buckets.resize(8);
            V** at = &buckets[bucket(h, buckets.size())];
            while (*at && Traits::Key(**at) != key) at = &Traits::Next(**at);
            return at;
        }
        void unlink(V** at) REQUIRES(mu) {
            V* v = *at;
            *at = Traits::Next(*v);
            Traits::Next(*v) = nullptr;
            --count;
        }
        void grow() REQUIRES(mu) {
            std::vector<V*> next(buckets.size() * 2, nullptr);
            for (V* head : buckets) {
                for (V* v = head; v;) {
                    V* after = Traits::Next(*v);
                    V*& slot = next[bucket(hash(Traits::Key(*v)), next.size())];
                    Traits::Next(*v) = slot;
                    slot = v;
                    v = after;
                }
            }
            buckets.swap(next);
        }
        // The shard takes the hash's low bits; its buckets the rest.
        static size_t bucket(size_t h, size_t n) { return (h / kShards) % n; }
    };
    Shard& shard(size_t h) const { return shards_[h % kShards]; }
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace quro::broker
