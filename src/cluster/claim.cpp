/*
 * Decides which of two claims of a client id wins, turns a claim into request text and back, and
 * hands out stamps. A stamp from the clock goes into the request; the receiver decodes it,
 * compares and lets its own clock observe it.
 */
#include "cluster/claim.hpp"

#include <charconv>

namespace quro::cluster {

namespace {
constexpr std::string_view kTake = "take";
}

bool Prevails(const ClaimStamp& a, const ClaimStamp& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.node > b.node;
}

std::string EncodeTake(const ClaimStamp& s) {
    std::string out(kTake);
    out += ' ';
    out += std::to_string(s.time);
    out += ' ';
    out += s.node;
    return out;
}

std::optional<ClaimStamp> DecodeTake(std::string_view body) {
    // The shortest body accepted has eight bytes, as in "take 5 n". Only the next space ends the
    // time, so a node name may itself contain spaces.
    if (body.substr(0, kTake.size()) != kTake || body.size() < kTake.size() + 4 || body[kTake.size()] != ' ')
        return std::nullopt;
    body.remove_prefix(kTake.size() + 1);
    const auto sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp + 1 == body.size()) return std::nullopt;
    ClaimStamp s;
    const auto* first = body.data();
    const auto [end, ec] = std::from_chars(first, first + sp, s.time);
    if (ec != std::errc() || end != first + sp) return std::nullopt;
    s.node = std::string(body.substr(sp + 1));
    return s;
}

uint64_t ClaimClock::Next(uint64_t nowMicros) {
    uint64_t last = last_.load(std::memory_order_relaxed);
    for (;;) {
        // With last at 100 and the wall clock at 90, the stamp is 101.
        const uint64_t next = nowMicros > last ? nowMicros : last + 1;
        if (last_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
}

void ClaimClock::Observe(uint64_t stamp) {
    uint64_t last = last_.load(std::memory_order_relaxed);
    while (stamp > last && !last_.compare_exchange_weak(last, stamp, std::memory_order_relaxed)) {
    }
}

}  // namespace quro::cluster
