/*
 * Keeps a client connection to a NATS server and carries publications, subscriptions, requests and
 * fences over it. Bytes read go through NatsParser to the connection's Reader, which hands
 * messages, request answers and PONGs on to NatsLink. A connection is published in conn_ after
 * INFO, CONNECT with PING, and the first PONG; when one ends or an attempt fails, another is
 * scheduled unless the link is stopped. Connection attempts and timers belong to the link's
 * executor, while what other threads share sits under mu_. User callbacks run with mu_ released,
 * so they may call the link again.
 */
#include "cluster/nats_link.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <random>

#include "logger/logger.hpp"
#include "net/write_batch.hpp"

namespace quro::cluster {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lg = quro::logger;
using Clock = std::chrono::steady_clock;

const lg::Logger& linkLog() {
    static const lg::Logger l = lg::Get().Named("cluster");
    return l;
}

bool spaceChar(char c) { return c == ' ' || c == '\t'; }

// Up to N words of the line, split on spaces and tabs, into `out`; how
// many there are (more than N: N + 1). Allocates nothing: it runs once
// per message.
template <size_t N>
size_t words(std::string_view line, std::array<std::string_view, N>& out) {
    // With N = 5, a line of six words returns 6 and leaves the first five in `out`. Entries past
    // the returned count are not written, so callers check the count before reading them.
    size_t n = 0, i = 0;
    while (i < line.size()) {
        while (i < line.size() && spaceChar(line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !spaceChar(line[j])) ++j;
        if (j > i) {
            if (n == N) return N + 1;
            out[n++] = line.substr(i, j - i);
        }
        i = j;
    }
    return n;
}

// The whole of `s` must be digits that fit 64 bits: empty, signed or overflowing input fails.
// "12x" fails too, but leaves 12 in `out`, so `out` counts only when true is returned.
bool number(std::string_view s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The operation's name, compared without regard to case as servers allow.
bool isOp(std::string_view word, std::string_view op) {
    if (word.size() != op.size()) return false;
    // Clearing bit 0x20 turns 'm' (0x6D) into 'M' (0x4D), so "msg" matches "MSG". The sizes were
    // compared first, which keeps word[i] in range.
    for (size_t i = 0; i < op.size(); ++i)
        if ((word[i] & ~0x20) != (op[i] & ~0x20) && word[i] != op[i]) return false;
    return true;
}

}  // namespace

// ---- the server's protocol ----

Error NatsParser::Feed(std::span<const uint8_t> data, Events& ev) {
    // Only a view of the caller's bytes: whatever is left unparsed must be copied into held_
    // before returning.
    const std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
    size_t used = 0;
    if (held_.empty()) {
        // Most reads hold whole operations: parsed where they lie.
        Error err = parse(in, used, ev);
        if (err) return err;
        held_.assign(in.substr(used));
        return {};
    }
    held_.append(in);
    Error err = parse(held_, used, ev);
    if (err) return err;
    // Erased after parsing and not during it, because the views given to the events point into
    // held_.
    held_.erase(0, used);
    return {};
}

// Runs the events for each complete operation in `buf` and sets `used` to where the first
// incomplete one begins. On an error `used` is left alone, though events before the bad operation
// have already run. The views passed to events last only for the call.
Error NatsParser::parse(std::string_view buf, size_t& used, Events& ev) {
    size_t pos = 0;
    while (pos < buf.size()) {
        const size_t nl = buf.find('\n', pos);
        if (nl == std::string_view::npos) {
            // An unfinished line may build up over several reads, but not past kMaxLine (65536
            // bytes), so a stream without newlines cannot grow held_ without end.
            if (buf.size() - pos > kMaxLine) return MakeError("NATS protocol: an operation line too long");
            break;
        }
        std::string_view line = buf.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t sp = line.find_first_of(" \t");
        const std::string_view op = line.substr(0, sp);
        // "PING" has no separator: `op` is then the whole line and `rest` is empty.
        const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        const bool withHeaders = isOp(op, "HMSG");
        if (withHeaders || isOp(op, "MSG")) {
            // MSG <subject> <sid> [reply-to] <#bytes>
            // HMSG <subject> <sid> [reply-to] <#header bytes> <#total bytes>
            std::array<std::string_view, 5> w;
            const size_t nw = words(rest, w);
            // MSG takes 3 or 4 words and HMSG 4 or 5; the extra one is the reply subject. "MSG a.b
            // 7 r 5" gives nw = 4, so w[2] is the reply and w[3] the size. The range check on nw
            // must stay first: it guards the indexing of `w`, also when words() returns 6.
            const size_t counts = withHeaders ? 2 : 1;
            uint64_t sid = 0, size = 0, headerSize = 0;
            if (nw < 2 + counts || nw > 3 + counts || !number(w[1], sid) || !number(w[nw - 1], size) ||
                (withHeaders && (!number(w[nw - 2], headerSize) || headerSize > size)))
                return MakeError("NATS protocol: a malformed MSG line");
            // Checked before the sums below, so size + 2 cannot wrap around however large the
            // number on the line.
            if (size > kMaxPayload) return MakeError("NATS protocol: a message too large");
            const size_t start = nl + 1;
            // `pos` still stands at the start of the line, so the line is parsed again with its
            // payload. For "MSG a 1 5\r\nhel", start is 11 and 3 bytes are there of the 7 needed:
            // `used` stays 0 and the whole is held.
            if (buf.size() - start < size + 2) break;  // the rest is still to come
            if (buf.substr(start + size, 2) != "\r\n") return MakeError("NATS protocol: a message not ended by CRLF");
            // Of the headers, only the status on their first line counts
            // here ("NATS/1.0 503": nobody listens on the subject).
            int status = 0;
            if (withHeaders) {
                // "NATS/1.0 " is 9 characters, so the status is at 9 to 11: "NATS/1.0 503" gives
                // 503. A first line with no status leaves 0.
                std::string_view first = buf.substr(start, headerSize);
                first = first.substr(0, first.find('\r'));
                if (first.starts_with("NATS/1.0 ") && first.size() >= 12)
                    (void)std::from_chars(first.data() + 9, first.data() + 12, status);
            }
            const std::string_view reply = nw == 3 + counts ? w[2] : std::string_view();
            // The total on an HMSG line includes the headers: with counts 20 and 25, the payload
            // is the 5 bytes from start + 20.
            ev.OnMsg(w[0], sid, reply, buf.substr(start + headerSize, size - headerSize), status);
            pos = start + size + 2;
            continue;
        }
        if (isOp(op, "PING")) {
            ev.OnPing();
        } else if (isOp(op, "PONG")) {
            ev.OnPong();
        } else if (isOp(op, "+OK")) {
        } else if (isOp(op, "-ERR")) {
            ev.OnErr(rest);
        } else if (isOp(op, "INFO")) {
            ev.OnInfo(rest);
        } else {
            return MakeError("NATS protocol: an unknown operation");
        }
        pos = nl + 1;
    }
    used = pos;
    return {};
}

// ---- one connection ----

// Reads one connection to a server: the handshake, then messages, PINGs
// and PONGs. Ends the connection (once) on the first error.
class NatsLink::Reader final : public net::ReadTarget,
                               public NatsParser::Events,
                               public std::enable_shared_from_this<Reader> {
public:
    Reader(std::shared_ptr<NatsLink> link, std::shared_ptr<net::Conn> conn, const Server& server)
        : link_(std::move(link)), conn_(std::move(conn)), server_(server) {}

    // The Reader must already be owned by a shared_ptr, or shared_from_this() throws.
    void Start() { conn_->Read(shared_from_this()); }

    // Asks for the next read only after this one is parsed and its writes are flushed, so a single
    // read is under way at a time and the parser needs no lock.
    void OnRead(const Error& err, std::span<const uint8_t> data) override {
        if (err) return end(err);
        bool stalled = false;
        std::vector<std::shared_ptr<net::Conn>> waitFor;
        {
            // Everything the messages of this read lead to leaves at its end.
            net::WriteBatch batch;
            if (Error e = parser_.Feed(data, *this)) return end(e);
            batch.Flush();
            stalled = batch.HasStalled();
            if (stalled) waitFor = batch.TakeStalled();
        }
        // A handler may have ended the connection while Feed itself succeeded, as a malformed INFO
        // does.
        if (ended_) return;
        if (!stalled) return conn_->Read(shared_from_this());
        // A subscriber here reads too slowly: no more from the server until
        // its output drains (or it is closed for it, within 5 s). The
        // server's PONGs wait meanwhile: not a sign of a lost server.
        link_->paused_.store(true, std::memory_order_release);
        auto self = shared_from_this();
        // Counts the connections still to drain. With three, fetch_sub returns 3, 2, then 1, and
        // the callback that sees 1 resumes reading. It posts, so that the link and the Reader are
        // touched on the connection's executor whichever thread drained last.
        auto left = std::make_shared<std::atomic<size_t>>(waitFor.size());
        for (auto& c : waitFor)
            c->WhenDrained([self, left] {
                if (left->fetch_sub(1) == 1)
                    asio::post(self->conn_->executor(), [self] {
                        // Before the next read, so that the fences' clocks restart before their
                        // PONGs are taken in. It runs for an ended connection too, which clears
                        // paused_.
                        self->link_->resumed();
                        if (!self->ended_) self->conn_->Read(self);
                    });
            });
    }

    void OnInfo(std::string_view text) override {
        if (ended_ || sentConnect_) return;  // later ones tell of other servers: the configured list is kept
        sentConnect_ = true;
        boost::system::error_code ec;
        // With an error code given, malformed JSON is reported through `ec` and does not throw out
        // of the read callback.
        const json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
        const json::object* o = ec ? nullptr : v.if_object();
        if (!o) return end(MakeError("NATS protocol: a malformed INFO"));
        if (const auto* t = o->if_contains("tls_required"); t && t->is_bool() && t->get_bool())
            return end(MakeError("the NATS server requires TLS: name it with a tls:// URL, or set cluster.tls"));
        // Boost.JSON gives int64 for integers that fit and uint64 above that, so both are looked
        // at. A missing, zero, negative or fractional value keeps the default.
        if (const auto* m = o->if_contains("max_payload"); m && m->is_int64() && m->get_int64() > 0)
            maxPayload_ = static_cast<size_t>(m->get_int64());
        else if (m && m->is_uint64())
            maxPayload_ = static_cast<size_t>(m->get_uint64());
        (void)conn_->Send(link_->connectLine(server_) + "PING\r\n");
    }
    // The sid is not used: messages are told apart by subject, with the inbox prefix marking
    // answers to this link's requests.
    void OnMsg(std::string_view subject, uint64_t, std::string_view reply, std::string_view payload,
               int status) override {
        if (!up_ || ended_ || link_->stopped_.load(std::memory_order_acquire)) return;
        if (subject.starts_with(link_->inbox_)) return link_->answered(subject, status, payload);
        link_->onMessage_(subject, reply, payload);
    }
    void OnPing() override {
        if (!ended_) (void)conn_->Send("PONG\r\n");
    }
    void OnPong() override {
        if (ended_) return;
        // Once up, each PONG belongs to a PING recorded in fences_. The handshake's own PING is
        // not recorded there; its PONG is the one that sets up_.
        if (up_) return link_->pong(conn_);
        if (!sentConnect_) return end(MakeError("NATS protocol: PONG before INFO"));
        up_ = true;
        link_->handshakeDone(conn_, maxPayload_);
    }
    void OnErr(std::string_view text) override {
        // Refused at the handshake (credentials, say): the server closes,
        // and the link retries; said once per outage.
        if (!up_) return link_->noteFailure(server_.url, std::string(text));
        // Logged, with the connection left open; if the server closes it, the next read reports
        // that.
        linkLog().Warn("NATS server error",
                       {lg::String("server", server_.url), lg::String("error", std::string(text))});
    }

private:
    // ended_ is set before anything else, so a later read error or second failure does nothing.
    // That gives one lost() per Reader, and so one reconnect.
    void end(const Error& why) {
        if (ended_) return;
        ended_ = true;
        conn_->Close();
        link_->lost(conn_, why);
    }

    const std::shared_ptr<NatsLink> link_;
    const std::shared_ptr<net::Conn> conn_;
    const Server server_;
    NatsParser parser_;
    size_t maxPayload_ = 1 << 20;  // NATS's default, until the server says
    // These three flags go from false to true once and never back: each connection gets a Reader
    // of its own.
    bool sentConnect_ = false;
    bool up_ = false;
    bool ended_ = false;
};

// ---- the link ----

std::optional<NatsLink::Server> NatsLink::ParseUrl(std::string_view url) {
    Server s;
    std::string_view rest = url;
    if (auto at = rest.find("://"); at != std::string_view::npos) {
        if (rest.substr(0, at) != "nats") return std::nullopt;
        rest.remove_prefix(at + 3);
    }
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    s.url = std::string(url.substr(0, url.size() - (url.end() - rest.end())));
    // The last '@' ends the credentials, and the first ':' in them ends the user, so a password
    // may contain both characters. Credentials without a colon are a token.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view cred = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        if (auto colon = cred.find(':'); colon != std::string_view::npos) {
            s.user = std::string(cred.substr(0, colon));
            s.pass = std::string(cred.substr(colon + 1));
        } else {
            s.token = std::string(cred);
        }
        s.url = "nats://" + std::string(rest);  // credentials stay out of the logs
    }
    std::string_view host = rest, port = "4222";
    // Brackets let a host contain colons: "[h]:4223" gives host "h" and port "4223", and "[h]"
    // keeps the default port. Anything but ':' after the bracket is refused.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return std::nullopt;
            port = rest.substr(close + 2);
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    uint64_t p = 0;
    // A trailing colon, as in "h:", leaves an empty port, which number() refuses.
    if (host.empty() || !number(port, p) || p == 0 || p > 65535) return std::nullopt;
    s.host = std::string(host);
    s.port = std::string(port);
    return s;
}

