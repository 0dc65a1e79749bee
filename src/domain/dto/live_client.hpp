// One connected MQTT client as the administrator's connection list shows it:
// made by the broker, answered by the HTTP API.
#pragma once

#include <cstdint>
#include <string>

namespace quro::domain::dto {

struct LiveClient {
    std::string clientID;
    std::string username;
    std::string address;      // peer address as host:port
    int64_t connectedAt = 0;  // Unix seconds of the accepted CONNECT
    std::string transport;    // "tcp", "tls" or "websocket"
};

}  // namespace quro::domain::dto
