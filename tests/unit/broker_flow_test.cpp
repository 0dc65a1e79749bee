// The broker in-process, on a loopback port, with short timers, driven by raw
// MQTT clients: delivery, acknowledgements, redelivery, wills, retained
// messages and shared subscriptions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "broker/broker.hpp"
#include "logger/logger.hpp"
#include "support/raw_client.hpp"

namespace quro::broker {
namespace {

using namespace std::chrono_literals;
using test_support::RawClient;

// Run once with packets handled on the thread that read them, once on the lanes.
class BrokerFlow : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        logger::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(logMu_);
            logs_.emplace_back(line);
        });
        Config cfg;
        cfg.Worker = 4;
        cfg.Host = "127.0.0.1";
        port_ = test_support::FreePort();
        cfg.Port = std::to_string(port_);
        Timing t;
        t.retryInterval = 1s;
        t.awaitRelTimeout = 700ms;
        auto b = Broker::NewBroker(&cfg, t);
        ASSERT_TRUE(b.ok());
        broker_ = std::move(b).value();
        if (GetParam()) broker_->UseLanesForTest();
        broker_->Start();
    }
    void TearDown() override {
        broker_.reset();
        logger::SetSinkForTest(nullptr);
    }
    std::unique_ptr<RawClient> Connected(const std::string& id, std::optional<mqtt::Publish> will = std::nullopt) {
        auto c = std::make_unique<RawClient>(port_);
        EXPECT_TRUE(c->Connect(id, 0, will));
        return c;
    }
    size_t LogCount(std::string_view msg) {
        std::lock_guard lk(logMu_);
        size_t n = 0;
        std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
        for (auto& l : logs_) n += l.find(needle) != std::string::npos;
        return n;
    }

    // Waits until `msg` has been logged `n` times.
    bool WaitLog(std::string_view msg, size_t n, std::chrono::milliseconds timeout = 3s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (LogCount(msg) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return LogCount(msg) == n;
    }

    uint16_t port_ = 0;
    std::unique_ptr<Broker> broker_;
    std::mutex logMu_;
    std::vector<std::string> logs_;
};

TEST_P(BrokerFlow, DeliversAtTheSmallerQosWithOwnPacketIds) {
    struct Case {
        uint8_t pubQos, subQos, want;
    };
    for (Case c : {Case{0, 2, 0}, Case{1, 2, 1}, Case{2, 1, 1}, Case{2, 0, 0}, Case{2, 2, 2}}) {
        SCOPED_TRACE(::testing::Message() << int(c.pubQos) << "/" << int(c.subQos));
        auto sub = Connected("sub");
        ASSERT_TRUE(sub->Subscribe("t/q", c.subQos));
        auto pub = Connected("pub");
        pub->Publish("t/q", "x", c.pubQos, 0x4242);
        auto got = sub->ReadPublish();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->qos, c.want);
        EXPECT_FALSE(got->retain);
        EXPECT_FALSE(got->dup);
        if (c.want > 0) {
            EXPECT_NE(got->messageId, 0);
        }
    }
}

TEST_P(BrokerFlow, SamePublisherIdFromTwoPublishersReachesSubscriberTwice) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("t", 1));
    auto p1 = Connected("p1");
    auto p2 = Connected("p2");
    p1->Publish("t", "one", 1, 7);
    p2->Publish("t", "two", 1, 7);
    auto a = sub->ReadPublish();
    auto b = sub->ReadPublish();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->messageId, b->messageId);
    EXPECT_NE(a->messageId, 0);
    EXPECT_NE(b->messageId, 0);
}

TEST_P(BrokerFlow, UnacknowledgedQos1IsSentFourTimesThenGivenUp) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("r", 1));
    auto pub = Connected("pub");
    pub->Publish("r", "again", 1, 9);
    std::vector<mqtt::PublishPtr> got;
    for (int i = 0; i < 5; ++i)
        if (auto p = sub->ReadPublish(3500ms)) got.push_back(p);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FALSE(got[0]->dup);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_TRUE(got[i]->dup);
        EXPECT_EQ(got[i]->messageId, got[0]->messageId);
    }
}

