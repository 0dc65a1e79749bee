/*
 * Writes each log entry as one line of JSON, to standard error unless a test sink is set.
 * Logger::write is the path of every entry: level check, time, sampling, formatting into a buffer
 * of the thread, an optional stack trace, and Emit, which puts the line out under a mutex. The
 * thresholds in g_core and the sampling counters are shared by all loggers of the process; a
 * logger adds its name. SetProd or SetDebug may choose the thresholds at any time, and the first
 * Get installs the production ones if neither has run.
 */
#include "logger/logger.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace quro::logger {
namespace {

// ---------------------------------------------------------------------------
// Shared state. The atomics are constant-initialised, so logging works even
// during static initialisation of other translation units; everything that
// needs a constructor lives behind a function-local, never-destroyed object so
// that threads still logging while the process exits never touch a destroyed
// object.

constexpr int kNoStack = 99;  // stack-trace threshold meaning "never"

// The two levels are independent settings read with relaxed order, so a thread that is logging
// during a change may use the old threshold for a moment.
struct Core {
    std::atomic<int> min_level{static_cast<int>(Level::Info)};
    std::atomic<int> stack_level{kNoStack};
    std::atomic<bool> set_up{false};  // a set-up was chosen explicitly
    std::atomic<bool> test_sink{false};
    std::atomic<bool> test_clock{false};
};
constinit Core g_core;

// The clock has a mutex of its own, so reading a test clock does not wait for a thread that is
// busy writing an entry.
struct Hooks {
    util::Mutex sink_mu;  // also serialises writes to standard error
    std::function<void(std::string_view)> sink GUARDED_BY(sink_mu);
    bool ended GUARDED_BY(sink_mu) = false;  // the log's last entry is out
    util::Mutex clock_mu;
    std::function<std::chrono::system_clock::time_point()> clock GUARDED_BY(clock_mu);
};

Hooks& hooks() {
    static Hooks* h = new Hooks;  // intentionally leaked
    return *h;
}

// ---------------------------------------------------------------------------
// Sampling: per wall-clock second and per (level, message), the first 100
// entries pass, then every 100th.

constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;

constexpr size_t kSlots = 4096;  // power of two
// The first key to reach a slot owns it until ResetSamplerForTest. Other keys that fall on the
// same slot are counted in the Overflow map, so two messages never share a count through their
// slot.
struct Slot {
    std::atomic<uint64_t> owner{0};  // hash of (level, message); 0 = free
    // Second and count share one word so that a single compare-and-swap changes both, and no
    // thread can add to the count of a past second.
    std::atomic<uint64_t> state{0};  // (low 32 bits of second) << 32 | count
};
constinit std::array<Slot, kSlots> g_slots{};

struct Overflow {
    struct Counter {
        int64_t sec = 0;
        uint64_t count = 0;
    };
    util::Mutex mu;
    std::unordered_map<uint64_t, Counter> map GUARDED_BY(mu);
    int64_t swept_sec GUARDED_BY(mu) = 0;
};

Overflow& overflow() {
    static Overflow* o = new Overflow;  // intentionally leaked
    return *o;
}

// Spreads the input over all 64 bits. SampleAllows picks the slot from the low bits alone, so
// these must depend on the whole key.
uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Fields and logger name are not part of the key: entries with the same level and text share one
// count even when their fields differ. A hash of 0 becomes 1 because 0 marks a free slot.
uint64_t SampleKey(Level lvl, std::string_view msg) {
    uint64_t h = std::hash<std::string_view>{}(msg);
    h = Mix(h ^ ((static_cast<uint64_t>(lvl) + 1) * 0x9e3779b97f4a7c15ULL));
    return h == 0 ? 1 : h;
}

// Counts the entry in its second and returns its 1-based position there.
uint64_t Bump(std::atomic<uint64_t>& state, int64_t sec) {
    const auto s = static_cast<uint32_t>(sec);
    uint64_t cur = state.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t next;
        // Any other second, even an earlier one after the clock was set back, starts again at 1.
        // The low 32 bits are enough because seconds are compared for equality only.
        if (static_cast<uint32_t>(cur >> 32) != s) {
            next = (static_cast<uint64_t>(s) << 32) | 1;
        } else if (static_cast<uint32_t>(cur) == UINT32_MAX) {
            // One more would carry into the half that holds the second.
            next = cur;  // saturate
        } else {
            next = cur + 1;
        }
        // On failure cur receives the present value, so the next round works out its step from
        // what the other thread stored.
        if (state.compare_exchange_weak(cur, next, std::memory_order_relaxed)) {
            return static_cast<uint32_t>(next);
        }
    }
}

