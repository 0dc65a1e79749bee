// Shared pieces of the load generator: command-line options, the thread
// pool of io_contexts, a latency histogram and the run settings every
// scenario gets.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>

namespace qlg {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--name value" / "--name=value" options; "--name" alone (last, or followed
// by another option) is a flag with the value "true".  Every option given must be read
// by someone (check_all_used), so a misspelt option is an error, not ignored.
class Args {
public:
    Args() = default;
    explicit Args(const std::vector<std::string>& argv);

    std::string get(const std::string& name, const std::string& def);
    bool get_flag(const std::string& name);
    std::int64_t get_int(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max);
    double get_double(const std::string& name, double def, double min, double max);
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    void check_all_used() const;

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> used_;
};

// Log-linear histogram of non-negative values (nanoseconds, typically):
// 16 sub-buckets per power of two, so a reported percentile is within ~6%.
class Histogram {
public:
    void record(std::uint64_t v);
    void merge(const Histogram& other);
    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }
    std::uint64_t min() const { return count_ ? min_ : 0; }
    double mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0.0; }
    // p in [0, 100]; returns the upper bound of the bucket holding it.
    std::uint64_t percentile(double p) const;

private:
    static constexpr int kSubBits = 4;
    static constexpr std::size_t kBuckets = (64 - kSubBits + 1) << kSubBits;
    static std::size_t bucket_of(std::uint64_t v);
    static std::uint64_t bucket_upper(std::size_t b);

    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t sum_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
};

// {"count":..,"p50_ms":..,...} for a histogram of nanoseconds.
boost::json::object latency_json(const Histogram& h);
// The same in microseconds, 1 decimal: {"count":..,"p50_us":..,...}.
boost::json::object latency_us_json(const Histogram& h);

// v rounded to `decimals` places.
double round_to(double v, int decimals);
// CPU time (user + system) of this process so far, in seconds.
double own_cpu_s();

// Client TLS context: TLS 1.2 or later; with a CA file the server's
// certificate chain and name are verified, without one nothing is.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cafile);

// One io_context per thread; scenarios give each thread its own clients.
class Pool {
public:
    explicit Pool(std::size_t threads);
    ~Pool();
    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    void start();
    void stop();  // stops every io_context and joins the threads

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

// Settings common to every scenario.
struct RunSettings {
    std::string host;
    std::uint16_t port = 1883;
    boost::asio::ip::tcp::endpoint endpoint;
    boost::asio::ip::tcp::endpoint sub_endpoint;  // where subscribers connect (--sub-port; default: endpoint)
    pid_t broker_pid = 0;                         // 0: no process figures
    double timeout_s = 60;                        // bound on the scenario's active phase
    std::size_t threads = 1;
    std::uint64_t nofile_limit = 0;
    std::string client_prefix;                                               // unique per run: client ids never collide
    std::shared_ptr<boost::asio::ssl::context> tls;                          // null: plain TCP
    bool tls_verify = false;                                                 // --cafile given
    std::optional<std::string> ws_path;                                      // MQTT over WebSocket on this path (--ws)
    const std::string* ws() const { return ws_path ? &*ws_path : nullptr; }  // for Client
    std::optional<std::string> username;                                     // sent in every CONNECT when given
    std::optional<std::string> password;
};

// Clients in [0, total) split evenly across `parts` threads.
inline std::pair<std::size_t, std::size_t> share(std::size_t total, std::size_t parts, std::size_t i) {
    const std::size_t base = total / parts, extra = total % parts;
    const std::size_t begin = i * base + std::min(i, extra);
    return {begin, begin + base + (i < extra ? 1 : 0)};
}

}  // namespace qlg