namespace {

// Draws a prefix per link, such as "_INBOX.0000002a.00000007.", so answers for one link are not
// taken for another's. It is 25 characters and a terminator, and its final dot lets a request's
// token follow directly.
std::string drawInbox() {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "_INBOX.%08x%08x.", rd(), rd());
    return buf;
}

}  // namespace

NatsLink::NatsLink(net::Executor ex, Options opts, MessageFn onMessage, UpFn onUp)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      onMessage_(std::move(onMessage)),
      onUp_(std::move(onUp)),
      inbox_(drawInbox()),
      timer_(ex_) {
    util::LockGuard lk(mu_);
    // Takes sid 1 and goes out with the first handshake like other held subscriptions. The "*"
    // matches the one token that Request appends.
    subs_.emplace(++nextSid_, inbox_ + "*");  // the answers to this link's requests
}

NatsLink::~NatsLink() = default;

std::string NatsLink::connectLine(const Server& s) const {
    json::object o;
    o["verbose"] = false;
    o["pedantic"] = false;
    o["tls_required"] = false;
    o["name"] = opts_.name;
    o["lang"] = "C++";
    o["version"] = "1.0";
    o["protocol"] = 1;
    o["echo"] = false;  // this node's own publications never come back to it
    // A request nobody listens for is answered at once, with status 503.
    o["headers"] = true;
    // The 503 travels in a message's headers, as an HMSG, so this option depends on the one above.
    o["no_responders"] = true;
    if (!s.user.empty() || !s.pass.empty()) {
        o["user"] = s.user;
        o["pass"] = s.pass;
    }
    if (!s.token.empty()) o["auth_token"] = s.token;
    return "CONNECT " + json::serialize(o) + "\r\n";
}

