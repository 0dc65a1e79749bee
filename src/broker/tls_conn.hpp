// MQTT over TLS: the TLS handshake runs on the connection's first read, in
// the connection's own coroutine, so a client that never finishes it holds
// nothing but its own connection.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "broker/conn.hpp"

namespace quro::broker {

class TlsConn final : public Conn {
public:
    TlsConn(asio::ip::tcp::socket sock, Strand strand, std::shared_ptr<asio::ssl::context> ctx);
    const std::string& RemoteAddr() const override { return remote_; }
    std::string LocalAddr() const override { return local_; }
    std::string_view Kind() const override { return "tls"; }

private:
    void readSome() override;
    void asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) override;
    void cancelReads() override;
    void closeTransport() override;

    std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    bool handshaken_ = false;
    std::vector<uint8_t> buf_;
    std::string remote_;
    std::string local_;
};

}  // namespace quro::broker
