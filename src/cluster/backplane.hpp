// The backplane between broker nodes, over NATS core.
//
// Each node subscribes to the subjects of the filters its own clients hold,
// one NATS subscription per distinct filter however many clients hold it,
// and sends a publication made here to the subject of its topic only when
// another node holds a filter that matches it: what only local subscribers
// want never leaves the node. Nodes learn each other's filters on a control
// subject ("quro.c": additions and removals as they happen, the whole set
// on request) and check them with a heartbeat carrying a digest of each
// node's set; a node not heard from for the expiry is forgotten (the time
// this node itself is cut off from NATS not counted).
//
// A client id is held by one node at a time: a node taking it asks the
// holder first ("quro.id." and the id), which closes its client, will and
// offline notice included, before it answers. The HTTP API's disconnect of a
// client held elsewhere asks the same way, with an empty request.
//
// Two nodes may claim one id at the same moment. Each claim is stamped
// (cluster/claim.hpp), and a node listens on the id's subject from before
// it asks until it lets the id go, so that of two crossing claims at least
// one reaches the other node, which weighs the two stamps: an older claim
// of its own gives way (its client is closed, or never registers), a newer
// one stays and the asking node's client never registers. Each node
// announces the ids it takes with the stamps of their claims, many to a
// message when many arrive at once ("on" on "quro.c"); a node that hears
// of a newer claim of an id it holds (two claims that crossed unseen,
// through servers that had not yet heard of both subscriptions) gives way
// too. Nobody keeps these: a node keeps nothing per client of another node
// but what its own subscribers of presence notices were told
// (cluster/presence.hpp). A node that adds a filter matching presence
// notices gets from every other node the list of its clients the filter
// matches ("quro.p." and the node's name), so that its subscribers hear of
// their end even if that node dies.
//
// Retained publications also go to "quro.r", which every node takes, so
// that every node keeps the same retained messages from then on; a node
// that starts asks for the retained set on "quro.rs", and one other node (a
// queue group) sends it what it keeps.
//
// Publications travel on a NATS connection of the broker's own (NatsLink),
// which holds the subscriptions of the node's filters and delivers what
// they bring on an I/O thread; the rest (control, retained, client ids,
// share groups) on libnats connections. A control message leaves once the
// server has taken everything the link sent before it, so that another
// node that hears of a filter finds its subscription in place. With a
// server named by anything but a plain nats:// URL, publications go
// through libnats too, delivered on its one delivery thread; so they do
// with TLS to NATS or a credentials file (user and password or a token go
// on the link as well).
//
// A node whose filters
// overlap gets a message once per matching filter and delivers it once
// (the envelope's origin and number).
//
// A message larger than the server takes in one (its max_payload) goes in
// parts (cluster/parts.hpp), on every path: publications, retained
// messages and the retained set, control messages.
//
// A share group whose members are on several nodes takes each message once
// cluster-wide: every node with members holds a NATS queue subscription for
// the group and filter (on a second connection, so that the publishing
// node's own members are in the draw), the node NATS picks delivers to one
// of its members in turn, and no node picks a member of such a group on its
// own. A group with members on one node only is served there, as on a
// single node. A queue group draws per NATS message, which would scatter a
// message's parts: for a message larger than the server takes, the
// publishing node draws the node itself (each node holding members alike,
// itself included) and sends the message to that node's own subject
// ("quro.s." and its name).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/broker.hpp"
#include "broker/router.hpp"
#include "cluster/claim.hpp"
#include "cluster/nats_link.hpp"
#include "cluster/parts.hpp"
#include "cluster/presence.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace quro::cluster {
struct Envelope;
}

namespace quro::cluster {

struct BackplaneOptions {
    std::vector<std::string> servers;  // NATS URLs
    std::string node;                  // this node's name
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds expiry{5000};  // a node silent this long is forgotten, its clients announced offline
    // How the node proves itself to servers whose URL carries nothing of it.
    std::string user, password, token;
    std::string credentials;  // a NATS credentials file
    // TLS to the servers (tls:// URLs ask for it too).
    bool tls = false;
    std::string tlsCa, tlsCert, tlsKey;
};

class Backplane final : public broker::ClusterLink {
public:
    // Connects in the background (and again after every outage); the broker
    // works on its own meanwhile. Joins the broker to the cluster.
    static Result<std::unique_ptr<Backplane>> Start(broker::Broker& b, BackplaneOptions opts);
    ~Backplane() override;