// Posted because connectNext and tick use state that belongs to the executor. Call it once, on a
// link owned by a shared_ptr: a second call would start a second chain of attempts and ticks.
void NatsLink::Start() {
    asio::post(ex_, [self = shared_from_this()] {
        self->connectNext();
        self->tick();
    });
}

void NatsLink::Stop() {
    std::shared_ptr<net::Conn> c;
    {
        util::LockGuard lk(mu_);
        // Set under mu_, where handshakeDone checks it, so a handshake finishing at the same time
        // cannot put a connection back into conn_. Fences still waiting are dropped without being
        // run.
        stopped_.store(true, std::memory_order_release);
        c = std::move(conn_);
        fences_.clear();
    }
    if (c) c->Close();
    // timer_ and attempt_ belong to the executor, so they are dealt with there and not on the
    // caller's thread.
    asio::post(ex_, [self = shared_from_this()] {
        self->timer_.cancel();
        if (self->attempt_) self->attempt_->Close();
        self->attempt_.reset();
    });
}

bool NatsLink::Up() const {
    util::LockGuard lk(mu_);
    return conn_ != nullptr;
}

void NatsLink::connectNext() {
    if (stopped_.load(std::memory_order_acquire)) return;
    // Takes the servers in turn: with three, 0, 1, 2, 0. The list must not be empty, or the modulo
    // divides by zero. The reference stays valid in the handlers because opts_ is const and they
    // hold `self`.
    const Server& server = opts_.servers[next_++ % opts_.servers.size()];
    auto sock = std::make_shared<net::Socket>(ex_);
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex_);
    // One clock for the whole attempt: tick measures resolving, connecting and the handshake
    // together from here.
    attemptSince_ = Clock::now();
    // Also marks which attempt is current: a handler whose `sock` no longer matches belongs to one
    // that was given up.
    connecting_ = sock;
    resolver->async_resolve(server.host, server.port,
                            [self = shared_from_this(), sock, resolver, &server](
                                boost::system::error_code ec, asio::ip::tcp::resolver::results_type found) {
                                if (self->connecting_ != sock) return;  // given up on meanwhile
                                if (ec) return self->attemptFailed(sock, server, ec.message());
                                asio::async_connect(
                                    *sock, found, [self, sock, &server](boost::system::error_code ec, const auto&) {
                                        if (ec) return self->attemptFailed(sock, server, ec.message());
                                        if (self->connecting_ != sock || self->stopped_.load(std::memory_order_acquire))
                                            return;  // given up on meanwhile
                                        // The connect left the socket registered for writability, and
                                        // every read's re-arm would then report it at once, a spurious
                                        // wake-up per message: the descriptor starts afresh, watched
                                        // for input only, as an accepted one is.
                                        boost::system::error_code ec2;
                                        const auto protocol = sock->local_endpoint(ec2).protocol();
                                        net::Socket fresh(self->ex_);
                                        if (!ec2) fresh.assign(protocol, sock->release(ec2), ec2);
                                        if (ec2) return self->attemptFailed(sock, server, ec2.message());
                                        self->connecting_.reset();
                                        fresh.set_option(asio::ip::tcp::no_delay(true), ec2);
                                        auto conn = net::MakeConn<net::TcpConn>(nullptr, std::move(fresh));
                                        // From here until the handshake is done, this is what tick
                                        // and Stop close; connecting_ is already empty.
                                        self->attempt_ = conn;
                                        std::make_shared<Reader>(self, conn, server)->Start();
                                    });
                            });
}

