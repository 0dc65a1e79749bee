// libFuzzer target for the WebSocket framing of plain ws connections: the
// input is what a client sends after its upgrade, read in pieces whose size
// the first byte sets (0: all at once), unmasked in place and decoded as
// MQTT. Checks that the stream bytes stay within each read, that nothing
// comes after a close or an error, and that every reply is one well-formed
// control frame (close or pong, at most 125 bytes).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "mqtt/decoder.hpp"
#include "mqtt/validate.hpp"
#include "net/ws_frame.hpp"

using namespace quro;

namespace {

void checkReplies(const std::string& reply) {
    size_t i = 0;
    while (i < reply.size()) {
        if (i + 2 > reply.size()) std::abort();
        const auto b0 = static_cast<uint8_t>(reply[i]), b1 = static_cast<uint8_t>(reply[i + 1]);
        if (b0 != 0x88 && b0 != 0x8A) std::abort();
        if (b1 > 125) std::abort();
        i += 2 + b1;
    }
    if (i != reply.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] & 0x3F;
    std::vector<uint8_t> in(data + 1, data + size);
    net::WsDeframer d;
    mqtt::Decoder dec;
    bool ended = false;  // the deframer saw a close or an error
    bool decodeFailed = false;
    for (size_t at = 0; at < in.size();) {
        const size_t n = step == 0 ? in.size() - at : std::min(step, in.size() - at);
        auto r = d.Feed(std::span<uint8_t>(in.data() + at, n));
        if (r.data > n) std::abort();
        if (ended && r.data > 0) std::abort();
        checkReplies(r.reply);
        if (r.data > 0 && !decodeFailed) {
            Error err = dec.Feed(std::span<const uint8_t>(in.data() + at, r.data), [](mqtt::Packet&& p) {
                (void)mqtt::validatePacketFields(p);
                if (auto* c = std::get_if<mqtt::Connect>(&p)) (void)mqtt::ValidateConnect(*c);
                return true;
            });
            if (err) decodeFailed = true;
        }
        if (r.err || r.closed) ended = true;
        at += n;
    }
    return 0;
}
