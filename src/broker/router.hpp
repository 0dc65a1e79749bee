// Where publications go: the in-memory subscription tree (with "+", "#" and
// shared subscriptions) that matches a topic to its subscribers, the
// retained-message tree, one level of the topic per node, and the fan-out of
// a publication to the clients it matched.
//
// Every walk is iterative: a topic of 65,535 bytes can have 32,768 levels,
// which must not exhaust a thread's stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/client.hpp"
#include "logger/logger.hpp"
#include "mqtt/packet.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace quro::broker {

inline constexpr std::string_view kErrNilSub = "订阅者不能为空";
inline constexpr std::string_view kErrTopicNotFound = "未找到主题";
inline constexpr std::string_view kErrSubNotFound = "未找到订阅的主题";
inline constexpr std::string_view kErrMWC = "通配符“#”必须占据整个主题级别";
inline constexpr std::string_view kErrSWC = "通配符“+”必须占据整个主题级别";
inline constexpr std::string_view kErrWC = "通配符“#”和“+”必须占据整个主题级别";

bool ValidQos(uint8_t qos);

struct TopicLevel {
    std::string_view level;
    std::string_view remain;
    Error err;
};
// Splits the first level off a topic name or filter.
TopicLevel getTopicLevel(std::string_view topic);

// Parses '$share/<group>/<filter>'; false when the text does not match.
bool ParseShare(std::string_view filter, std::string& group, std::string& inner);

struct subNode;
struct retainNode;

// What a retained message is taken to cost the retained tree, for its
// total (maxRetainedBytes): its topic and payload, plus about what its
// record and each of its topic's levels take in the tree. A node shared by
// several topics is counted for each: the count errs on the safe side.
inline constexpr size_t kRetainedEntryCost = 128;
inline constexpr size_t kRetainedLevelCost = 128;
size_t RetainedCost(const mqtt::Publish& p);

// Told when a subscription enters or leaves a router's tree, after the
// change and outside the tree's lock, from the thread that made it.
class InterestWatcher {
public:
    virtual ~InterestWatcher() = default;
    virtual void InterestChanged(const subscription& sub, bool added) = 0;
};

// Which share groups a publication picks a member of here. With several
// nodes, a group whose members are spread over nodes is picked from
// cluster-wide instead, and this node's members get their turn through
// PublishShared.
class SharePolicy {
public:
    virtual ~SharePolicy() = default;
    // True when this node picks the member of the group (group, filter).
    virtual bool PickHere(const std::string& group, const std::string& filter) const = 0;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Empties both trees; later calls find nothing.
    Error Close();

    // Set once, before the first subscription; the watcher outlives the router's use.
    void WatchInterest(InterestWatcher* w) { watcher_ = w; }

    // --- subscriptions ---
    // Adds the subscription, or sets its QoS when it is there already; gives
    // the granted QoS.
    [[nodiscard]] std::pair<uint8_t, Error> Subscribe(const SubscriptionPtr& sub);
    Error Unsubscribe(const SubscriptionPtr& sub);
    // The subscriptions a publication goes to, each with its delivery QoS
    // (one member of each share group, in turn).
    Error MatchSubscribers(const mqtt::Publish* pub, std::vector<SubscriptionPtr>& subs, std::vector<uint8_t>& qoss,
                           const SharePolicy* shares = nullptr);

    // --- retained messages ---
    // Limits of what is kept (0: none): the payload of one message, and the
    // cost (RetainedCost) of all of them together.
    void SetRetainedLimits(size_t maxSize, size_t maxTotal);
    // Keeps the message for its topic; an empty payload removes it, and
    // always may. A message beyond a limit is not kept (RetainedTooLarge,
    // RetainedFull), and the topic's older message goes with it.
    Error Retain(const mqtt::PublishPtr& pub);
    // The cost of every message kept.
    size_t RetainedBytes();
    // Appends the retained messages whose topics match the filter.
    Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPtr>& out);

    // --- fan-out ---
    // Delivers a publication to every subscription it matches, at each one's
    // delivery QoS, with RETAIN 0 [MQTT-3.3.1-9]; the error is the match's.
    // A failed delivery is logged with failMsg and does not stop the others.
    Error Publish(const mqtt::PublishPtr& p, std::string_view failMsg, const SharePolicy* shares = nullptr);
    // Delivers a publication to one member, in turn, of the share group
    // `group` on exactly the filter `filter` (the publication's topic is not
    // matched again); nothing when the group has no member here.
    void PublishShared(const mqtt::PublishPtr& p, const std::string& group, const std::string& filter,
                       std::string_view failMsg);

private:
    Error unsubscribe(const SubscriptionPtr& sub);
    void deliver(const SubscriptionPtr& sub, const mqtt::PublishPtr& p, uint8_t qos, DeliveryCache& cache,
                 std::string_view failMsg);

    // Every publication takes smu, from every thread: each lock has a cache
    // line of its own (with the root it guards), shared with nothing the
    // broker reads on the way.
    alignas(64) util::SharedMutex smu;
    std::unique_ptr<subNode> subRoot GUARDED_BY(smu);
    alignas(64) util::SharedMutex rmu;
    std::unique_ptr<retainNode> retainRoot GUARDED_BY(rmu);
    size_t retainedBytes_ GUARDED_BY(rmu) = 0;  // RetainedCost of every message kept
    size_t maxRetainedSize_ GUARDED_BY(rmu) = 0;
    size_t maxRetainedBytes_ GUARDED_BY(rmu) = 0;
    alignas(64) logger::Logger log_;
    InterestWatcher* watcher_ = nullptr;
};

}  // namespace quro::broker