void NatsLink::attemptFailed(const std::shared_ptr<net::Socket>& sock, const Server& server, const std::string& why) {
    if (connecting_ != sock) return;  // timed out: tick has moved on
    connecting_.reset();
    noteFailure(server.url, why);
    scheduleReconnect();
}

void NatsLink::noteFailure(const std::string& url, const std::string& why) {
    // warned_ is cleared by handshakeDone, so an outage that runs through several servers logs the
    // first failure alone.
    if (std::exchange(warned_, true)) return;  // once per outage
    linkLog().Warn("NATS link: server not reachable, retrying", {lg::String("server", url), lg::Err(why)});
}

void NatsLink::scheduleReconnect() {
    if (stopped_.load(std::memory_order_acquire)) return;
    // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled, on
    // return. Stop does not cancel it; connectNext checks stopped_ when it fires.
    auto t = std::make_shared<asio::steady_timer>(ex_, opts_.reconnectWait);
    t->async_wait([self = shared_from_this(), t](boost::system::error_code) { self->connectNext(); });
}

void NatsLink::handshakeDone(const std::shared_ptr<net::Conn>& c, size_t maxPayload) {
    uint64_t dropped = 0;
    {
        // The control writes below never wait for the server to drain: they
        // are few, and an I/O thread may be waiting for this lock.
        net::NoDrainWait noWait;
        util::LockGuard lk(mu_);
        if (stopped_.load(std::memory_order_acquire)) return;
        attempt_.reset();
        conn_ = c;
        // What was deferred was meant for an earlier connection; the subscriptions among it are in
        // subs_ and go out below.
        deferred_.clear();
        maxPayload_ = maxPayload;
        // Changed together with conn_ under the lock, so the number SubscribeOnce returns names
        // the connection it sent on.
        ++connections_;
        maxPayloadSeen_.store(maxPayload, std::memory_order_relaxed);
        std::string subs;
        for (const auto& [sid, subject] : subs_)
            subs.append("SUB ").append(subject).append(" ").append(std::to_string(sid)).append("\r\n");
        // Sent before mu_ is released: other threads find the new conn_ only afterwards, so the
        // subscriptions, the request inbox included, go ahead of their requests.
        if (!subs.empty()) (void)c->Send(subs);
        dropped = std::exchange(dropped_, 0);
    }
    warned_ = false;
    linkLog().Info("NATS link up", {lg::String("server", c->RemoteAddr())});
    if (dropped > 0)
        linkLog().Warn("publications not sent to the cluster while NATS was away",
                       {lg::Int("count", static_cast<int64_t>(dropped))});
    // Outside the lock, since the callback may well subscribe or publish, which takes mu_.
    if (onUp_) onUp_();
}

