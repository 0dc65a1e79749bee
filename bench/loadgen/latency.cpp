// Scenario "latency": ping-pong.  One client subscribes to bench/latency/0
// and publishes stamped messages there, one at a time: the next goes out
// once its own message has come back and (QoS 1/2) the publish has been
// acknowledged.  The round-trip time is send -> own message received.
#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "loadgen/client.hpp"
#include "loadgen/proc.hpp"
#include "loadgen/scenario.hpp"
#include "loadgen/stamp.hpp"

namespace qlg {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Reason = Client::Reason;

// Filled by make_latency, which limits each value's range. With the defaults a full run publishes
// 100 + 20,000 = 20,100 messages.
struct Options {
    std::uint64_t round_trips = 20'000;
    std::uint64_t warmup = 100;  // round trips before these, not measured
    // Decides what ends a round trip besides the message itself: nothing at 0, the PUBACK at 1,
    // the PUBCOMP at 2.
    std::uint8_t qos = 1;
    std::size_t payload = 64;
    double quiet_s = 5;
};

constexpr const char* kTopic = "bench/latency/0";

Clock::duration secs(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// Callbacks and the timer all run on the thread inside io_.run(), so the state needs no lock.
// running_ is true from the SUBACK until end(); closing_ then stays set, and closed_ tells tick()
// that the connection is gone.
class PingPong final : public Scenario, public Client::Handler {
public:
    explicit PingPong(const Options& o) : opts_(o), payload_(make_payload(o.payload)) {}

    // Keeps just a pointer to rs, which must stay alive until report() has returned. tick() is
    // called before io_.run() so that the time limits already apply while connecting.
    json::object run(const RunSettings& rs) override {
        rs_ = &rs;
        client_ = std::make_shared<Client>(io_, *this, 0, rs.tls.get(), rs.ws());
        mqtt::ConnectOptions co;
        co.client_id = rs.client_prefix + "pingpong";
        co.keepalive = 60;
        t_setup_ = Clock::now();
        client_->start(rs.endpoint, co);
        tick();
        io_.run();
        return report();
    }

    void on_connack(Client& c, const mqtt::Connack& ack) override {
        if (ack.code != 0) return;
        const mqtt::Subscription sub{kTopic, opts_.qos};
        sub_id_ = c.subscribe(std::span(&sub, 1));
    }

    void on_suback(Client&, const mqtt::SubackView& ack) override {
        // The packet id ties the SUBACK to our one SUBSCRIBE, which held one filter and so must
        // get exactly one code back.
        if (ack.packet_id != sub_id_ || ack.codes.size() != 1) return fail("unexpected SUBACK");
        if (ack.codes[0] == 0x80) return fail("subscription refused");
        // A different grant does not stop the run; it is reported, and messages arriving at
        // another QoS are counted in qos_mismatch_.
        if (ack.codes[0] != opts_.qos) granted_lower_ = true;
        // The baselines are taken just before the first send, so that connecting and subscribing
        // are not charged to the run.
        before_ = sample_process(rs_->broker_pid);
        lg_cpu0_ = own_cpu_s();
        running_ = true;
        t0_ = Clock::now();
        last_progress_ = t0_;  // the quiet time counts from here, not from the clock's epoch
        send();
    }

    void on_publish(Client&, const mqtt::PublishView& msg) override {
        // Read before the stamp is parsed, so that our own checks do not add to the measured
        // latency.
        const std::int64_t now = now_ns();
        Stamp st;
        // send() has already moved seq_ on, so valid numbers are 0 to seq_ - 1. While seq_ is 0
        // everything is rejected here, which also keeps the seq_ - 1 below from wrapping.
        if (!read_stamp(msg.payload, st) || st.publisher != 0 || st.seq >= seq_) {
            ++foreign_;
            return;
        }
        if (msg.qos != opts_.qos) ++qos_mismatch_;
        if (msg.topic != kTopic || msg.payload.size() != payload_.size()) ++corrupt_;
        // With seq_ at 5 the message in flight is 4: a 3 is a repeat, and so is a second 4.
        // Repeats return before last_progress_ is touched, so they do not put off the stall limit.
        if (st.seq != seq_ - 1 || got_msg_) {  // an earlier one again, or this one twice
            ++duplicated_;
            return;
        }
        got_msg_ = true;
        last_progress_ = Clock::now();
        // Sequence numbers start at 0, so a warmup of 100 leaves out 0 to 99 and records from 100
        // on.
        if (st.seq >= opts_.warmup) {
            // A negative difference is raised to 0, since the cast to unsigned would turn it into
            // a huge latency.
            latency_.record(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - st.sent_ns)));
            if (first_measured_ns_ == 0) first_measured_ns_ = st.sent_ns;
            last_recv_ns_ = now;
        }
        ++delivered_;
        maybe_next();
    }

