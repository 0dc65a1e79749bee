// Scenarios "fanin", "fanout", "shared" and "latency-load": publishers send
// stamped messages (publisher index, sequence number, send time) to
// subscribers through the broker, on one io_context thread.
//
//   fanin         P publishers, each to bench/fanin/<p>  -> 1 subscriber on bench/fanin/#
//   fanout        1 publisher to bench/fanout/0          -> S subscribers on bench/fanout/#
//   shared        P publishers, each to bench/shared/<p> -> K members of $share/<g>/bench/shared/#
//   latency-load  1 publisher at a fixed rate to bench/latency-load/0 -> 1 subscriber
//
// A "sink" is what must receive every message once: each subscriber in
// fanin and fanout, the whole group in shared.  Each sink keeps a bitmap per
// publisher, so a message seen twice is a duplicate and one never seen by
// the end is lost; a message that arrives on a connection after a later one
// from the same publisher counts as reordered.
//
// Pacing.  Closed loop (fanin, fanout, shared): each publisher keeps at most
// --window messages in flight: for QoS 0 messages not yet seen by every
// sink; for QoS 1/2 messages not yet acknowledged (PUBACK, or PUBCOMP after
// PUBREC/PUBREL), at most 16 since mosquitto drops a client with more than
// 20 unacknowledged incoming QoS 2 messages, and besides at most
// --max-unseen messages not yet seen by every sink, so that the broker's
// queues stay bounded.  "Seen" means: some later or equal sequence number
// has arrived, so a lost QoS 0 message never blocks the window.  Open loop
// (latency-load): messages are sent on a fixed schedule, --rate per second.
//
// The run ends when every message has been published and delivered, or
// nothing has moved for --quiet seconds, or --timeout ran out.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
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

// One set of knobs for all four scenarios: the make_ functions below differ just in what they fill
// in, and PubSub reads the shape of the run from here.
struct Options {
    std::string name;
    std::size_t publishers = 1;
    std::size_t subscribers = 1;
    bool group = false;        // the subscribers form one share group: one sink
    std::string topic_prefix;  // publisher p publishes to topic_prefix + p
    std::string filter;        // every subscriber subscribes to this
    std::uint8_t qos = 1;
    std::uint64_t messages = 0;  // total to publish; 0: until --duration
    double duration_s = 0;       // > 0: stop publishing then
    // Messages in flight per publisher, not in total; can_send() defines what in flight means for
    // each QoS.
    std::size_t window = 16;
    std::size_t max_unseen = 0;  // QoS 1/2 only; 0: no bound
    double rate = 0;             // > 0: open loop, messages/s over all publishers
    std::size_t payload = 64;
    double quiet_s = 5;  // mosquitto's QoS 2 deliveries pause for up to ~2 s at times
    std::uint16_t keepalive = 60;
    double settle_s = 0;  // wait this long after the last SUBACK (another node learning the filters)
};

// Publisher counts stay far below 2^32, so comparing a tag with kSubTag is enough to tell the two
// roles apart.
constexpr std::uint64_t kSubTag = std::uint64_t{1} << 32;  // client tags: publishers p, subscribers kSubTag + i
// A packet id has 16 bits, so at 10,000 pending most of the id space is still free for new
// messages.
constexpr std::size_t kRateMaxUnacked = 10000;             // open loop: packet ids must not wrap onto pending ones
constexpr double kSetupLimitS = 15;
// Bounds the drain even while messages keep trickling in and the quiet limit is not reached.
constexpr double kDrainLimitS = 30;
constexpr double kCloseLimitS = 3;

// There is no default label, so a compiler can warn when a new Reason is not handled; the final
// return covers values outside the enum.
std::string reason_name(Reason r) {
    switch (r) {
        case Reason::Local:
            return "local";
        case Reason::ConnectError:
            return "connect_error";
        case Reason::Refused:
            return "refused";
        case Reason::Protocol:
            return "protocol";
        case Reason::PeerClosed:
            return "peer_closed";
        case Reason::IoError:
            return "io_error";
        case Reason::TlsError:
            return "tls_error";
        case Reason::WsError:
            return "ws_error";
    }
    return "?";
}

