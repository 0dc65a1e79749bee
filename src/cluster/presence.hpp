// What this node's subscribers were told of clients' presence, so that
// they hear of every connection's end exactly once, whichever node held it
// and however that node went.
//
// A node keeps nothing of another node's clients unless its own
// subscribers want their presence notices: it then notes, per client id,
// the node (by origin: its name and the number it drew at start, so that a
// restarted node is another) whose online notice they heard last. From
// that it tells them:
//   - an online notice from another node than the one noted: an offline
//     notice first (the client moved while its old node was dead, or the
//     old node's own notice is still on its way);
//   - an offline notice from a node that no longer holds the client: none
//     (they heard of that end already);
//   - a node gone (silent for the expiry, or started anew): an offline
//     notice for each client noted there.
// A subscriber that arrives after its clients did gets their node's list
// (Snapshot); an offline notice that overtook the list is remembered for a
// while, so that the list does not bring that client back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::cluster {

// The node name of an origin ("name#drawn").
std::string_view OriginNode(std::string_view origin);

class PresenceBook {
public:
    using Clock = std::chrono::steady_clock;

    struct Told {
        bool offlineFirst = false;  // an offline notice of the client goes first
        bool notice = true;         // then the notice itself
    };
    // A notice of client `id` from `origin`, which subscribers here want.
    Told Notice(std::string_view id, std::string_view origin, bool online, Clock::time_point now = Clock::now())
        EXCLUDES(mu_);
    // The clients noted on `node` (by name) under any origin but `except`:
    // forgotten, and given back to be announced offline.
    std::vector<std::string> Gone(std::string_view node, std::string_view except = {}) EXCLUDES(mu_);
    // The clients `origin` says it holds: noted where nothing is known of them.
    void Snapshot(std::string_view origin, const std::vector<std::string>& ids) EXCLUDES(mu_);
    // Nobody here wants presence notices any more.
    void Clear() EXCLUDES(mu_);
    // Forgets offline notices older than the bound.
    void Expire(Clock::time_point now = Clock::now()) EXCLUDES(mu_);
    size_t Size() const EXCLUDES(mu_);

    static constexpr auto kRemembered = std::chrono::seconds(30);  // an offline notice without a note
    static constexpr size_t kMaxRemembered = 1 << 16;

private:
    uint32_t originIndex(std::string_view origin) REQUIRES(mu_);
    void expire(Clock::time_point now) REQUIRES(mu_);

    mutable util::Mutex mu_;
    std::vector<std::string> origins_ GUARDED_BY(mu_);  // few: the nodes and their restarts
    std::unordered_map<std::string, uint32_t> online_ GUARDED_BY(mu_);
    struct Ended {
        uint32_t origin;
        Clock::time_point at;
    };
    std::unordered_map<std::string, Ended> ended_ GUARDED_BY(mu_);
};

}  // namespace quro::cluster
