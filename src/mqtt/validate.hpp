// Checks on decoded packets: the CONNECT return code and the text fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "mqtt/packet.hpp"
#include "util/text.hpp"

namespace quro::mqtt {

// CONNACK return codes.
inline constexpr uint8_t kConnAccepted = 0;
inline constexpr uint8_t kConnRefusedProtocolVersion = 1;
inline constexpr uint8_t kConnRefusedIdentifierRejected = 2;
inline constexpr uint8_t kConnRefusedServerUnavailable = 3;
inline constexpr uint8_t kConnRefusedBadUsernameOrPassword = 4;
inline constexpr uint8_t kConnRefusedNotAuthorized = 5;
inline constexpr uint8_t kConnErrRefused = 0xFF;

// The return code for a CONNECT, checks in this order: password without user
// name (4); reserved flag (255); protocol name and level mismatch (1);
// unknown protocol name (255); a string over 65,535 bytes (255); empty client
// id without clean session (2); otherwise 0.
uint8_t ValidateConnect(const Connect& c);

// Well-formed UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF) without U+0000 [MQTT-1.5.3-1, MQTT-1.5.3-2].
inline bool ValidUTF8NoNul(std::string_view s) { return util::ValidUtf8NoNul(s); }

// A topic name as a PUBLISH or a will carries it: not empty, well-formed
// UTF-8 without U+0000, no "+" or "#" [MQTT-4.7.1-1, MQTT-4.7.3-1].
bool ValidTopicName(std::string_view s);

// The text fields a packet carries: the PUBLISH topic name, every SUBSCRIBE
// and UNSUBSCRIBE filter. True when all are well formed; a PUBLISH topic name
// must in addition hold no wildcard [MQTT-3.3.2-2].
bool validatePacketFields(const Packet& p);

}  // namespace quro::mqtt