Clock::duration secs(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// Moves through the phases in order: Setup connects subscribers, then publishers; Running sends;
// Draining waits for stragglers; Closing disconnects. An error jumps straight to Closing. Handlers
// and timers share the one thread inside io_.run(), so nothing is locked.
class PubSub final : public Scenario, public Client::Handler {
public:
    explicit PubSub(const Options& o) : opts_(o) {}

    // All vectors get their final size before the first connection. Handlers index them by client
    // tag, and send timers hold references into pubs_, so resizing that vector later would leave
    // those references dangling.
    json::object run(const RunSettings& rs) override {
        rs_ = &rs;
        const std::size_t P = opts_.publishers;
        // A share group receives each message once as a whole, so its members together form one
        // sink.
        nsinks_ = opts_.group ? 1 : opts_.subscribers;
        pubs_.resize(P);
        for (std::size_t p = 0; p < P; ++p) {
            Pub& pb = pubs_[p];
            pb.topic = opts_.topic_prefix + std::to_string(p);
            pb.payload = make_payload(opts_.payload);
            const auto [b, e] = share(opts_.messages, P, p);
            // Without a message count the quota is practically unlimited, and the run is ended by
            // its duration or another limit in tick().
            pb.quota = opts_.messages ? e - b : UINT64_MAX;
            // One entry for each 16-bit value, so an id from the network can index it without a
            // range check. It stays empty for QoS 0.
            if (opts_.qos > 0) pb.pending_ids.assign(65536, 0);
        }
        // One log per pair of sink and publisher: 8 for fanin with 8 publishers, 50 for fanout
        // with 50 subscribers.
        logs_.resize(nsinks_ * P);
        subs_.resize(opts_.subscribers);
        for (std::size_t i = 0; i < subs_.size(); ++i) {
            subs_[i].sink = opts_.group ? 0 : i;
            // -1 stands for nothing received yet, so that sequence number 0 is not taken for a
            // late message.
            subs_[i].last_seq.assign(P, -1);
        }

        // Subscribers first; publishers once every SUBACK is in.
        t_setup_ = Clock::now();
        for (std::size_t i = 0; i < subs_.size(); ++i)
            subs_[i].c = connect(kSubTag + i, rs.client_prefix + "sub-" + std::to_string(i), true);
        tick();
        io_.run();

        return report();
    }

    // ------------------------------------------------------------ handlers

    void on_connack(Client& c, const mqtt::Connack& ack) override {
        if (ack.code != 0) return;  // on_closed(Refused) follows
        if (c.tag() >= kSubTag) {
            const mqtt::Subscription sub{opts_.filter, opts_.qos};
            subs_[c.tag() - kSubTag].sub_id = c.subscribe(std::span(&sub, 1));
        } else {
            pubs_[c.tag()].connected = true;
            // Publishing starts for all publishers together once the last one is connected, so
            // connection time is not part of the run.
            if (++pubs_connected_ == pubs_.size()) start_publishing();
        }
    }

    void on_suback(Client& c, const mqtt::SubackView& ack) override {
        if (c.tag() < kSubTag) return fail("SUBACK to a publisher");
        Sub& s = subs_[c.tag() - kSubTag];
        if (ack.packet_id != s.sub_id || ack.codes.size() != 1) return fail("unexpected SUBACK");
        if (ack.codes[0] == 0x80) return fail("subscription to " + opts_.filter + " refused");
        if (ack.codes[0] != opts_.qos) granted_lower_ = true;
        // Publishers connect after the last SUBACK; a message sent earlier could miss a subscriber
        // and be counted as lost.
        if (++subs_ready_ < subs_.size()) return;
        if (opts_.settle_s > 0) {
            settle_ = std::make_unique<asio::steady_timer>(io_, secs(opts_.settle_s));
            settle_->async_wait([this](boost::system::error_code ec) {
                if (!ec) connect_publishers();
            });
            return;
        }
        connect_publishers();
    }

    void connect_publishers() {
        for (std::size_t p = 0; p < pubs_.size(); ++p)
            pubs_[p].c = connect(p, rs_->client_prefix + "pub-" + std::to_string(p));
    }

    void on_publish(Client& c, const mqtt::PublishView& msg) override {
        // Publishers subscribe to nothing, so whatever reaches one is not part of the run.
        if (c.tag() < kSubTag) {
            ++foreign_;
            return;
        }
        receive(subs_[c.tag() - kSubTag], msg);
    }

    void on_puback(Client& c, std::uint16_t id) override { acked(c, id, 1); }
    void on_pubcomp(Client& c, std::uint16_t id) override { acked(c, id, 2); }

    void on_closed(Client& c, Reason why, const boost::system::error_code& ec) override {
        // Balances the increment in connect(), and comes before the phase check because Closing
        // waits for this count to reach 0.
        --alive_;
        if (phase_ >= Phase::Closing) return;  // figures are taken: closes at the end do not count
        ++unexpected_closes_;
        const std::string who = c.tag() >= kSubTag ? "subscriber " + std::to_string(c.tag() - kSubTag)
                                                   : "publisher " + std::to_string(c.tag());
        fail(who + " closed: " + reason_name(why) + (ec ? " (" + ec.message() + ")" : ""));
    }

private:
    // The order matters: the code compares phases with < and >=, for example to tell whether
    // figures have been taken.
    enum class Phase { Setup, Running, Draining, Closing, Done };

    struct Pub {
        std::shared_ptr<Client> c;
        std::string topic;
        std::string payload;
        std::uint64_t quota = 0;
        std::uint64_t sent = 0;
        // Equals the number of entries set in pending_ids; send() and acked() change the two
        // together.
        std::size_t unacked = 0;
        std::vector<std::uint8_t> pending_ids;  // by packet id, QoS 1/2
        // Also the first sequence number still waiting for a sink, so sent - floor is the number
        // of unseen messages. It cannot pass sent, because receive() rejects numbers that were not
        // sent yet.
        std::uint64_t floor = 0;                // messages seen by every sink (see advance)
        // 16 bits are enough because fanout allows at most 60,000 subscribers.
        std::vector<std::uint16_t> reach;       // by seq: sinks whose highest seq >= it (several sinks)
        bool connected = false;
        std::unique_ptr<asio::steady_timer> timer;  // open loop
    };
    struct Sub {
        std::shared_ptr<Client> c;
        std::size_t sink = 0;
        std::uint16_t sub_id = 0;
        // Kept per connection and not per sink: members of a group take turns, so an order across
        // members would mean nothing.
        std::vector<std::int64_t> last_seq;  // by publisher, on this connection
        std::uint64_t received = 0;          // unique messages
    };
    struct Log {  // one sink, one publisher
        // One byte per sequence number, grown on demand in receive().
        std::vector<std::uint8_t> seen;
        std::int64_t max_seq = -1;
    };

    std::shared_ptr<Client> connect(std::uint64_t tag, const std::string& id, bool sink = false) {
        auto c = std::make_shared<Client>(io_, *this, tag, rs_->tls.get(), rs_->ws());
        mqtt::ConnectOptions co;
        co.client_id = id;
        co.keepalive = opts_.keepalive;
        co.clean_session = true;
        co.username = rs_->username;
        co.password = rs_->password;
        // Counted before start(), so the count is already right when the first handler for this
        // client runs.
        ++alive_;
        // Subscribers may use another endpoint than publishers, so that messages can be measured
        // across two nodes.
        c->start(sink ? rs_->sub_endpoint : rs_->endpoint, co);
        return c;
    }

    // The first error is kept, since later ones are often its consequences. Once closing has
    // begun, finish() must not run again.
    void fail(const std::string& what) {
        if (error_.empty()) error_ = what;
        if (phase_ < Phase::Closing) finish();
    }

    void start_publishing() {
        before_ = sample_process(rs_->broker_pid);
        rss_max_kb_ = before_.rss_kb;
        lg_cpu0_ = own_cpu_s();
        t0_ = Clock::now();
        // Without this the quiet time would count from the clock's epoch and the run would look
        // stalled at once.
        last_progress_ = t0_;
        // Must come before the sends below, as both pump() and rate_tick() send nothing outside
        // Running.
        phase_ = Phase::Running;
        if (opts_.rate > 0) {
            for (auto& pb : pubs_) {
                pb.timer = std::make_unique<asio::steady_timer>(io_);
                rate_tick(pb);
            }
        } else {
            for (auto& pb : pubs_) pump(pb);
        }
    }

    bool can_send(const Pub& pb) const {
        if (phase_ != Phase::Running || pb.sent >= pb.quota) return false;
        // With a window of 64 at QoS 0, a publisher that has sent 100 messages waits while floor
        // is 36 (64 unseen) and goes on when it reaches 37.
        const std::uint64_t unseen = pb.sent - pb.floor;
        if (opts_.qos == 0) return unseen < opts_.window;
        // Both bounds apply: acknowledgements can run ahead of delivery, and the second bound then
        // keeps the backlog small.
        return pb.unacked < opts_.window && (opts_.max_unseen == 0 || unseen < opts_.max_unseen);
    }

    void send(Pub& pb) {
        const std::int64_t now = now_ns();
        // The publisher's index is its position in pubs_, so pb must be an element of that vector
        // and not a copy.
        write_stamp(pb.payload, Stamp{static_cast<std::uint32_t>(&pb - pubs_.data()), pb.sent, now});
        const std::uint16_t id = pb.c->publish(pb.topic, pb.payload, opts_.qos);
        if (opts_.qos > 0) {
            // An id still marked as pending was handed out again before its acknowledgement; this
            // is reported as packet_id_reuse.
            if (pb.pending_ids[id]) ++id_reuse_;
            pb.pending_ids[id] = 1;
            ++pb.unacked;
        }
        ++pb.sent;
        ++sent_total_;
        max_unseen_seen_ = std::max(max_unseen_seen_, ++unseen_total_);
        if (first_send_ns_ == 0) first_send_ns_ = now;
    }

    // Called after each accepted acknowledgement and each new message, the two events that can
    // open the window, so closed-loop sending needs no timer.
    void pump(Pub& pb) {
        if (opts_.rate > 0) return;  // the schedule sends
        while (can_send(pb)) send(pb);
    }

    // Sends whatever is due by now and sleeps until the next message is due. Times are computed
    // from t0_ and not from the previous send, so delays do not add up and a late tick catches up.
    void rate_tick(Pub& pb) {
        if (phase_ != Phase::Running || pb.sent >= pb.quota) return;
        const double rate = opts_.rate / static_cast<double>(pubs_.size());
        const auto now = Clock::now();
        // Message n is due at n / rate, so number 0 is due at once, hence the + 1. At 10,000 per
        // second, 2.5 ms after the start, 26 messages are due: 0 to 25.
        const std::uint64_t due =
            std::min<std::uint64_t>(pb.quota, static_cast<std::uint64_t>(seconds_between(t0_, now) * rate) + 1);
        bool blocked = false;
        while (pb.sent < due) {
            if (opts_.qos > 0 && pb.unacked >= kRateMaxUnacked) {
                blocked = true;
                break;
            }
            // Lateness is measured against the schedule; more than 1 ms behind counts, which tells
            // the reader how well the rate was held.
            const auto scheduled = t0_ + secs(static_cast<double>(pb.sent) / rate);
            if (now - scheduled > std::chrono::milliseconds(1)) ++late_sends_;
            send(pb);
        }
        if (blocked) ++blocked_ticks_;
        if (pb.sent >= pb.quota) return;
        auto next = t0_ + secs(static_cast<double>(pb.sent) / rate);
        // The scheduled time of a blocked message has already passed and would fire again
        // immediately. Acknowledgements do not resume sending here, as pump() does nothing in open
        // loop, so the timer tries again after 1 ms.
        if (blocked) next = now + std::chrono::milliseconds(1);
        pb.timer->expires_at(next);
        // drain() and finish() cancel the timer, which arrives here as an error. A handler already
        // queued by then is stopped by the phase check at the top.
        pb.timer->async_wait([this, &pb](const boost::system::error_code& ec) {
            if (!ec) rate_tick(pb);
        });
    }

    void acked(Client& c, std::uint16_t id, std::uint8_t qos) {
        // Must come before the lookups below: a subscriber's tag is no index into pubs_, and at
        // QoS 0 pending_ids is empty.
        if (c.tag() >= kSubTag || opts_.qos != qos) {
            ++unexpected_acks_;
            return;
        }
        Pub& pb = pubs_[c.tag()];
        if (!pb.pending_ids[id]) {
            ++unexpected_acks_;
            return;
        }
        pb.pending_ids[id] = 0;
        --pb.unacked;
        ++acked_total_;
        last_progress_ = Clock::now();
        pump(pb);
    }

    void receive(Sub& s, const mqtt::PublishView& msg) {
        // Read first, so that the bookkeeping below is not part of the latency.
        const std::int64_t now = now_ns();
        Stamp st;
        if (!read_stamp(msg.payload, st) || st.publisher >= pubs_.size()) {
            ++foreign_;
            return;
        }
        Pub& pb = pubs_[st.publisher];
        // Also bounds the log: a wild sequence number is turned away here before it can make the
        // resize below allocate for it.
        if (st.seq >= pb.sent) {  // never sent: not one of ours
            ++foreign_;
            return;
        }
        // These three are observations: the message still counts as delivered, and a duplicate is
        // checked as well.
        if (msg.payload.size() != pb.payload.size() || msg.topic != pb.topic) ++corrupt_;
        if (msg.qos != opts_.qos) ++qos_mismatch_;
        if (msg.retain) ++retained_;
        // Set before the duplicate check, so repeated messages also hold off the quiet limit.
        last_progress_ = Clock::now();

        Log& log = logs_[s.sink * pubs_.size() + st.publisher];
        // At least doubles, so that growth stays cheap: with 8 entries, number 8 makes it 16 and
        // not 9.
        if (log.seen.size() <= st.seq) log.seen.resize(std::max<std::size_t>(st.seq + 1, log.seen.size() * 2), 0);
        if (log.seen[st.seq]) {
            ++duplicated_;
            return;
        }
        log.seen[st.seq] = 1;
        ++delivered_;
        ++s.received;
        latency_.record(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - st.sent_ns)));
        last_recv_ns_ = now;
        const auto seq = static_cast<std::int64_t>(st.seq);
        // If 0, 2, 1 arrive, the 1 is counted and the mark stays at 2, so a following 3 is in
        // order.
        if (seq < s.last_seq[st.publisher])
            ++reordered_;
        else
            s.last_seq[st.publisher] = seq;
        // Only a new highest number can move the window; a late message fills its gap in the log
        // and changes nothing else.
        if (seq > log.max_seq) {
            advance(pb, log.max_seq, seq);
            log.max_seq = seq;
        }
        pump(pb);
    }

    // One sink's highest sequence number from `pb` went from `from` to `to`.
    void advance(Pub& pb, std::int64_t from, std::int64_t to) {
        const std::uint64_t old_floor = pb.floor;
        if (nsinks_ == 1) {
            // A single sink needs no counting: once it has seen number 4, messages 0 to 4 are
            // passed and floor is 5, even if one of them was lost.
            pb.floor = static_cast<std::uint64_t>(to) + 1;
        } else {
            if (pb.reach.size() <= static_cast<std::size_t>(to))
                pb.reach.resize(std::max<std::size_t>(static_cast<std::size_t>(to) + 1, pb.reach.size() * 2), 0);
            // Each sink raises an entry at most once, as its ranges never overlap. An entry equal
            // to nsinks_ has therefore been passed by every sink, and floor stops at the first one
            // that has not.
            for (std::int64_t j = from + 1; j <= to; ++j) ++pb.reach[static_cast<std::size_t>(j)];
            while (pb.floor < pb.reach.size() && pb.reach[pb.floor] == nsinks_) ++pb.floor;
        }
        unseen_total_ -= pb.floor - old_floor;
    }

    // With a lost message this stays false, and the quiet or drain limit ends the run instead.
    bool complete() const {
        std::uint64_t expected = 0;
        for (const auto& pb : pubs_) {
            if (pb.unacked > 0) return false;
            expected += pb.sent * nsinks_;
        }
        return delivered_ >= expected;
    }

    // Drives the phases: it checks the limits of the current one and re-arms itself until Done.
    // The handlers do not look for the end of the run, apart from errors.
    void tick() {
        const auto now = Clock::now();
        // Memory is sampled about every 100 ms to catch a peak between start and end; finish()
        // adds the last sample.
        if (rs_->broker_pid > 0 && phase_ == Phase::Running && now - last_sample_ >= std::chrono::milliseconds(100)) {
            last_sample_ = now;
            const ProcSample s = sample_process(rs_->broker_pid);
            if (s.ok) rss_max_kb_ = std::max(rss_max_kb_, s.rss_kb);
        }
        switch (phase_) {
            case Phase::Setup:
                if (now - t_setup_ > secs(std::min(kSetupLimitS, rs_->timeout_s))) fail("setup timed out");
                break;
            case Phase::Running: {
                bool all_sent = true;
                // With an unlimited quota this stays false, and one of the limits below ends the
                // sending.
                for (const auto& pb : pubs_) all_sent = all_sent && pb.sent >= pb.quota;
                if (all_sent) {
                    drain();
                } else if (opts_.duration_s > 0 && now - t0_ >= secs(opts_.duration_s)) {
                    drain();
                } else if (now - t0_ >= secs(rs_->timeout_s)) {
                    // A timeout or stall still goes through the drain, so that messages under way
                    // are counted before the figures are taken.
                    timed_out_ = true;
                    drain();
                } else if (now - last_progress_ >= secs(opts_.quiet_s)) {
                    stalled_ = true;
                    drain();
                }
                break;
            }
            case Phase::Draining:
                if (complete() || now - last_progress_ >= secs(opts_.quiet_s) || now - t_drain_ >= secs(kDrainLimitS))
                    finish();
                break;
            case Phase::Closing:
                // Waits until each client has reported its close, but no longer than the limit, so
                // an unresponsive peer cannot hang the program.
                if (alive_ == 0 || now - t_close_ >= secs(kCloseLimitS)) {
                    phase_ = Phase::Done;
                    io_.stop();
                    return;
                }
                break;
            case Phase::Done:
                return;
        }
        // Finer ticks while draining, so the end is noticed promptly.
        ticker_.expires_after(phase_ == Phase::Draining ? std::chrono::milliseconds(2) : std::chrono::milliseconds(10));
        ticker_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) tick();
        });
    }

    void drain() {
        // Leaving Running is what stops closed-loop sending; the timers cancelled below exist in
        // open loop only.
        phase_ = Phase::Draining;
        t_drain_ = Clock::now();
        t_stop_publishing_ = t_drain_;
        for (auto& pb : pubs_)
            if (pb.timer) pb.timer->cancel();
    }

    // Figures taken, then every client disconnects.
    void finish() {
        // After a failed setup there are no baselines to compare with, so ran_ stays false and the
        // broker figures become null.
        if (phase_ == Phase::Running || phase_ == Phase::Draining) {
            after_ = sample_process(rs_->broker_pid);
            if (after_.ok) rss_max_kb_ = std::max(rss_max_kb_, after_.rss_kb);
            lg_cpu_ = own_cpu_s() - lg_cpu0_;
            // An error can end the run without a drain, in which case publishing stops here.
            if (phase_ == Phase::Running) t_stop_publishing_ = Clock::now();
            ran_ = true;
        }
        // Set before the disconnects, so that the closes they cause are not counted as unexpected
        // and do not lead back into fail().
        phase_ = Phase::Closing;
        t_close_ = Clock::now();
        for (auto& pb : pubs_) {
            if (pb.timer) pb.timer->cancel();
            // Publishers have no client yet if setup failed before the last SUBACK.
            if (pb.c) pb.c->disconnect();
        }
        for (auto& s : subs_)
            if (s.c) s.c->disconnect();
    }

    json::object report() {
        const pid_t pid = rs_->broker_pid;
        std::uint64_t expected = 0;
        // Each sink should get each message: 10,000 messages to 50 fanout subscribers make
        // 500,000, while a share group expects 10,000.
        for (const auto& pb : pubs_) expected += pb.sent * nsinks_;
        const std::uint64_t lost = expected > delivered_ ? expected - delivered_ : 0;
        // From the first send to the last new message, so the quiet time spent waiting for lost
        // messages does not lower the rate.
        const double span_s = (delivered_ > 0 && last_recv_ns_ > first_send_ns_)
                                  ? static_cast<double>(last_recv_ns_ - first_send_ns_) / 1e9
                                  : 0;

        json::object o;
        o["qos"] = opts_.qos;
        o["publishers"] = opts_.publishers;
        o["subscribers"] = opts_.subscribers;
        o["sinks"] = nsinks_;
        if (opts_.group) o["share_filter"] = opts_.filter;
        o["payload_bytes"] = std::max(opts_.payload, kStampBytes);
        o["tls"] = rs_->tls != nullptr;
        o["ws"] = rs_->ws_path.has_value();
        if (opts_.rate > 0) {
            o["rate"] = opts_.rate;
            o["late_sends"] = late_sends_;
            o["blocked_ticks"] = blocked_ticks_;
        } else {
            o["window"] = opts_.window;
            if (opts_.qos > 0) o["max_unseen"] = opts_.max_unseen;
        }
        o["messages"] = opts_.messages;
        o["duration_s"] = opts_.duration_s;
        o["quiet_s"] = opts_.quiet_s;
        if (!error_.empty()) o["error"] = error_;
        // Lost QoS 0 messages are reported, but do not make the run incomplete.
        o["completed"] = ran_ && !timed_out_ && !stalled_ && error_.empty() && (opts_.qos == 0 || lost == 0);
        o["timed_out"] = timed_out_;
        o["stalled"] = stalled_;
        o["published"] = sent_total_;
        o["acked"] = acked_total_;
        o["expected"] = expected;
        o["delivered"] = delivered_;
        o["lost"] = lost;
        o["duplicated"] = duplicated_;
        o["reordered"] = reordered_;
        o["qos_mismatch"] = qos_mismatch_;
        o["granted_lower_qos"] = granted_lower_;
        o["corrupt"] = corrupt_;
        o["foreign"] = foreign_;
        o["retained"] = retained_;
        o["unexpected_acks"] = unexpected_acks_;
        o["packet_id_reuse"] = id_reuse_;
        o["unexpected_closes"] = unexpected_closes_;
        // Totals over all clients; clients that were never created are skipped.
        Client::Anomalies an;
        auto add = [&an](const std::shared_ptr<Client>& c) {
            if (!c) return;
            an.qos2_id_reuse += c->anomalies().qos2_id_reuse;
            an.unexpected_pubrel += c->anomalies().unexpected_pubrel;
            an.unexpected_pubrec += c->anomalies().unexpected_pubrec;
        };
        for (const auto& pb : pubs_) add(pb.c);
        for (const auto& sb : subs_) add(sb.c);
        o["qos2_id_reuse"] = an.qos2_id_reuse;
        o["unexpected_pubrel"] = an.unexpected_pubrel;
        o["unexpected_pubrec"] = an.unexpected_pubrec;
        o["max_unseen_total"] = max_unseen_seen_;  // most messages ever not yet seen by every sink
        o["publish_s"] = ran_ ? round_to(seconds_between(t0_, t_stop_publishing_), 3) : 0.0;
        o["delivery_s"] = round_to(span_s, 6);
        o["msgs_per_s"] = span_s > 0 ? round_to(static_cast<double>(delivered_) / span_s, 1) : 0.0;
        o["latency"] = latency_us_json(latency_);
        if (opts_.group || opts_.subscribers > 1) {
            // Starts at the extremes so that the first subscriber sets both; there is at least
            // one, as the options require.
            std::uint64_t lo = UINT64_MAX, hi = 0;
            json::array per;
            for (const auto& s : subs_) {
                lo = std::min(lo, s.received);
                hi = std::max(hi, s.received);
                if (opts_.group) per.push_back(s.received);
            }
            o["per_subscriber_min"] = lo;
            o["per_subscriber_max"] = hi;
            if (opts_.group) o["per_member"] = std::move(per);
        }
        o["loadgen_cpu_s"] = round_to(lg_cpu_, 3);
        if (pid > 0 && before_.ok && after_.ok) {
            const double cpu = after_.cpu_s - before_.cpu_s;
            o["broker_cpu_s"] = round_to(cpu, 3);
            o["broker_cpu_per_msg_us"] =
                delivered_ > 0 ? round_to(cpu * 1e6 / static_cast<double>(delivered_), 3) : 0.0;
            o["rss_before_kb"] = before_.rss_kb;
            o["rss_max_kb"] = rss_max_kb_;
            o["rss_end_kb"] = after_.rss_kb;
            o["threads"] = after_.threads;
        } else {
            for (const char* k :
                 {"broker_cpu_s", "broker_cpu_per_msg_us", "rss_before_kb", "rss_max_kb", "rss_end_kb", "threads"})
                o[k] = nullptr;
        }
        return o;
    }

    asio::io_context io_{1};  // first: destroyed after everything that uses it
    asio::steady_timer ticker_{io_};
    std::unique_ptr<asio::steady_timer> settle_;
    Options opts_;
    const RunSettings* rs_ = nullptr;
    std::size_t nsinks_ = 1;
    std::vector<Pub> pubs_;
    std::vector<Sub> subs_;
    std::vector<Log> logs_;  // [sink * publishers + publisher]

    Phase phase_ = Phase::Setup;
    std::size_t alive_ = 0, pubs_connected_ = 0, subs_ready_ = 0;
    bool ran_ = false, timed_out_ = false, stalled_ = false, granted_lower_ = false;
    std::string error_;
    Clock::time_point t_setup_, t0_, t_drain_, t_stop_publishing_, t_close_, last_progress_, last_sample_;
    std::int64_t first_send_ns_ = 0, last_recv_ns_ = 0;

    std::uint64_t sent_total_ = 0, acked_total_ = 0, delivered_ = 0, duplicated_ = 0, reordered_ = 0;
    std::uint64_t qos_mismatch_ = 0, corrupt_ = 0, foreign_ = 0, retained_ = 0, unexpected_acks_ = 0, id_reuse_ = 0;
    std::uint64_t unexpected_closes_ = 0, late_sends_ = 0, blocked_ticks_ = 0;
    // Sum of sent - floor over all publishers, raised in send() and lowered in advance(), with its
    // highest value beside it.
    std::uint64_t unseen_total_ = 0, max_unseen_seen_ = 0;
    Histogram latency_;

    ProcSample before_, after_;
    std::int64_t rss_max_kb_ = 0;
    double lg_cpu0_ = 0, lg_cpu_ = 0;
};