uint64_t BumpOverflow(uint64_t key, int64_t sec) {
    Overflow& o = overflow();
    util::LockGuard lk(o.mu);
    // The sweep runs at most once per second. Within one second the map may therefore grow past
    // kSlots, but a flood of different messages does not cause a full scan for each entry.
    if (o.map.size() >= kSlots && o.swept_sec != sec) {
        // Keep the map small: counters of past seconds are worthless.
        o.swept_sec = sec;
        std::erase_if(o.map, [sec](const auto& kv) { return kv.second.sec != sec; });
    }
    auto& c = o.map[key];
    if (c.sec != sec || c.count == 0) {
        c.sec = sec;
        c.count = 0;
    }
    return ++c.count;
}

bool SampleAllows(Level lvl, std::string_view msg, int64_t sec) {
    const uint64_t key = SampleKey(lvl, msg);
    // Works as a remainder because kSlots is a power of two: 4095 masks the low 12 bits.
    Slot& slot = g_slots[key & (kSlots - 1)];
    uint64_t owner = slot.owner.load(std::memory_order_acquire);
    if (owner == 0) {
        uint64_t expected = 0;
        // When another thread claims the slot first, expected holds that thread's key. If it is
        // the same key, both go on counting in the slot; otherwise this one goes to the overflow
        // map.
        owner = slot.owner.compare_exchange_strong(expected, key, std::memory_order_acq_rel) ? key : expected;
    }
    const uint64_t n = owner == key ? Bump(slot.state, sec) : BumpOverflow(key, sec);
    // Entries 1 to 100 pass, 101 to 199 are dropped, 200 passes because (200 - 100) % 100 is 0,
    // and the next to pass is 300.
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

// ---------------------------------------------------------------------------
// Formatting.

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error", "fatal"};

std::string_view LevelName(Level lvl) {
    const auto i = static_cast<size_t>(lvl);
    return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view("unknown");
}

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    util::AppendJsonEscaped(out, s);
    out.push_back('"');
}

// Begins with a comma, so it fits only after an earlier member of the object; Format writes
// "level" first without it.
void AppendKey(std::string& out, std::string_view key) {
    out.push_back(',');
    AppendString(out, key);
    out.push_back(':');
}

template <class T>
void AppendInt(std::string& out, T v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, r.ptr);
}

// JSON has no literal for these three values, so they are written as strings and the line stays
// parseable.
void AppendDouble(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("\"NaN\"");
    } else if (std::isinf(v)) {
        out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    } else {
        char tmp[32];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        out.append(tmp, r.ptr);
    }
}

