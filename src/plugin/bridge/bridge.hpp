// The bridge: receives a record of every client event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"
#include "util/start_failure.hpp"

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
    // PublishAsync only: the row is queued, and the completion runs once it
    // is committed.
    bool pending = false;
};

class MQ {
public:
    // Runs once, on the bridge's own thread, after the row of a publication
    // handed over with PublishAsync is committed.
    using Committed = std::function<void()>;

    virtual ~MQ() = default;
    // Called from many threads at once. Returns once the element is stored
    // (or known not to be).
    virtual PublishResult Publish(const Element& e) = 0;
    // Hands the element over without waiting for its row: `pending` in the
    // answer says that a row was queued and `committed` will run after the
    // commit that holds it; otherwise `committed` never runs. A bridge that
    // stores synchronously keeps this default.
    virtual PublishResult PublishAsync(const Element& e, Committed committed) {
        (void)committed;
        return Publish(e);
    }

    // Whether PublishAsync would queue a row for a client's acknowledged
    // publication to `topic`, when that can be told without waiting (so on
    // the thread that read the packet) and the row would then be queued
    // without waiting either; none otherwise.
    virtual std::optional<bool> StoresNow(const std::string& topic) {
        (void)topic;
        return std::nullopt;
    }
    // PublishAsync for an element StoresNow has just answered true for:
    // queues its row without looking again and without waiting.
    virtual PublishResult PublishAsyncNow(const Element& e, Committed committed) {
        return PublishAsync(e, std::move(committed));
    }
};

// The bridge for a configured name: the local message store for "local",
// none otherwise; a store whose database does not open is a start failure.
util::Started<std::shared_ptr<MQ>> NewBridge(std::string_view name);

}  // namespace quro::plugin::bridge