    void InterestChanged(const broker::subscription& sub, bool added) override;
    void Forward(const mqtt::PublishPtr& p, std::string_view clientID, std::string_view username) override;
    bool ClaimClientId(const std::string& clientID, const std::function<void()>& registerHere) override;
    bool ClaimsAsync() const override { return link_ != nullptr; }
    void ClaimClientIdAsync(const std::string& clientID, const net::Executor& ex, std::function<void()> registerHere,
                            std::function<void(bool won)> then) override;
    void ClientIdHeld(const std::string& clientID, bool held) override;
    void PresenceHere(const std::string& clientID, bool online) override;
    bool DisconnectClientId(const std::string& clientID) override;
    bool PickShareHere(const std::string& group, const std::string& filter) override;

    // The nodes whose filters this node knows, by name.
    std::vector<std::string> KnownNodes() const;
    // Messages for other nodes that did not go (no server, or refused), and
    // messages in parts from other nodes dropped unfinished.
    uint64_t NotSent() const { return notSent_.load(std::memory_order_relaxed); }
    uint64_t PartsDropped() const { return parts_.Dropped(); }

private:
    Backplane(broker::Broker& b, BackplaneOptions opts);
    using Key = std::pair<std::string, std::string>;  // share group ("" for none), filter

    struct LocalFilter {
        size_t refs = 0;
        std::vector<__natsSubscription*> subs;
        std::vector<uint64_t> sids;  // on the link
    };
    struct RemoteNode {
        std::map<Key, broker::SubscriptionPtr> filters;
        std::chrono::steady_clock::time_point heard;
        std::chrono::steady_clock::time_point asked;  // its whole set, last
        uint64_t digest = 0;
    };
    struct Seen {  // numbers already delivered from one origin
        uint64_t top = 0;
        uint64_t done = 0;                                       // the highest number whose delivery here is over
        std::vector<uint64_t> bits = std::vector<uint64_t>(64);  // the 4,096 numbers up to top
        std::chrono::steady_clock::time_point heard;
    };

