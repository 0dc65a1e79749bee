// MQTT over TLS. OpenSSL works on the socket itself (no buffer pair in
// between): an idle connection holds its SSL object and nothing else, since
// the record buffers are released while empty. Everything that touches the
// SSL object runs on the connection's executor: the handshake (on the first
// read, under the connect time limit, so a client that never finishes it
// holds nothing but its own connection), reads and writes.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "net/conn.hpp"

namespace quro::net {

class TlsConn final : public Conn {
public:
    TlsConn(Socket sock, std::shared_ptr<asio::ssl::context> ctx);
    const Executor& executor() const override { return const_cast<Socket&>(sock_).get_executor(); }
    ~TlsConn() override;
    const std::string& RemoteAddr() const override { return remote_; }
    std::string LocalAddr() const override { return LocalText(sock_); }
    std::string_view Kind() const override { return "tls"; }

private:
    void readSome() override;
    void asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) override;
    void cancelReads() override;
    void closeTransport() override;

    // When the socket is ready for `w`, runs f on the executor (or hands it
    // the wait's error).
    // Waits for the socket, then goes on with the read (tryRead, or failRead
    // on an error) or with the write (tryWrite, or finishWrite).
    void waitThen(asio::ip::tcp::socket::wait_type w, bool forWrite);
    void tryRead();
    void tryWrite();
    void failRead(boost::system::error_code ec);
    void finishWrite(boost::system::error_code ec);
    // The error of a failed SSL call, taken from OpenSSL's queue.
    boost::system::error_code sslError(int ret, int code);

    std::shared_ptr<asio::ssl::context> ctx_;  // outlives the SSL object
    Socket sock_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    boost::system::error_code readErr_;  // met after data that was handed on first
    std::string_view wdata_;             // the write in flight
    size_t wdone_ = 0;
    std::function<void(boost::system::error_code)> wcb_;
    std::string remote_;
};

}  // namespace quro::net