    void on_puback(Client&, std::uint16_t id) override { acked(id, 1); }
    void on_pubcomp(Client&, std::uint16_t id) override { acked(id, 2); }

    void on_closed(Client&, Reason why, const boost::system::error_code& ec) override {
        // Set even when the close was asked for, because tick() waits for it before stopping the
        // loop.
        closed_ = true;
        if (closing_) return;
        ++unexpected_closes_;
        fail(std::string("connection closed") + (why == Reason::Refused ? ": refused" : "") +
             (ec ? " (" + ec.message() + ")" : ""));
    }

private:
    void send() {
        // The same buffer is stamped again for each message, with seq_ as its number before the
        // increment below.
        write_stamp(payload_, Stamp{0, seq_, now_ns()});
        pending_id_ = client_->publish(kTopic, payload_, opts_.qos);
        ++seq_;
        got_msg_ = false;
        // QoS 0 has no acknowledgement, so that half of the round trip counts as done at once.
        got_ack_ = opts_.qos == 0;
    }

    // Takes one acknowledgement per message, of the kind that ends the handshake at this QoS. A
    // second one, a foreign id or the wrong kind is counted and otherwise ignored.
    void acked(std::uint16_t id, std::uint8_t qos) {
        if (qos != opts_.qos || got_ack_ || id != pending_id_) {
            ++unexpected_acks_;
            return;
        }
        got_ack_ = true;
        last_progress_ = Clock::now();
        maybe_next();
    }

    // Called from both the message and the acknowledgement, which may come in either order;
    // whichever is second sends the next message.
    void maybe_next() {
        if (!running_ || !got_msg_ || !got_ack_) return;
        // seq_ equals the number published. With 100 + 20,000 the last message is 20,099, and its
        // completion finds seq_ at 20,100.
        if (seq_ >= opts_.warmup + opts_.round_trips) {
            end();
            return;
        }
        send();
    }

    void fail(const std::string& what) {
        if (error_.empty()) error_ = what;
        end();
    }

    // Figures taken, then disconnect.
    void end() {
        // Several paths lead here, such as a failure followed by a close; the first one takes the
        // figures and the others do nothing.
        if (closing_) return;
        // If setup failed there is no run to measure: after_.ok stays false and report() writes
        // nulls for the broker figures.
        if (running_) {
            after_ = sample_process(rs_->broker_pid);
            lg_cpu_ = own_cpu_s() - lg_cpu0_;
            t_end_ = Clock::now();
        }
        running_ = false;
        closing_ = true;
        t_close_ = Clock::now();
        client_->disconnect();
    }

