// Errors are values: an operation gives its result together with an error
// text, or just an error. The texts are part of the system's behaviour (they
// end up in log lines and are compared by callers), so an error is its text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quro {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

    explicit operator bool() const { return set_; }
    const std::string& text() const { return text_; }
    bool operator==(std::string_view t) const { return set_ && text_ == t; }

private:
    std::string text_;
    bool set_ = false;
};

inline Error MakeError(std::string text) { return Error(std::move(text)); }

// A value or an error. `ok()` tells which; the value is default-constructed
// when an error is held.
template <class T>
class Result {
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
