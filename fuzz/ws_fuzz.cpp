// libFuzzer target for MQTT over WebSocket: the input is what a client sends
// after (or, with the first byte odd, including) its upgrade request. A Beast
// WebSocket server stream over an in-memory stream, set up as the WebSocket
// listener sets up its streams (no message size limit, no automatic
// fragmentation, binary frames), accepts the upgrade and reads the frames
// as the listener's connections read them (read_some into a 4096-byte
// buffer, an empty frame yielding nothing); the bytes go to the MQTT
// decoder, and a decoded CONNECT, PINGREQ or PUBLISH is answered with a
// frame of its own (while reads go on), as the broker writes one packet per
// frame. Bits 1-6 of the first byte set how many bytes each read of the
// underlying stream gets (0: all there are). The run ends within a bounded
// number of steps; anything decoded must also validate without crashing.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "mqtt/decoder.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace quro::mqtt;

namespace {

constexpr std::string_view kUpgrade =
    "GET /mqtt HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n"
    "\r\n";

struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::io_context& ioc) : ws(ioc) {}

    websocket::stream<beast::test::stream> ws;
    beast::flat_buffer httpBuf;
    http::request_parser<http::string_body> parser;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    Decoder decoder;
    std::deque<std::string> out;
    bool writing = false;
    bool failed = false;
    size_t steps = 0;

    void readRequest() {
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        http::async_read(ws.next_layer(), httpBuf, parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            auto req = self->parser.release();
            if (!websocket::is_upgrade(req)) return;
            self->accept(std::move(req));
        });
    }

    void accept(http::request<http::string_body> req) {
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "mqtt"); }));
        ws.read_message_max(0);
        ws.auto_fragment(false);
        ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->ws.binary(true);
            self->read();
        });
    }

    void read() {
        if (++steps > 10000) return;
        ws.async_read_some(asio::buffer(buf), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return;
            if (n == 0) return self->read();
            self->feed(std::span<const uint8_t>(self->buf.data(), n));
            if (self->failed) return;
            self->read();
        });
    }

    void feed(std::span<const uint8_t> bytes) {
        quro::Error e = decoder.Feed(bytes, [this](Packet&& p) {
            (void)validatePacketFields(p);
            if (const auto* c = std::get_if<Connect>(&p)) {
                (void)ValidateConnect(*c);
                out.push_back(Encode(Packet(Connack{false, 0})));
            } else if (std::holds_alternative<Pingreq>(p)) {
                out.push_back(Encode(Packet(Pingresp{})));
            } else if (const auto* pub = std::get_if<PublishPtr>(&p)) {
                out.push_back(Encode(p));
                (void)pub;
            }
            return true;
        });
        if (e) failed = true;  // the broker closes the connection here
        write();
    }

    void write() {
        if (writing || out.empty() || ++steps > 10000) return;
        writing = true;
        ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing = false;
            self->out.pop_front();
            if (!ec) self->write();
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    static asio::io_context ioc;
    ioc.restart();
    beast::test::stream peer(ioc);
    auto s = std::make_shared<Session>(ioc);
    s->ws.next_layer().connect(peer);
    if (const size_t each = (data[0] >> 1) & 0x3F) s->ws.next_layer().read_size(each);
    const bool withRequest = data[0] & 1;
    if (!withRequest) s->ws.next_layer().append(kUpgrade);
    s->ws.next_layer().append(rest);
    s->ws.next_layer().close_remote();

    s->readRequest();
    s.reset();
    for (size_t n = 0; n < 100000 && ioc.run_one(); ++n) {
    }
    return 0;
}
