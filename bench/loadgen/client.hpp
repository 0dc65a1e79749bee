// One MQTT 3.1.1 client connection driven by Boost.Asio callbacks.
//
// A Client is bound to one io_context and must only be used from the thread
// running it.  It never owns a thread or a timer: scenarios drive many
// thousands of them from one or a few threads.  Protocol acknowledgements are
// answered automatically (PUBACK for incoming QoS 1, PUBREC/PUBCOMP for
// incoming QoS 2, PUBREL for outgoing QoS 2); everything else is reported to
// the Handler.
//
// Outgoing QoS 1/2 messages are not limited or retransmitted here: a
// scenario keeps its own in-flight window (mosquitto drops an MQTT 3.1.1
// client with more than 20 unacknowledged incoming QoS 2 messages).
//
// With a TLS context the connection is TLS over TCP (OpenSSL through
// Boost.Asio ssl): TCP connect, client handshake, then CONNECT.
//
// With a WebSocket path it is MQTT over WebSocket: TCP connect, the HTTP
// upgrade (Boost.Beast, subprotocol "mqtt"), then every packet in a binary
// frame of its own.  After the upgrade the frames are made and read here,
// on the plain socket: each packet is framed and masked as it is appended to
// the pending output, so a batch of frames still leaves in one write, and
// incoming frames are stripped in place in the read buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "loadgen/codec.hpp"

namespace qlg {

class Client : public std::enable_shared_from_this<Client> {
public:
    enum class State : std::uint8_t { Idle, Connecting, AwaitConnack, Connected, Disconnecting, Closed };

    // Why a client ended; reported once, through Handler::on_closed.
    enum class Reason : std::uint8_t {
        Local,         // close() or disconnect() by the scenario
        ConnectError,  // TCP connect failed
        Refused,       // CONNACK with a non-zero return code
        Protocol,      // malformed or unexpected packet from the broker
        PeerClosed,    // broker closed the connection
        IoError,       // read or write error
        TlsError,      // TLS handshake failed
        WsError,       // WebSocket upgrade refused or failed
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // Always called when a CONNACK arrives, accepted or not.  A refused
        // CONNACK is followed by on_closed(Reason::Refused).
        virtual void on_connack(Client& /*c*/, const mqtt::Connack& /*ack*/) {}
        virtual void on_publish(Client& /*c*/, const mqtt::PublishView& /*msg*/) {}
        virtual void on_puback(Client& /*c*/, std::uint16_t /*packet_id*/) {}   // QoS 1 completed
        virtual void on_pubcomp(Client& /*c*/, std::uint16_t /*packet_id*/) {}  // QoS 2 completed
        virtual void on_suback(Client& /*c*/, const mqtt::SubackView& /*ack*/) {}
        virtual void on_unsuback(Client& /*c*/, std::uint16_t /*packet_id*/) {}
        virtual void on_pingresp(Client& /*c*/) {}
        virtual void on_closed(Client& /*c*/, Reason /*why*/, const boost::system::error_code& /*ec*/) {}
    };

    // `tag` is the scenario's own number for this client (index, publisher id).
    // `tls`: nullptr for plain TCP; else it must outlive the client.
    // `ws_path`: nullptr for MQTT straight over TCP or TLS; else the
    // WebSocket path to upgrade on (plain TCP only), outliving the client.
    Client(boost::asio::io_context& io, Handler& handler, std::uint64_t tag, boost::asio::ssl::context* tls = nullptr,
           const std::string* ws_path = nullptr);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // TCP connect, then CONNECT; the answer arrives in Handler::on_connack.
    void start(const boost::asio::ip::tcp::endpoint& ep, const mqtt::ConnectOptions& opts);

    // Valid once connected.  Return the packet id used (0 for QoS 0).
    std::uint16_t publish(std::string_view topic, std::string_view payload, std::uint8_t qos = 0, bool retain = false);
    std::uint16_t subscribe(std::span<const mqtt::Subscription> subs);
    std::uint16_t unsubscribe(std::span<const std::string> filters);
    void ping();

    // Sends DISCONNECT and closes once it has been written.
    void disconnect();
    // Closes the socket at once.
    void close();

    // Protocol slips by the broker that this client notices by itself.
    struct Anomalies {
        std::uint64_t qos2_id_reuse = 0;      // QoS 2 PUBLISH with an id still awaiting our PUBREC's PUBREL
        std::uint64_t unexpected_pubrel = 0;  // PUBREL for an id we never PUBREC'd
        std::uint64_t unexpected_pubrec = 0;  // PUBREC for an id we never published at QoS 2
    };
    const Anomalies& anomalies() const { return anomalies_; }

    State state() const { return state_; }
    bool connected() const { return state_ == State::Connected; }
    bool closed() const { return state_ == State::Closed; }
    std::uint64_t tag() const { return tag_; }

    // Largest packet accepted from the broker; bigger ones end the connection.
    static constexpr std::size_t kMaxPacket = 16u << 20;
    static constexpr std::size_t kInitialReadBuffer = 512;
    // Reads that keep filling the buffer double it up to this size.
    static constexpr std::size_t kMaxReadChunk = 64u << 10;

private:
    std::uint16_t next_packet_id();
    void on_tcp_connected(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void on_ws_upgraded(const boost::system::error_code& ec);
    // WebSocket framing.  frame_from(mark): the bytes of wpending_ from
    // `mark` on are one packet; put a masked binary frame around it.
    void frame_from(std::size_t mark) {
        if (ws_path_) ws_frame(mark, 0x2);
    }
    void ws_frame(std::size_t mark, std::uint8_t opcode);
    // Strips the frames of `n` new raw bytes into packet bytes; false: a
    // protocol error (already finished).
    bool ws_decode(std::size_t n);
    void start_mqtt();
    boost::asio::ip::tcp::socket& lowest();
    void read_more();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    bool dispatch(const mqtt::Frame& f);  // false: protocol error
    void flush();
    void on_written(const boost::system::error_code& ec);
    Reason io_error_reason() const;  // a failed I/O after our DISCONNECT is not an error
    void finish(Reason why, const boost::system::error_code& ec = {});

    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    struct WsUpgrade;                      // the Beast stream, alive only during the upgrade
    boost::asio::ip::tcp::socket socket_;  // unused (moved into tls_) with TLS
    std::unique_ptr<TlsStream> tls_;
    const std::string* ws_path_ = nullptr;
    std::unique_ptr<WsUpgrade> upgrade_;
    Handler& handler_;
    std::uint64_t tag_;
    State state_ = State::Idle;
    bool writing_ = false;
    std::uint16_t last_packet_id_ = 0;
    Anomalies anomalies_;
    // QoS 2 flows by packet id: incoming awaiting PUBREL, outgoing awaiting PUBREC.
    std::vector<bool> in_qos2_, out_qos2_;

    // rbuf_: [0, rlen_) packet bytes; with WebSocket then [rlen_, rlen_ +
    // rraw_) raw bytes not yet stripped (an incomplete frame header or
    // control frame).
    std::vector<std::uint8_t> rbuf_;
    std::size_t rlen_ = 0;
    std::size_t rraw_ = 0;
    std::uint64_t ws_left_ = 0;   // payload bytes still to come of the current data frame
    bool ws_close_seen_ = false;  // the peer sent a close frame
    std::uint64_t ws_mask_seed_;  // masking keys (xorshift)
    std::string wpending_;        // queued while a write is in progress
    std::string wbusy_;           // being written
};

}  // namespace qlg
