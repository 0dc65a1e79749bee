// Claims of a client id between broker nodes.
//
// A node about to take a client id stamps its claim and asks the node
// holding the id to give it up. Two nodes may claim one id at the same
// moment, each before hearing of the other; every node then decides
// between the two claims alike: the one with the later stamp prevails, the
// node name breaking a tie, and the other node's client never holds the id.
//
// Stamps come from a claim clock on each node: wall-clock microseconds, but
// never behind a stamp heard from another node, and never the same twice.
// A claim made after a node has heard of another's thus prevails over it
// even where the two hosts' clocks disagree.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro::cluster {

struct ClaimStamp {
    uint64_t time = 0;  // on the claiming node's claim clock
    std::string node;   // the claiming node's name
};

// Whether claim `a` prevails over claim `b` of the same id: the later one;
// of two made at the same time, the one of the node whose name sorts last.
// A claim never prevails over itself.
bool Prevails(const ClaimStamp& a, const ClaimStamp& b);

// The body of a take-over request: "take <time> <node>". A bare "take"
// (a node that stamps no claims) decodes to nothing: that claim prevails
// over any.
std::string EncodeTake(const ClaimStamp& s);
std::optional<ClaimStamp> DecodeTake(std::string_view body);

class ClaimClock {
public:
    // A stamp for a new claim: `nowMicros` (wall-clock microseconds), or
    // just past the last stamp given or heard, whichever is later.
    uint64_t Next(uint64_t nowMicros);
    // A stamp heard from another node: later claims here come after it.
    void Observe(uint64_t stamp);
    uint64_t Last() const { return last_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> last_{0};
};

}  // namespace quro::cluster
