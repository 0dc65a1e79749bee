/*
 * Drives one MQTT connection as a chain of Asio callbacks: TCP connect, an optional TLS handshake
 * or WebSocket upgrade, then a read loop in which on_read cuts packets out of rbuf_ and dispatch
 * answers or reports them. Outgoing packets are appended to wpending_, and flush swaps them into
 * wbusy_, so at most one write is in flight. state_ gates each step, and finish is the one way
 * into Closed. Pending operations hold a shared_ptr to the client, so it must be owned by one
 * before start, and callbacks check for Closed before going on.
 */
#include "loadgen/client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qlg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace websocket = boost::beast::websocket;

// Holds the socket while Beast performs the upgrade. The response lives here because the
// asynchronous handshake fills it in and on_ws_upgraded then reads the chosen subprotocol from it.
struct Client::WsUpgrade {
    explicit WsUpgrade(asio::ip::tcp::socket&& s) : ws(std::move(s)) {}
    websocket::stream<asio::ip::tcp::socket> ws;
    websocket::response_type response;
};

// The mask seed mixes the tag with the object's address, so clients in one run start from
// different values; tag + 1 keeps tag 0 from cancelling the multiplication.
Client::Client(asio::io_context& io, Handler& handler, std::uint64_t tag, asio::ssl::context* tls,
               const std::string* ws_path)
    : socket_(io),
      ws_path_(ws_path),
      handler_(handler),
      tag_(tag),
      ws_mask_seed_((tag + 1) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(this)) {
    if (tls) tls_ = std::make_unique<TlsStream>(io, *tls);
    // Xorshift maps zero to zero, so a zero seed would make every masking key zero.
    if (ws_mask_seed_ == 0) ws_mask_seed_ = 1;
}

// Defined here because unique_ptr needs the complete WsUpgrade to delete it, and the header only
// declares that type.
Client::~Client() = default;

// Finds the object that owns the TCP socket at this moment. During an upgrade socket_ has been
// moved from, so options, shutdown and close must go through here.
asio::ip::tcp::socket& Client::lowest() {
    if (tls_) return tls_->next_layer();
    if (upgrade_) return upgrade_->ws.next_layer();
    return socket_;
}

std::uint16_t Client::next_packet_id() {
    // After 65535 the counter wraps to 0, which MQTT forbids as a packet id, and goes on with 1.
    // Ids still in flight are not checked, so the scenario's window has to stay well below 65535.
    if (++last_packet_id_ == 0) last_packet_id_ = 1;
    return last_packet_id_;
}

void Client::start(const asio::ip::tcp::endpoint& ep, const mqtt::ConnectOptions& opts) {
    if (state_ != State::Idle) return;
    state_ = State::Connecting;
    // Encoded before the connection exists, so opts need not outlive this call. The bytes wait in
    // wpending_, since flush does nothing while Connecting.
    mqtt::encode_connect(wpending_, opts);
    frame_from(0);
    // The context's verify mode (set from --cafile) decides; the name checked
    // is the numeric address, so the server certificate names it (IP SAN).
    if (tls_ && (SSL_get_verify_mode(tls_->native_handle()) & SSL_VERIFY_PEER))
        tls_->set_verify_callback(asio::ssl::host_name_verification(ep.address().to_string()));
    lowest().async_connect(ep, [self = shared_from_this()](const error_code& ec) { self->on_tcp_connected(ec); });
}

