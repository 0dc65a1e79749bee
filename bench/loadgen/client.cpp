#include "loadgen/client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

namespace qlg {

namespace asio = boost::asio;
using boost::system::error_code;

Client::Client(asio::io_context& io, Handler& handler, std::uint64_t tag, asio::ssl::context* tls)
    : socket_(io), handler_(handler), tag_(tag) {
    if (tls) tls_ = std::make_unique<TlsStream>(io, *tls);
}

std::uint16_t Client::next_packet_id() {
    if (++last_packet_id_ == 0) last_packet_id_ = 1;
    return last_packet_id_;
}

void Client::start(const asio::ip::tcp::endpoint& ep, const mqtt::ConnectOptions& opts) {
    if (state_ != State::Idle) return;
    state_ = State::Connecting;
    mqtt::encode_connect(wpending_, opts);
    // The context's verify mode (set from --cafile) decides; the name checked
    // is the numeric address, so the server certificate names it (IP SAN).
    if (tls_ && (SSL_get_verify_mode(tls_->native_handle()) & SSL_VERIFY_PEER))
        tls_->set_verify_callback(asio::ssl::host_name_verification(ep.address().to_string()));
    lowest().async_connect(ep, [self = shared_from_this()](const error_code& ec) { self->on_tcp_connected(ec); });
}

void Client::on_tcp_connected(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
        finish(Reason::ConnectError, ec);
        return;
    }
    error_code ignored;
    lowest().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls_) {
        tls_->async_handshake(asio::ssl::stream_base::client,
                              [self = shared_from_this()](const error_code& e) { self->on_handshake(e); });
        return;
    }
    start_mqtt();
}

void Client::on_handshake(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
        finish(Reason::TlsError, ec);
        return;
    }
    start_mqtt();
}

void Client::start_mqtt() {
    state_ = State::AwaitConnack;
    flush();
    read_more();
}

void Client::read_more() {
    if (rbuf_.empty()) rbuf_.resize(kInitialReadBuffer);
    auto buf = asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_);
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); };
    if (tls_)
        tls_->async_read_some(buf, std::move(done));
    else
        socket_.async_read_some(buf, std::move(done));
}

void Client::on_read(const error_code& ec, std::size_t n) {
    if (state_ == State::Closed) return;
    if (ec) {
        // A TLS peer that closes without close_notify reads as stream_truncated.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            finish(state_ == State::Disconnecting ? Reason::Local : Reason::PeerClosed, ec);
        else
            finish(io_error_reason(), ec);
        return;
    }
    const bool filled = rlen_ + n == rbuf_.size();
    rlen_ += n;

    std::size_t off = 0;
    std::size_t need = 0;
    while (state_ != State::Closed) {
        mqtt::Frame f;
        std::size_t used = 0;
        const auto st = mqtt::next_frame({rbuf_.data() + off, rlen_ - off}, kMaxPacket, f, used);
        if (st == mqtt::FrameStatus::NeedMore) {
            need = used;
            break;
        }
        if (st != mqtt::FrameStatus::Ok || !dispatch(f)) {
            finish(Reason::Protocol);
            return;
        }
        off += used;
    }
    if (state_ == State::Closed) return;

    if (off > 0 && off < rlen_) std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
    rlen_ -= off;
    // Grow for a packet bigger than the buffer, or when reads keep filling it.
    std::size_t want = rbuf_.size();
    if (need > want) want = need;
    if (filled && want < kMaxReadChunk) want = std::min(want * 2, kMaxReadChunk);
    if (rlen_ == want) want *= 2;  // never hand a zero-length buffer to a read
    if (want != rbuf_.size()) rbuf_.resize(want);
    read_more();
}

Client::Reason Client::io_error_reason() const {
    return state_ == State::Disconnecting ? Reason::Local : Reason::IoError;
}

