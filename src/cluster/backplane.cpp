#include "cluster/backplane.hpp"

#include <nats/nats.h>
#include <xxhash.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <random>

#include "cluster/envelope.hpp"
#include "cluster/subject.hpp"
#include "logger/logger.hpp"

namespace quro::cluster {

namespace asio = boost::asio;

namespace {

namespace json = boost::json;
namespace lg = quro::logger;
using Clock = std::chrono::steady_clock;

constexpr const char* kControlSubject = "quro.c";
constexpr const char* kRetainedSubject = "quro.r";
constexpr const char* kRetainedSetSubject = "quro.rs";
constexpr uint64_t kWindow = 4096;  // numbers per origin told apart
constexpr auto kForgetOrigin = std::chrono::seconds(60);
constexpr int64_t kClaimTimeoutMs = 500;                  // a holder that does not answer by then is passed over
constexpr int64_t kDeliveryWaitMs = kClaimTimeoutMs / 5;  // for the holder's last messages
// How long ids taken wait for others, to be announced with them.
constexpr auto kHeldBatch = std::chrono::milliseconds(2);
// What is asked of the holder of a client id.
constexpr std::string_view kTakeOver = "take";
constexpr std::string_view kDisconnect = "close";
// The holder's answer when its own claim prevails.
constexpr std::string_view kKeep = "keep";

const lg::Logger& clusterLog() {
    static const lg::Logger l = lg::Get().Named("cluster");
    return l;
}

std::string natsText(natsStatus s) { return natsStatus_GetText(s); }

// The status and what libnats said of it on this thread (a file that does
// not load, say).
std::string natsError(natsStatus s) {
    std::string text = natsText(s);
    if (const char* last = nats_GetLastError(nullptr); last && *last && text != last) text += ": " + std::string(last);
    return text;
}

uint64_t keyHash(const std::string& group, const std::string& filter) {
    std::string k;
    k.reserve(group.size() + 1 + filter.size());
    k.append(group).append(1, '\n').append(filter);
    return XXH3_64bits(k.data(), k.size());
}

// A topic another node sent: a name a client could have published to.
bool plausibleTopic(std::string_view t) {
    return !t.empty() && t.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

std::string drawOrigin(const std::string& node) {
    std::random_device rd;
    const uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
    return node + "#" + buf;
}

}  // namespace

struct Backplane::AsyncClaim {
    AsyncClaim(std::string id, const net::Executor& ex, std::function<void()> registerHere,
               std::function<void(bool)> then)
        : id(std::move(id)), ex(ex), registerHere(std::move(registerHere)), then(std::move(then)) {}
    const std::string id;
    const net::Executor ex;
    uint16_t link = 0;                        // the link asked on (Backplane::linkAt)
    std::optional<asio::steady_timer> timer;  // the bound of the wait for a delivery
    std::function<void()> registerHere;
    std::function<void(bool)> then;
    // The step under way, on `ex`: an answer, a time-out or a delivery of
    // another step is ignored.
    enum class Step : uint8_t { Asking, Delivering, Done } step = Step::Asking;
};

Backplane::Backplane(broker::Broker& b, BackplaneOptions opts)
    : b_(b),
      opts_(std::move(opts)),
      origin_(drawOrigin(opts_.node)),
      drawnSubject_(ShareSubject(opts_.node)),
      presenceSubject_(PresenceSubject(opts_.node)),
      ownHeldPrefix_("{\"op\":\"on\",\"node\":" + json::serialize(json::value(opts_.node)) + ",") {}

Result<std::unique_ptr<Backplane>> Backplane::Start(broker::Broker& b, BackplaneOptions opts) {
    if (opts.servers.empty()) return MakeError("cluster: no NATS server named");
    if (opts.node.empty()) return MakeError("cluster: the node has no name");
    // No spinning on libnats' locks: on a few cores a waiter spinning
    // only delays the thread that holds the lock.
    static const natsStatus opened = nats_Open(0);
    if (opened != NATS_OK) return MakeError("cluster: NATS library: " + natsText(opened));
    std::unique_ptr<Backplane> bp(new Backplane(b, std::move(opts)));

    std::vector<const char*> urls;
    for (const auto& u : bp->opts_.servers) urls.push_back(u.c_str());
    // Both connections reconnect for ever, in the background.
    auto connect = [&](natsConnection** out, const std::string& name, bool echo, natsConnectionHandler onConnected,
                       void* closure) {
        natsOptions* no = nullptr;
        natsStatus s = natsOptions_Create(&no);
        if (s == NATS_OK) s = natsOptions_SetServers(no, urls.data(), static_cast<int>(urls.size()));
        if (s == NATS_OK) s = natsOptions_SetName(no, name.c_str());
        if (s == NATS_OK) s = natsOptions_SetNoEcho(no, !echo);
        if (s == NATS_OK) s = natsOptions_SetAllowReconnect(no, true);
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(no, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(no, 250);
        if (s == NATS_OK) s = natsOptions_SetPingInterval(no, 1000);
        if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(no, 2);
        const BackplaneOptions& o = bp->opts_;
        if (s == NATS_OK && (!o.user.empty() || !o.password.empty()))
            s = natsOptions_SetUserInfo(no, o.user.c_str(), o.password.c_str());
        if (s == NATS_OK && !o.token.empty()) s = natsOptions_SetToken(no, o.token.c_str());
        if (s == NATS_OK && !o.credentials.empty())
            s = natsOptions_SetUserCredentialsFromFiles(no, o.credentials.c_str(), nullptr);
        if (s == NATS_OK && o.tls) s = natsOptions_SetSecure(no, true);
        if (s == NATS_OK && !o.tlsCa.empty()) s = natsOptions_LoadCATrustedCertificates(no, o.tlsCa.c_str());
        if (s == NATS_OK && !o.tlsCert.empty())
            s = natsOptions_LoadCertificatesChain(no, o.tlsCert.c_str(), o.tlsKey.c_str());
        // One delivery thread for every subscription: messages arrive in the
        // order the server sent them, and a message matching two filters
        // arrives twice in a row.
        if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(no, true);
        // A subscription or publication the server refused (permissions, say).
        if (s == NATS_OK)
            s = natsOptions_SetErrorHandler(
                no,
                [](natsConnection*, natsSubscription* sub, natsStatus err, void*) {
                    clusterLog().Warn(
                        "NATS reported an error",
                        {lg::Err(natsError(err)), lg::String("subject", sub ? natsSubscription_GetSubject(sub) : "")});
                },
                nullptr);
        if (s == NATS_OK && onConnected) s = natsOptions_SetReconnectedCB(no, onConnected, closure);
        if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(no, true, onConnected, closure);
        if (s == NATS_OK) s = natsConnection_Connect(out, no);
        if (no) natsOptions_Destroy(no);
        return s;
    };
    natsConnection* nc = nullptr;
    // Our own publications never come back on this one: the node has routed them already.
    natsStatus s = connect(&nc, bp->opts_.node, false, &Backplane::onReconnected, bp.get());
    const bool connected = s == NATS_OK;
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return MakeError("cluster: connecting to NATS: " + natsError(s));
    bp->nc_.store(nc, std::memory_order_release);
    s = connect(
        &bp->qc_, bp->opts_.node + " shares", true, [](natsConnection*, void*) {}, nullptr);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return MakeError("cluster: connecting to NATS: " + natsError(s));
    if (!connected)
        clusterLog().Warn("NATS not reachable yet: connecting in the background", {lg::String("node", bp->opts_.node)});

    for (auto [subject, cb] :
         {std::pair{kControlSubject, &Backplane::onControl}, std::pair{kRetainedSubject, &Backplane::onRetained}}) {
        natsSubscription* sub = nullptr;
        s = natsConnection_Subscribe(&sub, nc, subject, cb, bp.get());
        // Never dropped for being slow: a node joining a large cluster gets
        // every other node's whole set at once.
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
        if (s != NATS_OK) return MakeError(std::string("cluster: subscribing to ") + subject + ": " + natsText(s));
        bp->fixedSubs_.push_back(sub);
        if (subject == std::string_view(kControlSubject)) bp->controlSub_ = sub;
    }
    {
        natsInbox* inbox = nullptr;
        s = natsInbox_Create(&inbox);
        if (s == NATS_OK) bp->retainedInbox_ = inbox;
        natsInbox_Destroy(inbox);
        natsSubscription* sub = nullptr;
        if (s == NATS_OK)
            s = natsConnection_Subscribe(&sub, nc, bp->retainedInbox_.c_str(), &Backplane::onRetained, bp.get());
        if (s == NATS_OK) bp->fixedSubs_.push_back(sub);
        sub = nullptr;
        if (s == NATS_OK)
            s = natsConnection_QueueSubscribe(&sub, nc, kRetainedSetSubject, "rs", &Backplane::onRetainedWanted,
                                              bp.get());
        if (s == NATS_OK) bp->fixedSubs_.push_back(sub);
        if (s != NATS_OK) return MakeError(std::string("cluster: subscribing to the retained set: ") + natsText(s));
    }
    // Publications on a link of our own, when it can reach every server:
    // in plain text, with nothing but a user and password or a token.
    NatsLink::Options lo;
    lo.name = bp->opts_.node + " data";
    const bool plain = !bp->opts_.tls && bp->opts_.credentials.empty();
    for (const auto& u : bp->opts_.servers) {
        auto server = plain ? NatsLink::ParseUrl(u) : std::nullopt;
        if (!server) {
            lo.servers.clear();
            break;
        }
        if (server->user.empty() && server->pass.empty() && server->token.empty()) {
            server->user = bp->opts_.user;
            server->pass = bp->opts_.password;
            server->token = bp->opts_.token;
        }
        lo.servers.push_back(std::move(*server));
    }
    if (!lo.servers.empty()) {
        Backplane* self = bp.get();
        auto onMessage = [self](std::string_view subject, std::string_view reply, std::string_view payload) {
            self->onLinkMessage(subject, reply, payload);
        };
        std::vector<net::Executor> contexts = b.contexts();
        for (size_t i = 0; i < contexts.size(); ++i) {
            NatsLink::Options co = lo;
            co.name = bp->opts_.node + " claims " + std::to_string(i + 1);
            co.linger = std::chrono::microseconds(0);
            bp->claimLinks_.push_back(std::make_shared<NatsLink>(contexts[i], std::move(co), onMessage, [self, i] {
                self->postControl([self, i] { self->heldAgain(i + 1); });
            }));
        }
        bp->link_ = std::make_shared<NatsLink>(b.nextContext(), std::move(lo), onMessage,
                                               // Its subscriptions were renewed: the other nodes hear this
                                               // node's set again once they are in place.
                                               [self] {
                                                   self->postControl([self] {
                                                       self->heldAgain(0);
                                                       self->announceAll();
                                                   });
                                               });
    }
    // What other nodes send this node alone.
    for (auto [subject, cb] : {std::pair{&bp->drawnSubject_, &Backplane::onDrawn},
                               std::pair{&bp->presenceSubject_, &Backplane::onPresenceList}}) {
        if (bp->link_) {
            bp->link_->Subscribe(*subject);
            continue;
        }
        natsSubscription* sub = nullptr;
        s = natsConnection_Subscribe(&sub, nc, subject->c_str(), cb, bp.get());
        if (s != NATS_OK) return MakeError("cluster: subscribing to " + *subject + ": " + natsText(s));
        bp->fixedSubs_.push_back(sub);
    }
    b.JoinCluster(bp.get());
    if (connected) onReconnected(nc, bp.get());
    bp->ctl_ = std::thread([p = bp.get()] { p->controlLoop(); });
    if (bp->link_) {
        bp->link_->Start();
        for (auto& l : bp->claimLinks_) l->Start();
    }
    bp->beat_ = std::thread([p = bp.get()] { p->beatLoop(); });
    clusterLog().Info("cluster node started",
                      {lg::String("node", bp->opts_.node), lg::Int("servers", static_cast<int64_t>(urls.size()))});
    return bp;
}

Backplane::~Backplane() {
    {
        util::LockGuard lk(beatMu_);
        stop_ = true;
    }
    beatCv_.notify_all();
    if (beat_.joinable()) beat_.join();
    if (link_) link_->Stop();
    for (auto& l : claimLinks_) l->Stop();
    {
        util::LockGuard lk(ctlMu_);
        ctlStop_ = true;
    }
    ctlCv_.notify_all();
    if (ctl_.joinable()) ctl_.join();
    if (nc()) natsConnection_Close(nc());
    if (qc_) natsConnection_Close(qc_);
    for (auto* s : fixedSubs_) natsSubscription_Destroy(s);
    {
        util::LockGuard lk(localMu_);
        for (auto& [k, f] : local_)
            for (auto* s : f.subs) natsSubscription_Destroy(s);
    }
    {
        for (auto& shard : idShards_) {
            util::LockGuard lk(shard.mu);
            for (auto& [id, h] : shard.ids) natsSubscription_Destroy(h.sub);
        }
        util::LockGuard lk(retiredMu_);
        for (auto* s : retired_) natsSubscription_Destroy(s);
    }
    if (nc()) natsConnection_Destroy(nc());
    if (qc_) natsConnection_Destroy(qc_);
}

void Backplane::onLinkMessage(std::string_view subject, std::string_view reply, std::string_view payload) {
    std::string keep;
    if (subject == drawnSubject_) {
        if (whole(payload, keep)) deliverDrawn(payload);
        return;
    }
    if (subject == presenceSubject_) {
        if (whole(payload, keep)) takePresenceList(payload);
        return;
    }
    if (auto id = ClientIdOfSubject(subject)) {
        // A claim of an id this node holds or claims, answered from the
        // control thread: giving way closes a client, which may wait for
        // this thread's writes to drain, and its will and offline notice
        // leave at once, before the answer (an I/O thread would hold them
        // back a while).
        postControl([this, id = std::move(*id), reply = std::string(reply), body = std::string(payload)] {
            const std::string answer = answerClaim(id, body);
            if (!reply.empty()) (void)link_->PublishNow(reply, {}, answer);
        });
        return;
    }
    if (whole(payload, keep)) deliver(payload, false);
}

size_t Backplane::claimLinkOf(const net::Executor& ex) const {
    for (size_t i = 0; i < claimLinks_.size(); ++i)
        if (&claimLinks_[i]->Context().context() == &ex.context()) return i + 1;
    return 0;
}

// ---- this node's filters ----

void Backplane::InterestChanged(const broker::subscription& sub, bool added) {
    Key k{sub.share ? sub.groupName : std::string(), sub.topic};
    json::object msg;
    {
        util::LockGuard lk(localMu_);
        auto it = local_.find(k);
        if (added) {
            if (it == local_.end()) it = local_.emplace(k, LocalFilter{}).first;
            if (it->second.refs++ > 0) return;
            // A share group draws one member cluster-wide: a queue group
            // named after the group and filter.
            const std::string queue = "g" + std::to_string(keyHash(k.first, k.second));
            for (const auto& subject : FilterSubjects(k.second)) {
                if (link_ && k.first.empty()) {
                    it->second.sids.push_back(link_->Subscribe(subject));
                    continue;
                }
                natsSubscription* ns = nullptr;
                natsStatus s = k.first.empty()
                                   ? natsConnection_Subscribe(&ns, nc(), subject.c_str(), &Backplane::onData, this)
                                   : natsConnection_QueueSubscribe(&ns, qc_, subject.c_str(), queue.c_str(),
                                                                   &Backplane::onShared, this);
                if (s != NATS_OK) {
                    clusterLog().Error("subscribing on NATS failed",
                                       {lg::String("subject", subject), lg::Err(natsText(s))});
                    continue;
                }
                it->second.subs.push_back(ns);
                if (!k.first.empty()) shareSubs_.emplace(ns, k);
            }
            localDigest_ += keyHash(k.first, k.second);
            if (k.first.empty() && matchesPresence(k.second)) {
                for (auto& subject : FilterSubjects(k.second)) presencePatterns_.push_back(std::move(subject));
                presenceFilters_.fetch_add(1, std::memory_order_relaxed);
            }
            msg["op"] = "add";
        } else {
            if (it == local_.end() || --it->second.refs > 0) return;
            for (auto* ns : it->second.subs) {
                natsSubscription_Unsubscribe(ns);
                natsSubscription_Destroy(ns);
                shareSubs_.erase(ns);
            }
            for (uint64_t sid : it->second.sids) link_->Unsubscribe(sid);
            local_.erase(it);
            localDigest_ -= keyHash(k.first, k.second);
            if (k.first.empty() && matchesPresence(k.second)) {
                for (const auto& subject : FilterSubjects(k.second)) {
                    auto p = std::find(presencePatterns_.begin(), presencePatterns_.end(), subject);
                    if (p != presencePatterns_.end()) presencePatterns_.erase(p);
                }
                // Nobody here to tell of presence: nothing kept for them.
                if (presenceFilters_.fetch_sub(1, std::memory_order_relaxed) == 1) book_.Clear();
            }
            msg["op"] = "del";
        }
        msg["node"] = opts_.node;
        msg["g"] = k.first;
        msg["f"] = k.second;
        // Sent under the lock: additions and removals leave in the order they happened.
        publishControl(json::serialize(msg));
    }
}

void Backplane::announceAll() {
    json::object msg;
    msg["op"] = "full";
    msg["node"] = opts_.node;
    json::array subs;
    util::LockGuard lk(localMu_);
    for (const auto& [k, f] : local_) subs.push_back(json::array{json::string(k.first), json::string(k.second)});
    msg["subs"] = std::move(subs);
    msg["t"] = clock_.Last();
    publishControl(json::serialize(msg));
}

void Backplane::publishControl(const std::string& text) {
    // After what the link sent before: a filter another node hears of is
    // subscribed to already. Sent from a thread of its own, in order: the
    // fence is passed on the link's I/O thread, which must not wait on
    // libnats or on this node's locks.
    if (link_) return link_->Fence([this, text] { postControl([this, text] { sendControl(text); }); });
    sendControl(text);
}

void Backplane::postControl(std::function<void()> job) {
    {
        util::LockGuard lk(ctlMu_);
        ctlJobs_.push_back(std::move(job));
    }
    ctlCv_.notify_one();
}

void Backplane::controlLoop() {
    util::UniqueLock lk(ctlMu_);
    for (;;) {
        while (!ctlStop_ && ctlJobs_.empty()) {
            if (heldDue_ == Clock::time_point{})
                ctlCv_.wait(lk.native());
            else if (ctlCv_.wait_until(lk.native(), heldDue_) == std::cv_status::timeout)
                break;
        }
        if (ctlStop_) return;
        const bool flush = heldDue_ != Clock::time_point{} && Clock::now() >= heldDue_;
        if (flush) heldDue_ = {};
        auto jobs = std::move(ctlJobs_);
        ctlJobs_.clear();
        lk.unlock();
        for (auto& j : jobs) j();
        if (flush) flushHeld();
        lk.lock();
    }
}

void Backplane::sendControl(const std::string& text) {
    if (!sendOnNats(nc(), kControlSubject, text))
        notSent("cluster control message not sent", text.size(),
                natsConnection_Status(nc()) == NATS_CONN_STATUS_CONNECTED);
}

// ---- what goes in parts ----

bool Backplane::sendOnLink(std::string_view subject, std::string_view bytes) {
    const size_t limit = link_->MaxPayload();
    if (bytes.size() <= limit) return link_->Publish(subject, bytes);
    return SendInParts(origin_, partNumber_.fetch_add(1, std::memory_order_relaxed) + 1, bytes, limit,
                       [&](std::string_view part) { return link_->Publish(subject, part); });
}

bool Backplane::sendOnNats(natsConnection* c, const char* subject, std::string_view bytes) {
    auto one = [&](std::string_view b) {
        return natsConnection_Publish(c, subject, b.data(), static_cast<int>(b.size())) == NATS_OK;
    };
    // Nothing known of the server yet: whole, as far as libnats lets it go.
    const int64_t limit = natsConnection_GetMaxPayload(c);
    if (limit <= 0 || bytes.size() <= static_cast<uint64_t>(limit)) return one(bytes);
    return SendInParts(origin_, partNumber_.fetch_add(1, std::memory_order_relaxed) + 1, bytes,
                       static_cast<size_t>(limit), one);
}

template <class F>
void Backplane::takeWhole(natsMsg* msg, F&& take) {
    std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    std::string keep;
    if (whole(data, keep)) take(data);
    natsMsg_Destroy(msg);
}

bool Backplane::whole(std::string_view& data, std::string& keep) {
    if (!IsPart(data)) return true;
    auto w = parts_.Add(data);
    if (!w) return false;
    keep = std::move(*w);
    data = keep;
    return true;
}

void Backplane::notSent(const char* what, size_t bytes, bool up) {
    notSent_.fetch_add(1, std::memory_order_relaxed);
    // While NATS is away the link counts what it could not send and says
    // so once it is back.
    if (up)
        clusterLog().Warn(what, {lg::Int("bytes", static_cast<int64_t>(bytes))});
    else
        clusterLog().Debug(what, {lg::Int("bytes", static_cast<int64_t>(bytes))});
}

// ---- publications ----

void Backplane::Forward(const mqtt::PublishPtr& pub, std::string_view clientID, std::string_view username) {
    const mqtt::Publish& p = *pub;
    static thread_local std::vector<broker::SubscriptionPtr> subs;
    static thread_local std::vector<uint8_t> qoss;
    const bool wanted = !remoteTree_.MatchSubscribers(&p, subs, qoss) && !subs.empty();
    if (!wanted && !p.retain) return;
    // Buffers kept per thread: nothing is allocated per message once they
    // have grown.
    static thread_local std::string bytes, subject;
    const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!EncodeEnvelopeInto(bytes, {origin_, clientID, username, p.topic, p.payload, p.qos, p.retain, seq})) {
        subs.clear();
        return;  // a field too long to carry: stays on this node
    }
    const int n = static_cast<int>(bytes.size());
    if (wanted) {
        TopicSubjectInto(subject, p.topic);
        const int64_t limit = link_ ? static_cast<int64_t>(link_->MaxPayload()) : natsConnection_GetMaxPayload(nc());
        if (limit > 0 && bytes.size() > static_cast<uint64_t>(limit)) {
            forwardLarge(pub, subject, bytes, subs);
        } else if (link_) {
            if (!link_->Publish(subject, bytes)) notSent("publication not sent to the cluster", bytes.size(), false);
        } else {
            natsStatus s = natsConnection_Publish(nc(), subject.c_str(), bytes.data(), n);
            if (s != NATS_OK)
                notSent("publication not sent to the cluster", bytes.size(),
                        natsConnection_Status(nc()) == NATS_CONN_STATUS_CONNECTED);
        }
    }
    subs.clear();
    if (p.retain && !sendOnNats(nc(), kRetainedSubject, bytes))
        notSent("retained message not sent to the cluster", bytes.size(),
                natsConnection_Status(nc()) == NATS_CONN_STATUS_CONNECTED);
}

void Backplane::forwardLarge(const mqtt::PublishPtr& p, const std::string& subject, std::string_view bytes,
                             const std::vector<broker::SubscriptionPtr>& subs) {
    const bool up = link_ ? link_->Up() : natsConnection_Status(nc()) == NATS_CONN_STATUS_CONNECTED;
    auto send = [&](const std::string& to, std::string_view what) {
        return link_ ? sendOnLink(to, what) : sendOnNats(nc(), to.c_str(), what);
    };
    bool plain = false;
    for (const auto& s : subs) plain = plain || !s->share;
    if (plain && !send(subject, bytes)) notSent("publication not sent to the cluster", bytes.size(), up);
    static thread_local std::minstd_rand draw{std::random_device{}()};
    for (const auto& s : subs) {
        if (!s->share) continue;
        // The tree picked one of the other nodes' members in turn; this
        // node's own members, if any, are in the draw too.
        const Key k{s->groupName, s->topic};
        bool here = false;
        {
            util::LockGuard lk(localMu_);
            here = local_.count(k) > 0;
        }
        size_t others = 0;
        {
            util::LockGuard lk(sharesMu_);
            if (auto it = remoteShares_.find(k); it != remoteShares_.end()) others = it->second;
        }
        if (here && draw() % (others + 1) == 0) {
            b_.DeliverSharedFromCluster(p, k.first, k.second);
            continue;
        }
        const std::string node = ownerOf(s);
        if (node.empty()) continue;  // gone meanwhile
        std::string drawn;
        drawn.reserve(4 + k.first.size() + k.second.size() + bytes.size());
        for (const std::string& f : {k.first, k.second}) {
            drawn.push_back(static_cast<char>(f.size() >> 8 & 0xFF));
            drawn.push_back(static_cast<char>(f.size() & 0xFF));
            drawn.append(f);
        }
        drawn.append(bytes);
        if (!send(ShareSubject(node), drawn)) notSent("publication not sent to the cluster", drawn.size(), up);
    }
}

std::string Backplane::ownerOf(const broker::SubscriptionPtr& sub) {
    util::LockGuard lk(remoteMu_);
    const Key k{sub->groupName, sub->topic};
    for (const auto& [name, r] : remote_)
        if (auto it = r.filters.find(k); it != r.filters.end() && it->second == sub) return name;
    return {};
}

void Backplane::onDrawn(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    bp->takeWhole(msg, [bp](std::string_view data) { bp->deliverDrawn(data); });
}

void Backplane::onData(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    bp->takeWhole(msg, [bp](std::string_view data) { bp->deliver(data, false); });
}

void Backplane::onRetained(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    // Empty: the server's word that no node was there to send the
    // retained set (the first node of a cluster asks nobody).
    bp->takeWhole(msg, [bp](std::string_view data) {
        if (!data.empty()) bp->deliver(data, true);
    });
}

namespace {

// The envelope of a message from the cluster; nothing, logged, for a malformed one.
std::optional<Envelope> received(std::string_view data) {
    auto e = DecodeEnvelope(data);
    if (e && plausibleTopic(e->topic)) return e;
    clusterLog().Warn("malformed message from the cluster dropped",
                      {lg::Int("bytes", static_cast<int64_t>(data.size()))});
    return std::nullopt;
}

mqtt::PublishPtr publicationOf(Envelope& e, bool retain) {
    auto p = std::make_shared<mqtt::Publish>();
    p->topic = std::move(e.topic);
    p->payload = std::move(e.payload);
    p->qos = e.qos;
    p->retain = retain;
    return p;
}

}  // namespace

void Backplane::deliver(std::string_view data, bool retainOnly) {
    auto e = received(data);
    if (!e || e->origin == origin_) return;
    if (!retainOnly && !firstTime(e->origin, e->seq)) return;
    if (retainOnly || presenceFromCluster(*e))
        b_.DeliverFromCluster(publicationOf(*e, retainOnly && e->retain), retainOnly);
    if (!retainOnly) delivered(e->origin, e->seq);
}

void Backplane::onShared(natsConnection*, natsSubscription* sub, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    std::optional<Key> k;
    {
        util::LockGuard lk(bp->localMu_);
        if (auto it = bp->shareSubs_.find(sub); it != bp->shareSubs_.end()) k = it->second;
    }
    const std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    // The parts of a message too large for one: its publisher drew a node
    // for it and sent it there (parts would be scattered by the draw here).
    if (k && !IsPart(data)) bp->deliverShared(data, *k);
    natsMsg_Destroy(msg);
}

void Backplane::deliverDrawn(std::string_view data) {
    std::string fields[2];
    for (auto& f : fields) {
        const size_t n = data.size() < 2
                             ? SIZE_MAX
                             : static_cast<size_t>(static_cast<uint8_t>(data[0])) << 8 | static_cast<uint8_t>(data[1]);
        if (n == SIZE_MAX || data.size() - 2 < n) {
            clusterLog().Warn("malformed message from the cluster dropped",
                              {lg::Int("bytes", static_cast<int64_t>(data.size()))});
            return;
        }
        f.assign(data.substr(2, n));
        data.remove_prefix(2 + n);
    }
    auto e = received(data);
    if (!e || fields[0].empty()) return;
    b_.DeliverSharedFromCluster(publicationOf(*e, false), fields[0], fields[1]);
}

void Backplane::deliverShared(std::string_view data, const Key& k) {
    auto e = received(data);
    if (!e) return;
    // One of this node's own: it went to the cluster's draw only when the
    // group had members elsewhere too; otherwise a member here has it already.
    if (e->origin == origin_ && !sharedElsewhere(k)) return;
    b_.DeliverSharedFromCluster(publicationOf(*e, false), k.first, k.second);
}

bool Backplane::sharedElsewhere(const Key& k) {
    util::LockGuard lk(sharesMu_);
    auto it = remoteShares_.find(k);
    return it != remoteShares_.end() && it->second > 0;
}

bool Backplane::PickShareHere(const std::string& group, const std::string& filter) {
    // Without NATS the node serves its own members.
    if (natsConnection_Status(qc_) != NATS_CONN_STATUS_CONNECTED) return true;
    return !sharedElsewhere({group, filter});
}

void Backplane::delivered(const std::string& origin, uint64_t seq) {
    bool wake = false;
    std::vector<std::shared_ptr<AsyncClaim>> ready;
    {
        util::LockGuard lk(seenMu_);
        auto it = seen_.find(origin);
        if (it == seen_.end() || it->second.done >= seq) return;
        it->second.done = seq;
        // A claim may wait for a holder's last messages (rarely: no wake-up
        // for the others).
        wake = claimsWaiting_ > 0;
        for (auto w = deliveryWaits_.begin(); w != deliveryWaits_.end();) {
            if (w->origin == origin && w->last <= seq) {
                ready.push_back(std::move(w->claim));
                w = deliveryWaits_.erase(w);
            } else {
                ++w;
            }
        }
    }
    if (wake) seenCv_.notify_all();
    for (auto& c : ready)
        asio::post(c->ex, [this, c] {
            if (c->step != AsyncClaim::Step::Delivering) return;
            if (c->timer) c->timer->cancel();
            finishClaim(c, true);
        });
}

bool Backplane::firstTime(const std::string& origin, uint64_t seq) {
    util::LockGuard lk(seenMu_);
    Seen& s = seen_[origin];
    s.heard = Clock::now();
    auto bit = [&](uint64_t n) -> std::pair<uint64_t&, uint64_t> {
        return {s.bits[(n % kWindow) / 64], uint64_t{1} << (n % 64)};
    };
    if (seq > s.top) {
        if (seq - s.top >= kWindow) {
            std::fill(s.bits.begin(), s.bits.end(), 0);
        } else {
            for (uint64_t n = s.top + 1; n <= seq; ++n) {
                auto [word, mask] = bit(n);
                word &= ~mask;
            }
        }
        s.top = seq;
        auto [word, mask] = bit(seq);
        word |= mask;
        return true;
    }
    if (s.top - seq >= kWindow) return false;  // too far back to tell: taken as delivered
    auto [word, mask] = bit(seq);
    if (word & mask) return false;
    word |= mask;
    return true;
}

// ---- client ids ----

namespace {

uint64_t nowMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

bool isTake(std::string_view body) { return body == kTakeOver || body.starts_with(std::string(kTakeOver) + " "); }

}  // namespace

bool Backplane::ClaimClientId(const std::string& clientID, const std::function<void()>& registerHere) {
    const ClaimStamp claim{clock_.Next(nowMicros()), opts_.node};
    IdShard& shard = shardOf(clientID);
    {
        // Listening on the id's subject before asking: a claim crossing
        // this one finds this node.
        util::LockGuard li(shard.mu);
        HeldId& h = holdId(shard, clientID);
        h.claiming = true;
        h.lost = false;
        h.stamp = claim.time;
    }
    // Without NATS there is nobody to ask: the ids are this node's alone meanwhile.
    const bool reachable = (link_ && link_->Up()) || natsConnection_Status(nc()) == NATS_CONN_STATUS_CONNECTED;
    bool won = !reachable || askHolder(clientID, claim);
    util::LockGuard lc(claimLock(clientID));
    {
        util::LockGuard li(shard.mu);
        HeldId& h = shard.ids.at(clientID);  // kept while claiming
        won = won && !h.lost;
        if (!won) {
            h.claiming = false;
            releaseIdIfUnused(shard, clientID);
        }
    }
    if (!won) {
        clusterLog().Warn("client id claimed on another node at the same moment: this connection gives way",
                          {lg::String("clientID", clientID)});
        return false;
    }
    registerHere();
    util::LockGuard li(shard.mu);
    shard.ids.at(clientID).claiming = false;
    releaseIdIfUnused(shard, clientID);
    return true;
}

std::optional<std::string> Backplane::request(const std::string& subject, const std::string& body, bool& nobody,
                                              std::string& why) {
    nobody = false;
    if (link_) {
        // On the link, after the subscription the claim made: a claim
        // crossing this one finds this node.
        struct Waiter {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            int status = 0;
            std::string answer;
        };
        auto w = std::make_shared<Waiter>();
        const uint64_t token = link_->Request(subject, body, [w](int status, std::string_view answer) {
            {
                std::lock_guard lk(w->mu);
                w->done = true;
                w->status = status;
                w->answer = answer;
            }
            w->cv.notify_one();
        });
        if (token != 0) {
            std::unique_lock lk(w->mu);
            if (!w->cv.wait_for(lk, std::chrono::milliseconds(kClaimTimeoutMs), [&] { return w->done; })) {
                lk.unlock();
                link_->CancelRequest(token);
                why = "timeout";
                return std::nullopt;
            }
            nobody = w->status == 503;
            return std::move(w->answer);
        }
        // The link is down: through libnats, which may be up.
    }
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc(), subject.c_str(), body.data(), static_cast<int>(body.size()),
                                          kClaimTimeoutMs);
    nobody = s == NATS_NO_RESPONDERS;
    if (s != NATS_OK) {
        why = natsText(s);
        return nobody ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string answer(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return answer;
}

bool Backplane::askHolder(const std::string& clientID, const ClaimStamp& claim) {
    bool nobody = false;
    std::string why;
    const auto got = request(ClientIdSubject(clientID), EncodeTake(claim), nobody, why);
    if (nobody) return true;  // held nowhere now
    if (!got) {
        clusterLog().Warn("client id claim not answered", {lg::String("clientID", clientID), lg::Err(why)});
        return true;
    }
    const Answer a = readAnswer(*got);
    if (!a.won || a.origin.empty()) return a.won;
    util::UniqueLock lk(seenMu_);
    ++claimsWaiting_;
    // Bounded: a number sent only to other nodes never arrives here.
    (void)seenCv_.wait_for(lk.native(), std::chrono::milliseconds(kDeliveryWaitMs), [&]() REQUIRES(seenMu_) {
        auto it = seen_.find(a.origin);
        return it != seen_.end() && it->second.done >= a.last;
    });
    --claimsWaiting_;
    return true;
}

Backplane::Answer Backplane::readAnswer(std::string_view answer) {
    Answer a;
    if (answer.starts_with(kKeep)) {
        // The holder's claim prevails; later claims made here come after it.
        uint64_t held = 0;
        for (char c : answer.substr(kKeep.size())) held = c >= '0' && c <= '9' ? held * 10 + (c - '0') : held;
        clock_.Observe(held);
        a.won = false;
        return a;
    }
    // Closed there. What the holder sent before it answered (the client's
    // will and offline notice) comes on another thread: the claim waits
    // until it has been delivered here (in the subscribers' output) before
    // the new client announces itself. The answer names the holder's last
    // number.
    const auto nl = answer.find('\n');
    if (nl == std::string_view::npos) return a;
    for (char c : answer.substr(nl + 1))
        a.last = c >= '0' && c <= '9' ? a.last * 10 + static_cast<uint64_t>(c - '0') : 0;
    if (a.last != 0) a.origin = answer.substr(0, nl);
    return a;
}

// ---- claims from an I/O thread ----

void Backplane::ClaimClientIdAsync(const std::string& clientID, const net::Executor& ex,
                                   std::function<void()> registerHere, std::function<void(bool)> then) {
    auto c = std::make_shared<AsyncClaim>(clientID, ex, std::move(registerHere), std::move(then));
    c->link = static_cast<uint16_t>(claimLinkOf(ex));
    {
        IdShard& shard = shardOf(clientID);
        util::LockGuard li(shard.mu);
        if (auto it = shard.ids.find(clientID); it != shard.ids.end() && it->second.claiming) {
            shard.queued[clientID].push_back(std::move(c));  // started when the one under way ends
            return;
        }
    }
    startClaim(c);
}

void Backplane::startClaim(const std::shared_ptr<AsyncClaim>& c) {
    const ClaimStamp claim{clock_.Next(nowMicros()), opts_.node};
    NatsLink* link = nullptr;
    {
        IdShard& shard = shardOf(c->id);
        util::LockGuard li(shard.mu);
        HeldId& h = holdId(shard, c->id, c->link);
        h.claiming = true;
        h.lost = false;
        h.stamp = claim.time;
        // Asked on the link its subject is listened on: after that subscription.
        c->link = h.link;
        link = &linkAt(h.link);
    }
    if (!link->Up()) {
        // Nobody to ask: the id is this node's alone meanwhile.
        asio::post(c->ex, [this, c] { finishClaim(c, true); });
        return;
    }
    // On the link, after the subscription to the id's subject: a claim
    // crossing this one finds this node. The link answers 408 when the
    // holder does not.
    const uint64_t token = link->Request(
        ClientIdSubject(c->id), EncodeTake(claim),
        [this, c](int status, std::string_view answer) {
            asio::post(c->ex, [this, c, status, answer = std::string(answer)] { claimAnswered(c, status, answer); });
        },
        std::chrono::milliseconds(kClaimTimeoutMs));
    // The link went down meanwhile: nobody to ask.
    if (token == 0) asio::post(c->ex, [this, c] { finishClaim(c, true); });
}

void Backplane::claimAnswered(const std::shared_ptr<AsyncClaim>& c, int status, std::string_view answer) {
    if (c->step != AsyncClaim::Step::Asking) return;
    if (status == 503) return finishClaim(c, true);  // held nowhere now
    if (status == 408) {
        clusterLog().Warn("client id claim not answered", {lg::String("clientID", c->id), lg::Err("timeout")});
        return finishClaim(c, true);
    }
    Answer a = readAnswer(answer);
    if (!a.won || a.origin.empty()) return finishClaim(c, a.won);
    {
        util::LockGuard lk(seenMu_);
        auto it = seen_.find(a.origin);
        if (it == seen_.end() || it->second.done < a.last) {
            c->step = AsyncClaim::Step::Delivering;
            deliveryWaits_.push_back({std::move(a.origin), a.last, c});
        }
    }
    if (c->step != AsyncClaim::Step::Delivering) return finishClaim(c, true);
    // Bounded: a number sent only to other nodes never arrives here.
    c->timer.emplace(c->ex);
    c->timer->expires_after(std::chrono::milliseconds(kDeliveryWaitMs));
    c->timer->async_wait([this, c](boost::system::error_code ec) {
        if (ec || c->step != AsyncClaim::Step::Delivering) return;
        {
            util::LockGuard lk(seenMu_);
            std::erase_if(deliveryWaits_, [&](const DeliveryWait& w) { return w.claim == c; });
        }
        finishClaim(c, true);
    });
}

void Backplane::finishClaim(const std::shared_ptr<AsyncClaim>& c, bool won) {
    c->step = AsyncClaim::Step::Done;
    std::shared_ptr<AsyncClaim> next;
    IdShard& shard = shardOf(c->id);
    auto release = [&]() REQUIRES(shard.mu) {
        HeldId& h = shard.ids.at(c->id);  // kept while claiming
        h.claiming = false;
        if (auto q = shard.queued.find(c->id); q != shard.queued.end()) {
            next = std::move(q->second.front());
            q->second.pop_front();
            if (q->second.empty()) shard.queued.erase(q);
            h.claiming = true;  // kept for the next one
        }
        releaseIdIfUnused(shard, c->id);
    };
    {
        util::LockGuard lc(claimLock(c->id));
        {
            util::LockGuard li(shard.mu);
            won = won && !shard.ids.at(c->id).lost;
            if (!won) release();
        }
        if (won) c->registerHere();
    }
    if (won) {
        util::LockGuard li(shard.mu);
        release();
    } else {
        clusterLog().Warn("client id claimed on another node at the same moment: this connection gives way",
                          {lg::String("clientID", c->id)});
    }
    auto then = std::move(c->then);
    c->registerHere = nullptr;
    if (then) then(won);
    // The next claim of the id here, on its own connection's thread.
    if (next) asio::post(next->ex, [this, next] { startClaim(next); });
}

bool Backplane::yieldTo(const std::string& clientID, const std::optional<ClaimStamp>& claim) {
    util::LockGuard lc(claimLock(clientID));
    bool here = false;
    {
        IdShard& shard = shardOf(clientID);
        util::LockGuard li(shard.mu);
        if (claim) clock_.Observe(claim->time);
        auto it = shard.ids.find(clientID);
        if (it != shard.ids.end() && (it->second.refs > 0 || it->second.claiming)) {
            // A claim without a stamp comes from a node that always takes over.
            if (claim && !Prevails(*claim, {it->second.stamp, opts_.node})) return false;
            if (it->second.claiming) it->second.lost = true;  // its client never registers
            here = it->second.refs > 0;
        }
    }
    // Closed as in a take-over, will and offline notice included, before
    // the claiming node hears the answer.
    if (here) b_.CloseTakenOver(clientID);
    return true;
}

bool Backplane::DisconnectClientId(const std::string& clientID) {
    if (natsConnection_Status(nc()) != NATS_CONN_STATUS_CONNECTED && !(link_ && link_->Up())) return false;
    bool nobody = false;
    std::string why;
    const auto got = request(ClientIdSubject(clientID), std::string(kDisconnect), nobody, why);
    return !nobody && got && !got->empty();  // held nowhere, or the holder did not answer: false
}

Backplane::HeldId& Backplane::holdId(IdShard& shard, const std::string& clientID, uint16_t link) {
    auto [it, made] = shard.ids.try_emplace(clientID);
    if (made && link_) {
        it->second.link = link;
        it->second.linkSid = linkAt(link).SubscribeOnce(ClientIdSubject(clientID), &it->second.linkOn);
    } else if (made) {
        natsStatus s = natsConnection_Subscribe(&it->second.sub, nc(), ClientIdSubject(clientID).c_str(),
                                                &Backplane::onClaim, this);
        if (s != NATS_OK) {
            clusterLog().Error("subscribing on NATS failed", {lg::String("clientID", clientID), lg::Err(natsText(s))});
            it->second.sub = nullptr;
        }
    }
    return it->second;
}

void Backplane::releaseIdIfUnused(IdShard& shard, const std::string& clientID) {
    auto it = shard.ids.find(clientID);
    if (it == shard.ids.end() || it->second.refs > 0 || it->second.claiming) return;
    if (it->second.linkSid) linkAt(it->second.link).UnsubscribeOnce(it->second.linkSid, it->second.linkOn);
    if (it->second.sub) {
        natsSubscription_Unsubscribe(it->second.sub);
        util::LockGuard lk(retiredMu_);
        retired_.push_back(it->second.sub);
    }
    shard.ids.erase(it);
}

void Backplane::ClientIdHeld(const std::string& clientID, bool held) {
    {
        IdShard& shard = shardOf(clientID);
        util::LockGuard lk(shard.mu);
        if (!held) {
            auto it = shard.ids.find(clientID);
            if (it == shard.ids.end() || it->second.refs == 0 || --it->second.refs > 0) return;
            releaseIdIfUnused(shard, clientID);
            return;
        }
        HeldId& h = holdId(shard, clientID);
        if (h.refs++ > 0) return;
        // Announced with the others taken meanwhile, from the control
        // thread, a moment later.
        shard.held.emplace_back(clientID, h.stamp);
    }
    if (heldPending_.exchange(true, std::memory_order_acq_rel)) return;
    {
        util::LockGuard lk(ctlMu_);
        if (heldDue_ == Clock::time_point{}) heldDue_ = Clock::now() + kHeldBatch;
    }
    ctlCv_.notify_one();
}

void Backplane::flushHeld() {
    // Cleared first: an id taken from now on calls for another flush.
    heldPending_.store(false, std::memory_order_release);
    std::vector<std::pair<std::string, uint64_t>> held;
    for (auto& shard : idShards_) {
        util::LockGuard lk(shard.mu);
        if (held.empty()) {
            held.swap(shard.held);
        } else {
            std::move(shard.held.begin(), shard.held.end(), std::back_inserter(held));
            shard.held.clear();
        }
    }
    if (held.empty()) return;
    json::array ids;
    ids.reserve(held.size());
    for (auto& [id, stamp] : held) ids.push_back(json::array{json::string(id), stamp});
    json::object msg;
    msg["op"] = "on";
    msg["node"] = opts_.node;
    msg["t"] = clock_.Last();
    msg["ids"] = std::move(ids);
    const std::string text = json::serialize(msg);
    // No fence: nothing else travels in order with it.
    if (link_ && link_->Up()) {
        if (!sendOnLink(kControlSubject, text)) notSent("cluster control message not sent", text.size(), true);
        return;
    }
    sendControl(text);
}

void Backplane::heldAgain(size_t link) {
    NatsLink& l = linkAt(link);
    const uint64_t on = l.Connection();
    for (auto& shard : idShards_) {
        util::LockGuard li(shard.mu);
        for (auto& [id, h] : shard.ids) {
            if (h.link != link) continue;
            if (on == 0 || h.linkOn != on) h.linkSid = l.SubscribeOnce(ClientIdSubject(id), &h.linkOn);
            if (h.refs > 0) shard.held.emplace_back(id, h.stamp);
        }
    }
    flushHeld();
}

void Backplane::PresenceHere(const std::string& clientID, bool online) {
    if (presenceFilters_.load(std::memory_order_relaxed) == 0 || !presenceWantedHere(clientID)) return;
    // Back here from a node whose end its subscribers here have not heard of.
    if (book_.Notice(clientID, origin_, online).offlineFirst)
        b_.DeliverFromCluster(broker::PresenceNotice(clientID, false), false);
}

namespace {

// The subject of a presence notice's topic, less its last token: every
// presence notice's subject begins with these tokens.
const std::string& presencePrefixSubject() {
    static const std::string s = [] {
        std::string t = TopicSubject(std::string(broker::kPresencePrefix) + "x");
        t.resize(t.rfind('.'));
        return t;
    }();
    return s;
}

std::string presenceSubjectOf(std::string_view clientID) {
    return TopicSubject(std::string(broker::kPresencePrefix).append(clientID));
}

}  // namespace

bool Backplane::matchesPresence(const std::string& filter) {
    for (const auto& subject : FilterSubjects(filter))
        if (SubjectMatchesSomeBelow(subject, presencePrefixSubject())) return true;
    return false;
}

bool Backplane::presenceWantedHere(const std::string& clientID) {
    const std::string subject = presenceSubjectOf(clientID);
    util::LockGuard lk(localMu_);
    for (const auto& p : presencePatterns_)
        if (SubjectMatches(p, subject)) return true;
    return false;
}

bool Backplane::presenceFromCluster(const Envelope& e) {
    // The broker's own notices: no client publishes under the prefix.
    if (!e.clientID.empty() || !e.username.empty() || !e.topic.starts_with(broker::kPresencePrefix)) return true;
    if (presenceFilters_.load(std::memory_order_relaxed) == 0) return true;
    const std::string_view id = std::string_view(e.topic).substr(broker::kPresencePrefix.size());
    const auto at = e.payload.rfind("\"online\":");
    if (at == std::string::npos || at + 9 >= e.payload.size()) return true;
    const bool online = e.payload[at + 9] == 't';
    const auto told = book_.Notice(id, e.origin, online);
    if (told.offlineFirst) b_.DeliverFromCluster(broker::PresenceNotice(std::string(id), false), false);
    return told.notice;
}

void Backplane::sendPresenceList(const std::string& node, const std::vector<std::string>& filters) {
    std::vector<std::string> patterns;
    for (const auto& f : filters)
        for (auto& subject : FilterSubjects(f)) patterns.push_back(std::move(subject));
    json::array ids;
    for (auto& shard : idShards_) {
        util::LockGuard li(shard.mu);
        for (const auto& [id, h] : shard.ids) {
            if (h.refs == 0 || !broker::PresenceAllowed(id)) continue;
            const std::string subject = presenceSubjectOf(id);
            for (const auto& p : patterns) {
                if (!SubjectMatches(p, subject)) continue;
                ids.push_back(json::string(id));
                break;
            }
        }
    }
    if (ids.empty()) return;
    json::object msg;
    msg["node"] = opts_.node;
    msg["o"] = origin_;
    msg["ids"] = std::move(ids);
    const std::string text = json::serialize(msg);
    const std::string to = PresenceSubject(node);
    if (!(link_ ? sendOnLink(to, text) : sendOnNats(nc(), to.c_str(), text)))
        notSent("cluster control message not sent", text.size(), true);
}

void Backplane::onPresenceList(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    bp->takeWhole(msg, [bp](std::string_view data) { bp->takePresenceList(data); });
}

void Backplane::takePresenceList(std::string_view data) {
    if (presenceFilters_.load(std::memory_order_relaxed) == 0) return;
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(data.data(), data.size()), ec);
    const json::object* o = ec ? nullptr : v.if_object();
    const json::value* origin = o ? o->if_contains("o") : nullptr;
    const json::value* list = o ? o->if_contains("ids") : nullptr;
    if (!origin || !origin->is_string() || !list || !list->is_array()) {
        clusterLog().Warn("malformed message from the cluster dropped",
                          {lg::Int("bytes", static_cast<int64_t>(data.size()))});
        return;
    }
    std::vector<std::string> ids;
    for (const auto& id : list->get_array())
        if (id.is_string()) ids.emplace_back(id.get_string());
    book_.Snapshot(std::string_view(origin->get_string()), ids);
}

void Backplane::onClaim(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    const std::string_view body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    std::string answer;
    if (auto id = ClientIdOfSubject(natsMsg_GetSubject(msg))) answer = bp->answerClaim(*id, body);
    if (const char* to = natsMsg_GetReply(msg))
        (void)natsConnection_Publish(nc, to, answer.data(), static_cast<int>(answer.size()));
    natsMsg_Destroy(msg);
}

std::string Backplane::answerClaim(const std::string& clientID, std::string_view body) {
    const bool takeOver = isTake(body);
    bool kept = false;
    std::shared_ptr<broker::Client> old;
    if (takeOver) {
        // Taken over from another node: as a local take-over does, unless
        // this node's own claim, crossing that one, prevails.
        kept = !yieldTo(clientID, DecodeTake(body));
    } else if (body == kDisconnect && (old = b_.clients().LoadAndDelete(clientID))) {
        // The HTTP API's disconnect on another node: as the API does here.
        old->Close();
    }
    // A take-over gets this node's last number, or "keep" and the claim
    // clock when it is refused; a disconnect gets nothing when the client
    // was no longer here.
    if (kept) return std::string(kKeep) + " " + std::to_string(clock_.Last());
    if (takeOver || old) return origin_ + "\n" + std::to_string(seq_.load(std::memory_order_relaxed));
    return {};
}

// ---- other nodes' filters ----

void Backplane::onControl(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    // This node's own ids, sent on the link (whose messages come back here).
    bp->takeWhole(msg, [bp](std::string_view data) {
        if (!data.starts_with(bp->ownHeldPrefix_)) bp->control(data);
    });
}

void Backplane::onReconnected(natsConnection* nc, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    natsConnection* none = nullptr;
    bp->nc_.compare_exchange_strong(none, nc, std::memory_order_acq_rel);
    // Nobody was heard while this node was cut off: the silence counts from now.
    bp->heardAllNow();
    // The first time, others forget what they knew of this node (a node
    // started anew) and send theirs; after an outage the node's clients are
    // the same ones, and others only send theirs. This node's set follows.
    json::object hello;
    hello["op"] = bp->greeted_.exchange(true) ? "back" : "hello";
    hello["node"] = bp->opts_.node;
    hello["o"] = bp->origin_;  // clients of its earlier runs are gone
    bp->publishControl(json::serialize(hello));
    bp->announceAll();
    // What was retained before this node started, from one node that kept
    // it. Once: after an outage the node's own set may be the newer one.
    if (!bp->askedRetained_.exchange(true))
        (void)natsConnection_PublishRequest(nc, kRetainedSetSubject, bp->retainedInbox_.c_str(), nullptr, 0);
}

void Backplane::onRetainedWanted(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self) {
    auto* bp = static_cast<Backplane*>(self);
    const char* to = natsMsg_GetReply(msg);
    std::vector<mqtt::PublishPtr> kept;
    if (to && !bp->b_.router().GetRetained("#", kept)) {
        for (const auto& p : kept) {
            Envelope e;
            e.origin = bp->origin_;
            e.topic = p->topic;
            e.payload = p->payload;
            e.qos = p->qos;
            e.retain = true;
            if (auto bytes = EncodeEnvelope(e); bytes && !bp->sendOnNats(nc, to, *bytes))
                bp->notSent("retained message not sent to the cluster", bytes->size(), true);
        }
    }
    natsMsg_Destroy(msg);
}

void Backplane::setRemote(const std::string& node, const Key& k, bool add) {
    RemoteNode& r = remote_[node];
    auto it = r.filters.find(k);
    if (add) {
        if (it != r.filters.end()) return;
        auto sub = std::make_shared<broker::subscription>();
        sub->topic = k.second;
        sub->qos = 2;
        sub->share = !k.first.empty();
        sub->groupName = k.first;
        if (remoteTree_.Subscribe(sub).second) return;  // a filter no node could hold
        r.filters.emplace(k, std::move(sub));
        r.digest += keyHash(k.first, k.second);
        if (!k.first.empty()) {
            util::LockGuard lk(sharesMu_);
            ++remoteShares_[k];
        }
    } else {
        if (it == r.filters.end()) return;
        (void)remoteTree_.Unsubscribe(it->second);
        r.filters.erase(it);
        r.digest -= keyHash(k.first, k.second);
        if (!k.first.empty()) dropShare(k);
    }
}

void Backplane::dropShare(const Key& k) {
    util::LockGuard lk(sharesMu_);
    auto it = remoteShares_.find(k);
    if (it != remoteShares_.end() && --it->second == 0) remoteShares_.erase(it);
}

void Backplane::dropRemote(RemoteNode& r) {
    for (auto& [k, sub] : r.filters) {
        (void)remoteTree_.Unsubscribe(sub);
        if (!k.first.empty()) dropShare(k);
    }
    r.filters.clear();
    r.digest = 0;
}

void Backplane::departed(const std::vector<std::string>& clientIDs) {
    for (const auto& id : clientIDs) {
        // Back already, here: that client announced itself.
        if (b_.clients().Load(id) || !broker::PresenceAllowed(id)) continue;
        b_.DeliverFromCluster(broker::PresenceNotice(id, false), false);
    }
}

void Backplane::control(std::string_view data) {
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(data.data(), data.size()), ec);
    const json::object* o = ec ? nullptr : v.if_object();
    auto text = [&](const char* key) -> std::string {
        const json::value* f = o ? o->if_contains(key) : nullptr;
        const json::string* s = f ? f->if_string() : nullptr;
        return s ? std::string(*s) : std::string();
    };
    auto number = [](const json::value* n, uint64_t& out) {
        if (n && n->is_uint64())
            out = n->get_uint64();
        else if (n && n->is_int64() && n->get_int64() >= 0)
            out = static_cast<uint64_t>(n->get_int64());
        else
            return false;
        return true;
    };
    const std::string op = text("op"), node = text("node");
    if (node.empty() || node == opts_.node) return;
    // The claim clock of the sender: claims made here from now on come after it.
    uint64_t stamp = 0;
    if (number(o->if_contains("t"), stamp)) clock_.Observe(stamp);
    if (op == "resend") {
        if (text("to") == opts_.node) announceAll();
        return;
    }
    if (op == "on") {
        // Ids another node took, with the stamps of its claims: one held
        // here by an older claim (two claims that crossed unseen) gives way.
        std::vector<std::pair<std::string, uint64_t>> taken;
        if (const json::value* ids = o->if_contains("ids"); ids && ids->is_array()) {
            for (const auto& item : ids->get_array()) {
                const json::array* pair = item.if_array();
                uint64_t t = 0;
                if (pair && pair->size() == 2 && (*pair)[0].is_string() && number(&(*pair)[1], t))
                    taken.emplace_back(std::string((*pair)[0].get_string()), t);
            }
        } else if (std::string cid = text("cid"); !cid.empty() && stamp != 0) {
            taken.emplace_back(std::move(cid), stamp);
        }
        for (auto& [id, t] : taken) {
            clock_.Observe(t);
            bool here = false;
            {
                IdShard& shard = shardOf(id);
                util::LockGuard li(shard.mu);
                here = shard.ids.count(id) > 0;
            }
            if (here) (void)yieldTo(id, ClaimStamp{t, node});
        }
        return;
    }
    bool resend = false;
    std::vector<std::string> presenceFilters;
    {
        util::LockGuard lk(remoteMu_);
        const bool known = remote_.count(node) > 0;
        RemoteNode& r = remote_[node];
        r.heard = Clock::now();
        if (op == "hello") {
            // Started again: its filters go, and the clients it held.
            dropRemote(r);
        } else if (op == "full") {
            dropRemote(r);
            const json::value* subs = o->if_contains("subs");
            if (subs && subs->is_array()) {
                for (const auto& item : subs->get_array()) {
                    const json::array* pair = item.if_array();
                    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) continue;
                    Key k{std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string())};
                    if (k.first.empty() && matchesPresence(k.second)) presenceFilters.push_back(k.second);
                    setRemote(node, k, true);
                }
            }
        } else if (op == "add" || op == "del") {
            const Key k{text("g"), text("f")};
            if (op == "add" && k.first.empty() && matchesPresence(k.second)) presenceFilters.push_back(k.second);
            setRemote(node, k, op == "add");
        } else if (op == "beat") {
            uint64_t count = 0, digest = 0;
            (void)number(o->if_contains("n"), count);
            (void)number(o->if_contains("h"), digest);
            // Asked once a while: the set asked for may be on its way, behind
            // other nodes' sets.
            const auto now = Clock::now();
            resend = (!known || r.filters.size() != count || r.digest != digest) && now - r.asked > opts_.expiry;
            if (resend) r.asked = now;
        }
    }
    // Its subscribers of presence notices hear of this node's clients'
    // ends, should this node die, from the list of them.
    if (!presenceFilters.empty()) sendPresenceList(node, presenceFilters);
    if (op == "hello") departed(book_.Gone(node, text("o")));
    if (op == "hello" || op == "back") {
        announceAll();
    } else if (resend) {
        json::object ask;
        ask["op"] = "resend";
        ask["node"] = opts_.node;
        ask["to"] = node;
        publishControl(json::serialize(ask));
    }
}

