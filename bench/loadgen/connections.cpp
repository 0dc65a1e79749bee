// Scenario "connections": open N connections as fast as possible with a
// bounded number in flight, each CONNECT answered by CONNACK 0; then hold
// them all idle and see what the broker keeps per connection (resident
// memory, threads, CPU).
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "loadgen/client.hpp"
#include "loadgen/proc.hpp"
#include "loadgen/scenario.hpp"

namespace qlg {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Reason = Client::Reason;

// Settings for one run. concurrency is the total across the threads, not a figure per thread; run
// divides it among the workers.
struct Options {
    std::size_t connections = 10000;
    std::size_t concurrency = 200;
    std::uint16_t keepalive = 600;
    double hold_s = 3;
    std::optional<std::string> username;  // sent in every CONNECT when set
    std::optional<std::string> password;
};

// Ways a connection attempt fails; the index into Worker::failures.
enum Failure : std::size_t {
    kConnectError,
    kRefused,
    kProtocol,
    kPeerClosed,
    kIoError,
    kTlsError,
    kWsError,
    kTimeout,     // still waiting for CONNACK when --timeout ran out
    kNotStarted,  // never attempted because --timeout ran out
    kFailureKinds
};
// Indexed by Failure, so the order must match the enum. The names also become the keys of
// "failure_kinds" in the result and the start of "first_error".
constexpr const char* kFailureNames[kFailureKinds] = {"connect_error", "refused",  "protocol",
                                                      "peer_closed",   "io_error", "tls_error",
                                                      "ws_error",      "timeout",  "not_started"};

// Maps the client's reason for closing to a counter. It is used only for attempts that were never
// acknowledged; later closes are counted as drops instead.
Failure failure_of(Reason r) {
    switch (r) {
        case Reason::ConnectError:
            return kConnectError;
        case Reason::Refused:
            return kRefused;
        case Reason::Protocol:
            return kProtocol;
        case Reason::PeerClosed:
            return kPeerClosed;
        case Reason::IoError:
            return kIoError;
        case Reason::TlsError:
            return kTlsError;
        case Reason::WsError:
            return kWsError;
        case Reason::Local:
            return kTimeout;  // only the abort closes an attempt locally
    }
    return kIoError;
}

// The clients of one io_context thread: ids [begin, end).  All members
// except the atomics are touched only from that thread, until it is joined.
class Worker final : public Client::Handler {
public:
    Worker(asio::io_context& io, const RunSettings& rs, const Options& o, std::size_t begin, std::size_t end,
           std::size_t limit)
        : io_(io),
          rs_(rs),
          opts_(o),
          begin_(begin),
          end_(end),
          next_(begin),
          limit_(limit),
          clients_(end - begin),
          start_ns_(end - begin, 0),
          acked_(end - begin, 0) {}

    // Posted at start: fill the in-flight window.
    void pump() {
        while (!stop_launching_ && inflight_ < limit_ && next_ < end_) launch(next_++);
    }

    // Posted when --timeout runs out during the connect phase.
    void abort() {
        // Set before any client is closed, because on_closed calls pump, which must not start a
        // replacement.
        stop_launching_ = true;
        // Ids not yet launched count as finished, so the done total in run can still reach the
        // number of connections. A worker for [0, 100) with next_ at 70 adds 30 here.
        const std::size_t never = end_ - next_;
        failures_[kNotStarted].fetch_add(never, std::memory_order_relaxed);
        done_.fetch_add(never, std::memory_order_relaxed);
        next_ = end_;
        // Acknowledged clients stay open for the hold phase; the rest end as timeouts through
        // on_closed. The copied pointer keeps the client alive during close() even if its slot is
        // reset meanwhile.
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (auto c = clients_[i]; c && !acked_[i]) c->close();
    }

    // Posted at the end: DISCONNECT every open connection.
    void disconnect_all() {
        stop_launching_ = true;
        // From here on, on_closed treats a close as expected and no longer counts it as a drop.
        closing_ = true;
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (auto c = clients_[i]) c->disconnect();
    }

