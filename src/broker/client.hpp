// One connected MQTT client: its connection facts, its transport and its
// per-connection protocol state (the inflight table, the ids awaiting
// release, the subscriptions, the queue of acknowledgements), which only its
// own methods touch.
//
// Lock order: subMapMu before the subscription tree's lock before another
// client's mu; inflightMu before mu. mu guards only `conn` and the will; the
// transport serialises its own output, so no lock is held across a write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "broker/delivery.hpp"
#include "broker/transport.hpp"
#include "mqtt/packet.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace quro::broker {

class Broker;
class Client;

// One subscription of one client. Identified by itself: the tree finds and
// removes it by identity. It does not keep its client alive.
struct subscription {
    std::weak_ptr<Client> client;
    Client* clientPtr = nullptr;  // identity only; never dereferenced without `client`
    std::string topic;            // the filter in the tree (inner filter of a shared one)
    uint8_t qos = 0;
    bool share = false;
    std::string groupName;
};
using SubscriptionPtr = std::shared_ptr<subscription>;

struct info {
    std::string clientID;
    std::string username;
    uint16_t keepalive = 0;
    mqtt::PublishPtr willMsg;  // guarded by Client::mu
    // Peer address as host:port: the connection's own text, which stays
    // (the record lives in its connection's room) after it is closed.
    std::string_view addr;
    int64_t connectedAt = 0;  // Unix seconds of the accepted CONNECT

    // The host part of addr, for the authenticator.
    std::string_view RemoteIP() const { return net::HostPart(addr); }
};

