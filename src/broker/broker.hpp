// The broker object: the registry of connected clients, the router, the
// plug-ins, the I/O contexts and their threads, the worker pool and the
// listeners. The packets are handled in handle_*.cpp (see handlers.hpp).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "broker/client.hpp"
#include "broker/client_map.hpp"
#include "broker/constant.hpp"
#include "broker/router.hpp"
#include "broker/transport.hpp"
#include "broker/work_pool.hpp"
#include "config/config.hpp"
#include "domain/dto/live_client.hpp"
#include "logger/logger.hpp"
#include "mqtt/decoder.hpp"
#include "mqtt/packet.hpp"
#include "plugin/auth/auth.hpp"
#include "plugin/bridge/bridge.hpp"
#include "plugin/plugins.hpp"

namespace quro::broker {

using config::Config;

// Time limits that tests shorten; production uses the defaults.
struct Timing {
    std::chrono::steady_clock::duration connectTimeout = ConnectTimeout;
    std::chrono::seconds retryInterval = RetryInterval;  // whole seconds: ages are Unix seconds
    std::chrono::steady_clock::duration awaitRelTimeout = AwaitRelTimeout;
};

// Whether presence notices can be sent for a client id: its topic would not
// hold a wildcard.
bool PresenceAllowed(std::string_view clientID);
// The presence notice for a client id (one PresenceAllowed accepts).
mqtt::PublishPtr PresenceNotice(const std::string& clientID, bool online);

class SessionList;

// What the plug-ins answered about a packet before it was handled, without
// waiting, so that it could be handled on the thread that read it.
struct Prechecked {
    bool authorized = true;  // a PUBLISH: the authenticator lets it through
    bool stored = false;     // a PUBLISH: the bridge keeps its row
};

// Where the broker reaches the other nodes of a cluster (none without
// cluster settings): told of this node's subscriptions by the router, and
// of every publication made here once it has been routed locally.
class ClusterLink : public InterestWatcher {
public:
    // A publication of a client of this node (or the broker's own: presence,
    // wills, the HTTP API); thread of the caller, never blocks for long.
    virtual void Forward(const mqtt::PublishPtr& p, std::string_view clientID, std::string_view username) = 0;
    // Takes a client id for a client of this node: a node holding it closes
    // that client (will and offline notice included) first; then
    // `registerHere` runs (the local take-over, the registration, the
    // online notice), as one step with respect to other nodes' claims of
    // the id. When another node claimed the same id at the same moment and
    // its claim prevails, nothing runs and the answer is false: this client
    // never holds the id. Blocks for at most a short bound, on a lane.
    virtual bool ClaimClientId(const std::string& clientID, const std::function<void()>& registerHere) = 0;
    // Whether ClaimClientIdAsync can be used: the other nodes are asked
    // without a thread waiting for their answer.
    virtual bool ClaimsAsync() const = 0;
    // ClaimClientId without blocking, from the I/O thread that runs `ex`:
    // later (never before the call returns), `registerHere` runs there as
    // in ClaimClientId, then `then` with whether the id was won. Claims of
    // one id made here run one after another.
    virtual void ClaimClientIdAsync(const std::string& clientID, const net::Executor& ex,
                                    std::function<void()> registerHere, std::function<void(bool won)> then) = 0;
    // A client with this id was registered here (within `registerHere`),
    // or one of them left.
    virtual void ClientIdHeld(const std::string& clientID, bool held) = 0;
    // A client of this node is announced online or offline (its notice
    // follows, here and on other nodes). Before an online notice, this
    // node's own subscribers hear of the end of the client's connection on
    // another node if they heard of that one and not yet of its end.
    virtual void PresenceHere(const std::string& clientID, bool online) = 0;
    // Whether this node picks the member of a share group of its own for a
    // publication made here: false when other nodes hold members of the
    // same group and filter, and the cluster picks one of all of them.
    virtual bool PickShareHere(const std::string& group, const std::string& filter) = 0;
    // Closes the client with this id on whichever other node holds it, as
    // the HTTP API's disconnect does here; false when none does. Blocks for
    // at most a short bound.
    virtual bool DisconnectClientId(const std::string& clientID) = 0;
};

using ClientSummary = domain::dto::LiveClient;

// The connected clients, by client id.
struct ClientRegistry {
    static const std::string& Key(const Client& c) { return c.info.clientID; }
    static Client*& Next(Client& c) { return c.registryNext; }
    static std::shared_ptr<Client> Share(Client& c) { return c.TryShare(); }
};
using ClientMap = ConcurrentMap<Client, ClientRegistry>;

class Broker {
public:
    // Builds the broker over the plug-ins; with no configuration the
    // built-in default is used.
    static Result<std::unique_ptr<Broker>> NewBroker(const Config* config, plugin::Plugins plugins = {},
                                                     Timing timing = {});
    ~Broker();

