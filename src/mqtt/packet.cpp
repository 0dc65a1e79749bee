/*
 * Maps a packet type to its upper-case MQTT name; the views returned refer to string literals and
 * so stay valid for the life of the program.
 */
#include "mqtt/packet.hpp"

namespace quro::mqtt {

std::string_view PacketTypeName(PacketType t) {
    switch (t) {
        case PacketType::Connect:
            return "CONNECT";
        case PacketType::Connack:
            return "CONNACK";
        case PacketType::Publish:
            return "PUBLISH";
        case PacketType::Puback:
            return "PUBACK";
        case PacketType::Pubrec:
            return "PUBREC";
        case PacketType::Pubrel:
            return "PUBREL";
        case PacketType::Pubcomp:
            return "PUBCOMP";
        case PacketType::Subscribe:
            return "SUBSCRIBE";
        case PacketType::Suback:
            return "SUBACK";
        case PacketType::Unsubscribe:
            return "UNSUBSCRIBE";
        case PacketType::Unsuback:
            return "UNSUBACK";
        case PacketType::Pingreq:
            return "PINGREQ";
        case PacketType::Pingresp:
            return "PINGRESP";
        case PacketType::Disconnect:
            return "DISCONNECT";
    }
    // Reached for values outside 1 to 14, such as 0 or 15 cast to PacketType. As the switch has no
    // default, compilers can warn about an enumerator without a case.
    return "UNKNOWN";
}

}  // namespace quro::mqtt
