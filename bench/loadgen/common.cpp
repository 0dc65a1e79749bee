/*
 * Turns command-line words into checked options, gathers latencies into buckets that can be merged
 * and reported as JSON, and runs a set of io_contexts on their own threads. Option lookups record
 * the names they were asked for, so the check for unknown options has to come after the lookups.
 * Histograms take no lock; one can be filled per thread and merged after the threads are joined. A
 * pool is built, started, then stopped once, and stopping joins its threads.
 */
#include "loadgen/common.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qlg {

// ---------------------------------------------------------------- Args

Args::Args(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // The size test rejects a bare "--", which would otherwise give an option with no name.
        if (a.rfind("--", 0) != 0 || a.size() < 3) throw UsageError("unexpected argument: " + a);
        std::string name = a.substr(2), value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            // Splits at the first '=', so "--a=b=c" gives name "a" and value "b=c". The value must
            // be copied out before resize cuts it off.
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 >= argv.size() || argv[i + 1].rfind("--", 0) == 0) {
            value = "true";  // a flag: "--tls"
        } else {
            // Consumes the next word as the value. Only a leading "--" marks an option, so "--x
            // -5" yields the value "-5".
            value = argv[++i];
        }
        if (values_.count(name)) throw UsageError("option --" + name + " given twice");
        values_[name] = value;
    }
}

std::string Args::get(const std::string& name, const std::string& def) {
    // Marked even when the option is absent; check_all_used looks only at the options given, so
    // extra names do no harm.
    used_[name] = true;
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
}

bool Args::get_flag(const std::string& name) {
    const std::string v = get(name, "false");
    if (v == "true" || v == "1" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "no") return false;
    throw UsageError("option --" + name + ": not a boolean: " + v);
}

std::int64_t Args::get_int(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max) {
    used_[name] = true;
    auto it = values_.find(name);
    if (it == values_.end()) return def;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so it is reset
    // first. The end pointer catches text without digits and trailing characters such as the "k"
    // in "10k". A default is returned without a range check.
    errno = 0;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (errno != 0 || end == it->second.c_str() || *end != '\0')
        throw UsageError("option --" + name + ": not an integer: " + it->second);
    if (v < min || v > max)
        throw UsageError("option --" + name + ": " + it->second + " is outside [" + std::to_string(min) + ", " +
                         std::to_string(max) + "]");
    return v;
}

double Args::get_double(const std::string& name, double def, double min, double max) {
    used_[name] = true;
    auto it = values_.find(name);
    if (it == values_.end()) return def;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(it->second.c_str(), &end);
    // strtod accepts "inf" and "nan"; a NaN would also slip past the range test below, since both
    // comparisons are false for it.
    if (errno != 0 || end == it->second.c_str() || *end != '\0' || !std::isfinite(v))
        throw UsageError("option --" + name + ": not a number: " + it->second);
    if (v < min || v > max)
        throw UsageError("option --" + name + ": " + it->second + " is outside [" + std::to_string(min) + ", " +
                         std::to_string(max) + "]");
    return v;
}

void Args::check_all_used() const {
    for (const auto& [name, value] : values_)
        if (!used_.count(name)) throw UsageError("unknown option --" + name);
}

// ---------------------------------------------------------------- Histogram

std::size_t Histogram::bucket_of(std::uint64_t v) {
    constexpr std::uint64_t kSub = 1u << kSubBits;
    if (v < kSub) return static_cast<std::size_t>(v);
    const int msb = std::bit_width(v) - 1;  // >= kSubBits
    const int shift = msb - kSubBits;
    const std::size_t group = static_cast<std::size_t>(shift + 1);
    return (group << kSubBits) + static_cast<std::size_t>((v >> shift) - kSub);
}

