// The stamp every benchmark message carries at the front of its payload:
// publisher index (u32), sequence number (u64) and send time (steady clock
// nanoseconds, i64), little-endian, 20 bytes; the rest of the payload is
// filler up to the requested size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlg {

inline constexpr std::size_t kStampBytes = 20;

struct Stamp {
    std::uint32_t publisher = 0;
    std::uint64_t seq = 0;
    std::int64_t sent_ns = 0;
};

namespace detail {

template <typename T>
inline void put_le(char* at, T v) {
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

template <typename T>
inline T get_le(const char* at) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return static_cast<T>(u);
}

}  // namespace detail

// A payload of `size` bytes (at least kStampBytes) ready for write_stamp.
inline std::string make_payload(std::size_t size) {
    std::string p(size < kStampBytes ? kStampBytes : size, '\0');
    for (std::size_t i = kStampBytes; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
}

inline void write_stamp(std::string& payload, const Stamp& s) {
    detail::put_le<std::uint32_t>(payload.data(), s.publisher);
    detail::put_le<std::uint64_t>(payload.data() + 4, s.seq);
    detail::put_le<std::int64_t>(payload.data() + 12, s.sent_ns);
}

inline bool read_stamp(std::string_view payload, Stamp& s) {
    if (payload.size() < kStampBytes) return false;
    s.publisher = detail::get_le<std::uint32_t>(payload.data());
    s.seq = detail::get_le<std::uint64_t>(payload.data() + 4);
    s.sent_ns = detail::get_le<std::int64_t>(payload.data() + 12);
    return true;
}

}  // namespace qlg
