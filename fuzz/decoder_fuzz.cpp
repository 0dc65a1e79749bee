// libFuzzer target for the MQTT decoder. The first input byte chooses where
// the rest is split into two Feed calls (0 = all in the second, 255 = all in
// the first); the decoder stops after every third packet, so kept bytes are
// drained with empty Feeds. Every packet decoded must come back field for
// field from encode -> decode; anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

#include "mqtt/decoder.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"

using namespace quro::mqtt;

namespace {
auto Fields(const Connect& c) {
    return std::tie(c.dup, c.protocolName, c.protocolLevel, c.usernameFlag, c.passwordFlag, c.willRetain, c.willQos,
                    c.willFlag, c.cleanSession, c.reservedBit, c.keepalive, c.clientId, c.willTopic, c.willMessage,
                    c.username, c.password);
}
auto Fields(const Connack& c) { return std::tie(c.sessionPresent, c.returnCode); }
auto Fields(const PublishPtr& p) { return std::tie(p->dup, p->qos, p->retain, p->topic, p->messageId, p->payload); }
auto Fields(const Subscribe& s) { return std::tie(s.messageId, s.topics, s.qoss); }
auto Fields(const Suback& s) { return std::tie(s.messageId, s.returnCodes); }
auto Fields(const Unsubscribe& u) { return std::tie(u.messageId, u.topics); }
template <class T>
auto Fields(const T& p) requires requires {
    p.messageId;
}
{ return std::tie(p.messageId); }
template <class T>
auto Fields(const T&) {
    return std::tuple<>();
}  // PINGREQ, PINGRESP, DISCONNECT

bool Same(const Packet& a, const Packet& b) {
    return a.index() == b.index() &&
           std::visit([&b](const auto& x) { return Fields(x) == Fields(std::get<std::decay_t<decltype(x)>>(b)); }, a);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    const size_t cut = in.size() * data[0] / 255;
    size_t count = 0;
    auto check = [&count](Packet&& p) {
        (void)validatePacketFields(p);
        if (const auto* c = std::get_if<Connect>(&p)) (void)ValidateConnect(*c);
        const Bytes wire = Encode(p);
        std::vector<Packet> again;
        Decoder d2;
        quro::Error e =
            d2.Feed(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), [&again](Packet&& q) {
                again.push_back(std::move(q));
                return true;
            });
        if (e || again.size() != 1 || !d2.Empty() || !Same(p, again[0])) std::abort();
        return ++count % 3 != 0;
    };
    Decoder d;
    if (d.Feed(in.first(cut), check) || d.Feed(in.subspan(cut), check)) return 0;
    // Drain the bytes kept at the stops until a Feed yields nothing more.
    for (size_t seen = SIZE_MAX; seen != count && !d.Empty();) {
        seen = count;
        if (d.Feed({}, check)) break;
    }
    return 0;
}
