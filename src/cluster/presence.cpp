/*
 * Notes for each client id the origin whose online notice came last, and decides from that which
 * notices to pass on. online_ holds those notes, while ended_ holds offline notices that met no
 * note, for Snapshot to consult. Both refer to origins by their index in origins_, which only
 * grows and which Clear leaves alone, so a stored index stays valid. The public methods take mu_
 * themselves; the private ones expect it held.
 */
#include "cluster/presence.hpp"

namespace quro::cluster {

std::string_view OriginNode(std::string_view origin) {
    // The last '#' is the separator, so a name may hold one itself: "a#b#7" gives "a#b".
    const auto hash = origin.rfind('#');
    return hash == std::string_view::npos ? origin : origin.substr(0, hash);
}

uint32_t PresenceBook::originIndex(std::string_view origin) {
    for (size_t i = 0; i < origins_.size(); ++i)
        if (origins_[i] == origin) return static_cast<uint32_t>(i);
    origins_.emplace_back(origin);
    return static_cast<uint32_t>(origins_.size() - 1);
}

PresenceBook::Told PresenceBook::Notice(std::string_view id, std::string_view origin, bool online,
                                        Clock::time_point now) {
    util::LockGuard lk(mu_);
    const uint32_t o = originIndex(origin);
    const std::string key(id);
    Told told;
    auto it = online_.find(key);
    if (online) {
        ended_.erase(key);
        if (it == online_.end()) {
            online_.emplace(key, o);
        } else {
            // A repeated online notice from the same origin changes nothing here, and the notice
            // itself still goes out.
            told.offlineFirst = it->second != o;
            it->second = o;
        }
        return told;
    }
    if (it != online_.end()) {
        // From the node noted: the end of that connection. From another:
        // an older connection's end, told already when the client moved.
        told.notice = it->second == o;
        if (told.notice) online_.erase(it);
        return told;
    }
    // Sweeps only when full. If nothing is old enough to go, this end is not remembered, but the
    // notice is still passed on.
    if (ended_.size() >= kMaxRemembered) expire(now);
    if (ended_.size() < kMaxRemembered) ended_[key] = {o, now};
    return told;
}

std::vector<std::string> PresenceBook::Gone(std::string_view node, std::string_view except) {
    util::LockGuard lk(mu_);
    std::vector<bool> gone(origins_.size());
    // Worked out once per origin, so the loop over clients only looks up a flag by index.
    for (size_t i = 0; i < origins_.size(); ++i) gone[i] = OriginNode(origins_[i]) == node && origins_[i] != except;
    std::vector<std::string> ids;
    for (auto it = online_.begin(); it != online_.end();) {
        if (gone[it->second]) {
            ids.push_back(it->first);
            it = online_.erase(it);
        } else {
            ++it;
        }
    }
    return ids;
}

void PresenceBook::Snapshot(std::string_view origin, const std::vector<std::string>& ids) {
    util::LockGuard lk(mu_);
    const uint32_t o = originIndex(origin);
    for (const auto& id : ids) {
        // An existing note wins over the list, even when it names another origin.
        if (online_.count(id)) continue;
        // Its end overtook the list that still names it.
        if (auto e = ended_.find(id); e != ended_.end() && e->second.origin == o) continue;
        online_.emplace(id, o);
    }
}

void PresenceBook::Clear() {
    util::LockGuard lk(mu_);
    online_.clear();
    ended_.clear();
}

void PresenceBook::Expire(Clock::time_point now) {
    util::LockGuard lk(mu_);
    expire(now);
}

void PresenceBook::expire(Clock::time_point now) {
    std::erase_if(ended_, [&](const auto& kv) { return now - kv.second.at > kRemembered; });
}

size_t PresenceBook::Size() const {
    util::LockGuard lk(mu_);
    return online_.size();
}

}  // namespace quro::cluster
