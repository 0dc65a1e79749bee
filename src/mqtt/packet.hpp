// The records of the fourteen MQTT 3.1.1 control packets.
//
// A PUBLISH travels as a shared, immutable object: the packet a publisher
// sent is delivered to every subscriber, kept in their inflight tables and in
// the retained tree, and is never changed after decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quro::mqtt {

enum class PacketType : uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

std::string_view PacketTypeName(PacketType t);

// QoS values and the SUBACK failure code.
inline constexpr uint8_t QosAtMostOnce = 0;
inline constexpr uint8_t QosAtLeastOnce = 1;
inline constexpr uint8_t QosExactlyOnce = 2;
inline constexpr uint8_t QosFailure = 0x80;

struct Connect {
    bool dup = false;  // fixed-header bit 3; always 0 once decoded [MQTT-2.2.2-2]
    std::string protocolName;
    uint8_t protocolLevel = 0;
    bool usernameFlag = false;
    bool passwordFlag = false;
    bool willRetain = false;
    uint8_t willQos = 0;
    bool willFlag = false;
    bool cleanSession = false;
    bool reservedBit = false;
    uint16_t keepalive = 0;
    std::string clientId;
    std::string willTopic;
    std::string willMessage;
    std::string username;
    std::string password;  // binary data, kept as bytes
};

struct Connack {
    bool sessionPresent = false;
    uint8_t returnCode = 0;
};

struct Publish {
    bool dup = false;
    uint8_t qos = 0;
    bool retain = false;
    std::string topic;
    uint16_t messageId = 0;  // present on the wire only for QoS > 0
    std::string payload;
};
using PublishPtr = std::shared_ptr<const Publish>;

struct Puback {
    uint16_t messageId = 0;
};
struct Pubrec {
    uint16_t messageId = 0;
};
struct Pubrel {
    uint16_t messageId = 0;
};
struct Pubcomp {
    uint16_t messageId = 0;
};

struct Subscribe {
    uint16_t messageId = 0;
    std::vector<std::string> topics;
    std::vector<uint8_t> qoss;  // requested QoS byte per filter, as received
};

struct Suback {
    uint16_t messageId = 0;
    std::vector<uint8_t> returnCodes;
};

struct Unsubscribe {
    uint16_t messageId = 0;
    std::vector<std::string> topics;
};

struct Unsuback {
    uint16_t messageId = 0;
};
struct Pingreq {};
struct Pingresp {};
struct Disconnect {};

// The alternatives are in packet-type order: index + 1 is the type number.
using Packet = std::variant<Connect, Connack, PublishPtr, Puback, Pubrec, Pubrel, Pubcomp, Subscribe, Suback,
                            Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect>;

inline PacketType TypeOf(const Packet& p) { return static_cast<PacketType>(p.index() + 1); }
inline std::string_view NameOf(const Packet& p) { return PacketTypeName(TypeOf(p)); }

}  // namespace quro::mqtt