// The limits a client can run into (config::ClientLimits) that are logged
// the first time only: one flag bit each.
enum class Limit : uint8_t { RetainedSize = 1, RetainedTotal = 2, Subscriptions = 4 };
// Sets the limit's bit in `logged`; true when it was not set before.
inline bool FirstBreach(std::atomic<uint8_t>& logged, Limit l) {
    const auto bit = static_cast<uint8_t>(l);
    return (logged.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}
// Whether a refusal of the retained store is to be logged: any refusal but
// a limit's, and a limit's the first time it is met.
bool FirstRetainedBreach(const Error& err, std::atomic<uint8_t>& logged);

enum class InflightStatus : uint8_t { Publish = 0, Pubrel = 1 };

struct inflightElem {
    InflightStatus status = InflightStatus::Publish;
    mqtt::PublishPtr packet;  // the shared message, never changed through here
    uint8_t qos = 0;          // QoS it is delivered at
    bool retain = false;      // RETAIN flag it is delivered with
    int64_t timestamp = 0;    // Unix seconds of the last send
    uint8_t frequency = 0;    // redeliveries so far
};

// The acknowledgement slot of one inbound publication whose row the store
// writer is committing: its PUBACK or PUBREC leaves once the row is
// committed and every earlier acknowledgement of the client has left. A
// slot dropped without Write sends nothing and holds nothing back.
class AckSlot {
public:
    AckSlot() = default;
    AckSlot(std::shared_ptr<Client> c, uint64_t seq) : c_(std::move(c)), seq_(seq) {}
    AckSlot(AckSlot&& o) noexcept : c_(std::move(o.c_)), seq_(o.seq_) {}
    AckSlot& operator=(AckSlot&& o) noexcept;
    ~AckSlot();

    // Sends `ack` (PUBACK or PUBREC) through the slot; with no slot, writes
    // it as Client::WritePacket does. Errors of a held acknowledgement are
    // logged when it leaves.
    Error Write(Client& c, const mqtt::Packet& ack);
    bool Held() const { return c_ != nullptr; }
    uint64_t seq() const { return seq_; }

private:
    std::shared_ptr<Client> c_;
    uint64_t seq_ = 0;
};

class Client {
public:
    // Made in its connection's room (MakeClient), never on its own.
    Client(Broker* broker, info inf);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // References to a client record are references to its connection.
    std::shared_ptr<Client> shared_from_this() { return {home().shared_from_this(), this}; }
    std::weak_ptr<Client> weak_from_this() { return shared_from_this(); }
    // A reference, or null once the record is being destroyed.
    std::shared_ptr<Client> TryShare() {
        auto c = home().weak_from_this().lock();
        return c ? std::shared_ptr<Client>(std::move(c), this) : nullptr;
    }

    // Fills the fields that belong to a fresh connection.
    void init();

    // Writes one packet; "连接丢失" (after closing the client) when the
    // connection is gone. PUBACK and PUBREC go through WriteAck.
    Error WritePacket(const mqtt::Packet& packet);
    // Writes already-encoded bytes of one packet, with the same rules.
    Error WriteBytes(std::string_view bytes);

    // --- acknowledgements of inbound publications (client_acks.cpp) ---
    // They leave in the order the publications arrived [MQTT-4.6.0-2,
    // MQTT-4.6.0-3], including those held for the commit of their row.
    // These run on the client's own worker (or I/O thread), except
    // AckCommitted.
    //
    // Writes a PUBACK or PUBREC: at once when none is held, else queued
    // behind the held ones (success is then returned; a later failure is
    // logged).
    Error WriteAck(const mqtt::Packet& ack);
    // Reserves the next slot, for a publication whose row is being committed.
    AckSlot HoldAck();
    // The row of slot `seq` is committed. From any thread.
    void AckCommitted(uint64_t seq);
    // What slot `seq` sends: an acknowledgement, or nothing.
    void SetAck(uint64_t seq, std::optional<mqtt::Packet> ack);

    // --- inbound QoS 2: ids awaiting their PUBREL ---
    // Takes the id of an inbound QoS 2 publication until its PUBREL or the
    // release window ends. PacketIdInUse when it is taken already,
    // AwaitingRelFull when too many are.
    Error AwaitRelease(uint16_t messageID);
    // A PUBREL: releases the id; PacketIdNotFound (logged) when it was not held.
    Error OnPubrel(uint16_t messageID);

    // --- outbound QoS 1/2: the inflight table ---
    // Sends a message at the delivery QoS: at QoS 1 and 2 with a packet id of
    // this client's own and an inflight entry, and the redelivery timer armed.
    Error Deliver(const mqtt::PublishPtr& p, uint8_t qos, DeliveryCache& cache);
    // A PUBACK ends a QoS 1 delivery (a duplicate is logged).
    void OnPuback(uint16_t messageID);
    // A PUBREC moves a QoS 2 delivery on to its PUBREL (an unknown or
    // repeated one is logged); the caller answers PUBREL either way.
    void OnPubrec(uint16_t messageID);
    // A PUBCOMP ends a QoS 2 delivery.
    void OnPubcomp(uint16_t messageID);
    // Sends again what has waited for its acknowledgement longer than the
    // retry interval, gives up what was sent too often, and re-arms the timer.
    void RetryDue();

    // --- subscriptions ---
    // Records the subscription under the filter as sent, in place of an
    // earlier one with the same filter, and adds it to the router; gives the
    // granted QoS, or the router's error (nothing recorded then).
    std::pair<uint8_t, Error> Subscribe(const std::string& filter, const SubscriptionPtr& sub);
    // Drops the subscription with this filter, if any.
    void Unsubscribe(const std::string& filter);
    // Whether the client may subscribe to the filter: it holds it already,
    // or fewer filters than maxSubscriptions. Only the client's own thread
    // subscribes, so the answer holds until its Subscribe.
    bool MaySubscribe(const std::string& filter);

    // True the first time this client runs into the limit: what is logged.
    bool FirstBreach(Limit l) { return quro::broker::FirstBreach(limitsLogged_, l); }
    // Whether the retained store's refusal of this client's message is logged.
    bool LogRetainedRefusal(const Error& err) { return FirstRetainedBreach(err, limitsLogged_); }

    // Tears the client down; callable from any thread, more than once.
    void Close();
    // Publishes the will, once, if there is one and its topic may be
    // published to by this client.
    void PublishWill();

    // Packets of this client handed to its lane and not yet handled. While
    // there are any, the next one goes the same way, so that they stay in order.
    void LaneQueued() { laneQueued_.fetch_add(1, std::memory_order_relaxed); }
    void LaneDone() { laneQueued_.fetch_sub(1, std::memory_order_release); }
    bool LaneIdle() const { return laneQueued_.load(std::memory_order_acquire) == 0; }

    bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
    void Cancel() { canceled_.store(true, std::memory_order_release); }
    // Reads and clears the will in one step.
    mqtt::PublishPtr TakeWill();
    void ClearWill();
    // The connection, or null once the client is closed; valid as long as
    // the client is.
    Conn* CurrentConn();

    Broker* const broker;
    ::quro::broker::info info;
    // The next client in the registry's chain (ClientMap), under its lock.
    Client* registryNext = nullptr;

private:
    // The client's subscriptions and the tables of QoS 1/2 flows, made on
    // first use: a client that never publishes or subscribes does not pay
    // for them.
    struct Flows {
        util::SharedMutex subMapMu ACQUIRED_BEFORE(ackMu);
        std::map<std::string, SubscriptionPtr> subMap GUARDED_BY(subMapMu);  // filter as sent -> record
        util::SharedMutex awaitingRelMu;
        // inbound QoS 2 ids awaiting PUBREL
        std::unordered_map<uint16_t, int64_t> awaitingRel GUARDED_BY(awaitingRelMu);
        util::SharedMutex inflightMu;
        // by our packet id
        std::unordered_map<uint16_t, std::shared_ptr<inflightElem>> inflight GUARDED_BY(inflightMu);
        uint16_t nextId GUARDED_BY(inflightMu) = 0;
        util::Mutex retryTimerMu;
        std::shared_ptr<boost::asio::steady_timer> retryTimer GUARDED_BY(retryTimerMu);
        // Acknowledgements waiting for a commit or for an earlier one.
        struct HeldAck {
            bool committed = false;  // the row is committed (or there is none)
            bool decided = false;    // the packet is known
            std::optional<mqtt::Packet> ack;
        };
        util::Mutex ackMu;
        std::deque<HeldAck> acks GUARDED_BY(ackMu);  // oldest first
        uint64_t ackHead GUARDED_BY(ackMu) = 0;      // slot number of acks.front()
        bool ackFlushing GUARDED_BY(ackMu) = false;  // one thread sends at a time, in order
    };
    Flows& flows();
    // The tables if they have been made.
    Flows* flowsIfMade() { return flows_.load(std::memory_order_acquire); }

    bool isAwaitingFull(Flows& f) REQUIRES(f.awaitingRelMu);
    void ensureRetryTimer(std::optional<std::chrono::seconds> interval);
    void resetRetryTimer();
    // Sends the acknowledgements at the front that may leave; lets go of
    // ackMu while it writes.
    void flushAcks(Flows& f) REQUIRES(f.ackMu);
    Error writeNow(const mqtt::Packet& packet);
    // The connection whose room this record is in.
    Conn& home() const;

    // Small fields side by side: there is one of these per connection.
    util::SmallMutex mu;
    std::atomic<bool> canceled_{false};
    std::atomic<uint16_t> laneQueued_{0};   // at most a lane's capacity and one more
    bool released_ GUARDED_BY(mu) = false;  // the connection is let go: the client is closed
    std::atomic<uint8_t> limitsLogged_{0};  // bits of the limits run into (Limit)
    const uint32_t maxAwaitingRel;          // 0: no limit
    std::atomic<Flows*> flows_{nullptr};    // owned
};

int64_t UnixNow();

}  // namespace quro::broker