void NatsLink::lost(const std::shared_ptr<net::Conn>& c, const Error& why) {
    bool wasUp = false;
    {
        util::LockGuard lk(mu_);
        // False when the handshake never finished, and after Stop, which has emptied conn_: then
        // no fences are run here.
        if (conn_ == c) {
            conn_.reset();
            deferred_.clear();
            wasUp = true;
            // Set in the same locked step that clears conn_, so Fence() keeps queueing instead of
            // running a new fence ahead of older ones.
            draining_ = true;
        }
    }
    if (attempt_ == c) attempt_.reset();
    paused_.store(false, std::memory_order_release);
    // Nothing waits on a server that is gone: the fences run now, in order,
    // and fences made meanwhile queue behind them.
    while (wasUp) {
        std::deque<FenceEntry> fences;
        {
            util::LockGuard lk(mu_);
            if (fences_.empty()) {
                draining_ = false;
                break;
            }
            // Takes a batch and runs it unlocked, then looks again for fences added meanwhile.
            // draining_ is cleared only when the queue is found empty under the lock, so none is
            // left behind.
            fences.swap(fences_);
        }
        for (auto& f : fences)
            if (f.then) f.then();
    }
    if (stopped_.load(std::memory_order_acquire)) return;
    if (wasUp)
        linkLog().Warn("NATS link lost, reconnecting", {lg::String("server", c->RemoteAddr()), lg::Err(why.text())});
    else
        noteFailure(c->RemoteAddr(), why.text());
    scheduleReconnect();
}

