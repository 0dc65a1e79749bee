/*
 * Cuts a large message into numbered parts and builds it again from them. SendInParts writes the
 * header fields and decode reads them back in the same order and widths, so the two must change
 * together. Reassembly::Add keeps one entry in making_ per sender and number, and hands out the
 * whole once the last part is in. held_ is the sum of the sizes announced by the entries in
 * making_, so code that adds or erases an entry has to adjust held_ under the same lock.
 */
#include "cluster/parts.hpp"

#include "logger/logger.hpp"

namespace quro::cluster {
namespace {

namespace lg = quro::logger;

// Mark, number, index, count, whole size and sender length: 27 bytes. With a 5-byte sender and a
// limit of 100, a part has room for 68 bytes of the message.
constexpr size_t kFixed = 1 + 8 + 4 + 4 + 8 + 2;  // everything before the sender's name

const lg::Logger& partsLog() {
    static const lg::Logger l = lg::Get().Named("cluster");
    return l;
}

void putNumber(std::string& out, uint64_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

// Does not check the length: the caller makes sure that `bytes` bytes are there, as decode does
// with one test against kFixed before its first read.
uint64_t takeNumber(std::string_view& in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    in.remove_prefix(static_cast<size_t>(bytes));
    return v;
}

// sender and bytes are views into the buffer given to decode, so a Part must not outlive it; Add
// copies what it keeps.
struct Part {
    uint64_t number = 0, size = 0;
    uint32_t index = 0, count = 0;
    std::string_view sender, bytes;
};

std::optional<Part> decode(std::string_view in) {
    if (in.size() < kFixed || !IsPart(in)) return std::nullopt;
    in.remove_prefix(1);
    Part p;
    p.number = takeNumber(in, 8);
    p.index = static_cast<uint32_t>(takeNumber(in, 4));
    p.count = static_cast<uint32_t>(takeNumber(in, 4));
    p.size = takeNumber(in, 8);
    const size_t n = takeNumber(in, 2);
    if (in.size() <= n) return std::nullopt;  // a part carries at least one byte
    p.sender = in.substr(0, n);
    p.bytes = in.substr(n);
    // Every part carries at least one byte, so a whole smaller than its count is impossible: 3
    // parts of a 2-byte message are refused.
    if (p.count < 2 || p.index >= p.count || p.size < p.count) return std::nullopt;
    return p;
}

}  // namespace

bool SendInParts(std::string_view sender, uint64_t number, std::string_view whole, size_t limit,
                 const std::function<bool(std::string_view)>& send) {
    // The sender's length has to fit its 16-bit field, and the second test keeps the subtraction
    // below from wrapping and room at least 1.
    if (sender.size() > 0xFFFF || limit <= kFixed + sender.size()) return false;
    const size_t room = limit - kFixed - sender.size();
    // Rounds up: 150 bytes with room for 68 make (150 + 67) / 68 = 3 parts, of 68, 68 and 14
    // bytes.
    const size_t count = (whole.size() + room - 1) / room;
    if (count < 2 || count > UINT32_MAX) return false;  // it fits whole, or never could
    std::string part;
    part.reserve(limit);
    for (size_t i = 0; i < count; ++i) {
        part.clear();
        part.push_back(static_cast<char>(kPartMark));
        putNumber(part, number, 8);
        putNumber(part, i, 4);
        putNumber(part, count, 4);
        putNumber(part, whole.size(), 8);
        putNumber(part, sender.size(), 2);
        part.append(sender);
        part.append(whole.substr(i * room, room));
        // The next round overwrites this buffer, so `send` has to copy the bytes if it needs them
        // after it returns.
        if (!send(part)) return false;
    }
    return true;
}

std::optional<std::string> Reassembly::Add(std::string_view bytes, Clock::time_point now) {
    const auto p = decode(bytes);
    util::LockGuard lk(mu_);
    if (!p) {
        ++dropped_;
        partsLog().Warn("malformed part of a cluster message dropped",
                        {lg::Int("bytes", static_cast<int64_t>(bytes.size()))});
        return std::nullopt;
    }
    Key key{std::string(p->sender), p->number};
    auto it = making_.find(key);
    if (it == making_.end()) {
        // A repeat of a message put together already, or the rest of one
        // dropped: nothing to add it to.
        if (p->index != 0) return std::nullopt;
        // Compares with the room left instead of adding, because a sum with a size read from the
        // message could overflow. With a bound of 100 and 70 held, a size of 30 is taken and 31
        // refused.
        if (p->size > opts_.maxBytes - std::min(held_, opts_.maxBytes)) {
            ++dropped_;
            droppedBytes_ += p->size;
            partsLog().Warn("cluster message in parts dropped",
                            {lg::String("why", "no room"), lg::Int("bytes", static_cast<int64_t>(p->size)),
                             lg::String("from", p->sender)});
            return std::nullopt;
        }
        it = making_.emplace(std::move(key), Making{}).first;
        it->second.count = p->count;
        it->second.size = p->size;
        it->second.bytes.reserve(p->size);
        // The full size is charged at the first part, not as bytes arrive, so messages begun
        // together cannot outgrow the bound later.
        held_ += p->size;
    }
    Making& m = it->second;
    if (p->index < m.next) return std::nullopt;  // a repeat
    // The bytes gathered never exceed m.size, since this test runs before each append, so the last
    // subtraction cannot wrap.
    if (p->index > m.next || p->count != m.count || p->size != m.size || p->bytes.size() > m.size - m.bytes.size()) {
        drop(it, p->index > m.next ? "a part missing" : "parts that disagree");
        return std::nullopt;
    }
    m.bytes.append(p->bytes);
    // Also sets the time of a new entry before the lock is released, so Expire never compares with
    // an unset one.
    m.heard = now;
    if (++m.next < m.count) return std::nullopt;
    if (m.bytes.size() != m.size) {
        drop(it, "parts that disagree");
        return std::nullopt;
    }
    std::string whole = std::move(m.bytes);
    // m refers into the map, so its size is taken off before the erase ends its life.
    held_ -= m.size;
    making_.erase(it);
    return whole;
}

// Erases the entry, so `it` and references into it are dead afterwards; the log line and the
// counters read it first.
void Reassembly::drop(std::map<Key, Making>::iterator it, std::string_view why) {
    ++dropped_;
    droppedBytes_ += it->second.size;
    partsLog().Warn("cluster message in parts dropped",
                    {lg::String("why", why), lg::Int("bytes", static_cast<int64_t>(it->second.size)),
                     lg::String("from", it->first.first)});
    held_ -= it->second.size;
    making_.erase(it);
}

void Reassembly::Expire(Clock::time_point now) {
    util::LockGuard lk(mu_);
    for (auto it = making_.begin(); it != making_.end();) {
        // Taken before drop can erase `it`; erasing from a std::map leaves its other iterators
        // valid.
        auto next = std::next(it);
        if (now - it->second.heard > opts_.timeout) drop(it, "parts stopped coming");
        it = next;
    }
}

size_t Reassembly::HeldBytes() const {
    util::LockGuard lk(mu_);
    return held_;
}

uint64_t Reassembly::Dropped() const {
    util::LockGuard lk(mu_);
    return dropped_;
}

uint64_t Reassembly::DroppedBytes() const {
    util::LockGuard lk(mu_);
    return droppedBytes_;
}

}  // namespace quro::cluster
