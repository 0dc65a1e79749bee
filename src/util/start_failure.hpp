// A failure that stops the process at start. Libraries hand it up; main
// writes it and ends the process with status 1.
#pragma once

#include <optional>
#include <string>

namespace quro::util {

struct StartFailure {
    std::string logger;  // name of the fatal entry's logger; empty: the unnamed one
    std::string msg;     // the entry's message
    std::string err;     // the entry's "error" field
    // Write `err` alone as one line on standard error instead of a log entry.
    bool plainLine = false;
};

// A value made at start, or why it could not be.
template <class T>
struct Started {
    T value{};
    std::optional<StartFailure> failure;
    bool ok() const { return !failure; }
};

}  // namespace quro::util