// Pads with zeros and keeps the lowest digits: 7 at width 3 gives "007", 1234 at width 2 gives
// "34". The width must not exceed the 8 bytes of tmp.
void AppendDigits(std::string& out, unsigned v, int width) {
    char tmp[8];
    for (int i = width - 1; i >= 0; --i) {
        tmp[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(tmp, static_cast<size_t>(width));
}

// Local time, ISO 8601 with milliseconds and the zone offset (+hhmm, or Z).
void AppendTime(std::string& out, std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(tp).time_since_epoch().count();
    // Rounds down for times before 1970 as well, so that milli stays within 0 to 999: for ms = -1,
    // sec is -1 and milli is -1 + 1000 = 999.
    const int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const auto milli = static_cast<unsigned>(ms - sec * 1000);
    const auto t = static_cast<time_t>(sec);
    struct tm tm {};
    // A time that cannot be converted to the local zone is written in UTC, with offset 0 and so
    // with "Z".
    if (localtime_r(&t, &tm) == nullptr) {
        gmtime_r(&t, &tm);
        tm.tm_gmtoff = 0;
    }
    out.push_back('"');
    const long year = tm.tm_year + 1900L;
    if (year >= 0 && year <= 9999) {
        AppendDigits(out, static_cast<unsigned>(year), 4);
    } else {
        AppendInt(out, year);
    }
    out.push_back('-');
    AppendDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
    out.push_back('-');
    AppendDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
    out.push_back('T');
    AppendDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<unsigned>(tm.tm_min), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
    out.push_back('.');
    AppendDigits(out, milli, 3);
    if (tm.tm_gmtoff == 0) {
        out.push_back('Z');
    } else {
        long off = tm.tm_gmtoff;
        // The sign is written before off is made positive. An offset of -12600 seconds gives "-",
        // then 12600 / 3600 = 3 and 1800 / 60 = 30, together "-0330".
        out.push_back(off < 0 ? '-' : '+');
        if (off < 0) off = -off;
        AppendDigits(out, static_cast<unsigned>(off / 3600 % 100), 2);
        AppendDigits(out, static_cast<unsigned>(off % 3600 / 60), 2);
    }
    out.push_back('"');
}

// "dir/file:line" from the last directory and file name of the path.
void AppendCaller(std::string& out, const std::source_location& loc) {
    std::string_view path = loc.file_name() ? loc.file_name() : "";
    size_t start = 0;
    // "/a/logger/logger.cpp" becomes "logger/logger.cpp"; a path with fewer directories is kept
    // whole. The test last > 0 keeps last - 1 from wrapping around when the only slash comes
    // first.
    if (const size_t last = path.rfind('/'); last != std::string_view::npos && last > 0) {
        const size_t prev = path.rfind('/', last - 1);
        start = prev == std::string_view::npos ? 0 : prev + 1;
    }
    out.push_back('"');
    util::AppendJsonEscaped(out, path.substr(start));
    out.push_back(':');
    AppendInt(out, loc.line());
    out.push_back('"');
}

void AppendField(std::string& out, const Field& f) {
    AppendKey(out, f.key);
    switch (f.kind) {
        case Field::Kind::String:
            AppendString(out, f.str);
            break;
        case Field::Kind::Int:
            AppendInt(out, f.i);
            break;
        case Field::Kind::Uint:
            AppendInt(out, f.u);
            break;
        case Field::Kind::Float:
        case Field::Kind::Duration:
            AppendDouble(out, f.d);
            break;
        case Field::Kind::Bool:
            out.append(f.b ? "true" : "false");
            break;
        // The text is copied unescaped, so the caller must supply one complete JSON value without
        // line breaks, or the entry is no longer one line of JSON. Empty text becomes null, since
        // a key needs a value.
        case Field::Kind::RawJson:
            if (f.str.empty()) {
                out.append("null");
            } else {
                out.append(f.str);
            }
            break;
    }
}

// The caller's stack, one frame per line, as a JSON string member.
[[gnu::noinline]] void AppendStackTrace(std::string& out) {
    constexpr int kMaxFrames = 64;
    constexpr int kSkip = 2;  // this function and Logger::Log
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    AppendKey(out, "stacktrace");
    out.push_back('"');
    if (n > kSkip) {
        // The names come in one allocated block, released by the single free below. Without memory
        // for it the result is null, and the raw addresses are written in hexadecimal instead.
        char** symbols = backtrace_symbols(frames + kSkip, n - kSkip);
        for (int i = 0; i < n - kSkip; ++i) {
            // Appends a backslash and an "n", not a line break, so the entry remains on one line.
            if (i > 0) out.append("\\n");
            if (symbols != nullptr) {
                util::AppendJsonEscaped(out, symbols[i]);
            } else {
                char tmp[2 + 16];
                tmp[0] = '0';
                tmp[1] = 'x';
                const auto r =
                    std::to_chars(tmp + 2, tmp + sizeof tmp, reinterpret_cast<uintptr_t>(frames[kSkip + i]), 16);
                out.append(tmp, r.ptr);
            }
        }
        std::free(symbols);  // NOLINT
    }
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// Output.

std::chrono::system_clock::time_point Now() {
    // Without a test clock this flag is all that is read and no lock is taken. The acquire load
    // pairs with the release store in SetClockForTest.
    if (g_core.test_clock.load(std::memory_order_acquire)) {
        Hooks& h = hooks();
        util::LockGuard lk(h.clock_mu);
        // Checked again under the lock, as the clock may have been removed since the flag was
        // read. The function runs with clock_mu held.
        if (h.clock) return h.clock();
    }
    return std::chrono::system_clock::now();
}

// write may accept just part of the line, so the loop goes on with the remainder. An interrupted
// call is repeated; after any other error the rest of the entry is dropped, as there is nowhere
// left to report it.
void WriteStderr(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// Testing ended, setting it and writing happen under one lock, so no entry of another thread can
// follow the last one or mix with it. A test sink is called with sink_mu held.
void Emit(std::string_view line, bool last = false) {
    Hooks& h = hooks();
    util::LockGuard lk(h.sink_mu);
    if (h.ended) return;
    h.ended = last;
    if (g_core.test_sink.load(std::memory_order_relaxed) && h.sink) {
        h.sink(line);
    } else {
        WriteStderr(line);
    }
}

// Leaves the object open: write may still add the stack trace and then closes it. The level name
// is not escaped because it comes from the fixed names.
void Format(std::string& out, Level lvl, std::string_view name, const Message& m, Fields fields,
            std::chrono::system_clock::time_point tp) {
    out.append("{\"level\":\"");
    out.append(LevelName(lvl));
    out.append("\",\"time\":");
    AppendTime(out, tp);
    if (!name.empty()) {
        out.append(",\"logger\":");
        AppendString(out, name);
    }
    out.append(",\"caller\":");
    AppendCaller(out, m.loc);
    out.append(",\"msg\":");
    AppendString(out, m.text);
    for (const Field& f : fields) AppendField(out, f);
}

void InstallProd() {
    g_core.min_level.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
    g_core.stack_level.store(kNoStack, std::memory_order_relaxed);
}

}  // namespace

// Joins the names with a dot, "a" and "b" giving "a.b", and adds no dot when either is empty. The
// logger it is called on stays unchanged.
Logger Logger::Named(std::string_view name) const {
    if (name_.empty()) return Logger(std::string(name));
    if (name.empty()) return *this;
    std::string full;
    full.reserve(name_.size() + 1 + name.size());
    full.append(name_).append(".").append(name);
    return Logger(std::move(full));
}

bool Logger::Enabled(Level lvl) const {
    return static_cast<int>(lvl) >= g_core.min_level.load(std::memory_order_relaxed);
}

void Logger::Log(Level lvl, const Message& m, Fields f) const { write(lvl, m, f, false); }

// Entries that reach Emit after this one are discarded, from every logger, until SetSinkForTest
// opens the log again.
void Logger::Last(const Message& m, Fields f) const { write(Level::Info, m, f, true); }

void Logger::write(Level lvl, const Message& m, Fields f, bool last) const {
    if (!Enabled(lvl)) return;
    const auto tp = Now();
    // Fatal entries and the last one skip the sampler, so repetition cannot suppress them. The
    // others are sampled before formatting, which spares dropped entries that cost.
    if (lvl < Level::Fatal && !last) {
        const int64_t sec = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
        if (!SampleAllows(lvl, m.text, sec)) return;
    }

    // Kept per thread, so its memory is reused from entry to entry and formatting needs no lock.
    thread_local std::string buf;
    buf.clear();
    Format(buf, lvl, name_, m, f, tp);
    if (static_cast<int>(lvl) >= g_core.stack_level.load(std::memory_order_relaxed)) {
        AppendStackTrace(buf);
    }
    buf.append("}\n");
    Emit(buf, last);

    constexpr size_t kKeep = 64 * 1024;  // don't hold on to one huge entry
    // clear would keep the capacity; swapping with an empty string gives the memory back.
    if (buf.capacity() > kKeep) std::string().swap(buf);
}

const Logger& Get() {
    // Initialised once, even when several threads make the first call together.
    static const Logger* const root = [] {
        // Production unless a set-up was chosen before the first call.
        if (!g_core.set_up.exchange(true)) InstallProd();
        return new Logger();  // intentionally leaked
    }();
    return *root;
}

void SetProd() {
    g_core.set_up.store(true);
    InstallProd();
}

void SetDebug() {
    // Set before the levels: in the other order, a first Get in between would replace them with
    // the production ones.
    g_core.set_up.store(true);
    g_core.min_level.store(static_cast<int>(Level::Debug), std::memory_order_relaxed);
    g_core.stack_level.store(static_cast<int>(Level::Error), std::memory_order_relaxed);
}

// Also reopens a log that Last has ended. An empty function sends the output back to standard
// error.
void SetSinkForTest(std::function<void(std::string_view)> sink) {
    Hooks& h = hooks();
    util::LockGuard lk(h.sink_mu);
    h.ended = false;
    h.sink = std::move(sink);
    g_core.test_sink.store(static_cast<bool>(h.sink), std::memory_order_relaxed);
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
    Hooks& h = hooks();
    util::LockGuard lk(h.clock_mu);
    h.clock = std::move(clock);
    g_core.test_clock.store(static_cast<bool>(h.clock), std::memory_order_release);
}

// Owners and counts are cleared one by one, not in a single step, so no other thread should be
// logging meanwhile.
void ResetSamplerForTest() {
    for (Slot& s : g_slots) {
        s.owner.store(0, std::memory_order_relaxed);
        s.state.store(0, std::memory_order_relaxed);
    }
    Overflow& o = overflow();
    util::LockGuard lk(o.mu);
    o.map.clear();
}

}  // namespace quro::logger