TEST_P(BrokerFlow, AcknowledgedQos1IsNotSentAgain) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("r", 1));
    auto pub = Connected("pub");
    pub->Publish("r", "once", 1, 9);
    auto p = sub->ReadPublish();
    ASSERT_TRUE(p);
    sub->Send(mqtt::Puback{p->messageId});
    EXPECT_FALSE(sub->ReadPublish(2500ms));
    EXPECT_EQ(LogCount("重复的 PUBACK"), 0u);
}

TEST_P(BrokerFlow, OutboundQos2ReleaseIsRepeatedUntilComplete) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("q2", 2));
    auto pub = Connected("pub");
    pub->Publish("q2", "x", 2, 3);
    auto p = sub->ReadPublish();
    ASSERT_TRUE(p);
    sub->Send(mqtt::Pubrec{p->messageId});
    auto rel = sub->Read();
    ASSERT_TRUE(rel && std::holds_alternative<mqtt::Pubrel>(*rel));
    // No PUBCOMP: the PUBREL comes again.
    std::optional<mqtt::Packet> again;
    for (int i = 0; i < 10 && !again; ++i) {
        auto q = sub->Read(2500ms);
        if (q && std::holds_alternative<mqtt::Pubrel>(*q)) again = q;
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<mqtt::Pubrel>(*again).messageId, p->messageId);
}

TEST_P(BrokerFlow, InboundQos2IsDeliveredOncePerIdUntilReleased) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("d", 0));
    auto pub = Connected("pub");
    pub->Publish("d", "first", 2, 5);
    pub->Publish("d", "dup", 2, 5);
    int recs = 0;
    for (int i = 0; i < 2; ++i) {
        auto a = pub->Read();
        ASSERT_TRUE(a);
        recs += std::holds_alternative<mqtt::Pubrec>(*a);
    }
    EXPECT_EQ(recs, 2);
    auto m = sub->ReadPublish();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "first");
    EXPECT_FALSE(sub->ReadPublish(300ms));
    pub->Send(mqtt::Pubrel{5});
    auto comp = pub->Read();
    ASSERT_TRUE(comp && std::holds_alternative<mqtt::Pubcomp>(*comp));
    pub->Publish("d", "after release", 2, 5);
    auto m2 = sub->ReadPublish();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->payload, "after release");
}

TEST_P(BrokerFlow, InboundQos2IdIsForgottenAfterTheReleaseWindow) {
    auto pub = Connected("pub");
    pub->Publish("w", "x", 2, 11);
    ASSERT_TRUE(pub->Read());
    std::this_thread::sleep_for(1200ms);
    pub->Send(mqtt::Pubrel{11});
    auto comp = pub->Read();
    ASSERT_TRUE(comp && std::holds_alternative<mqtt::Pubcomp>(*comp));
    EXPECT_TRUE(WaitLog("找不到PUBREL messageID", 1));
}

TEST_P(BrokerFlow, DollarTopicsAreRefusedAndTheConnectionStays) {
    auto pub = Connected("pub");
    pub->Publish("$SYS/x", "x", 1, 1);
    EXPECT_FALSE(pub->Read(400ms));
    pub->Send(mqtt::Pingreq{});
    auto r = pub->Read();
    ASSERT_TRUE(r && std::holds_alternative<mqtt::Pingresp>(*r));
}

TEST_P(BrokerFlow, RetainedMessagesAfterSubscribe) {
    auto pub = Connected("pub");
    pub->Publish("k/a", "old", 1, 1, true);
    pub->Publish("k/a", "new", 1, 2, true);
    pub->Publish("k/b", "gone", 1, 3, true);
    pub->Publish("k/b", "", 1, 4, true);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pub->Read());
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("k/#", 0));
    auto r = sub->ReadPublish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "new");
    EXPECT_TRUE(r->retain);
    EXPECT_EQ(r->qos, 0);  // the grant, not the publisher's QoS
    EXPECT_FALSE(sub->ReadPublish(300ms));
    // Live deliveries of a retained publication carry RETAIN 0.
    pub->Publish("k/a", "live", 0, 0, true);
    auto l = sub->ReadPublish();
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->retain);
}