    void on_connack(Client& c, const mqtt::Connack& ack) override {
        // Leaving acked_ at 0 makes on_closed count the attempt as a failure and free its
        // in-flight place, so neither is done twice.
        if (ack.code != 0) return;  // on_closed(Refused) follows
        // The tag is the connection's id across the whole run; subtracting begin_ gives its slot
        // in this worker's vectors.
        const std::size_t i = c.tag() - begin_;
        const std::int64_t t = now_ns();
        acked_[i] = 1;
        latency_.record(static_cast<std::uint64_t>(t - start_ns_[i]));
        // A lost SYN (full listen queue) is retried after about a second.
        if (t - start_ns_[i] >= 1'000'000'000) slow_.fetch_add(1, std::memory_order_relaxed);
        last_connack_ns_.store(t, std::memory_order_relaxed);
        open_.fetch_add(1, std::memory_order_relaxed);
        ok_.fetch_add(1, std::memory_order_relaxed);
        // Frees a place in the window; the pump below fills it at once, which keeps the number of
        // attempts in flight near limit_.
        --inflight_;
        done_.fetch_add(1, std::memory_order_relaxed);
        pump();
    }

    void on_closed(Client& c, Reason why, const boost::system::error_code& ec) override {
        const std::size_t i = c.tag() - begin_;
        if (acked_[i]) {
            // The connection had already been counted in done_ and freed its place on CONNACK, so
            // only the open count changes. A drop is any acknowledged connection lost before
            // disconnect_all, including one lost while others are still connecting.
            open_.fetch_sub(1, std::memory_order_relaxed);
            if (!closing_) dropped_.fetch_add(1, std::memory_order_relaxed);
        } else {
            failures_[failure_of(why)].fetch_add(1, std::memory_order_relaxed);
            // Keeps only the worker's first failure, as a sample of the cause; the counters cover
            // the rest.
            if (first_error_.empty())
                first_error_ = std::string(kFailureNames[failure_of(why)]) + (ec ? ": " + ec.message() : "");
            --inflight_;
            done_.fetch_add(1, std::memory_order_relaxed);
            pump();
        }
        clients_[i].reset();  // pending handlers keep it alive as long as needed
    }

    // These getters are polled by the thread in run while the worker is active. The counters are
    // independent of each other, so relaxed loads suffice, but two values read in a row need not
    // belong to the same moment.
    std::size_t done() const { return done_.load(std::memory_order_relaxed); }
    std::size_t ok() const { return ok_.load(std::memory_order_relaxed); }
    std::size_t open() const { return open_.load(std::memory_order_relaxed); }
    std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::size_t slow() const { return slow_.load(std::memory_order_relaxed); }
    std::size_t failures(std::size_t kind) const { return failures_[kind].load(std::memory_order_relaxed); }
    std::int64_t first_start_ns() const { return first_start_ns_.load(std::memory_order_relaxed); }
    std::int64_t last_connack_ns() const { return last_connack_ns_.load(std::memory_order_relaxed); }
    // Only once the thread has been joined:
    const Histogram& latency() const { return latency_; }
    const std::string& first_error() const { return first_error_; }

private:
    // Runs only on the worker's own thread, through pump. The slot, start time and in-flight count
    // are in place before start(), so a callback finds them ready.
    void launch(std::size_t id) {
        const std::size_t i = id - begin_;
        auto c = std::make_shared<Client>(io_, *this, id, rs_.tls.get(), rs_.ws());
        clients_[i] = c;
        mqtt::ConnectOptions co;
        // Ids are disjoint between workers, so appending the id to the run's prefix keeps client
        // ids distinct within the run.
        co.client_id = rs_.client_prefix + std::to_string(id);
        co.keepalive = opts_.keepalive;
        co.clean_session = true;
        co.username = opts_.username;
        co.password = opts_.password;
        start_ns_[i] = now_ns();
        // Zero means that nothing has been launched yet; the first launch alone sets it, giving
        // the start of this worker's connect span.
        if (first_start_ns_.load(std::memory_order_relaxed) == 0)
            first_start_ns_.store(start_ns_[i], std::memory_order_relaxed);
        ++inflight_;
        c->start(rs_.endpoint, co);
    }

    asio::io_context& io_;
    // Both references must outlive the worker: the settings belong to the caller of run, the
    // options to the Connections object.
    const RunSettings& rs_;
    const Options& opts_;
    const std::size_t begin_, end_;
    std::size_t next_;
    const std::size_t limit_;
    std::size_t inflight_ = 0;
    bool stop_launching_ = false;
    bool closing_ = false;
    std::vector<std::shared_ptr<Client>> clients_;
    std::vector<std::int64_t> start_ns_;
    // 1 once CONNACK 0 has arrived. This flag decides whether a later close is a drop or a failed
    // attempt, and it is not cleared on close.
    std::vector<std::uint8_t> acked_;
    Histogram latency_;
    std::string first_error_;

    std::atomic<std::size_t> done_{0}, ok_{0}, open_{0}, dropped_{0}, slow_{0};
    std::atomic<std::size_t> failures_[kFailureKinds] = {};
    std::atomic<std::int64_t> first_start_ns_{0}, last_connack_ns_{0};
};

// Runs the scenario from the calling thread: it starts the workers, polls their counters, samples
// the broker process around the connect and hold phases, then closes everything and builds the
// result. Work on clients is posted to the thread that owns them.
class Connections final : public Scenario {
public:
    explicit Connections(const Options& o) : opts_(o) {}

