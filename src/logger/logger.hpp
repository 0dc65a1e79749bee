// The process-wide structured logger: one JSON object per line on standard
// error, levels debug..fatal, named children, per-second sampling shared by
// every logger, and a production / debug switch that reaches loggers obtained
// before it.
//
// Fields are non-owning views: they are consumed before the logging call
// returns, so temporaries in the argument list are safe and building a field
// never allocates. A disabled level costs one atomic load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace quro::logger {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

struct Field {
    enum class Kind : uint8_t { String, Int, Uint, Float, Bool, Duration, RawJson };
    std::string_view key{};
    Kind kind = Kind::String;
    std::string_view str{};  // String, RawJson (already-encoded JSON text)
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;  // Float, Duration (seconds)
    bool b = false;
};

inline Field String(std::string_view k, std::string_view v) { return {k, Field::Kind::String, v}; }
inline Field Int(std::string_view k, int64_t v) {
    Field f{k, Field::Kind::Int};
    f.i = v;
    return f;
}
inline Field Uint(std::string_view k, uint64_t v) {
    Field f{k, Field::Kind::Uint};
    f.u = v;
    return f;
}
inline Field Float(std::string_view k, double v) {
    Field f{k, Field::Kind::Float};
    f.d = v;
    return f;
}
inline Field Bool(std::string_view k, bool v) {
    Field f{k, Field::Kind::Bool};
    f.b = v;
    return f;
}
template <class Rep, class Period>
Field Duration(std::string_view k, std::chrono::duration<Rep, Period> v) {
    Field f{k, Field::Kind::Duration};
    f.d = std::chrono::duration<double>(v).count();
    return f;
}
// An error's text under the key "error" (the only key this system uses for errors).
inline Field Err(std::string_view text) { return String("error", text); }
// A value that is already JSON text (an object, array, number ...), written as is.
inline Field RawJson(std::string_view k, std::string_view json) { return {k, Field::Kind::RawJson, json}; }

// The message of an entry plus where it was logged from; converts implicitly
// from any string so that call sites read log.Info("text", {...}).
struct Message {
    std::string_view text;
    std::source_location loc;
    template <class S>
    Message(const S& s, std::source_location l = std::source_location::current())  // NOLINT
        : text(s), loc(l) {}
};

using Fields = std::initializer_list<Field>;

class Logger {
public:
    Logger() = default;
    // A child logger whose entries carry "logger": name.
    Logger Named(std::string_view name) const;

    bool Enabled(Level lvl) const;
    void Debug(Message m, Fields f = {}) const { Log(Level::Debug, m, f); }
    void Info(Message m, Fields f = {}) const { Log(Level::Info, m, f); }
    void Warn(Message m, Fields f = {}) const { Log(Level::Warn, m, f); }
    void Error(Message m, Fields f = {}) const { Log(Level::Error, m, f); }
    // Writes the entry at fatal level (never sampled). It does not end the
    // process: that is left to the program's entry point.
    void Fatal(Message m, Fields f = {}) const { Log(Level::Fatal, m, f); }

    void Log(Level lvl, const Message& m, Fields f) const;
    // Writes the entry at info level (never sampled) as the log's last:
    // what any thread logs after it is dropped. For the line a process
    // ends with.
    void Last(const Message& m, Fields f = {}) const;

private:
    void write(Level lvl, const Message& m, Fields f, bool last) const;
    explicit Logger(std::string name) : name_(std::move(name)) {}
    std::string name_;  // empty for the unnamed logger
};

// The shared unnamed logger; the first call installs the production set-up.
const Logger& Get();
// Production: info level, no stack traces, sampling.
void SetProd();
// Debug: debug level, stack traces on error and above, sampling.
void SetDebug();

// Test seams. The sink receives each complete line (with its trailing "\n");
// the default writes to standard error. The clock gives the entry time.
void SetSinkForTest(std::function<void(std::string_view)> sink);
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
void ResetSamplerForTest();

}  // namespace quro::logger
