// Incremental MQTT 3.1.1 decoder: bytes go in as they arrive (a packet split
// over many reads, several packets in one read), whole packets come out.
//
// Lengths are never trusted: every read is bounds-checked, and nothing is
// reserved for a remaining length that has only been declared - the buffer of
// an incomplete packet holds exactly the bytes that arrived. A decoder that
// reported an error stays failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/packet.hpp"
#include "util/result.hpp"

namespace quro::mqtt {

// The largest remaining length the protocol can express (256 MiB - 1).
inline constexpr size_t kMaxRemainingLength = 268'435'455;
// The largest CONNECT: fixed header (5), variable header (10) and five
// length-prefixed strings of at most 65,535 bytes each.
inline constexpr size_t kMaxConnectPacket = 5 + 10 + 5 * (2 + 65'535);

// Decodes the body of one packet whose fixed header is given.
Result<Packet> DecodePacket(uint8_t firstByte, std::span<const uint8_t> body);

class Decoder {
public:
    // maxPacket bounds a whole packet (fixed header included).
    explicit Decoder(size_t maxPacket = kMaxRemainingLength + 5) : maxPacket_(narrow(maxPacket)) {}

    void SetMaxPacket(size_t maxPacket) { maxPacket_ = narrow(maxPacket); }

    // Feeds bytes; calls onPacket(Packet&&) for each whole packet, in order.
    // onPacket returns false to stop decoding: the remaining bytes are kept
    // for the next call to Feed (with no new data). Returns the first decode
    // error.
    template <class F>
    Error Feed(std::span<const uint8_t> data, F&& onPacket);

    // True when no bytes of an incomplete packet are held.
    bool Empty() const { return Buffered() == 0; }
    // Frees the buffer's storage when it holds nothing.
    void Shrink();
    size_t Buffered() const { return held_ ? held_->bytes.size() - start_ : 0; }

private:
    enum class Step { Packet, NeedMore, Failed };
    // Tries to take one packet from the front of `in`; on success advances
    // `used` past it.
    Step Next(std::span<const uint8_t> in, size_t& used, Packet& out);

    void fail(Error err);
    // A packet is at most 256 MiB and five bytes, and so is what is buffered
    // beyond one read: 32 bits hold every size here.
    static uint32_t narrow(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

    // What a decoder holds beyond one call, made when it first has to:
    // most of the time a connection's decoder holds nothing.
    struct Held {
        std::vector<uint8_t> bytes;  // bytes of incomplete packets, from start_
        std::optional<Error> err;    // the error, once failed
    };
    Held& held() {
        if (!held_) held_ = std::make_unique<Held>();
        return *held_;
    }

    // One per connection: kept small.
    std::unique_ptr<Held> held_;
    uint32_t maxPacket_;
    uint32_t start_ = 0;
};

template <class F>
Error Decoder::Feed(std::span<const uint8_t> data, F&& onPacket) {
    if (held_ && held_->err) return *held_->err;
    // Fast path: nothing buffered, decode straight from the caller's bytes.
    std::span<const uint8_t> in = data;
    bool fromPending = !Empty();
    if (fromPending) {
        auto& pending = held_->bytes;
        pending.insert(pending.end(), data.begin(), data.end());
        in = std::span<const uint8_t>(pending).subspan(start_);
    }
    size_t used = 0;
    bool stopped = false;
    while (used < in.size()) {
        Packet pkt;
        Step s = Next(in.subspan(used), used, pkt);
        if (s == Step::Failed) return *held_->err;
        if (s == Step::NeedMore) break;
        if (!onPacket(std::move(pkt))) {
            stopped = true;
            break;
        }
    }
    (void)stopped;
    if (fromPending) {
        auto& pending = held_->bytes;
        start_ += static_cast<uint32_t>(used);
        if (start_ == pending.size()) {
            pending.clear();
            start_ = 0;
        } else if (start_ > 4096 && start_ * 2 > pending.size()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    } else if (used < in.size()) {
        held().bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
        start_ = 0;
    }
    return {};
}

}  // namespace quro::mqtt
