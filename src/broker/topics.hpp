// The in-memory subscription tree (with "+", "#" and shared subscriptions)
// and the retained-message tree, one level of the topic per node.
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
#include "mqtt/packet.hpp"
#include "util/result.hpp"

namespace quro::broker {

inline constexpr std::string_view kErrNilSub = "订阅者不能为空";
inline constexpr std::string_view kErrTopicNotFound = "未找到主题";
inline constexpr std::string_view kErrSubNotFound = "未找到订阅的主题";
// These three texts state one rule: a wildcard fills a whole topic level, so a/+/b fits it and
// a/b+ does not.
inline constexpr std::string_view kErrMWC = "通配符“#”必须占据整个主题级别";
inline constexpr std::string_view kErrSWC = "通配符“+”必须占据整个主题级别";
inline constexpr std::string_view kErrWC = "通配符“#”和“+”必须占据整个主题级别";

bool ValidQos(uint8_t qos);

// The two views own no text, so a TopicLevel must not outlive the string they point into.
struct TopicLevel {
    std::string_view level;
    std::string_view remain;
    Error err;
};
// Splits the first level off a topic name or filter.
TopicLevel getTopicLevel(std::string_view topic);

// Parses '$share/<group>/<filter>'; false when the text does not match.
bool ParseShare(std::string_view filter, std::string& group, std::string& inner);

// The interface TopicsManager calls through. An Error that tests false means success, which is how
// the cluster code reads the result of MatchSubscribers.
class TopicsProvider {
public:
    // Virtual because TopicsManager owns its provider through this base type and destroys it that
    // way.
    virtual ~TopicsProvider() = default;
    virtual Error Close() = 0;
    virtual Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPtr>& out) = 0;
    // Results go into the caller's vectors, so a caller on a hot path can reuse their capacity
    // from one message to the next, as the cluster's Forward does with thread-local ones.
    virtual Error MatchSubscribers(const mqtt::Publish* pub, std::vector<SubscriptionPtr>& subs,
                                   std::vector<uint8_t>& qoss) = 0;
    virtual Error Retain(const mqtt::PublishPtr& pub) = 0;
    // The error is the second half of the pair; the cluster code takes one set there as a filter
    // that cannot be held and does not record it.
    virtual std::pair<uint8_t, Error> Subscribe(const SubscriptionPtr& sub) = 0;
    virtual Error Unsubscribe(const SubscriptionPtr& sub) = 0;
};

// Declared only, which keeps the node layout out of this header. A unique_ptr to an incomplete
// type needs the constructor and destructor of topics to be defined where both nodes are complete.
struct subNode;
struct retainNode;

class topics final : public TopicsProvider {
public:
    topics();
    ~topics() override;
    Error Close() override;
    Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPtr>& out) override;
    Error MatchSubscribers(const mqtt::Publish* pub, std::vector<SubscriptionPtr>& subs,
                           std::vector<uint8_t>& qoss) override;
    Error Retain(const mqtt::PublishPtr& pub) override;
    std::pair<uint8_t, Error> Subscribe(const SubscriptionPtr& sub) override;
    Error Unsubscribe(const SubscriptionPtr& sub) override;

private:
    std::unique_ptr<subNode> subRoot;
    // A shared mutex admits many shared holders or one exclusive holder. There are two, so work on
    // subscriptions and work on retained messages need not exclude each other.
    std::shared_mutex smu;
    std::unique_ptr<retainNode> retainRoot;
    std::shared_mutex rmu;
};

// The caller owns the result and sees only the interface.
std::unique_ptr<TopicsProvider> NewTopics();

// Passes each call to its provider unchanged, adding no lock, check or cache, so thread safety is
// up to the provider. The provider must not be null, since no call tests for it.
class TopicsManager {
public:
    explicit TopicsManager(std::unique_ptr<TopicsProvider> p) : provider(std::move(p)) {}
    Error Close() { return provider->Close(); }
    Error GetRetained(std::string_view t, std::vector<mqtt::PublishPtr>& out) { return provider->GetRetained(t, out); }
    Error MatchSubscribers(const mqtt::Publish* pub, std::vector<SubscriptionPtr>& subs, std::vector<uint8_t>& qoss) {
        return provider->MatchSubscribers(pub, subs, qoss);
    }
    Error Retain(const mqtt::PublishPtr& pub) { return provider->Retain(pub); }
    std::pair<uint8_t, Error> Subscribe(const SubscriptionPtr& sub) { return provider->Subscribe(sub); }
    Error Unsubscribe(const SubscriptionPtr& sub) { return provider->Unsubscribe(sub); }

private:
    std::unique_ptr<TopicsProvider> provider;
};

std::unique_ptr<TopicsManager> NewTopicsManager();

}  // namespace quro::broker
