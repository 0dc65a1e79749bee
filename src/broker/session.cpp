#include "broker/session.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "broker/handlers.hpp"

namespace quro::broker {

namespace lg = quro::logger;

namespace {

// What the broker keeps per connection, in the room allocated with it: the
// session, made as soon as the connection is taken over, and room for the
// client record, made by the session once the CONNECT is accepted.
struct Room {
    alignas(Session) unsigned char session[sizeof(Session)];
    alignas(Client) unsigned char client[sizeof(Client)];
};

void releaseRoom(void* p) { std::launder(reinterpret_cast<Session*>(static_cast<Room*>(p)->session))->~Session(); }

static_assert(alignof(Room) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
constexpr net::ConnRoom kRoom{sizeof(Room), &releaseRoom};

Room& roomOf(Conn& conn) {
    void* r = conn.Room();
    if (!r) throw std::logic_error("a connection without room for its session");
    return *static_cast<Room*>(r);
}

}  // namespace

const net::ConnRoom* SessionRoom() { return &kRoom; }

Conn& Client::home() const {
    const char* room = reinterpret_cast<const char*>(this) - offsetof(Room, client);
    return *std::launder(reinterpret_cast<const Session*>(room))->conn_;
}

std::shared_ptr<Session> MakeSession(Broker& b, Conn& conn) {
    return (::new (roomOf(conn).session) Session(b, conn))->shared_from_this();
}

std::shared_ptr<Client> MakeClient(Broker* b, Conn& conn, info inf) {
    Room& r = roomOf(conn);
    auto* s = std::launder(reinterpret_cast<Session*>(r.session));
    if (s->clientMade_) throw std::logic_error("a second client record for one connection");
    auto* c = ::new (r.client) Client(b, std::move(inf));
    s->clientMade_ = true;
    return c->shared_from_this();
}

Session::Session(Broker& b, Conn& conn)
    : b_(b),
      conn_(&conn),
      dec_(std::min(mqtt::kMaxConnectPacket, b.MaxPacket())),
      inline_(b.ProcessesInline()),
      inlineHandshake_(b.HandshakesInline()) {
    conn.DeadlinesListed();
    b_.sessions().Add(this);
}

Session::~Session() {
    b_.sessions().Remove(this);
    if (clientMade_) std::launder(reinterpret_cast<Client*>(reinterpret_cast<Room*>(this)->client))->~Client();
}

void Session::Abandon() { conn_->Abandon(); }

void SessionList::Add(Session* s) {
    util::LockGuard lk(mu_);
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
}

void SessionList::Remove(Session* s) {
    util::LockGuard lk(mu_);
    if (s->prev_)
        s->prev_->next_ = s->next_;
    else
        head_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
}

void SessionList::Due(int64_t now, std::vector<std::shared_ptr<Conn>>& due) {
    util::LockGuard lk(mu_);
    // A session in the list has its connection: the session leaves the list
    // before the connection is destroyed.
    for (Session* s = head_; s; s = s->next_) {
        const int64_t d = s->conn_->deadline();
        if (d == 0 || d > now) continue;
        if (auto c = s->conn_->weak_from_this().lock()) due.push_back(std::move(c));
    }
}

void SessionList::AbandonAll() {
    std::vector<std::shared_ptr<Session>> live;
    {
        util::LockGuard lk(mu_);
        for (Session* s = head_; s; s = s->next_)
            if (auto c = s->conn_->weak_from_this().lock()) live.emplace_back(std::move(c), s);
    }
    for (auto& s : live) s->Abandon();
}

template <class F>
void Session::runBatch(F&& f) {
    WriteBatch batch;
    f();
    batch.Flush();
    if (state_ == State::StallNoted) {
        state_ = State::WaitingDrain;
        waitDrain(batch.TakeStalled());
    }
}

void Session::waitDrain(std::vector<std::shared_ptr<Conn>> stalled) {
    auto self = shared_from_this();
    auto resume = [self] {
        asio::post(self->conn_->executor(), [self] {
            self->runBatch([&] {
                self->state_ = State::Running;
                self->readLoop();
            });
        });
    };
    if (stalled.empty()) return resume();
    auto left = std::make_shared<std::atomic<size_t>>(stalled.size());
    for (auto& c : stalled)
        c->WhenDrained([left, resume] {
            if (left->fetch_sub(1) == 1) resume();
        });
}

void Session::Start() {
    // The first packet must come within the connect time limit and be no
    // larger than any CONNECT can be.
    conn_->SetReadDeadline(b_.timing().connectTimeout);
    state_ = State::Reading;
    conn_->Read(shared_from_this());
}

void Session::OnRead(const Error& err, std::span<const uint8_t> data) {
    state_ = State::Running;
    // Everything this read leads to leaves in one write per connection.
    runBatch([&] {
        if (client_)
            onData(err, data);
        else
            onHandshakeData(err, data);
    });
}

void Session::onHandshakeData(const Error& readErr, std::span<const uint8_t> data) {
    Error err = readErr;
    std::optional<mqtt::Packet> first;
    if (!err) {
        err = dec_.Feed(data, [&](mqtt::Packet&& p) {
            first = std::move(p);
            return false;
        });
    }
    if (!err && !first) {
        state_ = State::Reading;
        conn_->Read(shared_from_this());  // the deadline set at the start still runs
        return;
    }
    conn_->SetReadDeadline({});
    const auto& log = b_.log();
    if (err) {
        log.Error("读取连接数据包错误", {lg::Err(err.text())});
        conn_->Close();
        return;
    }
    auto* connect = std::get_if<mqtt::Connect>(&*first);
    if (!connect) {
        log.Error("收到的消息不是Connect");
        conn_->Close();
        return;
    }
    onConnect(std::move(*connect));
}

void Session::onConnect(mqtt::Connect c) {
    if (!CheckConnect(b_, *conn_, c)) return;  // refused; the connection is closed
    if (inlineHandshake_) {
        // Nothing on the way can block: accept right here, one handshake
        // per client id at a time.
        std::shared_ptr<Client> client;
        bool pending = false;
        {
            util::LockGuard lk(b_.HandshakeLock(c.clientId));
            client = AcceptConnect(b_, *conn_, c, &pending, [self = shared_from_this()](std::shared_ptr<Client> cl) {
                self->runBatch([&] { self->onAccepted(std::move(cl)); });
            });
        }
        // In a cluster, the other nodes' answer to the claim of the id
        // resumes the session.
        if (pending) return;
        onAccepted(std::move(client));
        return;
    }
    // The authenticator may block, and take-over must be one step per client
    // id: both run on the client id's lane, in order with everything else of
    // that id. The connection is not read meanwhile.
    blocked().cid = c.clientId;
    blocked().task = [self = shared_from_this(), c = std::move(c)] {
        auto client = AcceptConnect(self->b_, *self->conn_, c);
        asio::post(self->conn_->executor(),
                   [self, client = std::move(client)]() mutable { self->onAccepted(std::move(client)); });
    };
    flushBlocked();
}

void Session::onAccepted(std::shared_ptr<Client> client) {
    if (blocked_) blocked_->cid = std::string();
    if (!client) return;  // refused; the connection is closed
    client_ = client.get();
    dec_.SetMaxPacket(b_.MaxPacket());
    readLoop();
}

bool Session::flushBlocked() {
    // One wake-up at a time: the loop resumes from it, once.
    if (waiting()) return false;
    if (!hasBlocked()) return true;
    if ((inline_ && (client_ || inlineHandshake_)) || blockedHere_) {
        auto task = std::move(blocked_->task);
        blocked_->task = nullptr;
        blockedHere_ = false;
        task();
        // A peer this packet wrote to has more output pending than allowed:
        // read no more until it drains, as a blocking write would.
        auto* batch = WriteBatch::Current();
        if (batch && batch->HasStalled() && !ending()) {
            state_ = State::StallNoted;
            return false;
        }
        return true;
    }
    // During the handshake the key is the CONNECT's client id.
    const std::string& cid = client_ ? client_->info.clientID : blocked_->cid;
    auto& pool = b_.workerPool();
    for (;;) {
        if (pool.TrySubmit(cid, blocked_->task)) {
            blocked_->task = nullptr;
            return true;
        }
        auto self = shared_from_this();
        if (pool.NotifyWhenSpace(cid, [self] {
                asio::post(self->conn_->executor(), [self] {
                    self->state_ = self->state_ == State::EndingWaitingLane ? State::Ending : State::Running;
                    if (!self->client_) {
                        self->flushBlocked();
                    } else {
                        self->readLoop();
                    }
                });
            })) {
            state_ = ending() ? State::EndingWaitingLane : State::WaitingLane;
            return false;
        }
    }
}

bool Session::onPacket(mqtt::Packet&& p) {
    const auto& log = b_.log();
    if (log.Enabled(lg::Level::Debug)) log.Debug(std::string("连接类型") + std::string(conn_->Kind()));
    if (std::holds_alternative<mqtt::Disconnect>(p)) {
        // A DISCONNECT from the client: no will, and the loop ends.
        client_->ClearWill();
        client_->Cancel();
        state_ = State::Ending;
    }
    if (inline_) {
        blocked().task = [b = &b_, c = client_->shared_from_this(), p = std::move(p)] { Dispatch(*b, Message{c, p}); };
    } else if (auto pre = client_->LaneIdle() ? b_.PrecheckNow(*client_, p) : std::nullopt) {
        // Nothing on the way can wait: handled here, like a broker without
        // plug-ins does, in order since nothing of this client is on the lane.
        blocked().task = [b = &b_, c = client_->shared_from_this(), p = std::move(p), pre = *pre] {
            Dispatch(*b, Message{c, p}, &pre);
        };
        blockedHere_ = true;
    } else {
        client_->LaneQueued();
        blocked().task = [b = &b_, c = client_->shared_from_this(), p = std::move(p)] {
            Dispatch(*b, Message{c, p});
            c->LaneDone();
        };
    }
    if (!flushBlocked()) return false;
    return !ending();
}

void Session::readLoop() {
    for (;;) {
        if (!flushBlocked()) return;  // resumed when the lane has room
        if (ending()) return end();
        if (client_->Canceled()) {
            // Closed by the broker: a take-over, a disconnect by id, a packet
            // that failed its checks. A read in progress now fails on the
            // closed connection and ends the loop; with none, the loop ends
            // here the same way.
            if (state_ == State::Reading) return;
            b_.log().Error("读取数据包错误",
                           {lg::Err(conn_->ClosedReadError().text()), lg::String("ClientID", client_->info.clientID)});
            endWithDisconnect();
            continue;
        }
        // Whole packets already buffered go first.
        Error derr = dec_.Feed({}, [this](mqtt::Packet&& p) { return onPacket(std::move(p)); });
        if (derr) {
            b_.log().Error("读取数据包错误", {lg::Err(derr.text()), lg::String("ClientID", client_->info.clientID)});
            endWithDisconnect();
            continue;
        }
        if (hasBlocked() || ending() || waiting() || client_->Canceled()) continue;
        break;
    }
    if (client_->info.keepalive > 0)
        conn_->SetReadDeadline(std::chrono::milliseconds(static_cast<int64_t>(client_->info.keepalive) * 1500));
    dec_.Shrink();
    if (blocked_ && !blocked_->task) blocked_.reset();
    // Never two reads at once (a TLS stream cannot take them).
    if (state_ == State::Reading) return;
    state_ = State::Reading;
    conn_->Read(shared_from_this());
}

void Session::onData(const Error& err, std::span<const uint8_t> data) {
    if (err) {
        if (err.code() != Errc::Eof)
            b_.log().Error("读取数据包错误", {lg::Err(err.text()), lg::String("ClientID", client_->info.clientID)});
        endWithDisconnect();
        readLoop();
        return;
    }
    Error derr = dec_.Feed(data, [this](mqtt::Packet&& p) { return onPacket(std::move(p)); });
    if (derr) {
        b_.log().Error("读取数据包错误", {lg::Err(derr.text()), lg::String("ClientID", client_->info.clientID)});
        endWithDisconnect();
    }
    readLoop();
}

void Session::endWithDisconnect() {
    state_ = State::Ending;
    // The loop's last work item, on the lane: tears the client down as a
    // lost connection does (its will is sent). A packet decoded before may
    // still wait for room: it goes first, in the same item.
    auto last = [b = &b_, c = client_->shared_from_this()] {
        Dispatch(*b, Message{c, mqtt::Packet(mqtt::Disconnect{})});
    };
    if (hasBlocked()) {
        blocked_->task = [first = std::move(blocked_->task), last] {
            first();
            last();
        };
    } else {
        blocked().task = last;
    }
    blockedHere_ = false;
}

void Session::end() {
    conn_->SetReadDeadline({});
    conn_->ReadLoopEnded();
}

}  // namespace quro::broker
