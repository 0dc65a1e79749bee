/*
 * Carries one connection's bytes: a single read target on the way in, and two swapped buffers on
 * the way out. Senders append to pending_ under outMu_, and the one that finds no write active
 * starts it; startWrite and onWritten then alternate until pending_ is empty. Senders that find
 * too much pending either block on gDrained or register a callback with WhenDrained. Close stops
 * reading but gives queued output a bounded time to leave. Callbacks are run after outMu_ is
 * released, since they may call back into the connection.
 */
#include "net/conn.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/deadline_sweeper.hpp"

namespace quro::net {
namespace {

thread_local bool tIoThread = false;
// While true, enqueue goes past kMaxPending on this thread instead of blocking.
thread_local bool tNoDrainWait = false;

constexpr auto kLinger = std::chrono::seconds(5);

// Writers waiting for a connection's output to drain; rare (slow readers),
// so one condition variable serves every connection.
std::condition_variable_any gDrained;

// Emptied output buffers kept for reuse on this thread; one that grew large
// for a burst gives its memory back instead.
constexpr size_t kSpareBuffers = 64;
// With 64 spares, a thread keeps at most 64 * 64 KiB = 4 MiB of idle buffers.
constexpr size_t kMaxSpareCapacity = 64 * 1024;
thread_local std::vector<std::unique_ptr<std::string>> tSpareBuffers;

}  // namespace

// Uses the calling thread's spares, so a buffer may be taken on one thread and given back on
// another.
Conn::Buffer Conn::takeBuffer() {
    if (tSpareBuffers.empty()) return std::make_unique<std::string>();
    Buffer b = std::move(tSpareBuffers.back());
    tSpareBuffers.pop_back();
    return b;
}

// Leaves b null whether the buffer is kept or freed; a null b is accepted.
void Conn::giveBuffer(Buffer& b) {
    if (!b) return;
    b->clear();
    if (b->capacity() <= kMaxSpareCapacity && tSpareBuffers.size() < kSpareBuffers)
        tSpareBuffers.push_back(std::move(b));
    b.reset();
}

// Per-thread read buffer: a connection holds no read buffer of its own while
// it waits for data.
std::span<uint8_t> Conn::ScratchBuffer() {
    // On the heap, and only in threads that read: a thread-local array would
    // cost every thread of the process its size.
    static thread_local std::unique_ptr<uint8_t[]> buf;
    constexpr size_t kSize = 64 * 1024;
    if (!buf) buf.reset(new uint8_t[kSize]);
    // Every connection read on this thread shares these bytes, and the next read overwrites them:
    // a read target must copy what it wants to keep.
    return {buf.get(), kSize};
}

namespace {
std::atomic<const ConnRoom*> gProcessRoom{nullptr};
}  // namespace

// SetProcessRoom must have been called before, as the pointer is dereferenced unchecked.
const ConnRoom& ProcessRoom() { return *gProcessRoom.load(std::memory_order_acquire); }

void SetProcessRoom(const ConnRoom* room) {
    const ConnRoom* none = nullptr;
    // When the exchange fails, none receives the room already set, so setting the same room again
    // is accepted and a different one throws.
    if (gProcessRoom.compare_exchange_strong(none, room, std::memory_order_acq_rel) || none == room) return;
    throw std::logic_error("connections of one process have one room");
}

void MarkIoThread() { tIoThread = true; }
bool OnIoThread() { return tIoThread; }

namespace {
thread_local std::optional<Executor> tIoExecutor;
}  // namespace

void MarkIoThread(const Executor& ex) {
    tIoThread = true;
    tIoExecutor.emplace(ex);
}

// Null unless this thread was marked through the overload that takes an executor.
const Executor* IoExecutor() { return tIoExecutor ? &*tIoExecutor : nullptr; }

// Saving the previous value lets these objects nest. The flag is thread-local, so destroy the
// object on the thread that made it.
NoDrainWait::NoDrainWait() : prev_(tNoDrainWait) { tNoDrainWait = true; }
NoDrainWait::~NoDrainWait() { tNoDrainWait = prev_; }

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    // A peer with a v4-mapped IPv6 address is shown as plain IPv4, so it has the same text on IPv4
    // and dual-stack listeners.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// Cuts at the last colon: "broker:1883" gives "broker". An IPv6 address must come with brackets
// and port, as EndpointText writes it, or its last group is taken for the port. The result points
// into addr.
std::string_view HostPart(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return addr;
    auto host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string HostOf(std::string_view addr) { return std::string(HostPart(addr)); }

void Conn::Read(std::shared_ptr<ReadTarget> target) {
    readTarget_ = std::move(target);
    readSome();
}

void Conn::completeRead(boost::system::error_code ec, std::span<const uint8_t> data) {
    // Taking the target out first makes each Read complete at most once, and lets OnRead call Read
    // again.
    auto target = std::move(readTarget_);
    if (!target) return;
    if (!ec && data.empty()) ec = asio::error::eof;
    if (!ec) {
        target->OnRead(Error(), data);
        return;
    }
    Error err;
    const std::string where = "reading from " + RemoteAddr() + ": ";
    // A cancelled read may look like an ordinary end of stream, so the connection's own reasons
    // are checked before ec.
    if (timedOut_)
        err = MakeError(where + "no data before the read deadline");
    else if (Closed())
        err = ClosedReadError();
    else if (ec == asio::error::eof)
        err = MakeError(Errc::Eof, "EOF");
    else
        err = MakeError(where + ec.message());
    target->OnRead(err, {});
}

void Conn::failRead(Error err) {
    auto target = std::move(readTarget_);
    if (target) target->OnRead(Closed() ? ClosedReadError() : err, {});
}

Error Conn::ClosedReadError() const {
    return MakeError("reading from " + RemoteAddr() + ": the connection was closed by the broker");
}

// A timeout of zero or less turns the deadline off. The sweeper is joined once, on first use, and
// gets a weak pointer; this needs the connection to be owned by a shared_ptr already.
void Conn::SetReadDeadline(std::chrono::steady_clock::duration timeout) {
    if (timeout.count() <= 0) {
        deadline_.store(0, std::memory_order_relaxed);
        return;
    }
    deadline_.store(SteadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                    std::memory_order_relaxed);
    if (!deadlineRegistered_) {
        deadlineRegistered_ = true;
        DeadlineSweeper::Get().Add(weak_from_this());
    }
}

// Does not call the target itself: cancelReads wakes the pending read, and completeRead then
// reports the timeout because timedOut_ is set. Without a pending read an expired deadline has no
// effect.
void Conn::checkDeadline() {
    int64_t d = deadline();
    if (d == 0 || d > SteadyNs() || !readTarget_) return;
    timedOut_ = true;
    cancelReads();
}

Error Conn::Send(std::string_view bytes, size_t idOffset, uint16_t id) {
    uint8_t prefix[kMaxPacketPrefix];
    const size_t np = packetPrefix(bytes.size(), prefix);
    return enqueue({reinterpret_cast<const char*>(prefix), np}, bytes, idOffset, id);
}

// npos as the offset means that no message id is written in.
Error Conn::sendRaw(std::string_view bytes) { return enqueue({}, bytes, std::string_view::npos, 0); }

// Prefix and bytes are appended under one lock, so packets sent from several threads never
// interleave. Success means queued, not sent.
Error Conn::enqueue(std::string_view prefix, std::string_view bytes, size_t idOffset, uint16_t id) {
    const bool io = OnIoThread();
    util::UniqueLock lk(outMu_);
    // An I/O thread must not block here, as it may be the one that has to drain this output.
    if (!io && !tNoDrainWait && !Closed() && pendingSize() > kMaxPending) {
        ++waitingWriters_;
        bool drained = gDrained.wait_for(lk.native(), kMaxWriteStall,
                                         [&]() REQUIRES(outMu_) { return Closed() || pendingSize() <= kMaxPending; });
        --waitingWriters_;
        if (!drained) {
            // Close takes outMu_ itself.
            lk.unlock();
            Close();
            return MakeError("writing to " + RemoteAddr() + ": the peer read nothing for " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kMaxWriteStall).count()) +
                             " s");
        }
    }
    // Checked after the wait, which also ends when the connection is closed.
    if (Closed()) return MakeError("writing to " + RemoteAddr() + ": the connection is closed");
    if (!pending_) pending_ = takeBuffer();
    std::string& out = *pending_;
    out.append(prefix);
    const size_t at = out.size();
    out.append(bytes);
    // The id is written into the queued copy, so the caller's bytes can serve other recipients.
    // With a 2-byte prefix in an empty buffer and idOffset 5, it lands in out[7] and out[8].
    if (idOffset != std::string_view::npos && idOffset + 2 <= bytes.size()) {
        out[at + idOffset] = static_cast<char>(id >> 8);
        out[at + idOffset + 1] = static_cast<char>(id & 0xFF);
    }
    WriteBatch* batch = io ? WriteBatch::Current() : nullptr;
    const bool over = batch && out.size() > kMaxPending;
    // Read and set under the lock, so only one sender starts the write; the others just leave
    // their bytes in pending_.
    const bool start = !writeActive_;
    writeActive_ = true;
    lk.unlock();
    if (over) {
        auto& st = batch->stalled_;
        if (std::find_if(st.begin(), st.end(), [this](const auto& c) { return c.get() == this; }) == st.end())
            st.push_back(shared_from_this());
    }
    if (start) {
        if (batch)
            batch->toFlush_.push_back(shared_from_this());
        else
            asio::post(executor(), [self = shared_from_this()] { self->startWrite(); });
    }
    return {};
}

