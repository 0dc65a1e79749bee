/*
 * Runs an OpenSSL session by socket readiness: a want-read or want-write answer becomes a wait
 * that re-enters the same step. readSome leads to tryRead, which finishes the handshake if need
 * be, gathers plaintext and hands it to completeRead. asyncWrite records the caller's bytes and
 * tryWrite pushes them until finishWrite posts the callback. Both directions share one SSL object,
 * and only one write may be in flight, as its progress lives in the members.
 */
#include "net/tls_conn.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quro::net {

using tcp = asio::ip::tcp;

TlsConn::TlsConn(Socket sock, std::shared_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)), sock_(std::move(sock)) {
    remote_ = PrepareAccepted(sock_);
    ssl_ = SSL_new(ctx_->native_handle());
    // If SSL_new fails, ssl_ stays null and the connection still exists; tryRead and tryWrite then
    // end with bad_descriptor.
    if (ssl_) {
        SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle()));  // the BIO does not own the socket
        SSL_set_accept_state(ssl_);
        // Partial writes let SSL_write return after some records, which is why tryWrite counts in
        // wdone_. The moving-buffer mode lets a retry pass the same bytes from another address.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_read_ahead(ssl_, 1);  // whole socket reads, not a header and a body per record
    }
}

TlsConn::~TlsConn() {
    if (ssl_) SSL_free(ssl_);
}

// code must come from SSL_get_error right after the failed call, since both OpenSSL's queue and
// errno describe the latest failure only.
boost::system::error_code TlsConn::sslError(int ret, int code) {
    boost::system::error_code ec;
    if (code == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;  // close_notify: a clean end
    } else if (code == SSL_ERROR_SYSCALL) {
        unsigned long e = ERR_get_error();
        if (e != 0)
            ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
        else if (ret == 0 || errno == 0)
            ec = asio::error::eof;  // the peer closed without close_notify
        else
            ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
        unsigned long e = ERR_get_error();
        // The fallback keeps ec non-zero, so a failure without a queued error cannot pass for
        // success.
        ec = e ? boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category())
               : boost::system::error_code(asio::error::invalid_argument);
    }
    // The queue belongs to the thread, not the connection: leftovers would confuse the next
    // SSL_get_error, even one for another connection.
    ERR_clear_error();
    return ec;
}

// forWrite names the operation to resume, not the readiness awaited: a read may have to wait until
// the socket is writable, and a write until it is readable. The captured self keeps the connection
// alive during the wait.
void TlsConn::waitThen(tcp::socket::wait_type w, bool forWrite) {
    sock_.async_wait(w, IdleWaitHandler([self = shared_from_this(), forWrite](boost::system::error_code ec) {
                         auto* c = static_cast<TlsConn*>(self.get());
                         if (forWrite) {
                             if (ec)
                                 c->finishWrite(ec);
                             else
                                 c->tryWrite();
                         } else {
                             if (ec)
                                 c->failRead(ec);
                             else
                                 c->tryRead();
                         }
                     }));
}

void TlsConn::failRead(boost::system::error_code ec) { completeRead(ec, {}); }

void TlsConn::readSome() {
    if (readErr_) {
        // readErr_ is never reset, so every later read ends with the same error.
        asio::post(executor(), [self = shared_from_this()] {
            auto* c = static_cast<TlsConn*>(self.get());
            c->failRead(c->readErr_);
        });
        return;
    }
    // Bytes OpenSSL already holds raise no readiness on the socket.
    if (handshaken_ && ssl_ && SSL_has_pending(ssl_)) {
        asio::post(executor(), [self = shared_from_this()] { static_cast<TlsConn*>(self.get())->tryRead(); });
        return;
    }
    waitThen(tcp::socket::wait_read, false);
}

void TlsConn::tryRead() {
    if (!sock_.is_open() || !ssl_) return failRead(asio::error::bad_descriptor);
    if (!handshaken_) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            int code = SSL_get_error(ssl_, r);
            if (code == SSL_ERROR_WANT_READ) return waitThen(tcp::socket::wait_read, false);
            // The handshake wants to send here, yet forWrite is false so that tryRead resumes it.
            if (code == SSL_ERROR_WANT_WRITE) return waitThen(tcp::socket::wait_write, false);
            return failRead(sslError(r, code));
        }
        // Reading goes on at once, because with read-ahead the client's first data may already sit
        // in OpenSSL's buffer, where a socket wait would not report it.
        handshaken_ = true;
    }
    auto buf = ScratchBuffer();
    size_t n = 0;
    while (n < buf.size()) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buf.data() + n, static_cast<int>(std::min<size_t>(buf.size() - n, INT_MAX)));
        if (r > 0) {
            n += static_cast<size_t>(r);
            // With read-ahead one read takes what the socket holds; whatever
            // came after it raises readiness again.
            if (!SSL_has_pending(ssl_)) break;
            continue;
        }
        int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_READ) break;
        if (code == SSL_ERROR_WANT_WRITE) {
            // Data already in hand is delivered first; the next read meets the same condition
            // again and waits then.
            if (n > 0) break;
            return waitThen(tcp::socket::wait_write, false);
        }
        auto ec = sslError(r, code);
        if (n == 0) return failRead(ec);
        // For example, 300 bytes followed by a buffered close_notify complete this read with 300
        // bytes, and the next readSome reports eof.
        readErr_ = ec;  // hand on what came before it first
        break;
    }
    if (n == 0) return readSome();  // only part of a record so far
    completeRead({}, std::span<const uint8_t>(buf.data(), n));
}

void TlsConn::asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) {
    // Only a view is kept, so the caller's bytes must stay valid and unchanged until done is
    // called.
    wdata_ = data;
    wdone_ = 0;
    wcb_ = std::move(done);
    tryWrite();
}

void TlsConn::tryWrite() {
    if (!sock_.is_open() || !ssl_) return finishWrite(asio::error::bad_descriptor);
    while (wdone_ < wdata_.size()) {
        ERR_clear_error();
        int r = SSL_write(ssl_, wdata_.data() + wdone_,
                          static_cast<int>(std::min<size_t>(wdata_.size() - wdone_, INT_MAX)));
        if (r > 0) {
            // With 40000 bytes to send and 16384 taken, the next call starts at offset 16384 with
            // 23616 left. A want answer leaves wdone_ alone, so the retry offers the same bytes,
            // as OpenSSL requires.
            wdone_ += static_cast<size_t>(r);
            continue;
        }
        int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_WRITE) return waitThen(tcp::socket::wait_write, true);
        if (code == SSL_ERROR_WANT_READ) return waitThen(tcp::socket::wait_read, true);
        return finishWrite(sslError(r, code));
    }
    finishWrite({});
}

void TlsConn::finishWrite(boost::system::error_code ec) {
    // Completed from the executor's queue, never inside asyncWrite itself, so
    // a writer that keeps finding more output does not recurse.
    asio::post(executor(), [self = shared_from_this(), cb = std::exchange(wcb_, nullptr), ec] {
        if (cb) cb(ec);
    });
}

void TlsConn::cancelReads() {
    boost::system::error_code ec;
    // Only the receiving side is shut down, so pending output can still be written.
    sock_.shutdown(tcp::socket::shutdown_receive, ec);
}

void TlsConn::closeTransport() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace quro::net