    json::object run(const RunSettings& rs) override {
        const pid_t pid = rs.broker_pid;
        const std::size_t n = opts_.connections;
        // No more threads than connections, so that no worker is left with an empty range.
        const std::size_t threads = std::min(rs.threads, n);

        Pool pool(threads);
        std::vector<std::unique_ptr<Worker>> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            // With 10 connections on 4 threads the ranges are [0,3), [3,6), [6,8) and [8,10). The
            // concurrency is split the same way, but only the size of the share is used. A limit
            // of 0 would keep a worker from launching and leave the wait below unfinished, hence
            // the floor of 1.
            const auto [b, e] = share(n, threads, t);
            const auto [lb, le] = share(opts_.concurrency, threads, t);
            workers.push_back(
                std::make_unique<Worker>(pool.context(t), rs, opts_, b, e, std::max<std::size_t>(1, le - lb)));
        }
        // Threads first, then workers and their clients (see Pool).
        struct StopFirst {
            Pool& p;
            // Declared after the workers, so it is destroyed before them. The threads are thus
            // joined before any worker goes away, also when an exception leaves run early.
            ~StopFirst() { p.stop(); }
        } stop_first{pool};

        auto sum = [&](auto get) {
            std::size_t s = 0;
            for (const auto& w : workers) s += get(*w);
            return s;
        };
        std::int64_t threads_max = 0;
        // Samples the broker's thread count and keeps the highest value seen; a peak that falls
        // between two samples is missed.
        auto watch_threads = [&] {
            if (pid <= 0) return;
            const ProcSample s = sample_process(pid);
            if (s.ok) threads_max = std::max(threads_max, s.threads);
        };

        // Baselines are taken before any connection is opened; the figures below are differences
        // from them.
        const TcpListenCounters listen_before = sample_listen_counters();
        const ProcSample before = sample_process(pid);
        if (pid > 0 && !before.ok) throw std::runtime_error("cannot read /proc/" + std::to_string(pid));
        threads_max = before.threads;
        const double lg_cpu0 = own_cpu_s();