    // Starts the I/O threads and every MQTT listener whose port is set, each
    // on its own, and returns.
    void Start();

    // --- used by the listeners, the sessions and the packet handlers ---
    // Runs the CONNECT handshake and then the client's read loop on the
    // connection; returns at once (everything runs on the connection's
    // context).
    void handleConnection(std::shared_ptr<Conn> conn);
    // The CONNACK return code of the authenticator's answer: accepted, not
    // authorised, or server unavailable when it could not check.
    uint8_t CheckConnectAuth(const std::string& clientID, const std::string& username, const std::string& password,
                             std::string_view addr);
    bool CheckTopicAuth(std::string_view action, const std::string& clientID, const std::string& username,
                        std::string_view ip, std::string_view topic);
    // Take-over is one step per client id: handshakes handled inline hold
    // the stripe of their client id (lanes give the same on their own).
    util::Mutex& HandshakeLock(std::string_view clientID) {
        return handshakeMu_[std::hash<std::string_view>{}(clientID) % handshakeMu_.size()];
    }
    void removeClient(Client* c);
    // A take-over of the id, here or on another node: closes the client
    // holding it here, if any, with a warning; whether there was one.
    bool CloseTakenOver(const std::string& clientID);
    void OnlineOfflineNotification(const std::string& clientID, bool online);
    // A publication of the broker's own (presence notice, will, HTTP API) to
    // its subscribers.
    void PublishMessage(const mqtt::PublishPtr& packet);
    bool HasBridge() const { return bridgeMQ_ != nullptr; }

    // --- clusters ---
    // Before Start: from now on the link hears of this node's subscriptions
    // and publications. It must outlive the broker's use.
    void JoinCluster(ClusterLink* link);
    ClusterLink* clusterLink() const { return link_; }
    // A publication from another node: kept when retained (retainOnly: only
    // that), delivered to this node's subscribers, never forwarded again.
    // Share groups are left out: each gets its turn through
    // DeliverSharedFromCluster.
    void DeliverFromCluster(const mqtt::PublishPtr& packet, bool retainOnly);
    // A publication for one member of this node's share group (group,
    // filter), picked for it by the cluster.
    void DeliverSharedFromCluster(const mqtt::PublishPtr& packet, const std::string& group, const std::string& filter);
    // The share groups a publication made here picks a member of here.
    const SharePolicy* localShares() const { return link_ ? &linkShares_ : nullptr; }

    // --- offered to the other subsystems ---
    bool PublishBridge(const plugin::bridge::Element& e);
    // Tells the bridge, if there is one, that the client subscribed to or
    // unsubscribed from the filter (action kSubscribe or kUnsubscribe).
    void BridgeFilterEvent(const Client& c, std::string_view action, const std::string& filter);
    // PublishBridge for a client's own publication without waiting for its
    // row: the slot holds the publication's acknowledgement back until the
    // row is committed (an empty slot when nothing is being stored). `now`:
    // the bridge has just answered that it stores the row (PrecheckNow), which
    // is then queued without looking again and without waiting.
    AckSlot PublishBridgeHeld(Client& c, const plugin::bridge::Element& e, bool now = false);
    void PublishMsgByUserName(const std::string& userName, const mqtt::PublishPtr& packet);
    bool DisConnClientByClientId(const std::string& clientId);
    // The registered clients whose connection is still open, in no order.
    std::vector<ClientSummary> Connections();