void Client::on_tcp_connected(const error_code& ec) {
    // close() may have run while the connect was pending; on_closed has then been reported
    // already.
    if (state_ == State::Closed) return;
    if (ec) {
        finish(Reason::ConnectError, ec);
        return;
    }
    error_code ignored;
    // Turns Nagle's algorithm off; otherwise small packets could wait for earlier data to be
    // acknowledged and inflate the measured latency. A failure here is tolerated.
    lowest().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls_) {
        tls_->async_handshake(asio::ssl::stream_base::client,
                              [self = shared_from_this()](const error_code& e) { self->on_handshake(e); });
        return;
    }
    if (ws_path_) {
        // From here until on_ws_upgraded the socket belongs to the Beast stream, which is why the
        // endpoint on the next line is read through it.
        upgrade_ = std::make_unique<WsUpgrade>(std::move(socket_));
        const auto ep = upgrade_->ws.next_layer().remote_endpoint(ignored);
        upgrade_->ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(boost::beast::http::field::sec_websocket_protocol, "mqtt"); }));
        upgrade_->ws.async_handshake(upgrade_->response, ep.address().to_string() + ":" + std::to_string(ep.port()),
                                     *ws_path_,
                                     [self = shared_from_this()](const error_code& e) { self->on_ws_upgraded(e); });
        return;
    }
    start_mqtt();
}

void Client::on_ws_upgraded(const error_code& ec) {
    if (state_ == State::Closed) return;
    // A server may accept the upgrade without choosing "mqtt"; that counts as declined. The header
    // is looked at only after a successful handshake.
    if (!ec && upgrade_->response[boost::beast::http::field::sec_websocket_protocol] != "mqtt") {
        finish(Reason::WsError, websocket::error::upgrade_declined);
        return;
    }
    if (ec) {
        finish(Reason::WsError, ec);
        return;
    }
    // From here on the frames are ours: the Beast stream hands the socket back.
    socket_ = std::move(upgrade_->ws.next_layer());
    // Comes after the move above; with upgrade_ gone, lowest() returns socket_ again.
    upgrade_.reset();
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
    // Has to change before flush, which refuses to write while Connecting; this is what releases
    // the queued CONNECT.
    state_ = State::AwaitConnack;
    flush();
    read_more();
}

