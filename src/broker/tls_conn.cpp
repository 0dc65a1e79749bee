/*
 * Puts a connection's reads, writes and teardown on an Asio TLS stream. The first readSome runs
 * the server handshake and then starts the real read, and both a failed handshake and a finished
 * read end in completeRead. All completions are bound to the connection's strand, and the read
 * handlers hold a reference that keeps the connection alive until they run. Teardown bypasses TLS
 * and acts on the TCP socket below.
 */
#include "broker/tls_conn.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

namespace quro::broker {

// The stream is built from *ctx_, not ctx, which has been moved from by then; this relies on ctx_
// being declared before stream_.
TlsConn::TlsConn(asio::ip::tcp::socket sock, Strand strand, std::shared_ptr<asio::ssl::context> ctx)
    : Conn(std::move(strand)), ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_) {
    // With an error code, a peer that is already gone yields "unknown" instead of an exception.
    boost::system::error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
    auto lep = stream_.next_layer().local_endpoint(ec);
    local_ = ec ? std::string("unknown") : EndpointText(lep);
}

void TlsConn::readSome() {
    if (!handshaken_) {
        stream_.async_handshake(asio::ssl::stream_base::server,
                                asio::bind_executor(strand(), [this, self = shared_from_this()](boost::system::error_code ec) {
                                    if (ec) {
                                        completeRead(ec, {});
                                        return;
                                    }
                                    handshaken_ = true;
                                    // A successful handshake is not reported: the caller asked for
                                    // data, so its one request carries on as a read.
                                    readSome();
                                }));
        return;
    }
    if (buf_.empty()) buf_.resize(16 * 1024);
    stream_.async_read_some(asio::buffer(buf_),
                            asio::bind_executor(strand(), [this, self = shared_from_this()](boost::system::error_code ec,
                                                                                            size_t n) {
                                // A peer that drops TCP without the TLS closing message counts as
                                // an ordinary end of stream.
                                if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
                                completeRead(ec, std::span<const uint8_t>(buf_.data(), ec ? 0 : n));
                            }));
}

// The bytes are not copied: they must stay valid until done runs, and Asio allows no second write
// on the stream before then.
void TlsConn::asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) {
    asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                      asio::bind_executor(strand(), [done = std::move(done)](boost::system::error_code ec, size_t) {
                          done(ec);
                      }));
}

// Shuts down the receiving side only, so output can still be sent.
void TlsConn::cancelReads() {
    boost::system::error_code ec;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
}

void TlsConn::closeTransport() {
    boost::system::error_code ec;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
}

}  // namespace quro::broker