    // Polls every 10 ms and enforces the limits of the current state. It re-arms itself even after
    // calling end(), so that later ticks can see the close and stop io_.
    void tick() {
        const auto now = Clock::now();
        if (closing_) {
            // A peer that does not complete the close holds the program up for about 3 seconds at
            // most.
            if (closed_ || now - t_close_ > std::chrono::seconds(3)) {
                io_.stop();
                return;
            }
        } else if (!running_) {
            if (now - t_setup_ > secs(std::min(15.0, rs_->timeout_s))) fail("setup timed out");
        } else if (now - t0_ > secs(rs_->timeout_s)) {
            timed_out_ = true;
            end();
        } else if (now - last_progress_ > secs(opts_.quiet_s)) {
            stalled_ = true;
            end();
        }
        ticker_.expires_after(std::chrono::milliseconds(10));
        ticker_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) tick();
        });
    }

    json::object report() {
        // The last message, if it never came back, is lost.
        const std::uint64_t lost = seq_ > delivered_ ? seq_ - delivered_ : 0;
        const std::uint64_t measured = latency_.count();
        // Runs from the sending of the first measured message to the arrival of the last, so
        // warm-up is not in the rate.
        const double span_s = (measured > 0 && last_recv_ns_ > first_measured_ns_)
                                  ? static_cast<double>(last_recv_ns_ - first_measured_ns_) / 1e9
                                  : 0;
        json::object o;
        o["qos"] = opts_.qos;
        o["payload_bytes"] = payload_.size();
        o["tls"] = rs_->tls != nullptr;
        o["ws"] = rs_->ws_path.has_value();
        o["round_trips"] = opts_.round_trips;
        o["warmup"] = opts_.warmup;
        o["quiet_s"] = opts_.quiet_s;
        if (!error_.empty()) o["error"] = error_;
        o["completed"] = error_.empty() && !timed_out_ && !stalled_ && measured == opts_.round_trips;
        o["timed_out"] = timed_out_;
        o["stalled"] = stalled_;
        o["published"] = seq_;
        o["delivered"] = delivered_;
        o["lost"] = lost;
        o["duplicated"] = duplicated_;
        // With one message in flight, an earlier number arriving late is counted under duplicated
        // instead.
        o["reordered"] = 0;
        o["qos_mismatch"] = qos_mismatch_;
        o["granted_lower_qos"] = granted_lower_;
        o["corrupt"] = corrupt_;
        o["foreign"] = foreign_;
        o["unexpected_acks"] = unexpected_acks_;
        o["unexpected_closes"] = unexpected_closes_;
        o["qos2_id_reuse"] = client_->anomalies().qos2_id_reuse;
        o["unexpected_pubrel"] = client_->anomalies().unexpected_pubrel;
        o["unexpected_pubrec"] = client_->anomalies().unexpected_pubrec;
        // Without a run both times are still the clock's epoch, which gives 0.
        o["run_s"] = round_to(seconds_between(t0_, t_end_ > t0_ ? t_end_ : t0_), 3);
        o["msgs_per_s"] = span_s > 0 ? round_to(static_cast<double>(measured) / span_s, 1) : 0.0;
        o["latency"] = latency_us_json(latency_);
        o["loadgen_cpu_s"] = round_to(lg_cpu_, 3);
        if (rs_->broker_pid > 0 && before_.ok && after_.ok) {
            const double cpu = after_.cpu_s - before_.cpu_s;
            o["broker_cpu_s"] = round_to(cpu, 3);
            o["broker_cpu_per_msg_us"] =
                delivered_ > 0 ? round_to(cpu * 1e6 / static_cast<double>(delivered_), 3) : 0.0;
            o["rss_before_kb"] = before_.rss_kb;
            // The larger of the two samples, before and after; memory is not sampled in between.
            o["rss_max_kb"] = std::max(before_.rss_kb, after_.rss_kb);
            o["rss_end_kb"] = after_.rss_kb;
            o["threads"] = after_.threads;
        } else {
            // The keys are written as null so that the report has the same fields with or without
            // broker samples.
            for (const char* k :
                 {"broker_cpu_s", "broker_cpu_per_msg_us", "rss_before_kb", "rss_max_kb", "rss_end_kb", "threads"})
                o[k] = nullptr;
        }
        return o;
    }

    asio::io_context io_{1};  // first: destroyed after everything that uses it
    asio::steady_timer ticker_{io_};
    Options opts_;
    std::string payload_;
    const RunSettings* rs_ = nullptr;
    std::shared_ptr<Client> client_;
    std::uint16_t sub_id_ = 0, pending_id_ = 0;
    std::uint64_t seq_ = 0;
    bool got_msg_ = false, got_ack_ = false, running_ = false, closing_ = false, closed_ = false;
    bool timed_out_ = false, stalled_ = false, granted_lower_ = false;
    std::string error_;
    Clock::time_point t_setup_, t0_, t_end_, t_close_, last_progress_;
    std::int64_t first_measured_ns_ = 0, last_recv_ns_ = 0;
    std::uint64_t delivered_ = 0, duplicated_ = 0, qos_mismatch_ = 0, corrupt_ = 0, foreign_ = 0;
    std::uint64_t unexpected_acks_ = 0, unexpected_closes_ = 0;
    Histogram latency_;
    ProcSample before_, after_;
    double lg_cpu0_ = 0, lg_cpu_ = 0;
};

}  // namespace

std::unique_ptr<Scenario> make_latency(Args& args, const RunSettings& rs) {
    if (rs.threads != 1) throw UsageError("latency runs on one load generator thread (--threads 1)");
    Options o;
    o.round_trips = static_cast<std::uint64_t>(args.get_int("round-trips", 20'000, 1, 100'000'000));
    o.warmup = static_cast<std::uint64_t>(args.get_int("warmup", 100, 0, 1'000'000));
    o.qos = static_cast<std::uint8_t>(args.get_int("qos", 1, 0, 2));
    // The lower bound leaves room for the stamp that send() writes into the payload; the upper one
    // is 1,048,576 bytes.
    o.payload = static_cast<std::size_t>(args.get_int("payload", 64, static_cast<std::int64_t>(kStampBytes), 1 << 20));
    o.quiet_s = args.get_double("quiet", 5, 0.1, 600);
    return std::make_unique<PingPong>(o);
}

}  // namespace qlg
