// The broker in-process, on a loopback port, with short timers, driven by raw
// MQTT clients: delivery, acknowledgements, redelivery, wills, retained
// messages and shared subscriptions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "broker/broker.hpp"
#include "logger/logger.hpp"
#include "support/raw_client.hpp"

namespace quro::broker {
namespace {

using namespace std::chrono_literals;
using test_support::RawClient;

// Refuses publishing below "deny/" and records the client ids it is asked
// to admit; never blocks, so packets may still be handled inline.
struct DenyAuth : plugin::auth::Auth {
    bool CheckACL(std::string_view action, std::string_view, std::string_view, std::string_view,
                  std::string_view topic) override {
        return !(action == plugin::auth::kPub && topic.starts_with("deny/"));
    }
    bool CheckConnect(std::string_view clientID, std::string_view, std::string_view) override {
        std::lock_guard lk(mu);
        connected.emplace_back(clientID);
        return true;
    }
    bool MayBlock() const override { return false; }
    std::mutex mu;
    std::vector<std::string> connected;
};

// Records the "publish" records it is handed.
struct RecordingBridge : plugin::bridge::MQ {
    plugin::bridge::PublishResult Publish(const plugin::bridge::Element& e) override {
        std::lock_guard lk(mu);
        if (e.Action == plugin::bridge::kPublish) published.push_back(e.Payload);
        return {true, {}};
    }
    std::vector<std::string> Published() {
        std::lock_guard lk(mu);
        return published;
    }
    std::mutex mu;
    std::vector<std::string> published;
};

// Run once with packets handled on the thread that read them, once on the lanes.
class BrokerFlow : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        logger::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(logMu_);
            logs_.emplace_back(line);
        });
        StartBroker();
    }
    // A broker (again) with these plug-ins. A bridge may block: with one,
    // packets always go to the lanes.
    void StartBroker(std::shared_ptr<plugin::auth::Auth> auth = nullptr,
                     std::shared_ptr<plugin::bridge::MQ> bridge = nullptr) {
        broker_.reset();
        Config cfg;
        cfg.Worker = 4;
        cfg.Host = "127.0.0.1";
        port_ = test_support::FreePort();
        cfg.Port = std::to_string(port_);
        plugin::Plugins plugins;
        plugins.Auth = auth ? std::move(auth) : auth_;  // auth_: set by fixtures before SetUp
        plugins.Bridge = std::move(bridge);
        Timing t;
        t.retryInterval = 1s;
        t.awaitRelTimeout = 700ms;
        auto b = Broker::NewBroker(&cfg, std::move(plugins), t);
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
    // The log lines with this message.
    std::vector<std::string> Logs(std::string_view msg) {
        std::lock_guard lk(logMu_);
        std::vector<std::string> out;
        std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
        for (auto& l : logs_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    // The SUBACK return codes of one SUBSCRIBE, all filters at QoS 1.
    std::vector<uint8_t> SubackCodes(RawClient& c, const std::vector<std::string>& filters, uint16_t id = 1) {
        mqtt::Subscribe s;
        s.messageId = id;
        s.topics = filters;
        s.qoss.assign(filters.size(), 1);
        c.Send(s);
        for (int i = 0; i < 20; ++i) {  // presence notices may come first
            auto r = c.Read();
            if (!r) break;
            if (auto* ack = std::get_if<mqtt::Suback>(&*r)) return ack->returnCodes;
        }
        ADD_FAILURE() << "no SUBACK";
        return {};
    }

    std::shared_ptr<plugin::auth::Auth> auth_;  // set by fixtures before SetUp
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

TEST_P(BrokerFlow, RepeatedQos2PublishReachesTheBridgeOnce) {
    auto bridge = std::make_shared<RecordingBridge>();
    StartBroker(nullptr, bridge);
    auto pub = Connected("pub");
    pub->Publish("d", "first", 2, 5);
    pub->Publish("d", "dup", 2, 5);
    for (int i = 0; i < 2; ++i) {
        auto a = pub->Read();
        ASSERT_TRUE(a && std::holds_alternative<mqtt::Pubrec>(*a));
    }
    EXPECT_EQ(bridge->Published(), std::vector<std::string>{"first"});
    pub->Send(mqtt::Pubrel{5});
    auto comp = pub->Read();
    ASSERT_TRUE(comp && std::holds_alternative<mqtt::Pubcomp>(*comp));
    pub->Publish("d", "after release", 2, 5);
    ASSERT_TRUE(pub->Read());
    EXPECT_EQ(bridge->Published(), (std::vector<std::string>{"first", "after release"}));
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

// A publication refused for its "$" topic or by the authenticator is still
// acknowledged by its QoS, so that the publisher does not wait for ever; it
// reaches nobody, and the connection stays.
TEST_P(BrokerFlow, RefusedPublishIsAcknowledgedAndDropped) {
    auto auth = std::make_shared<DenyAuth>();
    StartBroker(auth);
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("deny/#", 0, 1));
    ASSERT_TRUE(sub->Subscribe("$x/#", 0, 2));
    ASSERT_TRUE(sub->Subscribe("ok", 0, 3));
    auto pub = Connected("pub");
    auto expectAck = [&](auto want, uint16_t id) {
        auto a = pub->Read();
        ASSERT_TRUE(a);
        auto* got = std::get_if<decltype(want)>(&*a);
        ASSERT_TRUE(got) << mqtt::NameOf(*a);
        EXPECT_EQ(got->messageId, id);
    };
    struct Case {
        const char* topic;
        uint8_t qos;
    };
    uint16_t id = 0;
    for (Case c : {Case{"deny/a", 1}, Case{"deny/a", 2}, Case{"$x/a", 1}, Case{"$x/a", 2}, Case{"$SYS/x", 1}}) {
        SCOPED_TRACE(::testing::Message() << c.topic << " QoS " << int(c.qos));
        ++id;
        pub->Publish(c.topic, "no", c.qos, id);
        if (c.qos == 1) {
            expectAck(mqtt::Puback{}, id);
            continue;
        }
        expectAck(mqtt::Pubrec{}, id);
        pub->Publish(c.topic, "no again", c.qos, id);
        expectAck(mqtt::Pubrec{}, id);
        pub->Send(mqtt::Pubrel{id});
        expectAck(mqtt::Pubcomp{}, id);
        // The id is free again: a message allowed under it is a new one.
        pub->Publish("ok", "allowed " + std::to_string(id), 2, id);
        expectAck(mqtt::Pubrec{}, id);
        pub->Send(mqtt::Pubrel{id});
        expectAck(mqtt::Pubcomp{}, id);
        auto m = sub->ReadPublish();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "allowed " + std::to_string(id));
    }
    // A refused QoS 2 id whose PUBREL never comes is forgotten after the release window.
    pub->Publish("deny/a", "no", 2, 99);
    expectAck(mqtt::Pubrec{}, 99);
    std::this_thread::sleep_for(900ms);
    pub->Publish("ok", "allowed 99", 2, 99);
    expectAck(mqtt::Pubrec{}, 99);
    auto m = sub->ReadPublish();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "allowed 99");
    EXPECT_FALSE(sub->ReadPublish(300ms));
    EXPECT_EQ(LogCount("找不到PUBREL messageID"), 0u);
    EXPECT_EQ(LogCount("发布主题身份验证失败"), 4u);
    EXPECT_EQ(LogCount(R"(不允许发送\"$\"开头的主题)"), 4u);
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
    EXPECT_EQ(p->payload.rfind("{\"clientID\":\"q\\\"uo\\\\te\",\"online\":true,\"timestamp\":\"", 0), 0u)
        << p->payload;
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

// A zero-byte client id (clean session 1) is replaced by one of the broker's
// choice, unique to the connection: two such clients do not take each other
// over, and the id is what the authenticator, the registry, the presence
// notices and a disconnect by id see.
TEST_P(BrokerFlow, ClientsWithAnEmptyIdGetIdsOfTheirOwn) {
    auto auth = std::make_shared<DenyAuth>();
    StartBroker(auth);
    auto watcher = Connected("watcher");
    ASSERT_TRUE(watcher->Subscribe(std::string(kPresencePrefix) + "#", 0));
    auto sub = Connected("");
    ASSERT_TRUE(sub->Subscribe("e/t", 0));
    auto pub = Connected("");
    pub->Publish("e/t", "hi", 0);
    auto got = sub->ReadPublish();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "hi");

    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto n = watcher->ReadPublish(3s, false);
        ASSERT_TRUE(n);
        ASSERT_EQ(n->topic.rfind(kPresencePrefix, 0), 0u);
        ids.push_back(n->topic.substr(kPresencePrefix.size()));
        EXPECT_NE(n->payload.find("\"online\":true"), std::string::npos);
    }
    for (auto& id : ids) {
        ASSERT_EQ(id.size(), 21u) << id;
        EXPECT_EQ(id.rfind("auto-", 0), 0u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
    }
    EXPECT_NE(ids[0], ids[1]);
    {
        std::lock_guard lk(auth->mu);
        EXPECT_EQ(auth->connected, (std::vector<std::string>{"watcher", ids[0], ids[1]}));
    }
    EXPECT_FALSE(broker_->clients().Load(""));
    EXPECT_TRUE(broker_->clients().Load(ids[1]));
    EXPECT_TRUE(broker_->DisConnClientByClientId(ids[0]));
    EXPECT_TRUE(sub->WaitClosed());
    pub->Send(mqtt::Pingreq{});
    auto r = pub->Read();
    ASSERT_TRUE(r && std::holds_alternative<mqtt::Pingresp>(*r));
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

TEST_P(BrokerFlow, MalformedTopicClosesTheClientAndEndsItsReadLikeAnyClose) {
    auto c = Connected("bad");
    c->Publish(std::string("a\0b", 3), "x", 0);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(WaitLog("由于数据包格式错误，客户端已断开连接", 1));
    // As for a take-over or a disconnect by id, the read loop ends on a read
    // failed on the closed connection.
    ASSERT_TRUE(WaitLog("读取数据包错误", 1));
    auto line = Logs("读取数据包错误").front();
    EXPECT_NE(line.find("\"ClientID\":\"bad\""), std::string::npos) << line;
    EXPECT_NE(line.find("the connection was closed by the broker"), std::string::npos) << line;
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

// With no authenticator every subscription passes the access check, but
// nobody publishes to a presence topic: a will aimed at one is dropped.
TEST_P(BrokerFlow, WillOnAPresenceTopicIsRefusedWithoutAuthenticator) {
    const std::string presence(kPresencePrefix);
    EXPECT_FALSE(broker_->CheckTopicAuth(plugin::auth::kPub, "c", "u", "127.0.0.1", presence + "someone"));
    EXPECT_TRUE(broker_->CheckTopicAuth(plugin::auth::kSub, "c", "u", "127.0.0.1", presence + "+"));
    EXPECT_TRUE(broker_->CheckTopicAuth(plugin::auth::kPub, "c", "u", "127.0.0.1", "$SYS/other"));

    auto watcher = Connected("watcher");
    ASSERT_TRUE(watcher->Subscribe(presence + "+", 0));
    mqtt::Publish w;
    w.topic = presence + "victim";
    w.payload = R"({"clientID":"victim","online":false,"timestamp":"2000-01-01T00:00:00Z"})";
    {
        auto liar = Connected("liar", w);
        ::shutdown(liar->fd(), SHUT_RDWR);
    }
    std::vector<std::string> topics;
    while (auto p = watcher->ReadPublish(500ms, false)) topics.push_back(p->topic);
    EXPECT_EQ(topics, (std::vector<std::string>{presence + "liar", presence + "liar"}));
    EXPECT_TRUE(WaitLog("遗嘱主题身份验证失败", 1));
}

// An authenticator that grants the topics it is given and notes each
// question as "<action> <topic>".
class ListAuth : public plugin::auth::Auth {
public:
    explicit ListAuth(std::set<std::string> granted) : granted_(std::move(granted)) {}
    bool CheckACL(std::string_view action, std::string_view, std::string_view, std::string_view,
                  std::string_view topic) override {
        std::lock_guard lk(mu_);
        asked_.push_back(std::string(action) + " " + std::string(topic));
        return granted_.contains(std::string(topic));
    }
    bool CheckConnect(std::string_view, std::string_view, std::string_view) override { return true; }
    bool MayBlock() const override { return false; }
    std::vector<std::string> TakeAsked() {
        std::lock_guard lk(mu_);
        return std::exchange(asked_, {});
    }

private:
    std::set<std::string> granted_;
    std::mutex mu_;
    std::vector<std::string> asked_;
};

class BrokerAuthFlow : public BrokerFlow {
protected:
    void SetUp() override {
        auth_ = list_ = std::make_shared<ListAuth>(std::set<std::string>{
            "a/b", "$SYS/broker/connection/clients/+", "$SYS/broker/connection/clients/c1", "$share/g/x"});
        BrokerFlow::SetUp();
    }
    std::shared_ptr<ListAuth> list_;
};

// What the authenticator is asked for each topic: a shared subscription's
// filter after its group, presence filters like any other, and nothing for
// a malformed share filter or a publication to a presence topic.
TEST_P(BrokerAuthFlow, AuthenticatorIsAskedAboutTheFilterAfterTheGroupAndAboutPresenceFilters) {
    using plugin::auth::kPub;
    using plugin::auth::kSub;
    struct Case {
        std::string_view action;
        std::string topic;
        std::string asked;  // empty: not asked
        bool want;
    };
    const std::vector<Case> cases = {
        {kSub, "a/b", "1 a/b", true},
        {kSub, "$share/g/a/b", "1 a/b", true},
        {kSub, "$share/Az09_-/a/b", "1 a/b", true},
        {kSub, "$share/g/a/c", "1 a/c", false},
        {kSub, "$share/g/", "1 ", false},
        {kSub, "$share/g/$share/g/x", "1 $share/g/x", true},
        {kSub, "$share/bad group/a/b", "", false},
        {kSub, "$share/g", "", false},
        {kSub, "$share//a/b", "", false},
        {kSub, "$share/", "", false},
        {kSub, "$share/g.1/a/b", "", false},
        {kSub, "$SHARE/g/a/b", "1 $SHARE/g/a/b", false},
        {kSub, "$SYS/broker/connection/clients/+", "1 $SYS/broker/connection/clients/+", true},
        {kSub, "$SYS/broker/connection/clients/#", "1 $SYS/broker/connection/clients/#", false},
        {kSub, "$SYS/broker/connection/clients/c2", "1 $SYS/broker/connection/clients/c2", false},
        {kSub, "$share/g/$SYS/broker/connection/clients/+", "1 $SYS/broker/connection/clients/+", true},
        {kSub, "$SYS/#", "1 $SYS/#", false},
        {kSub, "#", "1 #", false},
        {kPub, "a/b", "2 a/b", true},
        {kPub, "$share/g/a/b", "2 $share/g/a/b", false},  // topic names hold no group
        {kPub, "$SYS/broker/connection/clients/c1", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(broker_->CheckTopicAuth(c.action, "cid", "user", "127.0.0.1", c.topic), c.want)
            << c.action << " " << c.topic;
        auto asked = list_->TakeAsked();
        EXPECT_EQ(asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked})
            << c.action << " " << c.topic;
    }
}

// Over the wire: a shared subscription is granted exactly when its filter
// is, and a presence filter only when the authenticator grants it.
TEST_P(BrokerAuthFlow, SubackFollowsTheAuthenticatorForSharedAndPresenceFilters) {
    auto watcher = Connected("watcher");
    EXPECT_EQ(SubackCodes(*watcher, {"$share/g/a/b", "a/b", "$share/g/a/c", "a/c", "$share/bad group/a/b",
                                     "$SYS/broker/connection/clients/+", "$SYS/broker/connection/clients/#", "#"}),
              (std::vector<uint8_t>{1, 1, 0x80, 0x80, 0x80, 1, 0x80, 0x80}));
    EXPECT_TRUE(WaitLog("订阅主题身份验证失败", 5));
    auto c1 = Connected("c1");
    auto notice = watcher->ReadPublish(3s, false);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->topic, "$SYS/broker/connection/clients/c1");
    c1->Publish("a/b", "m", 0);
    std::vector<std::string> got;
    while (auto p = watcher->ReadPublish(300ms)) got.push_back(p->topic);
    EXPECT_EQ(got, (std::vector<std::string>{"a/b", "a/b"}));  // shared and plain

    // Nobody else is let into the presence topics by a filter the
    // authenticator refuses.
    auto other = Connected("other");
    EXPECT_EQ(SubackCodes(*other, {"$SYS/broker/connection/clients/#", "$SYS/#"}), (std::vector<uint8_t>{0x80, 0x80}));
    auto c2 = Connected("c2");
    EXPECT_FALSE(other->ReadPublish(300ms, false));
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerAuthFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lanes" : "Inline"; });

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

// A bridge that can tell at once whether it stores "now/..." (yes) and other
// topics (no), but not "slow/...": those wait on the lane until the test
// opens the gate. Records the payloads of stored rows in the order queued.
class GatedBridge : public plugin::bridge::MQ {
public:
    plugin::bridge::PublishResult Publish(const plugin::bridge::Element& e) override {
        return {e.Action == "publish" && e.Topic.starts_with("now/"), {}};
    }
    plugin::bridge::PublishResult PublishAsync(const plugin::bridge::Element& e, Committed done) override {
        if (e.Action != "publish") return {false, {}};
        std::unique_lock lk(mu_);
        if (e.Topic.starts_with("slow/")) cv_.wait(lk, [&] { return open_; });
        if (!e.Topic.starts_with("now/") && !e.Topic.starts_with("slow/")) return {false, {}};
        rows_.push_back(e.Payload);
        lk.unlock();
        done();
        return {true, {}, true};
    }
    std::optional<bool> StoresNow(const std::string& topic) override {
        if (topic.starts_with("slow/")) return std::nullopt;
        return topic.starts_with("now/");
    }
    void Open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> Rows() {
        std::lock_guard lk(mu_);
        return rows_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::vector<std::string> rows_;
};

// A broker with a bridge of type B, whose packets go to the lanes unless the
// bridge can answer at once.
template <class B>
class BridgeFlow : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetSinkForTest([](std::string_view) {});
        Config cfg;
        cfg.Worker = 4;
        cfg.Host = "127.0.0.1";
        port_ = test_support::FreePort();
        cfg.Port = std::to_string(port_);
        plugin::Plugins plugins;
        plugins.Bridge = bridge_;
        auto b = Broker::NewBroker(&cfg, std::move(plugins));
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

    std::shared_ptr<B> bridge_ = std::make_shared<B>();
    uint16_t port_ = 0;
    std::unique_ptr<Broker> broker_;
};
using BrokerStoreFlow = BridgeFlow<HeldBridge>;
using BrokerPrecheckFlow = BridgeFlow<GatedBridge>;

// A packet the bridge can answer for at once is handled on the thread that
// read it, so a client whose lane is held up by another is still served;
// but never ahead of its own client's packets that wait on the lane.
TEST_F(BrokerPrecheckFlow, PacketsAnsweredAtOnceSkipTheLaneButNeverOvertakeTheirClient) {
    auto sub = Connected("sub");
    ASSERT_TRUE(sub->Subscribe("#", 0));
    auto x = Connected("x");
    // A client on the same lane as x.
    std::string yId;
    for (int i = 0; yId.empty(); ++i)
        if (auto id = "y" + std::to_string(i);
            broker_->workerPool().LaneOf(id) == broker_->workerPool().LaneOf("x") && id != "x")
            yId = id;
    auto y = Connected(yId);

    std::shared_ptr<void> openAtEnd(nullptr, [this](void*) { bridge_->Open(); });  // frees the lane on every path
    x->Publish("slow/a", "1", 1, 1);                                               // waits on the lane
    x->Publish("now/b", "2", 1, 2);  // could run at once, but waits behind it
    EXPECT_FALSE(sub->ReadPublish(300ms));
    y->Publish("now/c", "3", 1, 7);  // its lane is held up: served all the same
    auto m = sub->ReadPublish();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "3");
    auto ack = y->Read();
    ASSERT_TRUE(ack && std::holds_alternative<mqtt::Puback>(*ack));

    bridge_->Open();
    for (const char* want : {"1", "2"}) {
        m = sub->ReadPublish();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, want);
    }
    for (uint16_t id : {1, 2}) {
        ack = x->Read();
        ASSERT_TRUE(ack && std::holds_alternative<mqtt::Puback>(*ack));
        EXPECT_EQ(std::get<mqtt::Puback>(*ack).messageId, id);
    }
    EXPECT_EQ(bridge_->Rows(), (std::vector<std::string>{"3", "1", "2"}));
}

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
        got.emplace_back(static_cast<int>(mqtt::TypeOf(*a)), std::visit(
                                                                 [](const auto& p) -> uint16_t {
                                                                     if constexpr (requires { p.messageId; })
                                                                         return p.messageId;
                                                                     else
                                                                         return 0;
                                                                 },
                                                                 *a));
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

// Retained messages from other nodes pass this node's retained limits, and
// a limit they run into is logged once.
TEST(BrokerLimits, RetainedFromOtherNodesPassTheSameLimits) {
    std::mutex mu;
    size_t logged = 0;
    logger::SetSinkForTest([&](std::string_view line) {
        std::lock_guard lk(mu);
        logged += line.find("\"msg\":\"保留消息时出错\"") != std::string_view::npos;
    });
    Config cfg;
    cfg.Worker = 1;
    cfg.Limits.MaxRetainedSize = 4;
    auto made = Broker::NewBroker(&cfg);
    ASSERT_TRUE(made.ok());
    auto& b = *made.value();
    auto retained = [](std::string topic, std::string payload) {
        auto p = std::make_shared<mqtt::Publish>();
        p->topic = std::move(topic);
        p->payload = std::move(payload);
        p->retain = true;
        return p;
    };
    b.DeliverFromCluster(retained("c/a", "1234"), true);
    b.DeliverFromCluster(retained("c/b", "12345"), true);
    b.DeliverFromCluster(retained("c/c", "123456"), false);
    std::vector<mqtt::PublishPtr> kept;
    ASSERT_FALSE(b.router().GetRetained("#", kept));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->topic, "c/a");
    EXPECT_EQ(b.router().RetainedBytes(), RetainedCost(*kept[0]));
    made.value().reset();
    logger::SetSinkForTest(nullptr);
    EXPECT_EQ(logged, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lanes" : "Inline"; });

}  // namespace
}  // namespace quro::broker
