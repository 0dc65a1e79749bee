// A NATS core connection of the broker's own, for the path every
// cross-node publication takes: publications out, the subscriptions of
// this node's filters, and the messages they bring in.
//
// It lives on one of the broker's I/O threads and writes through the same
// connection type as an MQTT client, so a publication leaves with the batch
// of packets that produced it, from the thread that produced it; and a
// message that arrives is delivered on the thread that read it, with the
// writes it leads to batched. No thread sits in between on either side.
//
// It speaks the text protocol a NATS server speaks to its clients (INFO,
// CONNECT, PUB, SUB, UNSUB, MSG, PING, PONG, +OK, -ERR), over plain TCP,
// with a user and password or a token from the URL. It reconnects for ever
// (every 250 ms, taking the servers in turn) and subscribes again to what
// it held; a server that answers no PING for 2 s counts as lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/conn.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace quro::cluster {

// What a NATS server sends its client, split into operations. Feed what
// is read, in order; a line or message cut between two reads is kept until
// the rest comes.
class NatsParser {
public:
    // Longest operation line taken, and largest message.
    static constexpr size_t kMaxLine = 64 << 10;
    static constexpr size_t kMaxPayload = 64 << 20;

    struct Events {
        virtual ~Events() = default;
        virtual void OnInfo(std::string_view json) = 0;
        // `reply` is empty when the sender wants no answer; `status` is the
        // one a server gives in a message's headers (503: nobody listens
        // for a request), or 0.
        virtual void OnMsg(std::string_view subject, uint64_t sid, std::string_view reply, std::string_view payload,
                           int status) = 0;
        virtual void OnPing() = 0;
        virtual void OnPong() = 0;
        virtual void OnErr(std::string_view text) = 0;
    };

    // An error means the stream cannot be read on: the connection ends.
    Error Feed(std::span<const uint8_t> data, Events& ev);

private:
    Error parse(std::string_view buf, size_t& used, Events& ev);
    std::string held_;
};

class NatsLink final : public std::enable_shared_from_this<NatsLink> {
public:
    struct Server {
        std::string url;  // as configured, for logs (credentials left out)
        std::string host, port;
        std::string user, pass, token;
    };
    // A plain "nats://" URL (or host:port); nothing for any other scheme.
    static std::optional<Server> ParseUrl(std::string_view url);

    struct Options {
        std::vector<Server> servers;
        std::string name;  // the connection's name on the server
        std::chrono::milliseconds reconnectWait{250};
        std::chrono::milliseconds pingInterval{1000};
        std::chrono::milliseconds pingTimeout{2000};
        // How long a publication made on an I/O thread may wait for others
        // made on that thread, to leave with them in one write (zero: each
        // leaves with its own write batch). Fewer, larger writes mean fewer
        // wake-ups for the server, the receiving nodes and their
        // subscribers, which at moderate rates cost more than the messages.
        std::chrono::microseconds linger{750};
    };
    // A message on one of the subscriptions, on the link's I/O thread;
    // `reply` is where an answer goes (empty for none).
    using MessageFn = std::function<void(std::string_view subject, std::string_view reply, std::string_view payload)>;
    // The answer to a request, on the link's I/O thread: status 503 when
    // nobody listens on the subject.
    using AnswerFn = std::function<void(int status, std::string_view payload)>;
    // The link is up again, its subscriptions renewed, on the link's I/O thread.
    using UpFn = std::function<void()>;

    NatsLink(net::Executor ex, Options opts, MessageFn onMessage, UpFn onUp);
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    // Connects in the background, and again after every loss.
    void Start();
    // Closes the connection; nothing is called back from then on.
    void Stop();