// Inverse of bucket_of, giving the largest value in the bucket: 111 splits into group 6 and sub
// 15, so lower is 31 << 5 = 992 and the result is 992 + 31 = 1023.
std::uint64_t Histogram::bucket_upper(std::size_t b) {
    constexpr std::uint64_t kSub = 1u << kSubBits;
    const std::size_t group = b >> kSubBits;
    const std::uint64_t sub = b & (kSub - 1);
    if (group == 0) return sub;
    const int shift = static_cast<int>(group) - 1;
    const std::uint64_t lower = (kSub + sub) << shift;
    return lower + ((std::uint64_t{1} << shift) - 1);
}

void Histogram::record(std::uint64_t v) {
    ++buckets_[bucket_of(v)];
    ++count_;
    sum_ += v;
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
}

// An empty histogram holds min_ at UINT64_MAX and max_ at 0, so merging one in changes nothing.
void Histogram::merge(const Histogram& o) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += o.buckets_[i];
    count_ += o.count_;
    sum_ += o.sum_;
    min_ = std::min(min_, o.min_);
    max_ = std::max(max_, o.max_);
}

std::uint64_t Histogram::percentile(double p) const {
    if (count_ == 0) return 0;
    // The rank is the position of the wanted sample in sorted order: p 50 of 5 samples gives
    // ceil(2.5) = 3. The clamp makes p 0 mean the first sample.
    auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        seen += buckets_[b];
        // The cap keeps the bucket's upper bound from exceeding a real sample: a lone 1000 reports
        // 1000, not 1023.
        if (seen >= rank) return std::min(bucket_upper(b), max_);
    }
    return max_;
}

boost::json::object latency_json(const Histogram& h) {
    // Rounds to whole microseconds before scaling: 1,234,567 ns becomes 1235, then 1.235.
    auto ms = [](double ns) { return std::round(ns / 1e3) / 1e3; };  // ms, 3 decimals
    boost::json::object o;
    o["count"] = h.count();
    o["min_ms"] = ms(static_cast<double>(h.min()));
    o["mean_ms"] = ms(h.mean());
    o["p50_ms"] = ms(static_cast<double>(h.percentile(50)));
    o["p90_ms"] = ms(static_cast<double>(h.percentile(90)));
    o["p99_ms"] = ms(static_cast<double>(h.percentile(99)));
    o["max_ms"] = ms(static_cast<double>(h.max()));
    return o;
}

boost::json::object latency_us_json(const Histogram& h) {
    auto us = [](double ns) { return std::round(ns / 100.0) / 10.0; };  // µs, 1 decimal
    boost::json::object o;
    o["count"] = h.count();
    o["min_us"] = us(static_cast<double>(h.min()));
    o["mean_us"] = us(h.mean());
    o["p50_us"] = us(static_cast<double>(h.percentile(50)));
    o["p90_us"] = us(static_cast<double>(h.percentile(90)));
    o["p99_us"] = us(static_cast<double>(h.percentile(99)));
    o["p999_us"] = us(static_cast<double>(h.percentile(99.9)));
    o["max_us"] = us(static_cast<double>(h.max()));
    return o;
}

double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

double own_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// ---------------------------------------------------------------- TLS

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cafile) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (cafile.empty()) {
        ctx->set_verify_mode(ssl::verify_none);
    } else {
        boost::system::error_code ec;
        ctx->load_verify_file(cafile, ec);
        // Loading through the error_code overload lets an unreadable CA file be reported as a
        // usage error naming the option.
        if (ec) throw UsageError("--cafile " + cafile + ": " + ec.message());
        ctx->set_verify_mode(ssl::verify_peer);
    }
    return ctx;
}

// ---------------------------------------------------------------- Pool

Pool::Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        // Concurrency hint 1: each context is run by exactly one thread.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // The guard keeps run() from returning while a context has no work, so threads can start
        // before anything is posted.
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

Pool::~Pool() { stop(); }

void Pool::start() {
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

void Pool::stop() {
    // stop() makes run() return without draining queued handlers, and the join then waits for
    // those in progress. Clearing the threads lets the destructor call this again after an
    // explicit stop. It must not be called from a pool thread, which would try to join itself.
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace qlg
