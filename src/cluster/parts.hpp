// Messages larger than a NATS server takes in one message (its
// max_payload, 1 MiB unless configured) travel between nodes in parts, on
// the subject the whole message would take, and are put together again on
// the receiving node.
//
// Layout of a part: one byte 2 (no whole message the nodes send begins
// with it: an envelope begins with 1, a control message with '{'); the
// message's number at its sender, 64 bits big-endian; the part's index and
// the number of parts, 32 bits big-endian each; the whole message's size,
// 64 bits big-endian; the sender (a 16-bit big-endian length and its
// bytes); the part's bytes to the end, never empty.
//
// A NATS server delivers what one connection publishes on a subject in the
// order it was published, so a message's parts arrive in order; a node
// subscribed twice to a subject gets each part twice in a row. Parts are
// taken in order, repeats skipped; a message whose parts stop coming (its
// sender died, or a part went missing) is dropped after a while, and so is
// one that would take the node past its bound of memory for messages in
// the making. Each drop is logged with its size and counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/thread_annotations.hpp"

namespace quro::cluster {

inline constexpr uint8_t kPartMark = 2;

inline bool IsPart(std::string_view bytes) { return !bytes.empty() && static_cast<uint8_t>(bytes[0]) == kPartMark; }

// Calls `send` with each part of `whole`, in order, none longer than
// `limit` bytes; stops at the first part `send` refuses. False when a part
// was refused, or when `limit` leaves no room for a part's bytes.
bool SendInParts(std::string_view sender, uint64_t number, std::string_view whole, size_t limit,
                 const std::function<bool(std::string_view part)>& send);

class Reassembly {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        size_t maxBytes = size_t{512} << 20;       // of every message in the making together
        std::chrono::milliseconds timeout{30000};  // from one part to the next
    };

    Reassembly() : Reassembly(Options{}) {}
    explicit Reassembly(Options opts) : opts_(opts) {}

    // Takes one part: the whole message once its last part is in.
    std::optional<std::string> Add(std::string_view part, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
    // Drops the messages whose next part is overdue.
    void Expire(Clock::time_point now = Clock::now()) EXCLUDES(mu_);

    size_t HeldBytes() const EXCLUDES(mu_);
    // Messages dropped so far, and their sizes.
    uint64_t Dropped() const EXCLUDES(mu_);
    uint64_t DroppedBytes() const EXCLUDES(mu_);

private:
    struct Making {
        uint32_t next = 0, count = 0;
        uint64_t size = 0;
        std::string bytes;
        Clock::time_point heard;
    };
    using Key = std::pair<std::string, uint64_t>;  // sender, number
    void drop(std::map<Key, Making>::iterator it, std::string_view why) REQUIRES(mu_);

    const Options opts_;
    mutable util::Mutex mu_;
    std::map<Key, Making> making_ GUARDED_BY(mu_);
    size_t held_ GUARDED_BY(mu_) = 0;
    uint64_t dropped_ GUARDED_BY(mu_) = 0;
    uint64_t droppedBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace quro::cluster