TEST_P(BrokerFlow, WillOnAbruptCloseNotAfterDisconnect) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("will/#", 1));
    mqtt::Publish w;
    w.topic = "will/a";
    w.payload = "bye";
    w.qos = 1;
    {
        auto a = Connected("a", w);
        ::shutdown(a->fd(), SHUT_RDWR);
    }
    auto got = sub->ReadPublish();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "bye");
    EXPECT_EQ(got->qos, 1);
    EXPECT_NE(got->messageId, 0);
    sub->Send(mqtt::Puback{got->messageId});
    w.topic = "will/b";
    {
        auto b = Connected("b", w);
        b->Send(mqtt::Disconnect{});
        EXPECT_TRUE(b->WaitClosed());
    }
    EXPECT_FALSE(sub->ReadPublish(500ms));
    EXPECT_EQ(LogCount("重复的 PUBACK"), 0u);
}

TEST_P(BrokerFlow, PresenceNoticesAreValidJsonForAnyClientId) {
    auto sub = Connected("watcher");
    ASSERT_TRUE(sub->Subscribe("$SYS/broker/connection/clients/#", 0));
    auto odd = Connected("q\"uo\\te");
    auto p = sub->ReadPublish(3s, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->topic, "$SYS/broker/connection/clients/q\"uo\\te");
    EXPECT_EQ(p->payload.rfind("{\"clientID\":\"q\\\"uo\\\\te\",\"online\":true,\"timestamp\":\"", 0), 0u) << p->payload;
    EXPECT_EQ(p->payload.back(), '}');
}

TEST_P(BrokerFlow, ShareGroupGetsEachMessageOnce) {
    std::vector<std::unique_ptr<RawClient>> members;
    for (int i = 0; i < 3; ++i) {
        members.push_back(Connected("m" + std::to_string(i)));
        ASSERT_TRUE(members.back()->Subscribe("$share/g/s/+", 0));
    }
    auto plain = Connected("plain");
    ASSERT_TRUE(plain->Subscribe("s/+", 0));
    auto pub = Connected("pub");
    for (int i = 0; i < 6; ++i) pub->Publish("s/x", std::to_string(i), 0);
    int total = 0;
    for (auto& m : members) {
        int n = 0;
        while (m->ReadPublish(300ms)) ++n;
        EXPECT_EQ(n, 2);
        total += n;
    }
    EXPECT_EQ(total, 6);
    int plainN = 0;
    while (plain->ReadPublish(300ms)) ++plainN;
    EXPECT_EQ(plainN, 6);
}

TEST_P(BrokerFlow, OverlappingSubscriptionsDeliverOncePerSubscription) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("o/+", 0, 1));
    ASSERT_TRUE(sub->Subscribe("o/#", 0, 2));
    auto pub = Connected("pub");
    pub->Publish("o/x", "m", 0);
    EXPECT_TRUE(sub->ReadPublish());
    EXPECT_TRUE(sub->ReadPublish());
    EXPECT_FALSE(sub->ReadPublish(300ms));
}

TEST_P(BrokerFlow, SubackCodesAndUnsubscribe) {
    auto c = Connected("c");
    mqtt::Subscribe s;
    s.messageId = 3;
    s.topics = {"a/b", "x/#", "$share/bad group/a", "a#"};
    s.qoss = {2, 3, 0, 0};
    c->Send(s);
    auto r = c->Read();
    ASSERT_TRUE(r);
    auto& ack = std::get<mqtt::Suback>(*r);
    EXPECT_EQ(ack.messageId, 3);
    EXPECT_EQ(ack.returnCodes, (std::vector<uint8_t>{2, 0x80, 0x80, 0x80}));
    c->Send(mqtt::Unsubscribe{4, {"a/b", "never/held"}});
    auto u = c->Read();
    ASSERT_TRUE(u && std::holds_alternative<mqtt::Unsuback>(*u));
    auto pub = Connected("pub");
    pub->Publish("a/b", "x", 0);
    EXPECT_FALSE(c->ReadPublish(300ms));
}