// A server answers PINGs in the order sent, so a PONG belongs to the oldest fence. This holds
// because fences are queued and their PINGs sent under one hold of mu_.
void NatsLink::pong(const std::shared_ptr<net::Conn>& c) {
    std::function<void()> then;
    {
        util::LockGuard lk(mu_);
        if (conn_ != c || fences_.empty()) return;
        then = std::move(fences_.front().then);
        fences_.pop_front();
    }
    if (then) then();
}

void NatsLink::tick() {
    if (stopped_.load(std::memory_order_acquire)) return;
    const auto now = Clock::now();
    std::shared_ptr<net::Conn> dead;
    {
        net::NoDrainWait noWait;
        util::LockGuard lk(mu_);
        if (conn_ && !paused_.load(std::memory_order_acquire)) {
            // The oldest PING decides. By default ticks are 1 s apart and the timeout is 2 s, so
            // silence is noticed at the first tick more than 2 s after the PING.
            if (!fences_.empty() && now - fences_.front().sent > opts_.pingTimeout) {
                dead = conn_;  // its read ends with the close, and the link reconnects
            } else if (fences_.empty()) {
                // An empty entry keeps the PONGs in step with the queue. With a fence already
                // waiting no PING is added, as that fence's own shows whether the server is alive.
                fences_.push_back({now, {}});
                (void)conn_->Send("PING\r\n");
            }
        }
    }
    if (dead) {
        linkLog().Warn("NATS server not answering: reconnecting", {lg::String("server", dead->RemoteAddr())});
        dead->Close();
    }
    // An attempt that has not got through by now is given up.
    if ((connecting_ || attempt_) && now - attemptSince_ > opts_.pingTimeout) {
        // connecting_ is emptied before the socket is closed: the aborted handlers then see
        // another attempt and do not schedule a second reconnect.
        if (auto s = std::exchange(connecting_, nullptr)) {
            boost::system::error_code ignored;
            s->close(ignored);
            noteFailure("NATS server", "no answer to the connection");
            scheduleReconnect();
        }
        if (attempt_) attempt_->Close();  // its reader reports the loss
    }
    timer_.expires_after(opts_.pingInterval);
    // Stop cancels this wait; the error it gives ends the chain of ticks.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->tick();
    });
}

namespace {

// "a.b" with payload "hello" becomes "PUB a.b 5\r\nhello\r\n". The length is sent first, so the
// payload may itself contain line ends. 24 characters hold any 64-bit count, which has at most 20
// digits.
void appendPub(std::string& out, std::string_view subject, std::string_view reply, std::string_view payload) {
    char len[24];
    const auto end = std::to_chars(len, len + sizeof len, payload.size()).ptr;
    out.append("PUB ").append(subject).append(" ");
    if (!reply.empty()) out.append(reply).append(" ");
    out.append(len, end).append("\r\n").append(payload).append("\r\n");
}

// Publications an I/O thread holds back for a while, for one connection.
struct Held {
    static constexpr size_t kMaxBytes = 64 << 10;  // sent at once from this size on
    std::shared_ptr<net::Conn> conn;
    std::string out;
    std::unique_ptr<asio::steady_timer> timer;
    bool armed = false;

    void flush() {
        if (out.empty()) return;
        // From this thread, with whatever else it is writing.
        net::WriteBatch batch;
        (void)conn->Send(out);
        out.clear();
    }
};

// One per thread and so used without a lock, but shared by every link that publishes on that
// thread.
Held& held() {
    static thread_local Held h;
    return h;
}

}  // namespace

