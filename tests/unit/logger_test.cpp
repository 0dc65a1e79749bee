/*
 * Drives the structured logger through its public calls and checks the exact JSON lines it emits.
 * The fixture replaces two process-wide hooks: the sink, which collects lines in memory, and the
 * clock, which reads a time the test sets. A test logs, takes a copy of the captured lines, then
 * parses them to check member order, values and framing. Level, sampling counts, hooks and the
 * time zone are global state, so each test starts from a reset and puts it back afterwards. With
 * the clock standing still, all entries of a test fall in one sampling second unless the test
 * moves it.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lg = quro::logger;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// 2024-05-06T07:08:09.123Z
// prefix + n (operator+ on a literal trips a false -Wrestrict in GCC 12 at -O3).
std::string Cat(std::string_view prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// sys_days counts from midnight UTC, so this is 6 May 2024, 07:08:09.123 UTC whatever the local
// zone. The 123 ms let the time tests see the fraction.
const std::chrono::system_clock::time_point kT0 =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h + 8min + 9s + 123ms;

class LoggerTest : public ::testing::Test {
protected:
    // The sampler is cleared because its counts outlive a test: entries logged by one test could
    // otherwise use up the first 100 of a message that another test logs too.
    void SetUp() override {
        lg::SetProd();
        lg::ResetSamplerForTest();
        now_ = kT0;
        lg::SetClockForTest([this] { return now_.load(); });
        lg::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    // The sink and clock lambdas hold this, so both must be gone before the fixture is destroyed;
    // a later entry would otherwise write to freed members.
    void TearDown() override {
        lg::SetSinkForTest(nullptr);
        lg::SetClockForTest({});
        lg::SetProd();
        lg::ResetSamplerForTest();
    }

    // Returns a copy taken under the lock, so a test can walk the lines while other threads still
    // log.
    std::vector<std::string> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    size_t Count() {
        std::lock_guard lk(mu_);
        return lines_.size();
    }
    void Clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }
    // The only captured line, checked for framing and parsed.
    json::object Only() {
        // Uses EXPECT with a fallback value, since gtest's ASSERT macros return void and can't
        // stand in a function that returns an object.
        auto lines = Lines();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.empty()) return {};
        return Parse(lines.back());
    }
    // Checks that a line is one JSON object ended by one newline: the first '\n' found must also
    // be the last character, so a raw newline inside a value fails. The error_code overload makes
    // bad JSON a test failure that shows the line, not an exception.
    static json::object Parse(const std::string& line) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        EXPECT_FALSE(ec) << ec.message() << ": " << line;
        EXPECT_TRUE(v.is_object()) << line;
        return v.is_object() ? v.as_object() : json::object{};
    }
    // boost::json objects iterate in insertion order, which for a parsed line is the order of its
    // text; that lets tests compare member order.
    static std::vector<std::string> Keys(const json::object& o) {
        std::vector<std::string> keys;
        for (const auto& kv : o) keys.emplace_back(kv.key());
        return keys;
    }

    // Atomic because logging threads read it through the clock hook while the test body may set
    // it.
    std::atomic<std::chrono::system_clock::time_point> now_{kT0};
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LoggerTest, MembersInOrderWithFieldValues) {
    // The caller is where the message text stands (compilers differ on
    // which line of a call spanning several they report).
    const int line = __LINE__ + 1;
    const lg::Message hello("hello");
    lg::Get().Info(
        hello, {lg::String("s", "v"), lg::Int("i", -3), lg::Uint("u", 18446744073709551615ULL), lg::Float("f", 1.5),
                lg::Bool("b", true), lg::Duration("d", 1500ms), lg::RawJson("r", R"({"a":[1,2]})"), lg::Err("boom")});
    json::object o = Only();
    EXPECT_EQ(Keys(o),
              (std::vector<std::string>{"level", "time", "caller", "msg", "s", "i", "u", "f", "b", "d", "r", "error"}));
    EXPECT_EQ(o["level"], "info");
    EXPECT_EQ(o["msg"], "hello");
    const std::string caller(o["caller"].as_string());
    const std::string suffix = "logger_test.cpp:" + std::to_string(line);
    ASSERT_GE(caller.size(), suffix.size());
    // Only the end is compared, as the directory part in front of the file name depends on the
    // build.
    EXPECT_EQ(caller.substr(caller.size() - suffix.size()), suffix) << caller;
    EXPECT_EQ(o["s"], "v");
    EXPECT_EQ(o["i"].as_int64(), -3);
    // This value exceeds the int64 range, so the parser stores it as uint64; as_uint64 would throw
    // for a number stored as int64.
    EXPECT_EQ(o["u"].as_uint64(), 18446744073709551615ULL);
    EXPECT_EQ(o["f"].as_double(), 1.5);
    EXPECT_EQ(o["b"], true);
    EXPECT_EQ(o["d"].as_double(), 1.5);
    EXPECT_EQ(json::serialize(o["r"]), R"({"a":[1,2]})");
    EXPECT_EQ(o["error"], "boom");
}

// Compares the raw text, because parsing would hide how a number was spelled. Durations come out
// in seconds, so 250us reads 0.00025. NaN and infinity are quoted since JSON has no literal for
// them.
TEST_F(LoggerTest, NumberText) {
    struct Case {
        lg::Field field;
        std::string want;
    };
    const Case cases[] = {
        {lg::Float("x", 1.5), "1.5"},
        {lg::Float("x", 0.1), "0.1"},
        {lg::Float("x", 1e21), "1e+21"},
        {lg::Float("x", std::numeric_limits<double>::quiet_NaN()), "\"NaN\""},
        {lg::Float("x", -std::numeric_limits<double>::infinity()), "\"-Inf\""},
        {lg::Duration("x", 1s), "1"},
        {lg::Duration("x", 1500ms), "1.5"},
        {lg::Duration("x", 250us), "0.00025"},
        {lg::Int("x", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {lg::Uint("x", 0), "0"},
        {lg::Bool("x", false), "false"},
        {lg::RawJson("x", ""), "null"},
    };
    for (const auto& c : cases) {
        Clear();
        lg::Get().Info("n", {c.field});
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        // The field is the last member, so the closing brace and newline pin where the number
        // ends: "1" can't match the start of "1.5".
        EXPECT_NE(lines[0].find("\"x\":" + c.want + "}\n"), std::string::npos) << lines[0];
        Parse(lines[0]);
    }
}

TEST_F(LoggerTest, NamedLoggerCarriesName) {
    lg::Get().Named("bridge").Warn("w");
    lg::Get().Warn("w");
    lg::Get().Named("bridge").Named("out").Warn("w");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    json::object named = Parse(lines[0]);
    EXPECT_EQ(Keys(named), (std::vector<std::string>{"level", "time", "logger", "caller", "msg"}));
    EXPECT_EQ(named["logger"], "bridge");
    EXPECT_EQ(named["level"], "warn");
    EXPECT_EQ(Keys(Parse(lines[1])), (std::vector<std::string>{"level", "time", "caller", "msg"}));
    EXPECT_EQ(Parse(lines[2])["logger"], "bridge.out");
}

TEST_F(LoggerTest, DebugSwitchReachesExistingLoggers) {
    // Made before the switch on purpose: the level must be looked up at each call, not copied into
    // the logger when it is named.
    const lg::Logger bridge = lg::Get().Named("bridge");
    lg::Get().Debug("d1");
    bridge.Debug("d2");
    EXPECT_FALSE(bridge.Enabled(lg::Level::Debug));
    EXPECT_EQ(Count(), 0u);

    lg::SetDebug();
    EXPECT_TRUE(bridge.Enabled(lg::Level::Debug));
    lg::Get().Debug("d3");
    bridge.Debug("d4");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Parse(lines[0])["msg"], "d3");
    json::object o = Parse(lines[1]);
    EXPECT_EQ(o["msg"], "d4");
    EXPECT_EQ(o["level"], "debug");
    EXPECT_EQ(o["logger"], "bridge");

    lg::SetProd();
    Clear();
    bridge.Debug("d5");
    EXPECT_EQ(Count(), 0u);
}

TEST_F(LoggerTest, StackTraceOnlyInDebugOnErrorAndAbove) {
    struct Case {
        bool debug;
        lg::Level level;
        bool want;
    };
    const Case cases[] = {
        {false, lg::Level::Info, false}, {false, lg::Level::Error, false}, {true, lg::Level::Debug, false},
        {true, lg::Level::Warn, false},  {true, lg::Level::Error, true},
    };
    for (const auto& c : cases) {
        Clear();
        c.debug ? lg::SetDebug() : lg::SetProd();
        lg::Get().Log(c.level, "st", {lg::Int("k", 1)});
        json::object o = Only();
        ASSERT_EQ(o.contains("stacktrace"), c.want) << c.debug << " " << static_cast<int>(c.level);
        if (c.want) {
            EXPECT_EQ(Keys(o).back(), "stacktrace");
            EXPECT_FALSE(o["stacktrace"].as_string().empty());
        }
    }
}

// The first 100 entries pass, then each 100th: of 250 entries, 1 to 100 and the 200th are written,
// 101 in all.
TEST_F(LoggerTest, SamplingFirst100ThenEvery100th) {
    const std::pair<int, size_t> cases[] = {{1, 1},     {100, 100}, {101, 100}, {150, 100},
                                            {199, 100}, {200, 101}, {250, 101}, {300, 102}};
    for (const auto& [n, want] : cases) {
        lg::ResetSamplerForTest();
        Clear();
        for (int i = 0; i < n; ++i) lg::Get().Info("same", {lg::Int("i", i + 1)});
        ASSERT_EQ(Count(), want) << n;
        if (n >= 200) {
            // Index 100 is the 101st line written, which must be entry number 200.
            EXPECT_EQ(Parse(Lines()[100])["i"].as_int64(), 200);
        }
    }
}

TEST_F(LoggerTest, SamplingSharedAcrossLoggersPerLevelAndMessage) {
    const lg::Logger named = lg::Get().Named("x");
    for (int i = 0; i < 75; ++i) {
        lg::Get().Info("m");
        named.Info("m");
    }
    EXPECT_EQ(Count(), 100u);  // 150 together
    Clear();
    for (int i = 0; i < 50; ++i) {
        lg::Get().Warn("m");  // other level
        named.Info("other");  // other message
    }
    EXPECT_EQ(Count(), 100u);
}

TEST_F(LoggerTest, SamplingResetsEachSecond) {
    for (int i = 0; i < 150; ++i) lg::Get().Info("tick");
    EXPECT_EQ(Count(), 100u);
    now_ = kT0 + 800ms;  // same second (…09.923)
    lg::Get().Info("tick");
    EXPECT_EQ(Count(), 100u);
    now_ = kT0 + 1s;
    for (int i = 0; i < 150; ++i) lg::Get().Info("tick");
    EXPECT_EQ(Count(), 200u);
}

// If the 150 refused entries were counted, the next 100 would be numbers 151 to 250 and only the
// 200th would be written, giving 1 line instead of 100.
TEST_F(LoggerTest, DisabledLevelDoesNotCountForSampling) {
    for (int i = 0; i < 150; ++i) lg::Get().Debug("dbg");
    lg::SetDebug();
    for (int i = 0; i < 100; ++i) lg::Get().Debug("dbg");
    EXPECT_EQ(Count(), 100u);
}

TEST_F(LoggerTest, ManyDistinctMessagesAreExact) {
    // More messages than any fixed table: each must still be counted on its own.
    std::vector<std::string> msgs;
    // Each text is logged twice, far below the limit of 100, so no entry may be dropped. A counter
    // shared by more than 50 of these messages would pass 100 and lose some.
    for (int i = 0; i < 10000; ++i) msgs.push_back(Cat("msg-", i));
    for (int round = 0; round < 2; ++round) {
        for (const auto& m : msgs) lg::Get().Info(m);
    }
    EXPECT_EQ(Count(), 20000u);
}

TEST_F(LoggerTest, EscapingGivesValidJson) {
    struct Case {
        std::string in;
        std::string want;  // decoded
    };
    // Invalid UTF-8 becomes U+FFFD, one for each offending byte: the cut-off two-byte tail of
    // "trunc" gives two. The length is passed for "nul" because a plain literal would stop at the
    // zero byte.
    const Case cases[] = {
        {"plain", "plain"},
        {"q\"b\\s/", "q\"b\\s/"},
        {"nl\ntab\tcr\rbs\bff\f", "nl\ntab\tcr\rbs\bff\f"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"lone\xc3", "lone\xef\xbf\xbd"},
        {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},
        {"surr\xed\xa0\x80", "surr\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"trunc\xe2\x82", "trunc\xef\xbf\xbd\xef\xbf\xbd"},
        {"big\xf4\x90\x80\x80", "big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        Clear();
        // The same text goes in as logger name, message, key and value, so all four places must
        // escape alike.
        lg::Get().Named(c.in).Info(c.in, {lg::String(c.in, c.in)});
        json::object o = Only();
        EXPECT_EQ(std::string(o["msg"].as_string()), c.want) << c.in;
        EXPECT_EQ(std::string(o["logger"].as_string()), c.want) << c.in;
        ASSERT_TRUE(o.contains(c.want)) << c.in;
        EXPECT_EQ(std::string(o[c.want].as_string()), c.want) << c.in;
    }
    const std::string line = Lines().back();
    EXPECT_EQ(line.find('\x01'), std::string::npos);
}

// Sets the process time zone for one scope. tzset is called after each change so that the C
// library picks up the new TZ.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TzGuard() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;

private:
    // A copy, since setenv may invalidate the pointer getenv returned. Empty means TZ was unset,
    // which is restored as unset, not as an empty value.
    std::optional<std::string> old_;
};

TEST_F(LoggerTest, TimeInUtcEndsWithZ) {
    TzGuard tz("UTC");
    lg::Get().Info("t");
    EXPECT_EQ(Only()["time"], "2024-05-06T07:08:09.123Z");
}

TEST_F(LoggerTest, TimeInOtherZonesHasOffset) {
    struct Case {
        const char* tz;
        const char* want;
    };
    // The offset is the one in force on that date: New York is on daylight time in May, so 07:08
    // UTC becomes 03:08 with -0400. The half-hour zones check the minutes of the offset, as in
    // 07:08 + 5:30 = 12:38.
    const Case cases[] = {
        {"Asia/Shanghai", "2024-05-06T15:08:09.123+0800"},
        {"Asia/Kolkata", "2024-05-06T12:38:09.123+0530"},
        {"America/New_York", "2024-05-06T03:08:09.123-0400"},
        {"America/St_Johns", "2024-05-06T04:38:09.123-0230"},
    };
    const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
    if (!std::filesystem::exists(zoneinfo / cases[0].tz)) GTEST_SKIP() << "no zoneinfo";
    for (const auto& c : cases) {
        if (!std::filesystem::exists(zoneinfo / c.tz)) continue;
        TzGuard tz(c.tz);
        Clear();
        lg::Get().Info("t");
        EXPECT_EQ(Only()["time"], c.want) << c.tz;
    }
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::thread> threads;
    const std::string big(3000, 'x');
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads start; big may be a
        // reference, as it outlives the joins.
        threads.emplace_back([t, &big] {
            const lg::Logger l = lg::Get().Named(Cat("t", t));
            for (int i = 0; i < kPerThread; ++i) l.Info(Cat("m", i), {lg::String("big", big)});
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = Lines();
    // Sampling drops nothing here: each message text is logged once per thread, 8 times in all, so
    // all 1600 lines are due. Interleaved writes would break the framing or JSON that Parse
    // checks.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& line : lines) EXPECT_EQ(Parse(line)["big"].as_string(), big);
}

// A fatal entry is written like any other and is never sampled; ending the
// process is left to main.
TEST_F(LoggerTest, FatalWritesEntryAndReturns) {
    for (int i = 0; i < 3; ++i) lg::Get().Named("main").Fatal("cannot start", {lg::Err("port in use")});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    auto v = Parse(lines[0]);
    EXPECT_EQ(v["level"].as_string(), "fatal");
    EXPECT_EQ(v["logger"].as_string(), "main");
    EXPECT_EQ(v["msg"].as_string(), "cannot start");
    EXPECT_EQ(v["error"].as_string(), "port in use");
}

// The line a process ends with stays the last, whatever other threads log
// meanwhile.
TEST_F(LoggerTest, LastEntryIsTheLast) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) lg::Get().Info("busy");
    });
    while (Count() < 10) std::this_thread::yield();
    lg::Get().Last("closing", {lg::String("signal", "interrupt")});
    // Counted after Last returns, so equality with the final size proves that neither the error
    // below nor the busy thread added a line. The error is the first of its message, so sampling
    // can't explain its absence.
    const size_t n = Count();
    lg::Get().Error("after");
    // Must come before the join, as the other thread loops until it sees the flag.
    stop = true;
    other.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), n);
    auto v = Parse(lines.back());
    EXPECT_EQ(v["level"].as_string(), "info");
    EXPECT_EQ(v["msg"].as_string(), "closing");
    EXPECT_EQ(v["signal"].as_string(), "interrupt");
}

}  // namespace