TEST_P(BrokerFlow, TakeOverClosesTheOldConnectionAndKeepsTheNew) {
    auto a = Connected("same");
    auto b = Connected("same");
    EXPECT_TRUE(a->WaitClosed());
    b->Send(mqtt::Pingreq{});
    auto r = b->Read();
    ASSERT_TRUE(r && std::holds_alternative<mqtt::Pingresp>(*r));
    EXPECT_TRUE(broker_->clients().Load("same"));
}

// A broker torn down under live connections (a subscriber, a publisher and
// one that has not sent its CONNECT yet) frees every connection it held:
// their sockets close, and the sanitizer build reports anything left behind.
TEST_P(BrokerFlow, TeardownWithLiveConnectionsLeavesNothingBehind) {
    auto idle = Connected("idle");
    ASSERT_TRUE(idle->Subscribe("t", 1));
    auto pub = Connected("pub");
    pub->Publish("t", "x", 1, 3);
    ASSERT_TRUE(idle->ReadPublish());
    RawClient half(port_);
    for (int i = 0; i < 300 && !broker_->clients().Load("idle"); ++i) std::this_thread::sleep_for(10ms);
    broker_.reset();
    EXPECT_TRUE(idle->WaitClosed());
}

TEST_P(BrokerFlow, MalformedTopicClosesTheClient) {
    auto c = Connected("bad");
    c->Publish(std::string("a\0b", 3), "x", 0);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(WaitLog("由于数据包格式错误，客户端已断开连接", 1));
}

TEST_P(BrokerFlow, DisconnectByClientIdClosesAndPublishesTheWill) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("w", 0));
    mqtt::Publish w;
    w.topic = "w";
    w.payload = "kicked";
    auto v = Connected("victim", w);
    // The CONNACK goes out before the client is registered: wait for the registration.
    for (int i = 0; i < 300 && !broker_->clients().Load("victim"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(broker_->DisConnClientByClientId("victim"));
    EXPECT_FALSE(broker_->DisConnClientByClientId("victim"));
    EXPECT_TRUE(v->WaitClosed());
    auto got = sub->ReadPublish();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "kicked");
}

TEST_P(BrokerFlow, ConcurrentConnectsWithOneIdLeaveOneConnection) {
    constexpr int kN = 12;
    std::vector<std::unique_ptr<RawClient>> cs(kN);
    std::vector<std::thread> ts;
    for (int i = 0; i < kN; ++i)
        ts.emplace_back([&, i] {
            cs[i] = std::make_unique<RawClient>(port_);
            cs[i]->Connect("dup");
        });
    for (auto& t : ts) t.join();
    int open = 0;
    for (auto& c : cs) open += !c->WaitClosed(500ms);
    EXPECT_EQ(open, 1);
    EXPECT_TRUE(broker_->clients().Load("dup"));
}

