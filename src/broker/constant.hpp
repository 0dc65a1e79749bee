// Named constants of the broker: QoS values, time limits, back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quro::broker {

// How long a new connection may take to send its CONNECT.
inline constexpr auto ConnectTimeout = std::chrono::seconds(10);

// Outbound QoS 1/2: age at which an unacknowledged message is sent again,
// and how many times it is sent again before it is given up.
inline constexpr auto RetryInterval = std::chrono::seconds(20);
inline constexpr uint8_t RetryMaxFrequency = 3;
// Inbound QoS 2: how long a message id waits for its PUBREL.
inline constexpr auto AwaitRelTimeout = std::chrono::seconds(20);
// The limit of inbound QoS 2 ids awaiting release is a setting
// (config::ClientLimits::MaxAwaitingRel).

inline constexpr std::string_view kPresencePrefix = "$SYS/broker/connection/clients/";

}  // namespace quro::broker
