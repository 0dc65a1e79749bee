// Errors are values: an operation gives its result together with an error,
// or just an error. An error has a code, which callers branch on, and a
// text, which is part of the system's behaviour (it ends up in log lines and
// answers) and is never compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quro {

// What went wrong, where a caller acts on it; everything else is Failed.
enum class Errc : uint8_t {
    None = 0,            // no error
    Failed,              // any failure a caller only reports
    Eof,                 // the peer closed the connection
    ConnectionLost,      // the client's connection is gone
    PacketIdInUse,       // an inbound QoS 2 packet id awaits its PUBREL already
    AwaitingRelFull,     // too many inbound QoS 2 ids await their PUBREL
    PacketIdNotFound,    // a PUBREL for an id that awaits none
    PacketIdsExhausted,  // every outbound packet id of a client is in flight
    Unavailable,         // the database cannot be reached, opened or read
    PacketTooLarge,      // a packet declares more bytes than the broker takes
    RetainedTooLarge,    // a retained message larger than one may be
    RetainedFull,        // retaining a message would exceed the retained total
};

class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), code_(Errc::Failed) {}
    Error(Errc code, std::string text) : text_(std::move(text)), code_(code) {}

    explicit operator bool() const { return code_ != Errc::None; }
    Errc code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    Errc code_ = Errc::None;
};

[[nodiscard]] inline Error MakeError(std::string text) { return Error(std::move(text)); }
[[nodiscard]] inline Error MakeError(Errc code, std::string text) { return Error(code, std::move(text)); }

// A value or an error. `ok()` tells which; the value is default-constructed
// when an error is held.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error err) : err_(std::move(err)) {}    // NOLINT

    bool ok() const { return !err_; }
    const Error& error() const { return err_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

private:
    T value_{};
    Error err_;
};

}  // namespace quro