// Tries to send on the calling thread, which saves a trip through the executor when the socket
// takes everything. Anything else is passed on to startWrite.
void Conn::flushNow() {
    util::UniqueLock lk(outMu_);
    // The write is marked active and none is in flight: this is the only
    // writer, and the socket stays open until the connection is closed.
    if (!Closed() && pendingSize() > 0) {
        size_t n = 0;
        boost::system::error_code ec;
        if (writeNow(*pending_, n, ec) && !ec) {
            if (n == pending_->size()) {
                giveBuffer(pending_);
                writeActive_ = false;
                auto done = drainedLocked();
                bool waiters = waitingWriters_ > 0;
                lk.unlock();
                if (waiters) gDrained.notify_all();
                for (auto& d : done) d();
                return;
            }
            // If 4,000 of 10,000 bytes were taken, the last 6,000 stay and go out first in the
            // next write.
            pending_->erase(0, n);
        }
        // The rest, or the error, is for the executor's write to deal with.
    }
    lk.unlock();
    if (executor().running_in_this_thread())
        startWrite();
    else
        asio::post(executor(), [self = shared_from_this()] { self->startWrite(); });
}

// Call with outMu_ held and run the result after releasing it. Once the connection is closed the
// callbacks are handed out whatever is pending, so that none is left waiting.
std::vector<std::function<void()>> Conn::drainedLocked() {
    if (!drain_ || drain_->waiters.empty() || (!Closed() && pendingSize() > kMaxPending)) return {};
    return std::exchange(drain_->waiters, {});
}