        // Connect phase, bounded by --timeout.
        const auto t0 = Clock::now();
        const auto deadline =
            t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rs.timeout_s));
        pool.start();
        // The distance from the start of the vector is the worker's index, which selects the
        // context it was built with. The raw pointer stays valid because the workers outlive the
        // threads.
        for (auto& w : workers) asio::post(pool.context(&w - workers.data()), [w = w.get()] { w->pump(); });
        bool timed_out = false;
        auto last_watch = t0;
        // Each id is counted in done once, as acknowledged, failed or never started, so the sum
        // reaches n when the connect phase is over.
        while (sum([](const Worker& w) { return w.done(); }) < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = Clock::now();
            // Process sampling is limited to about every 20 ms, while the loop itself wakes every
            // 2 ms to notice the end promptly.
            if (now - last_watch >= std::chrono::milliseconds(20)) {
                watch_threads();
                last_watch = now;
            }
            // The flag makes sure that abort is posted only once per worker.
            if (!timed_out && now >= deadline) {
                timed_out = true;
                for (auto& w : workers) asio::post(pool.context(&w - workers.data()), [w = w.get()] { w->abort(); });
            }
            // Aborted attempts end through callbacks on the worker threads; five seconds bounds
            // the wait for them, after which the run fails instead of hanging.
            if (timed_out && now >= deadline + std::chrono::seconds(5))
                throw std::runtime_error("attempts did not end after --timeout");
        }
        const auto t_connected = Clock::now();
        const TcpListenCounters listen_after = sample_listen_counters();
        const ProcSample connected = sample_process(pid);
        watch_threads();

        // Hold phase: every connection idle.
        const auto hold_end =
            t_connected + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts_.hold_s));
        // Sleeps at most 100 ms at a time to keep sampling, with the last sleep cut to the time
        // left: a hold of 0.25 s sleeps about 100, 100 and 50 ms. A hold of 0 skips the loop.
        while (Clock::now() < hold_end) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(100), hold_end - Clock::now()));
            watch_threads();
        }
        // Taken before the disconnects, so memory and threads still reflect the held connections.
        const ProcSample after = sample_process(pid);
        const std::size_t dropped = sum([](const Worker& w) { return w.dropped(); });

        // Close: DISCONNECT everything, wait a little for it to go out.
        for (auto& w : workers) asio::post(pool.context(&w - workers.data()), [w = w.get()] { w->disconnect_all(); });
        const auto close_deadline = Clock::now() + std::chrono::seconds(5);
        // The open count falls as on_closed arrives. After five seconds the remainder is reported
        // as left open rather than waited for.
        while (sum([](const Worker& w) { return w.open(); }) > 0 && Clock::now() < close_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t left_open = sum([](const Worker& w) { return w.open(); });
        // Joining the threads here is what makes the plain members latency() and first_error()
        // readable below.
        pool.stop();
        const double lg_cpu = own_cpu_s() - lg_cpu0;

        // Figures.
        const std::size_t ok = sum([](const Worker& w) { return w.ok(); });
        std::int64_t first = 0, last = 0;
        Histogram latency;
        std::string first_error;
        for (const auto& w : workers) {
            // A worker whose start is still 0 launched nothing and must not become the minimum.
            if (w->first_start_ns() && (!first || w->first_start_ns() < first)) first = w->first_start_ns();
            last = std::max(last, w->last_connack_ns());
            latency.merge(w->latency());
            if (first_error.empty()) first_error = w->first_error();
        }
        // Measures from the earliest launch to the latest CONNACK, which leaves out thread
        // start-up and polling delay. From 1.0e9 to 3.5e9 ns is 2.5 s, so 10,000 successes give
        // 4000 connections per second.
        const double connect_s = (ok > 0 && last > first) ? static_cast<double>(last - first) / 1e9 : 0.0;

        json::object o;
        o["connections"] = n;
        o["concurrency"] = opts_.concurrency;
        o["keepalive"] = opts_.keepalive;
        o["hold_s"] = opts_.hold_s;
        o["connected"] = ok;
        // A connection that was acknowledged and later dropped still counts as connected, so drops
        // are not part of this figure.
        o["failures"] = n - ok;
        json::object kinds;
        for (std::size_t k = 0; k < kFailureKinds; ++k)
            kinds[kFailureNames[k]] = sum([k](const Worker& w) { return w.failures(k); });
        o["failure_kinds"] = std::move(kinds);
        if (!first_error.empty()) o["first_error"] = first_error;
        o["timed_out"] = timed_out;
        o["dropped_during_hold"] = dropped;
        o["left_open_at_close"] = left_open;
        o["connect_s"] = round_to(connect_s, 6);
        o["connections_per_s"] = connect_s > 0 ? round_to(static_cast<double>(ok) / connect_s, 1) : 0.0;
        o["connack_latency"] = latency_json(latency);
        o["connects_over_1s"] = sum([](const Worker& w) { return w.slow(); });
        if (listen_before.ok && listen_after.ok) {
            o["host_listen_overflows"] = listen_after.overflows - listen_before.overflows;
            o["host_listen_drops"] = listen_after.drops - listen_before.drops;
        } else {
            // Null keeps the key in the result while showing that the counters could not be read,
            // which a 0 would hide.
            o["host_listen_overflows"] = nullptr;
            o["host_listen_drops"] = nullptr;
        }
        o["loadgen_cpu_s"] = round_to(lg_cpu, 3);

        if (pid > 0 && connected.ok && after.ok) {
            o["rss_before_kb"] = before.rss_kb;
            o["rss_connected_kb"] = connected.rss_kb;
            o["rss_after_kb"] = after.rss_kb;
            // The growth in resident memory divided by the successful connects, whether or not
            // they were still open: 100,000 kB over 10,000 connections is 10,240 bytes each.
            o["rss_per_conn_bytes"] =
                ok > 0
                    ? round_to(static_cast<double>(after.rss_kb - before.rss_kb) * 1024.0 / static_cast<double>(ok), 1)
                    : 0.0;
            o["threads_before"] = before.threads;
            o["threads_after"] = after.threads;
            o["threads_max"] = threads_max;
            o["broker_cpu_s"] = round_to(after.cpu_s - before.cpu_s, 3);
            // The CPU total is split at the sample taken when connecting ended, so the connect and
            // hold parts add up to it apart from rounding.
            o["broker_cpu_connect_s"] = round_to(connected.cpu_s - before.cpu_s, 3);
            o["broker_cpu_hold_s"] = round_to(after.cpu_s - connected.cpu_s, 3);
        } else {
            for (const char* k :
                 {"rss_before_kb", "rss_connected_kb", "rss_after_kb", "rss_per_conn_bytes", "threads_before",
                  "threads_after", "threads_max", "broker_cpu_s", "broker_cpu_connect_s", "broker_cpu_hold_s"})
                o[k] = nullptr;
        }
        return o;
    }