    bool Up() const;
    // The I/O thread's context the link lives on.
    const net::Executor& Context() const { return ex_; }
    // Whether reading waits for a subscriber here to drain (fences wait too).
    bool Paused() const { return paused_.load(std::memory_order_acquire); }
    // Sends a publication; false when it cannot go now (no server, or too
    // large for the server's limit), and then it is counted as not sent.
    // On an I/O thread marked with its executor it may linger (Options).
    bool Publish(std::string_view subject, std::string_view payload);
    // Sends at once, with the subject the answer goes to (none when empty).
    bool PublishNow(std::string_view subject, std::string_view reply, std::string_view payload);
    // Sends a request, after every subscription made before it; `answer`
    // gets the first answer, unless the request is cancelled first. A
    // token for CancelRequest, or 0 when it cannot go now. Nothing answers
    // a request whose answer is lost with the connection: the caller gives
    // up after a while and cancels it; or, with a `timeout`, `answer` gets
    // status 408 once it has passed (within a tenth of a second more).
    uint64_t Request(std::string_view subject, std::string_view payload, AnswerFn answer,
                     std::chrono::milliseconds timeout = {});
    void CancelRequest(uint64_t token);
    // Subscriptions, held across reconnections.
    uint64_t Subscribe(std::string subject);
    void Unsubscribe(uint64_t sid);
    // A subscription the link keeps nothing of: sent on the connection
    // there is (none when the link is down), whose number `Connection()`
    // gives in `*on` (0 when down); the caller subscribes again once the
    // link is up on another connection. For many subscriptions whose
    // subjects the caller keeps anyway.
    uint64_t SubscribeOnce(std::string_view subject, uint64_t* on);
    void UnsubscribeOnce(uint64_t sid, uint64_t on);
    // Counts the connections made, from 1; 0 while none is up.
    uint64_t Connection() const;
    // Runs `then` once the server has taken everything sent before it
    // (the answer to a PING), in order with the other fences; at once when
    // the link is down. It may run on the link's thread.
    void Fence(std::function<void()> then);
    // Publications not sent since the last call.
    uint64_t TakeDropped();
    // The largest message the server takes (what it said last; NATS's
    // default before it has said anything).
    size_t MaxPayload() const { return maxPayloadSeen_.load(std::memory_order_relaxed); }

private:
    class Reader;
    struct FenceEntry {
        std::chrono::steady_clock::time_point sent;
        std::function<void()> then;  // empty for a keep-alive
    };

    // On the executor:
    void connectNext();
    void attemptFailed(const std::shared_ptr<net::Socket>& sock, const Server& server, const std::string& why);
    void noteFailure(const std::string& server, const std::string& why);
    void scheduleReconnect();
    void handshakeDone(const std::shared_ptr<net::Conn>& c, size_t maxPayload);
    void lost(const std::shared_ptr<net::Conn>& c, const Error& why);
    void pong(const std::shared_ptr<net::Conn>& c);
    void tick();
    void resumed();  // the reader reads again after a subscriber drained
    void answered(std::string_view subject, int status, std::string_view payload);
    std::string connectLine(const Server& s) const;
    // Sends on the connection there is: false when it is closed.
    bool send(std::string_view bytes) REQUIRES(mu_);

    const net::Executor ex_;
    const Options opts_;
    const MessageFn onMessage_;
    const UpFn onUp_;
    const std::string inbox_;  // "_INBOX.<drawn>.": answers to requests, by token
    std::atomic<bool> stopped_{false};
    std::atomic<bool> paused_{false};  // the reader waits for a subscriber here to drain
    // Executor only: the server tried next, the attempt under way (the
    // socket while it connects, the connection while the handshake runs),
    // and whether its failure has been logged in this outage.
    size_t next_ = 0;
    std::shared_ptr<net::Socket> connecting_;
    std::shared_ptr<net::Conn> attempt_;
    std::chrono::steady_clock::time_point attemptSince_{};
    bool warned_ = false;
    boost::asio::steady_timer timer_;

    mutable util::Mutex mu_;
    std::shared_ptr<net::Conn> conn_ GUARDED_BY(mu_);  // set once the handshake is done
    size_t maxPayload_ GUARDED_BY(mu_) = 0;
    std::atomic<size_t> maxPayloadSeen_{size_t{1} << 20};
    uint64_t nextSid_ GUARDED_BY(mu_) = 0;
    uint64_t connections_ GUARDED_BY(mu_) = 0;
    std::string deferred_ GUARDED_BY(mu_);  // what send() holds for a moment (see there)
    std::map<uint64_t, std::string> subs_ GUARDED_BY(mu_);
    std::deque<FenceEntry> fences_ GUARDED_BY(mu_);  // PINGs sent, oldest first
    bool draining_ GUARDED_BY(mu_) = false;          // the fences of a lost connection are running
    uint64_t dropped_ GUARDED_BY(mu_) = 0;
    uint64_t nextToken_ GUARDED_BY(mu_) = 0;
    struct Pending {
        AnswerFn answer;
        std::chrono::steady_clock::time_point deadline;  // none when unset
    };
    std::unordered_map<uint64_t, Pending> pending_ GUARDED_BY(mu_);
    size_t timed_ GUARDED_BY(mu_) = 0;  // entries of pending_ with a deadline
    bool sweeping_ GUARDED_BY(mu_) = false;
    // Answers 408 to the requests whose deadline has passed; on the executor.
    void sweepRequests();
    std::unique_ptr<boost::asio::steady_timer> sweepTimer_;  // executor only
};

}  // namespace quro::cluster