bool NatsLink::Publish(std::string_view subject, std::string_view payload) {
    std::shared_ptr<net::Conn> c;
    {
        util::LockGuard lk(mu_);
        if (!conn_ || payload.size() > maxPayload_) {
            ++dropped_;
            return false;
        }
        c = conn_;
    }
    // Lingering needs a timer on the calling thread, so without an I/O executor there, or with
    // linger set to zero, the publication is sent directly.
    const net::Executor* ex = opts_.linger.count() > 0 ? net::IoExecutor() : nullptr;
    if (!ex) {
        // Kept per thread: nothing is allocated per publication once it has grown.
        static thread_local std::string out;
        out.clear();
        appendPub(out, subject, {}, payload);
        if (!c->Send(out)) return true;
        util::LockGuard lk(mu_);
        // The connection closed after conn_ was copied; the lock was released for the send, so it
        // is taken again to count.
        ++dropped_;
        return false;
    }
    Held& h = held();
    // The buffer belongs to one connection: what it holds must go out on that one before it
    // changes over.
    if (h.conn != c) {
        h.flush();  // for a connection that has gone since
        h.conn = std::move(c);
    }
    appendPub(h.out, subject, {}, payload);
    if (h.out.size() >= Held::kMaxBytes) {
        h.flush();
        return true;
    }
    // The wait runs from the publication that armed it and later ones do not extend it. After a
    // flush by size the timer stays armed, so the next batch may leave sooner than the full
    // linger; an empty one is skipped.
    if (!h.armed) {
        h.armed = true;
        if (!h.timer) h.timer = std::make_unique<asio::steady_timer>(*ex);
        h.timer->expires_after(opts_.linger);
        h.timer->async_wait([](boost::system::error_code) {
            Held& h = held();
            h.armed = false;
            h.flush();
        });
    }
    return true;
}

bool NatsLink::send(std::string_view bytes) {
    const net::Executor* here = net::IoExecutor();
    // Bytes go straight out only if nothing is deferred; otherwise they join the queue, or they
    // would overtake it. Order is thus kept among the callers of send(); Publish writes past it.
    if (deferred_.empty() && !(here && *here == ex_)) return !conn_->Send(bytes);
    // On the link's own thread (or behind what waits there): sent once the
    // handlers ready now have run, with what they send too.
    if (deferred_.empty())
        asio::post(ex_, [self = shared_from_this()] {
            net::WriteBatch batch;
            // Held across the send, so another thread cannot slip its bytes in between sending
            // deferred_ and clearing it.
            util::LockGuard lk(self->mu_);
            if (self->conn_ && !self->deferred_.empty()) (void)self->conn_->Send(self->deferred_);
            self->deferred_.clear();
        });
    deferred_.append(bytes);
    return true;
}

bool NatsLink::PublishNow(std::string_view subject, std::string_view reply, std::string_view payload) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    // Not counted in dropped_, unlike in Publish: the caller learns of it from the result alone.
    if (!conn_ || payload.size() > maxPayload_) return false;
    std::string out;
    appendPub(out, subject, reply, payload);
    return send(out);
}

uint64_t NatsLink::Request(std::string_view subject, std::string_view payload, AnswerFn answer,
                           std::chrono::milliseconds timeout) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    if (!conn_ || payload.size() > maxPayload_) return 0;
    // Tokens start at 1, which leaves 0 free to mean not sent. The answer comes back to the inbox
    // prefix followed by this number.
    const uint64_t token = ++nextToken_;
    std::string out;
    appendPub(out, subject, inbox_ + std::to_string(token), payload);
    if (!send(out)) return 0;
    Pending p{std::move(answer), {}};
    if (timeout.count() > 0) {
        p.deadline = Clock::now() + timeout;
        ++timed_;
        // One sweep for every request with a deadline, not a timer each.
        if (!std::exchange(sweeping_, true))
            asio::post(ex_, [self = shared_from_this()] {
                if (!self->sweepTimer_) self->sweepTimer_ = std::make_unique<asio::steady_timer>(self->ex_);
                self->sweepTimer_->expires_after(std::chrono::milliseconds(100));
                self->sweepTimer_->async_wait([self](boost::system::error_code ec) {
                    if (!ec) self->sweepRequests();
                });
            });
    }
    // Added after the send, yet in time: answered() needs mu_, which is held from before the send.
    pending_.emplace(token, std::move(p));
    return token;
}

