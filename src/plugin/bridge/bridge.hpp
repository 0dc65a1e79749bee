// The bridge: receives a record of every client event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace quro::plugin::bridge {

using ActionType = std::string_view;
inline constexpr ActionType kConnect = "connect";
inline constexpr ActionType kPublish = "publish";
inline constexpr ActionType kSubscribe = "subscribe";
inline constexpr ActionType kUnsubscribe = "unsubscribe";
inline constexpr ActionType kDisconnect = "disconnect";

struct Element {
    std::string ClientID;
    uint16_t MessageID = 0;
    std::string Username;
    std::string Topic;
    std::string Payload;
    int64_t Timestamp = 0;
    std::string Action;
};

struct PublishResult {
    bool stored = false;
    Error err;
};

class MQ {
public:
    virtual ~MQ() = default;
    // Called from many threads at once.
    virtual PublishResult Publish(const Element& e) = 0;
};

// The bridge for a configured name: the local message store for "local",
// none otherwise.
std::shared_ptr<MQ> NewBridge(std::string_view name);

}  // namespace quro::plugin::bridge
