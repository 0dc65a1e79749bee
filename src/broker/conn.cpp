/*
 * Carries bytes to and from a peer while the derived transport supplies the raw read, write and
 * shutdown steps. Senders append to a pending buffer under outMu_; a strand-bound loop swaps it
 * with the writing buffer, sends it, and repeats until nothing is pending. Reads hand data or a
 * worded error to the caller's handler. Closing marks the connection closed at once, but the
 * transport stays open for a bounded time so queued output can leave.
 */
#include "broker/conn.hpp"

#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quro::broker {
namespace {

// Tells Send whether it may block. A thread that runs completion handlers must not, since it may
// be the one needed to drain the buffer.
thread_local bool tIoThread = false;

constexpr auto kLinger = std::chrono::seconds(5);

}  // namespace

// Per-thread read buffer: a connection holds no read buffer of its own while
// it waits for data.
std::span<uint8_t> Conn::ScratchBuffer() {
    // Shared by the connections read on this thread, so a span into it is valid only until the
    // next read here; a handler must copy what it keeps.
    static thread_local std::array<uint8_t, 64 * 1024> buf;
    return buf;
}

void MarkIoThread() { tIoThread = true; }
bool OnIoThread() { return tIoThread; }

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string HostOf(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::string(addr);
    auto host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

void Conn::Read(ReadHandler handler) {
    readSome([self = shared_from_this(), h = std::move(handler)](boost::system::error_code ec,
                                                                 std::span<const uint8_t> data) {
        if (!ec && data.empty()) ec = asio::error::eof;
        if (!ec) {
            h(Error(), data);
            return;
        }
        Error err;
        const std::string where = "read tcp " + self->LocalAddr() + "->" + self->RemoteAddr() + ": ";
        // A timeout or a local close wakes the reader by shutting down the receive side, which by
        // itself looks like an end of stream. These two tests must therefore come before the eof
        // test to report the real cause.
        if (self->timedOut_)
            err = MakeError(where + "i/o timeout");
        else if (self->Closed())
            err = MakeError(where + "use of closed network connection");
        else if (ec == asio::error::eof)
            err = MakeError("EOF");
        else
            err = MakeError(where + ec.message());
        h(err, {});
    });
}

// Replaces the earlier deadline; a zero or negative timeout just removes it. The timer holds a
// weak pointer, so a pending deadline does not keep the connection alive.
void Conn::SetReadDeadline(std::chrono::steady_clock::duration timeout) {
    deadline_.cancel();
    if (timeout.count() <= 0) return;
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = self.lock()) {
            c->timedOut_ = true;
            c->cancelReads();
        }
    });
}

Error Conn::Send(std::string_view bytes, size_t idOffset, uint16_t id) {
    std::unique_lock lk(outMu_);
    // The limit is tested before appending, so the buffer can pass kMaxPending by the size of a
    // message. Closed() is part of the condition so that a close releases blocked senders.
    if (!OnIoThread())
        drained_.wait(lk, [&] { return Closed() || pending_.size() <= kMaxPending; });
    if (Closed()) return MakeError("use of closed network connection");
    const size_t at = pending_.size();
    pending_.append(bytes);
    // Writes the packet id, high byte first, into the queued copy: 0x1234 becomes 0x12, 0x34. The
    // caller's bytes stay untouched, so one encoding can serve many subscribers.
    if (idOffset != std::string_view::npos && idOffset + 2 <= bytes.size()) {
        pending_[at + idOffset] = static_cast<char>(id >> 8);
        pending_[at + idOffset + 1] = static_cast<char>(id & 0xFF);
    }
    // writeActive_ stays true from here until the loop runs dry, so at most one write is
    // outstanding. Later senders only append.
    if (!writeActive_) {
        writeActive_ = true;
        lk.unlock();
        asio::post(strand_, [self = shared_from_this()] { self->startWrite(); });
    }
    return {};
}

void Conn::startWrite() {
    {
        std::lock_guard lk(outMu_);
        // writing_ is empty here, so senders continue into an empty buffer. The write refers to
        // writing_ directly, which must not change until onWritten.
        writing_.swap(pending_);
    }
    asyncWrite(writing_, [self = shared_from_this()](boost::system::error_code ec) { self->onWritten(ec); });
}