bool Client::dispatch(const mqtt::Frame& f) {
    using mqtt::Type;
    if (state_ == State::AwaitConnack) {
        mqtt::Connack ack;
        if (!mqtt::parse_connack(f, ack)) return false;
        if (ack.code == 0) state_ = State::Connected;
        handler_.on_connack(*this, ack);
        if (ack.code != 0) finish(Reason::Refused);
        return true;
    }
    switch (f.type) {
        case Type::Publish: {
            mqtt::PublishView msg;
            if (!mqtt::parse_publish(f, msg)) return false;
            if (msg.qos == 1) mqtt::encode_ack(wpending_, Type::Puback, msg.packet_id);
            if (msg.qos == 2) {
                if (in_qos2_.empty()) in_qos2_.resize(65536);
                // A DUP redelivery may repeat an id; a fresh message must not.
                if (in_qos2_[msg.packet_id] && !msg.dup) ++anomalies_.qos2_id_reuse;
                in_qos2_[msg.packet_id] = true;
                mqtt::encode_ack(wpending_, Type::Pubrec, msg.packet_id);
            }
            handler_.on_publish(*this, msg);
            flush();
            return true;
        }
        case Type::Puback: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            handler_.on_puback(*this, id);
            return true;
        }
        case Type::Pubrec: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            if (out_qos2_.empty() || !out_qos2_[id])
                ++anomalies_.unexpected_pubrec;
            else
                out_qos2_[id] = false;
            mqtt::encode_ack(wpending_, Type::Pubrel, id);
            flush();
            return true;
        }
        case Type::Pubrel: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            if (in_qos2_.empty() || !in_qos2_[id])
                ++anomalies_.unexpected_pubrel;
            else
                in_qos2_[id] = false;
            mqtt::encode_ack(wpending_, Type::Pubcomp, id);
            flush();
            return true;
        }
        case Type::Pubcomp: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            handler_.on_pubcomp(*this, id);
            return true;
        }
        case Type::Suback: {
            mqtt::SubackView ack;
            if (!mqtt::parse_suback(f, ack)) return false;
            handler_.on_suback(*this, ack);
            return true;
        }
        case Type::Unsuback: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            handler_.on_unsuback(*this, id);
            return true;
        }
        case Type::Pingresp:
            if (!mqtt::is_empty_packet(f)) return false;
            handler_.on_pingresp(*this);
            return true;
        default:
            return false;  // CONNACK twice, or a packet only clients send
    }
}

std::uint16_t Client::publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = qos > 0 ? next_packet_id() : 0;
    if (qos == 2) {
        if (out_qos2_.empty()) out_qos2_.resize(65536);
        out_qos2_[id] = true;
    }
    mqtt::encode_publish(wpending_, topic, payload, qos, retain, false, id);
    flush();
    return id;
}

std::uint16_t Client::subscribe(std::span<const mqtt::Subscription> subs) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = next_packet_id();
    mqtt::encode_subscribe(wpending_, id, subs);
    flush();
    return id;
}

std::uint16_t Client::unsubscribe(std::span<const std::string> filters) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = next_packet_id();
    mqtt::encode_unsubscribe(wpending_, id, filters);
    flush();
    return id;
}

void Client::ping() {
    if (state_ != State::Connected) return;
    mqtt::encode_pingreq(wpending_);
    flush();
}

void Client::disconnect() {
    switch (state_) {
        case State::AwaitConnack:
        case State::Connected:
            mqtt::encode_disconnect(wpending_);
            state_ = State::Disconnecting;
            flush();
            return;
        case State::Idle:
        case State::Connecting:
            finish(Reason::Local);
            return;
        case State::Disconnecting:
        case State::Closed:
            return;
    }
}

void Client::close() { finish(Reason::Local); }

void Client::flush() {
    if (writing_ || wpending_.empty()) return;
    if (state_ == State::Idle || state_ == State::Connecting || state_ == State::Closed) return;
    std::swap(wbusy_, wpending_);
    writing_ = true;
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); };
    if (tls_)
        asio::async_write(*tls_, asio::buffer(wbusy_), std::move(done));
    else
        asio::async_write(socket_, asio::buffer(wbusy_), std::move(done));
}

void Client::on_written(const error_code& ec) {
    writing_ = false;
    if (state_ == State::Closed) return;
    if (ec) {
        finish(io_error_reason(), ec);
        return;
    }
    wbusy_.clear();
    if (!wpending_.empty()) {
        flush();
    } else if (state_ == State::Disconnecting) {
        // With TLS no close_notify is sent: the DISCONNECT ends the session.
        error_code ignored;
        lowest().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        finish(Reason::Local);
    }
}

void Client::finish(Reason why, const error_code& ec) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ignored;
    lowest().close(ignored);
    // Buffers stay allocated: a handler may still hold views into them.
    handler_.on_closed(*this, why, ec);
}

}  // namespace qlg