// Runs done at once on the calling thread if there is room, otherwise later on the thread that
// drains or closes the connection.
void Conn::WhenDrained(std::function<void()> done) {
    util::UniqueLock lk(outMu_);
    if (Closed() || pendingSize() <= kMaxPending) {
        lk.unlock();
        done();
        return;
    }
    if (!drain_) drain_ = std::make_unique<DrainWait>();
    // Only the first waiter of a group sets the time; later ones do not extend the peer's
    // allowance.
    if (drain_->waiters.empty()) drain_->since = std::chrono::steady_clock::now();
    drain_->waiters.push_back(std::move(done));
    if (drain_->timerArmed) return;
    drain_->timerArmed = true;
    lk.unlock();
    armDrainTimer();
}

void Conn::armDrainTimer() {
    auto t = std::make_shared<asio::steady_timer>(executor());
    {
        util::LockGuard lk(outMu_);
        t->expires_at(drain_->since + kMaxWriteStall);  // made before the timer was armed
    }
    t->async_wait([self = shared_from_this(), t](boost::system::error_code) {
        util::UniqueLock lk(self->outMu_);
        DrainWait& d = *self->drain_;
        if (d.waiters.empty()) {
            d.timerArmed = false;
            return;
        }
        // The waiters this timer was armed for have drained and newer ones moved since forward, so
        // wait for the rest of their time.
        if (std::chrono::steady_clock::now() < d.since + kMaxWriteStall) {
            lk.unlock();
            self->armDrainTimer();
            return;
        }
        // Nothing drained for the whole wait: give the peer up.
        d.timerArmed = false;
        lk.unlock();
        self->Close();
    });
}

void Conn::startWrite() {
    std::vector<std::function<void()>> done;
    {
        util::LockGuard lk(outMu_);
        // asyncWrite needs writing_ to stay unchanged until it completes; new output goes to the
        // other buffer meanwhile.
        std::swap(writing_, pending_);
        if (!writing_) writing_ = takeBuffer();
        // The swap made room in pending_, so these can go on before the bytes have left.
        done = drainedLocked();
    }
    for (auto& d : done) d();
    asyncWrite(*writing_, [self = shared_from_this()](boost::system::error_code ec) { self->onWritten(ec); });
}