// ---------------------------------------------------------------- options

void one_thread(const RunSettings& rs, const std::string& name) {
    if (rs.threads != 1) throw UsageError(name + " runs on one load generator thread (--threads 1)");
}

std::uint8_t read_qos(Args& args, int def) { return static_cast<std::uint8_t>(args.get_int("qos", def, 0, 2)); }

std::uint64_t default_messages(std::uint8_t qos) { return qos == 0 ? 200'000 : qos == 1 ? 100'000 : 50'000; }

// --messages, --duration, --window, --max-unseen, --payload, --quiet, --keepalive
void read_common(Args& args, Options& o, std::uint64_t default_count) {
    o.duration_s = args.get_double("duration", 0, 0, 3600);
    const bool count_given = args.has("messages");
    o.messages = static_cast<std::uint64_t>(args.get_int("messages", 0, 1, 1'000'000'000));
    // 0 means no count, and arises here only when a duration is given instead. With both options
    // given, whichever is reached first ends the publishing.
    if (!count_given) o.messages = o.duration_s > 0 ? 0 : default_count;
    const std::size_t max_window = o.qos == 0 ? 1'000'000 : 16;
    o.window = static_cast<std::size_t>(
        args.get_int("window", o.qos == 0 ? 64 : 16, 1, static_cast<std::int64_t>(max_window)));
    o.max_unseen = static_cast<std::size_t>(args.get_int("max-unseen", 64, 0, 1'000'000));
    // A smaller bound would keep the window from ever filling: --max-unseen 4 with a window of 16
    // becomes 16. 0 still means no bound.
    if (o.qos > 0 && o.max_unseen > 0 && o.max_unseen < o.window) o.max_unseen = o.window;
    o.payload = static_cast<std::size_t>(args.get_int("payload", 64, static_cast<std::int64_t>(kStampBytes), 1 << 20));
    o.quiet_s = args.get_double("quiet", 5, 0.1, 600);
    o.keepalive = static_cast<std::uint16_t>(args.get_int("keepalive", 60, 0, 65535));
}

}  // namespace

std::unique_ptr<Scenario> make_fanin(Args& args, const RunSettings& rs) {
    one_thread(rs, "fanin");
    Options o;
    o.name = "fanin";
    o.qos = read_qos(args, 1);
    o.publishers = static_cast<std::size_t>(args.get_int("publishers", 8, 1, 10'000));
    o.subscribers = 1;
    o.topic_prefix = "bench/fanin/";
    o.filter = "bench/fanin/#";
    read_common(args, o, default_messages(o.qos));
    return std::make_unique<PubSub>(o);
}

std::unique_ptr<Scenario> make_fanout(Args& args, const RunSettings& rs) {
    one_thread(rs, "fanout");
    Options o;
    o.name = "fanout";
    o.qos = read_qos(args, 1);
    o.publishers = 1;
    o.subscribers = static_cast<std::size_t>(args.get_int("subscribers", 50, 1, 60'000));
    o.topic_prefix = "bench/fanout/";
    o.filter = "bench/fanout/#";
    // The count is per publisher message, not per delivery: with 50 subscribers the default
    // already makes 500,000 deliveries.
    read_common(args, o, 10'000);
    return std::make_unique<PubSub>(o);
}

std::unique_ptr<Scenario> make_shared_group(Args& args, const RunSettings& rs) {
    one_thread(rs, "shared");
    Options o;
    o.name = "shared";
    o.qos = read_qos(args, 1);
    o.publishers = static_cast<std::size_t>(args.get_int("publishers", 8, 1, 10'000));
    o.subscribers = static_cast<std::size_t>(args.get_int("members", 4, 1, 10'000));
    o.group = true;
    o.topic_prefix = "bench/shared/";
    const std::string group = args.get("group", "g");
    // A slash would end the group name early and shift the rest into the topic filter; plus and
    // hash are MQTT wildcards.
    if (group.empty() || group.find_first_of("/+#") != std::string::npos)
        throw UsageError("--group must be non-empty without '/', '+' or '#'");
    o.filter = "$share/" + group + "/bench/shared/#";
    read_common(args, o, default_messages(o.qos));
    return std::make_unique<PubSub>(o);
}

// Reads its own options instead of calling read_common(), because the count follows from rate and
// duration and no window applies.
std::unique_ptr<Scenario> make_latency_load(Args& args, const RunSettings& rs) {
    one_thread(rs, "latency-load");
    Options o;
    o.name = "latency-load";
    o.qos = read_qos(args, 1);
    o.publishers = 1;
    o.subscribers = 1;
    o.topic_prefix = "bench/latency-load/";
    o.filter = "bench/latency-load/#";
    o.rate = args.get_double("rate", 10'000, 1, 10'000'000);
    o.duration_s = args.get_double("duration", 5, 0.1, 3600);
    // The defaults give 10,000 x 5 = 50,000 messages.
    o.messages = static_cast<std::uint64_t>(std::llround(o.rate * o.duration_s));
    // A rate of 1 for 0.1 s rounds to 0, which would mean an unlimited quota.
    if (o.messages == 0) o.messages = 1;
    o.payload = static_cast<std::size_t>(args.get_int("payload", 64, static_cast<std::int64_t>(kStampBytes), 1 << 20));
    o.quiet_s = args.get_double("quiet", 5, 0.1, 600);
    o.keepalive = static_cast<std::uint16_t>(args.get_int("keepalive", 60, 0, 65535));
    o.settle_s = args.get_double("settle", 0, 0, 60);
    return std::make_unique<PubSub>(o);
}

}  // namespace qlg