void Client::read_more() {
    // The buffer is allocated at the first read and starts small, so thousands of idle connections
    // cost little memory.
    if (rbuf_.empty()) rbuf_.resize(kInitialReadBuffer);
    // New bytes land behind the packet bytes and any raw WebSocket remainder. on_read makes sure
    // there is room left before it calls this again.
    auto buf = asio::buffer(rbuf_.data() + rlen_ + rraw_, rbuf_.size() - rlen_ - rraw_);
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
    // Compared before decoding, because stripping frame headers shrinks the byte counts and would
    // hide that the read filled the buffer.
    const bool filled = rlen_ + rraw_ + n == rbuf_.size();
    if (ws_path_) {
        const std::size_t queued = wpending_.size();
        if (!ws_decode(n)) return;
        // Several pings in one read have queued their pongs by now, and they leave in a single
        // write.
        if (wpending_.size() != queued) flush();  // pongs
    } else {
        rlen_ += n;
    }

    std::size_t off = 0;
    std::size_t need = 0;
    // One read may carry many packets. The state is tested on each round because a handler may
    // close the client from inside dispatch.
    while (state_ != State::Closed) {
        mqtt::Frame f;
        std::size_t used = 0;
        const auto st = mqtt::next_frame({rbuf_.data() + off, rlen_ - off}, kMaxPacket, f, used);
        if (st == mqtt::FrameStatus::NeedMore) {
            // With NeedMore, used carries the size the unfinished packet needs, which decides
            // below whether the buffer must grow.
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
    // Looked at after the loop, so packets that arrived ahead of the close frame in the same read
    // are still delivered.
    if (ws_close_seen_) {
        finish(state_ == State::Disconnecting ? Reason::Local : Reason::PeerClosed);
        return;
    }

    const std::size_t held = rlen_ + rraw_;
    // Moves the unfinished packet and the raw remainder to the front together, which keeps the
    // remainder directly behind the packet bytes.
    if (off > 0 && off < held) std::memmove(rbuf_.data(), rbuf_.data() + off, held - off);
    rlen_ -= off;
    // Grow for a packet bigger than the buffer, or when reads keep filling it.
    // WebSocket: room for the rest of it too, and a frame header.
    std::size_t want = rbuf_.size();
    if (need > 0 && ws_path_) need += rraw_ + 16;
    if (need > want) want = need;
    // Seven full reads in a row take the buffer from 512 bytes to the 64 KiB cap; a larger packet
    // can still push it beyond that.
    if (filled && want < kMaxReadChunk) want = std::min(want * 2, kMaxReadChunk);
    if (rlen_ + rraw_ == want) want *= 2;  // never hand a zero-length buffer to a read
    // Resizing may reallocate, so views handed to handlers during this read are no longer valid
    // after this point.
    if (want != rbuf_.size()) rbuf_.resize(want);
    read_more();
}

Client::Reason Client::io_error_reason() const {
    return state_ == State::Disconnecting ? Reason::Local : Reason::IoError;
}

// Handles one complete packet. Acknowledgements are queued here; returning false makes on_read end
// the connection with Reason::Protocol.
bool Client::dispatch(const mqtt::Frame& f) {
    using mqtt::Type;
    if (state_ == State::AwaitConnack) {
        mqtt::Connack ack;
        if (!mqtt::parse_connack(f, ack)) return false;
        // Set before the callback so that the handler can subscribe or publish straight from
        // on_connack.
        if (ack.code == 0) state_ = State::Connected;
        handler_.on_connack(*this, ack);
        if (ack.code != 0) finish(Reason::Refused);
        return true;
    }
    switch (f.type) {
        case Type::Publish: {
            mqtt::PublishView msg;
            if (!mqtt::parse_publish(f, msg)) return false;
            if (msg.qos == 1) {
                // The PUBACK is queued but not yet flushed. If the handler publishes in
                // on_publish, that call's flush can send both in one write.
                const std::size_t mark = wpending_.size();
                mqtt::encode_ack(wpending_, Type::Puback, msg.packet_id);
                frame_from(mark);
            }
            if (msg.qos == 2) {
                // One bit for each possible id, about 8 KiB, allocated on the first QoS 2 message
                // so that other clients do not pay for it.
                if (in_qos2_.empty()) in_qos2_.resize(65536);
                // A DUP redelivery may repeat an id; a fresh message must not.
                if (in_qos2_[msg.packet_id] && !msg.dup) ++anomalies_.qos2_id_reuse;
                in_qos2_[msg.packet_id] = true;
                const std::size_t mark = wpending_.size();
                mqtt::encode_ack(wpending_, Type::Pubrec, msg.packet_id);
                frame_from(mark);
            }
            // QoS 2 messages are reported at PUBLISH, not at PUBREL, so a redelivery reaches the
            // handler again. The message views point into the read buffer and must not be kept
            // after the callback.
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
            // The bit is cleared by the first PUBREC, so a second one for the same id counts as
            // unexpected. The PUBREL goes out either way, letting the broker finish its side.
            if (out_qos2_.empty() || !out_qos2_[id])
                ++anomalies_.unexpected_pubrec;
            else
                out_qos2_[id] = false;
            const std::size_t mark = wpending_.size();
            mqtt::encode_ack(wpending_, Type::Pubrel, id);
            frame_from(mark);
            flush();
            return true;
        }
        case Type::Pubrel: {
            std::uint16_t id = 0;
            if (!mqtt::parse_packet_id(f, id)) return false;
            // A repeated PUBREL counts as unexpected too, and is still answered with PUBCOMP.
            if (in_qos2_.empty() || !in_qos2_[id])
                ++anomalies_.unexpected_pubrel;
            else
                in_qos2_[id] = false;
            const std::size_t mark = wpending_.size();
            mqtt::encode_ack(wpending_, Type::Pubcomp, id);
            frame_from(mark);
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

// Queues one PUBLISH and returns its id. A result of 0 means either QoS 0 or that the client was
// not connected and nothing was sent, so callers at QoS 1 or 2 can use it as a failure sign.
std::uint16_t Client::publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = qos > 0 ? next_packet_id() : 0;
    if (qos == 2) {
        if (out_qos2_.empty()) out_qos2_.resize(65536);
        // Marks the id as awaiting PUBREC, which dispatch checks when the answer arrives.
        out_qos2_[id] = true;
    }
    const std::size_t mark = wpending_.size();
    mqtt::encode_publish(wpending_, topic, payload, qos, retain, false, id);
    frame_from(mark);
    flush();
    return id;
}

std::uint16_t Client::subscribe(std::span<const mqtt::Subscription> subs) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = next_packet_id();
    const std::size_t mark = wpending_.size();
    mqtt::encode_subscribe(wpending_, id, subs);
    frame_from(mark);
    flush();
    return id;
}

std::uint16_t Client::unsubscribe(std::span<const std::string> filters) {
    if (state_ != State::Connected) return 0;
    const std::uint16_t id = next_packet_id();
    const std::size_t mark = wpending_.size();
    mqtt::encode_unsubscribe(wpending_, id, filters);
    frame_from(mark);
    flush();
    return id;
}

void Client::ping() {
    if (state_ != State::Connected) return;
    const std::size_t mark = wpending_.size();
    mqtt::encode_pingreq(wpending_);
    frame_from(mark);
    flush();
}

// Ends the session politely if CONNECT may already have been sent, and otherwise just closes.
// Repeated calls have no effect.
void Client::disconnect() {
    switch (state_) {
        case State::AwaitConnack:
        case State::Connected: {
            const std::size_t mark = wpending_.size();
            mqtt::encode_disconnect(wpending_);
            frame_from(mark);
            // Changed before flush: publish and the like are refused from now on, and on_written
            // closes the socket once the queue has drained.
            state_ = State::Disconnecting;
            flush();
            return;
        }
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
    // A packet queued during a write is not lost, since on_written calls flush again when that
    // write ends.
    if (writing_ || wpending_.empty()) return;
    if (state_ == State::Idle || state_ == State::Connecting || state_ == State::Closed) return;
    // async_write keeps referring to wbusy_ until it completes, so new packets must go to the
    // other string. The swap also hands wpending_ the emptied string with its capacity.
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
    // Has to be empty before the next swap, or bytes already sent would be queued again.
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

// Wraps the bytes from mark to the end of wpending_ in one masked frame, in place. Whatever is
// queued before mark stays as it is. The header takes at most 2 + 8 + 4 = 14 bytes.
void Client::ws_frame(std::size_t mark, std::uint8_t opcode) {
    const std::size_t len = wpending_.size() - mark;
    std::uint8_t h[14];
    std::size_t hl = 0;
    h[hl++] = static_cast<std::uint8_t>(0x80 | opcode);  // FIN
    if (len < 126) {
        h[hl++] = static_cast<std::uint8_t>(0x80 | len);  // MASK
    } else if (len < 65536) {
        // Lengths from 126 to 65535 use two bytes, high byte first: 300 is sent as 126, 0x01,
        // 0x2C, with the mask bit set on the 126.
        h[hl++] = 0x80 | 126;
        h[hl++] = static_cast<std::uint8_t>(len >> 8);
        h[hl++] = static_cast<std::uint8_t>(len);
    } else {
        h[hl++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) h[hl++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (8 * i));
    }
    // One xorshift step per frame gives each frame a fresh key; a non-zero seed stays non-zero.
    ws_mask_seed_ ^= ws_mask_seed_ << 13;
    ws_mask_seed_ ^= ws_mask_seed_ >> 7;
    ws_mask_seed_ ^= ws_mask_seed_ << 17;
    // The four key bytes are stored twice, so that one 64-bit XOR masks eight payload bytes at a
    // time.
    std::uint8_t key[8];
    std::memcpy(key, &ws_mask_seed_, 4);
    std::memcpy(key + 4, &ws_mask_seed_, 4);
    std::memcpy(h + hl, key, 4);
    hl += 4;
    wpending_.insert(mark, reinterpret_cast<const char*>(h), hl);
    // Taken after the insert, which may reallocate the string and has moved the payload up by hl
    // bytes.
    char* p = wpending_.data() + mark + hl;
    std::uint64_t k8;
    std::memcpy(&k8, key, 8);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    // Masks the tail. For 13 bytes the word loop covers 0 to 7, and bytes 8 to 12 use key bytes 0,
    // 1, 2, 3, 0; i is a multiple of 8 here, so the key stays aligned.
    for (; i < len; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// Compacts in place: p walks the raw bytes while rlen_ marks the end of the packet bytes, and p
// cannot fall behind it. With rlen_ 0 and a two-byte header before four payload bytes, the payload
// moves from offset 2 to 0, leaving rlen_ at 4 and p at 6.
bool Client::ws_decode(std::size_t n) {
    std::uint8_t* b = rbuf_.data();
    std::size_t p = rlen_;  // next raw byte
    const std::size_t end = rlen_ + rraw_ + n;
    while (p < end && !ws_close_seen_) {
        if (ws_left_ > 0) {  // payload of a data frame: packet bytes
            // A frame may be longer than this read; ws_left_ carries the rest over to the next
            // call.
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(ws_left_, end - p));
            if (p != rlen_) std::memmove(b + rlen_, b + p, k);
            rlen_ += k;
            p += k;
            ws_left_ -= k;
            continue;
        }
        const std::size_t avail = end - p;
        // An incomplete header consumes nothing; its bytes become the raw remainder and are parsed
        // again with the next read.
        if (avail < 2) break;
        const std::uint8_t b0 = b[p], b1 = b[p + 1];
        // A server never masks; no extension was negotiated.
        if ((b1 & 0x80) || (b0 & 0x70)) {
            finish(Reason::Protocol);
            return false;
        }
        std::size_t hl = 2;
        std::uint64_t len = b1 & 0x7f;
        if (len == 126) {
            if (avail < 4) break;
            len = (std::uint64_t{b[p + 2]} << 8) | b[p + 3];
            hl = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b[p + i];
            hl = 10;
        }
        const std::uint8_t op = b0 & 0x0f;
        if (op == 0x0 || op == 0x2) {  // continuation or binary
            // Checked before the length is used, so ws_left_ stays within kMaxPacket. Frame
            // borders need not match packet borders, since next_frame sees only the joined bytes.
            if (len > kMaxPacket) {
                finish(Reason::Protocol);
                return false;
            }
            ws_left_ = len;
            p += hl;
            continue;
        }
        // Text, reserved opcodes and oversized or fragmented control frames.
        if (op < 0x8 || op > 0xA || len > 125 || !(b0 & 0x80)) {
            finish(Reason::Protocol);
            return false;
        }
        // Control frames are handled whole, so a partial one waits in the buffer.
        if (avail < hl + len) break;
        if (op == 0x8) {
            ws_close_seen_ = true;
        } else if (op == 0x9) {  // ping: pong with its payload
            // The payload is copied behind the queued packets and framed there; on_read notices
            // the growth and flushes.
            const std::size_t mark = wpending_.size();
            wpending_.append(reinterpret_cast<const char*>(b + p + hl), static_cast<std::size_t>(len));
            ws_frame(mark, 0xA);
        }
        p += hl + static_cast<std::size_t>(len);
    }
    // Leaves the unparsed bytes directly behind the packet bytes, where the next read continues.
    rraw_ = end - p;
    if (rraw_ > 0 && p != rlen_) std::memmove(b + rlen_, b + p, rraw_);
    return true;
}

// Reports the end once: later calls return at the first test, and Closed is set before on_closed,
// so a handler may call close() again. Closing the socket cancels pending operations, whose
// callbacks then find the state Closed and stop.
void Client::finish(Reason why, const error_code& ec) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ignored;
    lowest().close(ignored);
    // Buffers stay allocated: a handler may still hold views into them.
    handler_.on_closed(*this, why, ec);
}

}  // namespace qlg