void Conn::onWritten(boost::system::error_code ec) {
    util::UniqueLock lk(outMu_);
    writing_->clear();
    if (ec) {
        giveBuffer(writing_);
        // The peer is gone: no more output, and the reader learns of it.
        closed_.store(true, std::memory_order_release);
        giveBuffer(pending_);
        writeActive_ = false;
        bool waiters = waitingWriters_ > 0;
        auto done = drainedLocked();
        lk.unlock();
        if (waiters) gDrained.notify_all();
        for (auto& d : done) d();
        cancelReads();
        // transportClosed_ keeps closeTransport to a single call among this path, the normal end
        // of writing, Close and its linger timer.
        if (!transportClosed_) {
            transportClosed_ = true;
            closeTransport();
        }
        return;
    }
    bool waiters = waitingWriters_ > 0;
    // Output arrived during the write. writeActive_ stays true, so no sender starts a second write
    // alongside this one.
    if (pendingSize() > 0) {
        lk.unlock();
        if (waiters) gDrained.notify_all();
        startWrite();
        return;
    }
    writeActive_ = false;
    // An idle connection holds no output buffers.
    giveBuffer(writing_);
    giveBuffer(pending_);
    // Close was called while output was still leaving; finish now rather than wait for the linger
    // timer.
    bool closeNow = closeAfterWrite_;
    lk.unlock();
    if (waiters) gDrained.notify_all();
    if (closeNow && !transportClosed_) {
        transportClosed_ = true;
        closeTransport();
    }
}

void Conn::Close() {
    bool waiters;
    std::vector<std::function<void()>> done;
    {
        util::LockGuard lk(outMu_);
        // After a write error closed_ is already true but closeAfterWrite_ is not, so the first
        // Close still does its work and later ones return here.
        if (Closed() && closeAfterWrite_) return;
        closed_.store(true, std::memory_order_release);
        closeAfterWrite_ = true;
        waiters = waitingWriters_ > 0;
        done = drainedLocked();
    }
    if (waiters) gDrained.notify_all();
    for (auto& d : done) d();
    asio::post(executor(), [self = shared_from_this()] {
        self->cancelReads();
        self->deadline_.store(0, std::memory_order_relaxed);
        bool active;
        {
            util::LockGuard lk(self->outMu_);
            active = self->writeActive_;
        }
        // No output can be added once closed_ is set, so an inactive writer means that nothing is
        // left to send.
        if (!active) {
            if (!self->transportClosed_) {
                self->transportClosed_ = true;
                self->closeTransport();
            }
            return;
        }
        // Give queued output a bounded time to leave, then close regardless.
        auto t = std::make_shared<asio::steady_timer>(self->executor(), kLinger);
        t->async_wait([self, t](boost::system::error_code) {
            if (!self->transportClosed_) {
                self->transportClosed_ = true;
                self->closeTransport();
            }
        });
    });
}

// Drops the read target and the drain callbacks without calling them. The callbacks are swapped
// into a local, so whatever they own is destroyed after the lock is released.
void Conn::Abandon() {
    std::vector<std::function<void()>> waiters;
    {
        util::LockGuard lk(outMu_);
        closed_.store(true, std::memory_order_release);
        if (drain_) waiters.swap(drain_->waiters);
    }
    readTarget_.reset();
}

std::string PrepareAccepted(Socket& sock) {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    auto ep = sock.remote_endpoint(ec);
    return ec ? std::string("unknown") : EndpointText(ep);
}

std::string LocalText(const Socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.local_endpoint(ec);
    return ec ? std::string("unknown") : EndpointText(ep);
}

// remote_ is computed from sock_, so sock_ must be declared first in the class.
TcpConn::TcpConn(Socket sock) : sock_(std::move(sock)), remote_(PrepareAccepted(sock_)) {}

std::string TcpConn::LocalAddr() const { return LocalText(sock_); }

void TcpConn::readSome() {
    sock_.async_wait(asio::ip::tcp::socket::wait_read,
                     // The read target keeps the connection alive until the read completes.
                     IdleWaitHandler([c = this](boost::system::error_code ec) {
                         if (ec) {
                             c->completeRead(ec, {});
                             return;
                         }
                         auto buf = ScratchBuffer();
                         size_t n = c->sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
                         // Woken without data: the target is still in place, so just wait again.
                         if (ec == asio::error::would_block || ec == asio::error::try_again) {
                             c->readSome();
                             return;
                         }
                         c->received(ec, buf.first(ec ? 0 : n));
                     }));
}

// data must stay valid until done runs; binding the executor makes done run there.
void TcpConn::asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) {
    asio::async_write(
        sock_, asio::buffer(data.data(), data.size()),
        asio::bind_executor(executor(), [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); }));
}

// True with written at 0 and no error means that the socket is full for now. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of a SIGPIPE.
bool TcpConn::writeNow(std::string_view data, size_t& written, boost::system::error_code& ec) {
    written = 0;
    for (;;) {
        ssize_t r = ::send(sock_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
            written = static_cast<size_t>(r);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ec = boost::system::error_code(errno, boost::system::system_category());
        return true;
    }
}

void TcpConn::cancelReads() {
    // Shutting down the receive side wakes a waiting reader without touching
    // output still being written.
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
}

void TcpConn::closeTransport() {
    boost::system::error_code ec;
    // The overloads taking ec do not throw, for instance when the peer has already disconnected.
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace quro::net