    static void onData(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onRetained(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onRetainedWanted(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onControl(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onReconnected(__natsConnection*, void* self);
    static void onClaim(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onShared(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);

    void deliver(std::string_view data, bool retainOnly);
    // Sends on the link (or on `c`), in parts when larger than the server
    // takes; false when it did not go.
    bool sendOnLink(std::string_view subject, std::string_view bytes);
    bool sendOnNats(__natsConnection* c, const char* subject, std::string_view bytes);
    // A publication larger than the server takes, for the remote
    // subscriptions it matched: in parts on its subject when a plain one
    // matched; to the node drawn for each share group.
    void forwardLarge(const mqtt::PublishPtr& p, const std::string& subject, std::string_view bytes,
                      const std::vector<broker::SubscriptionPtr>& subs);
    // The node that holds a subscription of the remote tree.
    std::string ownerOf(const broker::SubscriptionPtr& sub) EXCLUDES(remoteMu_);
    void notSent(const char* what, size_t bytes, bool up);
    // A message of this node's drawn for one of its share group members.
    void deliverDrawn(std::string_view data);
    static void onDrawn(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    // `data` as the whole message it is or completes (held in `keep`);
    // false while parts of it are still to come.
    bool whole(std::string_view& data, std::string& keep);
    // The same for a message from libnats, which `take` gets whole (once
    // its last part is in); the message is destroyed.
    template <class F>
    void takeWhole(__natsMsg* msg, F&& take);
    void deliverShared(std::string_view data, const Key& k);
    bool sharedElsewhere(const Key& k) EXCLUDES(sharesMu_);
    void dropShare(const Key& k) EXCLUDES(sharesMu_);
    bool firstTime(const std::string& origin, uint64_t seq) EXCLUDES(seenMu_);
    // The message is in its subscribers' output: a claim waiting for it
    // may announce its client now, after it.
    void delivered(const std::string& origin, uint64_t seq) EXCLUDES(seenMu_);
    void control(std::string_view data);
    void publishControl(const std::string& json);
    void sendControl(const std::string& json);
    // Control messages and announcements leave from one thread, in order.
    void postControl(std::function<void()> job) EXCLUDES(ctlMu_);
    void controlLoop();
    void announceAll() EXCLUDES(localMu_);
    void setRemote(const std::string& node, const Key& k, bool add) REQUIRES(remoteMu_);
    // Forgets the node's filters.
    void dropRemote(RemoteNode& r) REQUIRES(remoteMu_);
    // Offline notices, to this node's subscribers only, for the clients of
    // a node that is gone.
    void departed(const std::vector<std::string>& clientIDs);
    // Presence notices: a filter of this node's own that matches some, and
    // whether one of them matches the notices of `clientID`.
    static bool matchesPresence(const std::string& filter);
    bool presenceWantedHere(const std::string& clientID) EXCLUDES(localMu_);
    // A presence notice from another node, on its way to this node's
    // subscribers: false when they heard of it already.
    bool presenceFromCluster(const Envelope& e);
    // To `node`, which holds these filters matching presence notices: the
    // ids of this node's clients they match.
    void sendPresenceList(const std::string& node, const std::vector<std::string>& filters);
    void takePresenceList(std::string_view data);
    static void onPresenceList(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    // Sends the ids taken since the last call, with their claims' stamps.
    void flushHeld();
    // The link is up on a new connection: the ids' subjects are listened
    // on again, and announced once more (claims made meanwhile found
    // nobody here).
    void heldAgain(size_t link);
    void heardAllNow() EXCLUDES(remoteMu_);
    // Asks the node holding the id, if any, to give it up for this node's
    // claim; false when that node's own claim prevails. Waits for what the
    // holder sent before it answered.
    bool askHolder(const std::string& clientID, const ClaimStamp& claim);
    // What the holder answered: whether the claim prevails, and the last
    // number of the holder to wait for (origin empty for none).
    struct Answer {
        bool won = true;
        std::string origin;
        uint64_t last = 0;
    };
    Answer readAnswer(std::string_view answer);
    // A claim under way on an I/O thread (ClaimClientIdAsync).
    struct AsyncClaim;
    void startClaim(const std::shared_ptr<AsyncClaim>& c);
    void claimAnswered(const std::shared_ptr<AsyncClaim>& c, int status, std::string_view answer);
    void finishClaim(const std::shared_ptr<AsyncClaim>& c, bool won);

    // A request to whoever listens on `subject`, on the link when it is up:
    // the first answer; nothing when none came in time (`why`). `nobody`
    // when nobody listens.
    std::optional<std::string> request(const std::string& subject, const std::string& body, bool& nobody,
                                       std::string& why);
    // What this node answers another node's claim (or disconnect) of the
    // id, having given way or not.
    std::string answerClaim(const std::string& clientID, std::string_view body);
    // Another node claims the id: this node's hold or claim of it gives way
    // when that claim prevails (its client here is closed as in a take-over).
    // Whether it gave way; nothing held here counts as given way.
    bool yieldTo(const std::string& clientID, const std::optional<ClaimStamp>& claim);
    struct HeldId;
    // The id's entry, made (and its subject listened on) if new.
    struct IdShard;
    HeldId& holdId(IdShard& shard, const std::string& clientID, uint16_t link = 0) REQUIRES(shard.mu);
    // The id leaves its shard when nothing holds or claims it any more.
    void releaseIdIfUnused(IdShard& shard, const std::string& clientID) REQUIRES(shard.mu);
    // Claims of and registrations under one id run one at a time.
    util::Mutex& claimLock(const std::string& clientID) {
        return claimMu_[std::hash<std::string>{}(clientID) % claimMu_.size()];
    }
    void beatLoop();

    broker::Broker& b_;
    const BackplaneOptions opts_;
    const std::string origin_;  // node name and a number drawn at start: a restarted node counts anew
    // Set by the connect call, or earlier by the first connected callback.
    std::atomic<__natsConnection*> nc_{nullptr};
    __natsConnection* nc() const { return nc_.load(std::memory_order_acquire); }
    // Holds the share groups' queue subscriptions. A connection of its own:
    // the one above hears none of this node's own publications, and a
    // group's member here must be in the draw for them too.
    __natsConnection* qc_ = nullptr;
    // Publications and this node's filters, when every server has a plain URL.
    std::shared_ptr<NatsLink> link_;
    // And then, for each I/O thread of the broker, a link on that thread for
    // the claims of the ids of its clients: the request and its answer stay
    // on the thread, which no other thread's claims wait for.
    std::vector<std::shared_ptr<NatsLink>> claimLinks_;
    // By index: 0 is link_, i the claim link of the broker's context i - 1.
    NatsLink& linkAt(size_t i) { return i == 0 ? *link_ : *claimLinks_[i - 1]; }
    size_t claimLinkOf(const net::Executor& ex) const;
    // What a link brings: claims of ids, messages for this node alone, publications.
    void onLinkMessage(std::string_view subject, std::string_view reply, std::string_view payload);
    std::vector<__natsSubscription*> fixedSubs_;  // control, retained and the retained set
    __natsSubscription* controlSub_ = nullptr;    // of them, the control subject's
    std::string retainedInbox_;                   // where the retained set asked for arrives
    std::atomic<bool> askedRetained_{false};
    std::atomic<bool> greeted_{false};  // "hello" said: after an outage the node says "back"

    util::Mutex localMu_;
    std::map<Key, LocalFilter> local_ GUARDED_BY(localMu_);
    // The subjects of this node's filters that match presence notices, and
    // how many filters those are (read without the lock: none, nothing to do).
    std::vector<std::string> presencePatterns_ GUARDED_BY(localMu_);
    std::atomic<size_t> presenceFilters_{0};
    PresenceBook book_;
    // The share group and filter of each queue subscription. A message
    // keeps its subscription alive, so an address is not reused while one
    // for an old subscription may still arrive.
    std::unordered_map<__natsSubscription*, Key> shareSubs_ GUARDED_BY(localMu_);
    uint64_t localDigest_ GUARDED_BY(localMu_) = 0;

    mutable util::Mutex remoteMu_;
    std::map<std::string, RemoteNode> remote_ GUARDED_BY(remoteMu_);
    broker::Router remoteTree_;  // one subscription per remote node and filter
    // Per share group and filter, how many other nodes hold members.
    util::Mutex sharesMu_;
    std::map<Key, size_t> remoteShares_ GUARDED_BY(sharesMu_);

    struct HeldId {
        size_t refs = 0;                    // clients registered here with this id
        bool claiming = false;              // a claim of this node under way (one at a time: one lane per id)
        bool lost = false;                  // that claim gave way to another node's
        uint16_t link = 0;                  // the link its subject is listened on (linkAt)
        uint64_t stamp = 0;                 // this node's newest claim of the id
        __natsSubscription* sub = nullptr;  // its subject listened on through libnats,
        uint64_t linkSid = 0;               // or on the link,
        uint64_t linkOn = 0;                // on that connection of it (NatsLink::Connection)
    };
    // Lock order: a claim lock, then an id shard's, then retiredMu_.
    std::array<util::Mutex, 64> claimMu_;
    ClaimClock clock_;
    // The ids held or claimed here, in shards by id (the I/O threads claim
    // at once).
    struct IdShard {
        util::Mutex mu;
        std::unordered_map<std::string, HeldId> ids GUARDED_BY(mu);
        // Claims of an id waiting for the one under way here.
        std::unordered_map<std::string, std::deque<std::shared_ptr<AsyncClaim>>> queued GUARDED_BY(mu);
        // Ids taken, with their stamps, not yet announced.
        std::vector<std::pair<std::string, uint64_t>> held GUARDED_BY(mu);
    };
    std::atomic<bool> heldPending_{false};  // some shard holds ids to announce
    std::array<IdShard, 16> idShards_;
    IdShard& shardOf(const std::string& clientID) {
        return idShards_[std::hash<std::string>{}(clientID) % idShards_.size()];
    }
    // Unsubscribed, possibly from their own callback: destroyed later.
    util::Mutex retiredMu_;
    std::vector<__natsSubscription*> retired_ GUARDED_BY(retiredMu_);

    util::Mutex seenMu_;
    std::condition_variable seenCv_;  // a number was delivered, while a claim waits for one
    int claimsWaiting_ GUARDED_BY(seenMu_) = 0;
    std::unordered_map<std::string, Seen> seen_ GUARDED_BY(seenMu_);
    // Claims waiting for a holder's last messages to be delivered here.
    struct DeliveryWait {
        std::string origin;
        uint64_t last;
        std::shared_ptr<AsyncClaim> claim;
    };
    std::vector<DeliveryWait> deliveryWaits_ GUARDED_BY(seenMu_);

    std::atomic<uint64_t> seq_{0};

    const std::string drawnSubject_;     // ShareSubject of this node
    const std::string presenceSubject_;  // PresenceSubject of this node
    const std::string ownHeldPrefix_;    // how this node's own "on" messages begin
    Reassembly parts_;
    std::atomic<uint64_t> partNumber_{0};
    std::atomic<uint64_t> notSent_{0};

    util::Mutex ctlMu_;
    std::condition_variable ctlCv_;
    std::deque<std::function<void()>> ctlJobs_ GUARDED_BY(ctlMu_);
    bool ctlStop_ GUARDED_BY(ctlMu_) = false;
    // When the ids taken are announced (flushHeld); none pending when unset.
    std::chrono::steady_clock::time_point heldDue_ GUARDED_BY(ctlMu_){};
    std::thread ctl_;

    util::Mutex beatMu_;
    std::condition_variable beatCv_;
    bool stop_ GUARDED_BY(beatMu_) = false;
    std::thread beat_;
};

}  // namespace quro::cluster