private:
    // Held by value, since the workers keep a reference to it throughout run.
    Options opts_;
};

}  // namespace

// Reads and checks the scenario's options and throws UsageError on a bad one, before any
// connection is opened. Each lookup also marks its option as known for check_all_used.
std::unique_ptr<Scenario> make_connections(Args& args, const RunSettings& rs) {
    Options o;
    o.connections = static_cast<std::size_t>(args.get_int("connections", 10000, 1, 1'000'000));
    o.concurrency = static_cast<std::size_t>(args.get_int("concurrency", 200, 1, 100'000));
    // The upper bound is the largest value the 16-bit keepalive field can carry, so the cast loses
    // nothing.
    o.keepalive = static_cast<std::uint16_t>(args.get_int("keepalive", 600, 0, 65535));
    o.hold_s = args.get_double("hold", 3, 0, 600);
    if (std::string u = args.get("username", ""); !u.empty()) o.username = u;
    if (std::string pw = args.get("password", ""); !pw.empty()) o.password = pw;
    // MQTT 3.1.1 does not allow a password in CONNECT without a username.
    if (o.password && !o.username) throw UsageError("--password needs --username");
    // First caps the window at the number of connections, then raises it so that each thread in
    // use can have one attempt in flight. With 100 connections and 8 threads, a concurrency of 2
    // becomes 8; with 5 connections and 8 threads it ends at 5.
    o.concurrency = std::min(o.concurrency, o.connections);
    if (o.concurrency < rs.threads) o.concurrency = std::min(rs.threads, o.connections);
    // Every connection is one descriptor here; keep some for the rest.
    if (rs.nofile_limit && o.connections + 64 > rs.nofile_limit)
        throw UsageError("--connections " + std::to_string(o.connections) + " needs more descriptors than the limit " +
                         std::to_string(rs.nofile_limit));
    return std::make_unique<Connections>(o);
}

}  // namespace qlg