std::vector<std::string> Backplane::KnownNodes() const {
    util::LockGuard lk(remoteMu_);
    std::vector<std::string> out;
    for (const auto& [name, r] : remote_) out.push_back(name);
    return out;
}

void Backplane::heardAllNow() {
    const auto now = Clock::now();
    util::LockGuard lk(remoteMu_);
    for (auto& [name, r] : remote_) r.heard = now;
}

void Backplane::beatLoop() {
    bool cutOff = false;
    util::UniqueLock lk(beatMu_);
    for (;;) {
        if (beatCv_.wait_for(lk.native(), opts_.heartbeat, [&]() REQUIRES(beatMu_) { return stop_; })) return;
        lk.unlock();
        json::object beat;
        beat["op"] = "beat";
        beat["node"] = opts_.node;
        beat["t"] = clock_.Last();
        {
            util::LockGuard ll(localMu_);
            beat["n"] = static_cast<uint64_t>(local_.size());
            beat["h"] = localDigest_;
        }
        // While the link waits for a slow subscriber here to drain, its
        // fences wait too: the beat goes at once, so that the node is not
        // taken for gone (what it overtakes shows as a digest to check).
        if (link_ && link_->Paused())
            postControl([this, text = json::serialize(beat)] { sendControl(text); });
        else
            publishControl(json::serialize(beat));
        const auto now = Clock::now();
        // Cut off from NATS, this node hears nobody: that says nothing of
        // the others, who are forgotten only for a silence while it listens.
        // Nor while what the others said waits here to be read (other
        // nodes' whole sets, as when this node joins a large cluster): the
        // silence may be this node's own.
        int backlog = 0, backlogBytes = 0;
        if (controlSub_) (void)natsSubscription_GetPending(controlSub_, &backlog, &backlogBytes);
        if (natsConnection_Status(nc()) != NATS_CONN_STATUS_CONNECTED || backlog > 0) {
            cutOff = true;
        } else if (std::exchange(cutOff, false)) {
            heardAllNow();
        }
        std::vector<std::string> gone;
        if (!cutOff) {
            util::LockGuard lr(remoteMu_);
            for (auto it = remote_.begin(); it != remote_.end();) {
                if (now - it->second.heard > opts_.expiry) {
                    auto ids = book_.Gone(it->first);
                    clusterLog().Warn(
                        "cluster node silent: forgotten",
                        {lg::String("node", it->first), lg::Int("clients", static_cast<int64_t>(ids.size()))});
                    dropRemote(it->second);
                    gone.insert(gone.end(), ids.begin(), ids.end());
                    it = remote_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        departed(gone);
        parts_.Expire();
        book_.Expire();
        {
            util::LockGuard ls(seenMu_);
            std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.heard > kForgetOrigin; });
        }
        {
            util::LockGuard li(retiredMu_);
            for (auto* s : retired_) natsSubscription_Destroy(s);
            retired_.clear();
        }
        lk.lock();
    }
}

}  // namespace quro::cluster