void NatsLink::sweepRequests() {
    std::vector<AnswerFn> expired;
    {
        util::LockGuard lk(mu_);
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline != Clock::time_point{} && it->second.deadline <= now) {
                expired.push_back(std::move(it->second.answer));
                --timed_;
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Goes false once no request with a deadline is left; the next one made then starts a new
        // sweep.
        sweeping_ = timed_ > 0 && !stopped_.load(std::memory_order_acquire);
    }
    // Run unlocked, as an answer may make a new request.
    for (auto& answer : expired) answer(408, {});
    util::LockGuard lk(mu_);
    // Read again, since an answer above may have made a timed request and set it. That request's
    // posted start then resets the timer, which cancels the wait begun here, so one chain of
    // sweeps remains.
    if (!sweeping_) return;
    sweepTimer_->expires_after(std::chrono::milliseconds(100));
    sweepTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->sweepRequests();
    });
}

// An unknown or already answered token is ignored. An answer already taken out by answered() or
// sweepRequests() on the link's thread may still run after this returns.
void NatsLink::CancelRequest(uint64_t token) {
    util::LockGuard lk(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return;
    if (it->second.deadline != Clock::time_point{}) --timed_;
    pending_.erase(it);
}

void NatsLink::answered(std::string_view subject, int status, std::string_view payload) {
    uint64_t token = 0;
    // `subject` must begin with inbox_, as OnMsg has checked. A remainder that is not a number is
    // ignored.
    if (!number(subject.substr(inbox_.size()), token)) return;
    AnswerFn answer;
    {
        util::LockGuard lk(mu_);
        auto it = pending_.find(token);
        if (it == pending_.end()) return;  // given up on
        answer = std::move(it->second.answer);
        if (it->second.deadline != Clock::time_point{}) --timed_;
        // Erased at the first answer, so later answers to the same request find nothing.
        pending_.erase(it);
    }
    answer(status, payload);
}

uint64_t NatsLink::Subscribe(std::string subject) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    const uint64_t sid = ++nextSid_;
    // Sending and recording happen under one lock, so a handshake at the same time either finds
    // the sid in subs_ or has already set conn_. While the link is down it is recorded alone.
    if (conn_) (void)send("SUB " + subject + " " + std::to_string(sid) + "\r\n");
    subs_.emplace(sid, std::move(subject));
    return sid;
}

uint64_t NatsLink::SubscribeOnce(std::string_view subject, uint64_t* on) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    // Drawn from the same counter as Subscribe, so the two kinds cannot share a sid on a
    // connection. It is returned even if nothing was sent; `*on` tells which.
    const uint64_t sid = ++nextSid_;
    *on = 0;
    if (!conn_) return sid;
    std::string line;
    line.reserve(subject.size() + 32);
    line.append("SUB ").append(subject).append(" ").append(std::to_string(sid)).append("\r\n");
    if (send(line)) *on = connections_;
    return sid;
}

void NatsLink::UnsubscribeOnce(uint64_t sid, uint64_t on) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    // On a later connection there is nothing to undo, as the subscription went with the old one.
    // An `on` of 0 matches no connection, since they count from 1.
    if (conn_ && on == connections_) (void)send("UNSUB " + std::to_string(sid) + "\r\n");
}

uint64_t NatsLink::Connection() const {
    util::LockGuard lk(mu_);
    return conn_ ? connections_ : 0;
}

void NatsLink::Unsubscribe(uint64_t sid) {
    net::NoDrainWait noWait;
    util::LockGuard lk(mu_);
    // Erased first, so a reconnect does not renew it. Sids from SubscribeOnce are not in subs_ and
    // send nothing here.
    if (subs_.erase(sid) == 0) return;
    if (conn_) (void)send("UNSUB " + std::to_string(sid) + "\r\n");
}

void NatsLink::Fence(std::function<void()> then) {
    {
        net::NoDrainWait noWait;
        util::LockGuard lk(mu_);
        // While the fences of a lost connection are running, a new one queues behind them without
        // a PING; lost() picks it up.
        if (conn_ || draining_) {
            fences_.push_back({Clock::now(), std::move(then)});
            if (conn_) (void)send("PING\r\n");
            return;
        }
    }
    // Runs on the caller's own thread, after mu_ is released.
    then();
}

void NatsLink::resumed() {
    paused_.store(false, std::memory_order_release);
    // The PINGs' answers were left unread meanwhile: they count from now.
    const auto now = Clock::now();
    util::LockGuard lk(mu_);
    // Without this, a PING sent just before a pause of 4 s would look 4 s old at the next tick
    // and, with the 2 s timeout, bring down a working connection.
    for (auto& f : fences_) f.sent = now;
}

uint64_t NatsLink::TakeDropped() {
    util::LockGuard lk(mu_);
    // Read and zeroed in one locked step, so a drop is not reported twice. handshakeDone empties
    // the same counter when it logs the count.
    return std::exchange(dropped_, 0);
}

}  // namespace quro::cluster