// A bridge that stores the publications to "stored/..." and commits their
// rows only when the test says so.
class HeldBridge : public plugin::bridge::MQ {
public:
    plugin::bridge::PublishResult Publish(const plugin::bridge::Element& e) override {
        return {e.Action == "publish" && e.Topic.starts_with("stored/"), {}};
    }
    plugin::bridge::PublishResult PublishAsync(const plugin::bridge::Element& e, Committed done) override {
        if (e.Action != "publish" || !e.Topic.starts_with("stored/")) return {false, {}};
        std::lock_guard lk(mu_);
        held_.push_back(std::move(done));
        cv_.notify_all();
        return {true, {}, true};
    }
    // Commits the i-th stored row (in order of arrival), once it has arrived.
    bool Commit(size_t i) {
        Committed done;
        {
            std::unique_lock lk(mu_);
            if (!cv_.wait_for(lk, 3s, [&] { return held_.size() > i; })) return false;
            done = std::move(held_[i]);
        }
        done();
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Committed> held_;
};

// With a bridge every packet runs on the lanes.
class BrokerStoreFlow : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetSinkForTest([](std::string_view) {});
        Config cfg;
        cfg.Worker = 4;
        cfg.Host = "127.0.0.1";
        port_ = test_support::FreePort();
        cfg.Port = std::to_string(port_);
        cfg.Plugins.Bridge = bridge_;
        auto b = Broker::NewBroker(&cfg);
        ASSERT_TRUE(b.ok());
        broker_ = std::move(b).value();
        broker_->Start();
    }
    void TearDown() override {
        broker_.reset();
        logger::SetSinkForTest(nullptr);
    }
    std::unique_ptr<RawClient> Connected(const std::string& id) {
        auto c = std::make_unique<RawClient>(port_);
        EXPECT_TRUE(c->Connect(id));
        return c;
    }

    std::shared_ptr<HeldBridge> bridge_ = std::make_shared<HeldBridge>();
    uint16_t port_ = 0;
    std::unique_ptr<Broker> broker_;
};

// A stored publication is acknowledged only after its row is committed, and
// no later acknowledgement of the same client overtakes it; routing does not
// wait for the commit.
TEST_F(BrokerStoreFlow, AcknowledgementsWaitForTheCommitInArrivalOrder) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("#", 0));
    auto pub = Connected("pub");
    pub->Publish("stored/a", "1", 1, 1);
    pub->Publish("plain/b", "2", 1, 2);
    pub->Publish("stored/c", "3", 2, 3);
    pub->Publish("plain/d", "4", 2, 4);
    for (const char* want : {"1", "2", "3", "4"}) {
        auto m = sub->ReadPublish();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, want);
    }
    EXPECT_FALSE(pub->Read(300ms));
    ASSERT_TRUE(bridge_->Commit(1));  // the later row first: still nothing may leave
    EXPECT_FALSE(pub->Read(200ms));
    ASSERT_TRUE(bridge_->Commit(0));
    std::vector<std::pair<int, uint16_t>> got;  // (packet type, id)
    for (int i = 0; i < 4; ++i) {
        auto a = pub->Read();
        ASSERT_TRUE(a);
        got.emplace_back(static_cast<int>(mqtt::TypeOf(*a)), std::visit([](const auto& p) -> uint16_t {
                             if constexpr (requires { p.messageId; })
                                 return p.messageId;
                             else
                                 return 0;
                         }, *a));
    }
    const int puback = static_cast<int>(mqtt::TypeOf(mqtt::Puback{}));
    const int pubrec = static_cast<int>(mqtt::TypeOf(mqtt::Pubrec{}));
    EXPECT_EQ(got, (std::vector<std::pair<int, uint16_t>>{{puback, 1}, {puback, 2}, {pubrec, 3}, {pubrec, 4}}));
}

TEST_F(BrokerStoreFlow, PendingRowsHoldBackOnlyTheirOwnClient) {
    auto pub = Connected("pub");
    pub->Publish("stored/a", "1", 1, 1);
    auto other = Connected("other");
    other->Publish("plain/x", "x", 1, 9);
    auto a = other->Read();
    ASSERT_TRUE(a && std::holds_alternative<mqtt::Puback>(*a));
    EXPECT_FALSE(pub->Read(200ms));
    // A publisher gone before its commit: the late acknowledgement goes nowhere.
    pub.reset();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(bridge_->Commit(0));
    other->Send(mqtt::Pingreq{});
    auto r = other->Read();
    ASSERT_TRUE(r && std::holds_alternative<mqtt::Pingresp>(*r));
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lanes" : "Inline"; });

}  // namespace
}  // namespace quro::broker