void Conn::onWritten(boost::system::error_code ec) {
    std::unique_lock lk(outMu_);
    writing_.clear();
    // Gives back the memory of a large burst rather than keeping it for an idle connection.
    if (writing_.capacity() > 64 * 1024) std::string().swap(writing_);
    if (ec) {
        // The peer is gone: no more output, and the reader learns of it.
        closed_.store(true, std::memory_order_release);
        pending_.clear();
        writeActive_ = false;
        lk.unlock();
        drained_.notify_all();
        cancelReads();
        if (!transportClosed_) {
            transportClosed_ = true;
            closeTransport();
        }
        return;
    }
    if (!pending_.empty()) {
        // The lock can be dropped before restarting because writeActive_ is still true, which
        // stops Send from starting a second write.
        lk.unlock();
        drained_.notify_all();
        startWrite();
        return;
    }
    writeActive_ = false;
    if (pending_.capacity() > 64 * 1024) std::string().swap(pending_);
    bool closeNow = closeAfterWrite_;
    lk.unlock();
    drained_.notify_all();
    if (closeNow && !transportClosed_) {
        transportClosed_ = true;
        closeTransport();
    }
}

void Conn::Close() {
    {
        std::lock_guard lk(outMu_);
        // Only a repeated Close returns here. After a failed write closed_ is set but
        // closeAfterWrite_ is not, so a first Close still goes on to cancel the deadline.
        if (Closed() && closeAfterWrite_) return;
        closed_.store(true, std::memory_order_release);
        closeAfterWrite_ = true;
    }
    drained_.notify_all();
    asio::post(strand_, [self = shared_from_this()] {
        self->cancelReads();
        self->deadline_.cancel();
        bool active;
        {
            std::lock_guard lk(self->outMu_);
            // With a write in progress, onWritten closes the transport once the output has
            // drained; the timer below covers a peer that stops reading. transportClosed_ lets
            // just one of them do it.
            active = self->writeActive_;
        }
        if (!active) {
            if (!self->transportClosed_) {
                self->transportClosed_ = true;
                self->closeTransport();
            }
            return;
        }
        // Give queued output a bounded time to leave, then close regardless.
        auto t = std::make_shared<asio::steady_timer>(self->strand_, kLinger);
        // The handler owns both the timer and the connection, keeping them alive until the linger
        // time is over.
        t->async_wait([self, t](boost::system::error_code) {
            if (!self->transportClosed_) {
                self->transportClosed_ = true;
                self->closeTransport();
            }
        });
    });
}

TcpConn::TcpConn(asio::ip::tcp::socket sock, Strand strand) : Conn(std::move(strand)), sock_(std::move(sock)) {
    boost::system::error_code ec;
    // Needed by readSome: a wakeup without data must yield would_block instead of stalling the
    // thread.
    sock_.non_blocking(true, ec);
    // The addresses are stored as text now because a closed socket can no longer report them. A
    // peer that has already left gives "unknown".
    auto ep = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
    auto lep = sock_.local_endpoint(ec);
    local_ = ec ? std::string("unknown") : EndpointText(lep);
}

std::string TcpConn::LocalAddr() const { return local_; }

void TcpConn::readSome(RawHandler handler) {
    // Waits for readiness first and picks the buffer only when data is there, on the thread that
    // will use it.
    sock_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(strand(), [this, self = shared_from_this(),
                                                    h = std::move(handler)](boost::system::error_code ec) mutable {
                         if (ec) {
                             h(ec, {});
                             return;
                         }
                         auto buf = ScratchBuffer();
                         size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
                         if (ec == asio::error::would_block || ec == asio::error::try_again) {
                             // Nothing was there after all, so wait again with the same handler.
                             readSome(std::move(h));
                             return;
                         }
                         h(ec, std::span<const uint8_t>(buf.data(), ec ? 0 : n));
                     }));
}

void TcpConn::asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) {
    // Completes only when the whole buffer is sent or an error occurs, so onWritten never has a
    // partial write to resume.
    asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                      asio::bind_executor(strand(), [done = std::move(done)](boost::system::error_code ec, size_t) {
                          done(ec);
                      }));
}

void TcpConn::cancelReads() {
    // Shutting down the receive side wakes a waiting reader without touching
    // output still being written.
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
}

void TcpConn::closeTransport() {
    boost::system::error_code ec;
    // Errors are ignored, as the peer may have disconnected already.
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace quro::broker