    const Config& config() const { return *config_; }
    // The largest packet a client may send: maxPacketSize, or the largest
    // the protocol can express when that is 0.
    size_t MaxPacket() const { return maxPacket_; }
    const std::shared_ptr<plugin::auth::Auth>& auth() const { return auth_; }
    const Timing& timing() const { return timing_; }
    // The context of the listeners, the HTTP server and the broker's timers.
    asio::io_context& io() { return *ios_.front(); }
    // The context of the next connection, round robin: each I/O thread runs
    // a context of its own, and a connection's handlers all run on its
    // context's one thread, in order, never waiting for another thread.
    asio::io_context::executor_type nextContext() {
        return ios_[nextContext_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]->get_executor();
    }
    // Every I/O thread's context, in a fixed order.
    std::vector<asio::io_context::executor_type> contexts() {
        std::vector<asio::io_context::executor_type> out;
        for (auto& io : ios_) out.push_back(io->get_executor());
        return out;
    }
    WorkerPool& workerPool() { return workerPool_; }
    // Whether clients' packets are handled on the I/O thread that read
    // them: when neither the authenticator nor a bridge can block. Else
    // they go to the client's lane.
    bool ProcessesInline() const { return inline_; }
    // Whether CONNECT is accepted on the I/O thread that read it: when
    // packets are, and other nodes, if any, are asked without blocking it.
    bool HandshakesInline() const { return inline_ && (!link_ || link_->ClaimsAsync()); }
    // With plug-ins that may block, a packet whose checks can be answered
    // without waiting (PrecheckNow) is still handled on the I/O thread, when
    // nothing of its client waits on the lane before it.
    std::optional<Prechecked> PrecheckNow(const Client& c, const mqtt::Packet& p);
    // Tests: hand every packet to the lanes even when inline would do.
    void UseLanesForTest() {
        inline_ = false;
        precheck_ = false;
    }
    ClientMap& clients() { return clients_; }
    Router& router() { return router_; }
    SessionList& sessions() { return *sessions_; }
    const logger::Logger& log() const { return log_; }

private:
    Broker(std::shared_ptr<Config> config, Timing timing);

    std::shared_ptr<Config> config_;
    size_t maxPacket_;
    // Which retained limits a publication from another node has run into:
    // logged the first time only (bits of Client::Limit).
    std::atomic<uint8_t> clusterLimitsLogged_{0};
    std::shared_ptr<asio::ssl::context> tlsConfig_;  // only with a TLS port
    Timing timing_;
    // Live sessions and the registry, which a client leaves when it goes.
    // Declared before the contexts: the last sessions go when the contexts do.
    std::unique_ptr<SessionList> sessions_;
    ClientMap clients_;
    uint64_t sweepSource_ = 0;  // the sessions' deadlines, swept once started
    // An I/O thread's context, which the broker can shut down (its pending
    // handlers destroyed) before any context is destroyed.
    struct IoContext : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    std::vector<std::unique_ptr<IoContext>> ios_;  // one per I/O thread
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<size_t> nextContext_{0};
    std::vector<std::thread> ioThreads_;
    WorkerPool workerPool_;
    Router router_;
    ClusterLink* link_ = nullptr;
    struct LinkShares final : SharePolicy {
        ClusterLink* link = nullptr;
        bool PickHere(const std::string& group, const std::string& filter) const override {
            return link->PickShareHere(group, filter);
        }
    } linkShares_;
    std::shared_ptr<plugin::auth::Auth> auth_;
    std::shared_ptr<plugin::bridge::MQ> bridgeMQ_;
    bool inline_ = false;
    bool precheck_ = true;
    std::array<util::Mutex, 64> handshakeMu_;
    logger::Logger log_;
};

}  // namespace quro::broker
