/*
 * Subscriptions and retained messages live in two separate trees with one node per topic level,
 * the first guarded by smu and the second by rmu, so retaining never waits for matching. Publish
 * collects matches into lists borrowed from the thread while it holds smu, releases the lock, and
 * only then delivers through one DeliveryCache. The watcher is likewise told of changes after the
 * lock is gone. Close takes both roots away, so later calls must cope with a null root.
 */
#include "broker/router.hpp"

#include <algorithm>

namespace quro::broker {
namespace {

// Together with std::equal_to<>, this lets a map keyed by std::string be searched with a
// string_view, so walking a topic builds no temporary string per level.
struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The map owns its children through pointers, so a node keeps its address when the map rehashes;
// the walks hold raw node pointers and depend on that.
template <class Node>
using Children = std::unordered_map<std::string, std::unique_ptr<Node>, TransparentHash, std::equal_to<>>;

// The pointer returned is borrowed: it is good only while the lock of the tree is held, since
// pruning may free the node afterwards.
template <class Node, class Map>
Node* findChild(Map& m, std::string_view level) {
    auto it = m.find(level);
    return it == m.end() ? nullptr : it->second.get();
}

// Up to this many children, a level's children are compared one by one
// rather than looked up.
constexpr size_t kScanChildren = 8;

}  // namespace

// A share group at one node: the shared subscriptions of one group name to
// one inner filter. Each message goes to one member, in turn.
struct ShareGroup {
    std::string name;
    std::vector<size_t> members;  // indexes into subNode::subs
    // An atomic cannot be moved, and groups sit in a vector that moves them, hence the pointer. It
    // also lets matching advance the turn through a const ShareGroup under the shared lock.
    std::unique_ptr<std::atomic<uint32_t>> next = std::make_unique<std::atomic<uint32_t>>(0);
};

struct subNode {
    // subs and qoss are parallel: qoss[i] is the QoS granted to subs[i], so an insertion or
    // removal must touch both at the same index.
    std::vector<SubscriptionPtr> subs;
    std::vector<uint8_t> qoss;
    Children<subNode> subNodes;
    std::vector<ShareGroup> groups;
    // When this equals subs.size() the node has no share groups, which matchQos uses as its short
    // path.
    size_t plain = 0;  // subscriptions that are not shared

    // The groups need no look here: they are derived from subs and vanish with it.
    bool empty() const { return subs.empty() && subNodes.empty(); }

    // Rebuilds the share groups after a change, keeping each group's turn.
    void regroup() {
        // The old groups are set aside rather than dropped, because their counters are read below.
        // With subs {A plain, B in g1, C in g1, D in g2} the result is plain = 1, g1 = {1, 2} and
        // g2 = {3}.
        std::vector<ShareGroup> old;
        old.swap(groups);
        plain = 0;
        for (size_t i = 0; i < subs.size(); ++i) {
            if (!subs[i]->share) {
                ++plain;
                continue;
            }
            auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const ShareGroup& x) { return x.name == subs[i]->groupName; });
            if (g == groups.end()) {
                // A group is created only when a member is at hand and gets that member just
                // below, so members is never empty; matchQos relies on this for front() and for
                // the modulo.
                groups.push_back(ShareGroup{subs[i]->groupName, {}});
                g = groups.end() - 1;
                for (auto& o : old)
                    if (o.name == g->name) g->next->store(o.next->load());
            }
            g->members.push_back(i);
        }
    }
};

// A null msg marks a node that is only a step on the way to deeper topics.
struct retainNode {
    mqtt::PublishPtr msg;
    Children<retainNode> retainNodes;
};

namespace {

// Frees a tree without recursion.
template <class Node, class ChildrenOf>
void destroyTree(std::unique_ptr<Node> root, ChildrenOf children) {
    // Letting the root's destructor do the work would nest one call per topic level, and
    // publishers and subscribers choose that depth. The explicit stack keeps it on the heap.
    std::vector<std::unique_ptr<Node>> stack;
    if (root) stack.push_back(std::move(root));
    while (!stack.empty()) {
        auto n = std::move(stack.back());
        stack.pop_back();
        // The children move to the stack before their parent dies at the end of the round, so its
        // destructor finds an empty map.
        for (auto& [k, child] : children(*n)) stack.push_back(std::move(child));
        children(*n).clear();
    }
}

// Appends to both lists in step, at the lower of the granted and the published QoS: a grant of 2
// and a publication at 1 give 1. A null `shares` means that each share group here is served
// locally.
void matchQos(const subNode& sn, uint8_t qos, std::vector<SubscriptionPtr>& subs, std::vector<uint8_t>& qoss,
              const SharePolicy* shares) {
    if (sn.plain == sn.subs.size()) {
        for (size_t i = 0; i < sn.subs.size(); ++i) {
            subs.push_back(sn.subs[i]);
            qoss.push_back(std::min(sn.qoss[i], qos));
        }
        return;
    }
    for (size_t i = 0; i < sn.subs.size(); ++i) {
        if (sn.subs[i]->share) continue;
        subs.push_back(sn.subs[i]);
        qoss.push_back(std::min(sn.qoss[i], qos));
    }
    for (const auto& g : sn.groups) {
        // The policy may leave this group's message to be delivered elsewhere; the group's turn
        // then does not advance.
        if (shares && !shares->PickHere(g.name, sn.subs[g.members.front()]->topic)) continue;
        // Matchers under the shared lock may run side by side, so the turn is taken atomically;
        // relaxed order suffices because no other data hangs on it. With 3 members, a counter of 7
        // picks position 1 and the next message position 2. The modulo keeps the index in range
        // after members leave or the counter wraps.
        size_t i = g.members[g.next->fetch_add(1, std::memory_order_relaxed) % g.members.size()];
        subs.push_back(sn.subs[i]);
        qoss.push_back(std::min(sn.qoss[i], qos));
    }
}

Error invalidQos(uint8_t qos) { return MakeError("无效的 QoS " + std::to_string(qos)); }

// Splits every level once, so that a refused topic creates no node.
Error checkLevels(std::string_view t) {
    while (!t.empty()) {
        auto tl = getTopicLevel(t);
        if (tl.err) return tl.err;
        t = tl.remain;
    }
    return {};
}

}  // namespace

bool ValidQos(uint8_t qos) { return qos <= 2; }

// Cuts off the first level: "a/b/c" gives level "a" and remain "b/c", and "/b" gives an empty
// level and "b". Both are views into the argument, which must outlive them. Callers loop until
// remain is empty.
TopicLevel getTopicLevel(std::string_view topic) {
    enum { stateCHR, stateMWC, stateSWC } state = stateCHR;
    for (size_t i = 0; i < topic.size(); ++i) {
        switch (topic[i]) {
            case '#':
                // A wildcard must open its level, so "a#" fails here, and "a+" in the case below.
                if (i != 0) return {{}, {}, MakeError(std::string(kErrMWC))};
                state = stateMWC;
                break;
            case '+':
                if (i != 0) return {{}, {}, MakeError(std::string(kErrSWC))};
                state = stateSWC;
                break;
            case '/':
                // "#" has to be the last level, so a separator after it is an error, while "+/" is
                // fine. This is also why a "#" node never has children.
                if (state == stateMWC) return {{}, {}, MakeError(std::string(kErrWC))};
                return {topic.substr(0, i), topic.substr(i + 1), {}};
            default:
                // Nothing may follow a wildcard within its level: "+a" and "#a" are refused.
                if (state == stateMWC || state == stateSWC) return {{}, {}, MakeError(std::string(kErrWC))};
                state = stateCHR;
        }
    }
    return {topic, {}, {}};
}

// Splits "$share/g1/a/+" into group "g1" and inner filter "a/+". On false the two outputs are left
// untouched.
bool ParseShare(std::string_view filter, std::string& group, std::string& inner) {
    constexpr std::string_view prefix = "$share/";
    if (filter.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = filter.substr(prefix.size());
    size_t i = 0;
    while (i < rest.size()) {
        char ch = rest[i];
        bool ok =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
        if (!ok) break;
        ++i;
    }
    // Refuses an empty group name ("$share//a") and a name that runs to the end with no separator
    // ("$share/g1"). The size test must precede rest[i].
    if (i == 0 || i >= rest.size() || rest[i] != '/') return false;
    std::string_view in = rest.substr(i + 1);
    if (in.find('\n') != std::string_view::npos) return false;  // "." does not match a line feed
    group.assign(rest.substr(0, i));
    inner.assign(in);
    return true;
}

Router::Router()
    : subRoot(std::make_unique<subNode>()), retainRoot(std::make_unique<retainNode>()), log_(logger::Get()) {}

Router::~Router() { (void)Close(); }

// The roots are only detached under the locks; freeing whole trees happens after, so other threads
// are not held up by it. A second call, such as the destructor's after an explicit Close, finds
// null roots and frees nothing.
Error Router::Close() {
    std::unique_ptr<subNode> s;
    std::unique_ptr<retainNode> r;
    {
        util::LockGuard lk(smu);
        s = std::move(subRoot);
    }
    {
        util::LockGuard lk(rmu);
        r = std::move(retainRoot);
        retainedBytes_ = 0;
    }
    destroyTree(
        std::move(s), [](subNode & n) -> auto& { return n.subNodes; });
    destroyTree(
        std::move(r), [](retainNode & n) -> auto& { return n.retainNodes; });
    return {};
}

// Returns the granted QoS, or QosFailure with an error. Wildcards are stored as ordinary keys, so
// "a/+/c" becomes the nodes "a", "+" and "c"; they gain their meaning only in MatchSubscribers.
std::pair<uint8_t, Error> Router::Subscribe(const SubscriptionPtr& sub) {
    if (!sub) return {mqtt::QosFailure, MakeError(std::string(kErrNilSub))};
    if (!ValidQos(sub->qos)) return {mqtt::QosFailure, invalidQos(sub->qos)};
    // A refused filter leaves no empty nodes behind: clients can send them at will.
    if (Error err = checkLevels(sub->topic)) return {mqtt::QosFailure, err};
    bool added = false;
    {
        util::LockGuard lk(smu);
        if (!subRoot) return {mqtt::QosFailure, MakeError(std::string(kErrTopicNotFound))};
        subNode* sn = subRoot.get();
        std::string_view t = sub->topic;
        while (!t.empty()) {
            auto tl = getTopicLevel(t);
            if (tl.err) return {mqtt::QosFailure, tl.err};
            subNode* child = findChild<subNode>(sn->subNodes, tl.level);
            if (!child) {
                auto made = std::make_unique<subNode>();
                child = made.get();
                sn->subNodes.emplace(std::string(tl.level), std::move(made));
            }
            sn = child;
            t = tl.remain;
        }
        // Compares pointers, not filters: the same subscription object again only has its QoS
        // updated, while another object with an equal filter is a further entry.
        auto it = std::find(sn->subs.begin(), sn->subs.end(), sub);
        if (it != sn->subs.end()) {
            sn->qoss[static_cast<size_t>(it - sn->subs.begin())] = sub->qos;
        } else {
            sn->subs.push_back(sub);
            sn->qoss.push_back(sub->qos);
            // Must follow both push_backs, since the groups are built from indexes into subs.
            sn->regroup();
            added = true;
        }
    }
    // Runs with smu released, and not for a mere change of QoS, which leaves the interest as it
    // was.
    if (added && watcher_) watcher_->InterestChanged(*sub, true);
    return {sub->qos, {}};
}

Error Router::Unsubscribe(const SubscriptionPtr& sub) {
    if (!sub) return MakeError(std::string(kErrNilSub));
    Error err = unsubscribe(sub);
    if (!err && watcher_) watcher_->InterestChanged(*sub, false);
    return err;
}

Error Router::unsubscribe(const SubscriptionPtr& sub) {
    util::LockGuard lk(smu);
    if (!subRoot) return MakeError(std::string(kErrTopicNotFound));
    // Each parent with the name of the child taken from it, for the pruning below. The names are
    // views into sub->topic, which the caller's reference keeps alive.
    std::vector<std::pair<subNode*, std::string_view>> path;
    subNode* sn = subRoot.get();
    std::string_view t = sub->topic;
    while (!t.empty()) {
        auto tl = getTopicLevel(t);
        if (tl.err) return tl.err;
        subNode* child = findChild<subNode>(sn->subNodes, tl.level);
        if (!child) return MakeError(std::string(kErrTopicNotFound));
        path.emplace_back(sn, tl.level);
        sn = child;
        t = tl.remain;
    }
    auto it = std::find(sn->subs.begin(), sn->subs.end(), sub);
    if (it == sn->subs.end()) return MakeError(std::string(kErrSubNotFound));
    size_t i = static_cast<size_t>(it - sn->subs.begin());
    sn->subs.erase(it);
    sn->qoss.erase(sn->qoss.begin() + static_cast<std::ptrdiff_t>(i));
    // The erase moved later entries down by one, so the member indexes of the groups are stale
    // until this has run.
    sn->regroup();
    // Prune empty branches bottom-up.
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
        auto c = p->first->subNodes.find(p->second);
        // Stops at the first node still in use: removing "a/b/c" frees "c" but keeps "b" if "a/b"
        // has a subscriber of its own. The root is never a candidate, being only a parent in the
        // path.
        if (c == p->first->subNodes.end() || !c->second->empty()) break;
        p->first->subNodes.erase(c);
    }
    return {};
}

// Walks the tree with a stack of nodes and the topic left to match below each. Overlapping filters
// are not merged: "a/+" and "a/#" both yield an entry for "a/b". On success subs and qoss are
// parallel; on an error they may hold a partial result.
Error Router::MatchSubscribers(const mqtt::Publish* pub, std::vector<SubscriptionPtr>& subs, std::vector<uint8_t>& qoss,
                               const SharePolicy* shares) {
    if (!pub) return MakeError(std::string(kErrNilSub));
    if (pub->qos > 2) return invalidQos(pub->qos);
    // Kept per thread for its storage only. The node pointers in it mean nothing once smu is
    // released, so it is cleared before use.
    static thread_local std::vector<std::pair<const subNode*, std::string_view>> stack;
    util::SharedLock lk(smu);
    subs.clear();
    qoss.clear();
    if (!subRoot) return {};
    stack.clear();
    stack.emplace_back(subRoot.get(), pub->topic);
    while (!stack.empty()) {
        auto [sn, t] = stack.back();
        stack.pop_back();
        if (!t.empty()) {
            auto tl = getTopicLevel(t);
            if (tl.err) {
                stack.clear();
                return tl.err;
            }
            if (sn->subNodes.size() <= kScanChildren) {
                for (const auto& [key, child] : sn->subNodes) {
                    // "#" takes the whole rest of the topic, so its subscribers are collected at
                    // once instead of being pushed. "+" and an equal name each consume one level.
                    if (key == "#")
                        matchQos(*child, pub->qos, subs, qoss, shares);
                    else if (key == "+" || key == tl.level)
                        stack.emplace_back(child.get(), tl.remain);
                }
                continue;
            }
            // Many children (a filter per device, say): the three that can
            // match, looked up.
            if (const subNode* all = findChild<const subNode>(sn->subNodes, "#"))
                matchQos(*all, pub->qos, subs, qoss, shares);
            if (const subNode* one = findChild<const subNode>(sn->subNodes, "+")) stack.emplace_back(one, tl.remain);
            // A published level that is itself "+" or "#" has been covered by the two lookups
            // above; a third would deliver to the same node twice.
            if (tl.level == "+" || tl.level == "#") continue;
            if (const subNode* exact = findChild<const subNode>(sn->subNodes, tl.level))
                stack.emplace_back(exact, tl.remain);
        } else {
            // The topic is used up here, so this node's own subscriptions match, and so does a "#"
            // below it: "a/#" also matches "a".
            matchQos(*sn, pub->qos, subs, qoss, shares);
            if (const subNode* all = findChild<const subNode>(sn->subNodes, "#"))
                matchQos(*all, pub->qos, subs, qoss, shares);
        }
    }
    return {};
}

// For topic "a/b/c" with a 10-byte payload this is 5 + 10 + kRetainedEntryCost + 3 *
// kRetainedLevelCost. It depends on the message alone, so Retain can recompute what an older
// message was charged. Levels shared between topics are charged to each.
size_t RetainedCost(const mqtt::Publish& p) {
    const size_t levels = 1 + static_cast<size_t>(std::count(p.topic.begin(), p.topic.end(), '/'));
    return p.topic.size() + p.payload.size() + kRetainedEntryCost + levels * kRetainedLevelCost;
}

// Zero switches a limit off. Lowering one evicts nothing; it takes effect at the next Retain.
void Router::SetRetainedLimits(size_t maxSize, size_t maxTotal) {
    util::LockGuard lk(rmu);
    maxRetainedSize_ = maxSize;
    maxRetainedBytes_ = maxTotal;
}

size_t Router::RetainedBytes() {
    util::SharedLock lk(rmu);
    return retainedBytes_;
}

namespace {

// The node kept for a topic, or null; the topic's levels are valid.
retainNode* findRetained(retainNode* rn, std::string_view t) {
    while (rn && !t.empty()) {
        auto tl = getTopicLevel(t);
        rn = findChild<retainNode>(rn->retainNodes, tl.level);
        t = tl.remain;
    }
    return rn;
}

// Drops the message kept for a topic (the topic's levels are valid) and the
// branches that are left empty; false when there was no node for it.
bool dropRetained(retainNode* rn, std::string_view t) {
    // Records the way down so that emptied branches can be removed bottom-up, as in unsubscribe.
    std::vector<std::pair<retainNode*, std::string_view>> path;
    while (!t.empty()) {
        auto tl = getTopicLevel(t);
        retainNode* child = findChild<retainNode>(rn->retainNodes, tl.level);
        if (!child) return false;
        path.emplace_back(rn, tl.level);
        rn = child;
        t = tl.remain;
    }
    // Has to come before the pruning, which keeps any node that still holds a message.
    rn->msg.reset();
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
        auto c = p->first->retainNodes.find(p->second);
        if (c == p->first->retainNodes.end() || c->second->msg || !c->second->retainNodes.empty()) break;
        p->first->retainNodes.erase(c);
    }
    return true;
}

}  // namespace

// Replaces, clears or refuses the topic's message in one step under rmu. A refusal is returned as
// an error, but by then the older message is gone too.
Error Router::Retain(const mqtt::PublishPtr& pub) {
    if (!pub) return MakeError(std::string(kErrNilSub));
    if (Error err = checkLevels(pub->topic)) return err;
    const size_t cost = pub->payload.empty() ? 0 : RetainedCost(*pub);
    util::LockGuard lk(rmu);
    if (!retainRoot) return MakeError(std::string(kErrTopicNotFound));
    retainNode* old = findRetained(retainRoot.get(), pub->topic);
    // The message being replaced is credited against the total, so an update pays only for the
    // difference.
    const size_t oldCost = old && old->msg ? RetainedCost(*old->msg) : 0;
    Error refused;
    if (!pub->payload.empty()) {
        if (maxRetainedSize_ != 0 && pub->payload.size() > maxRetainedSize_) {
            refused = MakeError(Errc::RetainedTooLarge,
                                "retained message not kept: its payload of " + std::to_string(pub->payload.size()) +
                                    " bytes exceeds maxRetainedSize (" + std::to_string(maxRetainedSize_) + ")");
        } else if (maxRetainedBytes_ != 0 && retainedBytes_ - oldCost + cost > maxRetainedBytes_) {
            // With 900 bytes held, 200 of them by the older message, and a limit of 1000, a new
            // cost of 250 fits (950) and one of 350 is refused (1050).
            refused = MakeError(Errc::RetainedFull, "retained message not kept: the retained messages would hold " +
                                                        std::to_string(retainedBytes_ - oldCost + cost) +
                                                        " bytes, over maxRetainedBytes (" +
                                                        std::to_string(maxRetainedBytes_) + ")");
        } else {
            // Nodes are made only once both limits are passed, so a refused message leaves no
            // empty branches.
            retainNode* rn = retainRoot.get();
            for (std::string_view t = pub->topic; !t.empty();) {
                auto tl = getTopicLevel(t);
                retainNode* child = findChild<retainNode>(rn->retainNodes, tl.level);
                if (!child) {
                    auto made = std::make_unique<retainNode>();
                    child = made.get();
                    rn->retainNodes.emplace(std::string(tl.level), std::move(made));
                }
                rn = child;
                t = tl.remain;
            }
            rn->msg = pub;
            // If the new message is smaller the difference wraps, but unsigned addition brings the
            // total out right: costs of 150 for 200 turn 900 into 850.
            retainedBytes_ += cost - oldCost;
            return {};
        }
    }
    // An empty payload, or a message that cannot be kept: either way the
    // topic's older message has been superseded and goes, so that a later
    // subscriber never gets a value older than the last one published.
    if (!dropRetained(retainRoot.get(), pub->topic) && !refused) return MakeError(std::string(kErrTopicNotFound));
    // Also reached on a refusal for a topic without a node; oldCost is 0 then.
    retainedBytes_ -= oldCost;
    return refused;
}

// The reverse of MatchSubscribers: here the wildcards are in the argument and the tree holds plain
// topics. Results are appended to `out`, which is not cleared first.
Error Router::GetRetained(std::string_view topic, std::vector<mqtt::PublishPtr>& out) {
    std::vector<std::pair<const retainNode*, std::string_view>> stack;
    std::vector<const retainNode*> all;
    util::SharedLock lk(rmu);
    if (!retainRoot) return {};
    stack.emplace_back(retainRoot.get(), topic);
    while (!stack.empty()) {
        auto [rn, t] = stack.back();
        stack.pop_back();
        if (t.empty()) {
            if (rn->msg) out.push_back(rn->msg);
            continue;
        }
        auto tl = getTopicLevel(t);
        if (tl.err) return tl.err;
        if (tl.level == "#") {
            // The node's own message, then everything below it.
            all.assign(1, rn);
            // A second stack, as the whole subtree matches whatever its level names: "a/#"
            // collects the messages at "a", "a/b" and "a/b/c".
            while (!all.empty()) {
                const retainNode* n = all.back();
                all.pop_back();
                if (n->msg) out.push_back(n->msg);
                for (const auto& [k, child] : n->retainNodes) all.push_back(child.get());
            }
        } else if (tl.level == "+") {
            for (const auto& [k, child] : rn->retainNodes) stack.emplace_back(child.get(), tl.remain);
        } else if (const retainNode* child = findChild<const retainNode>(rn->retainNodes, tl.level)) {
            stack.emplace_back(child, tl.remain);
        }
    }
    return {};
}

namespace {

// The matches of one publication. Kept per thread so that routing allocates
// nothing once warm; a delivery that leads to another publication on the
// same thread (a will) gets lists of its own.
struct MatchLists {
    std::vector<SubscriptionPtr> subs;
    std::vector<uint8_t> qoss;
    // Set while a publication on this thread is using the lists.
    bool busy = false;
};

class BorrowedLists {
public:
    // The outermost publication on a thread gets the shared lists, a nested one its own_. Without
    // this, the nested match would clear the lists that the outer loop in Publish is still
    // reading.
    BorrowedLists() : l_(tl_.busy ? own_ : tl_) { l_.busy = true; }
    ~BorrowedLists() {
        // Drops the references now, so an idle thread keeps no subscription alive. busy stays set
        // until that is done. qoss can wait, as MatchSubscribers clears both.
        l_.subs.clear();  // storage kept for the next publication
        l_.busy = false;
    }
    MatchLists& operator*() { return l_; }
    MatchLists* operator->() { return &l_; }

private:
    static thread_local MatchLists tl_;
    MatchLists own_;
    MatchLists& l_;
};

thread_local MatchLists BorrowedLists::tl_;

}  // namespace

Error Router::Publish(const mqtt::PublishPtr& p, std::string_view failMsg, const SharePolicy* shares) {
    BorrowedLists m;
    // Also turns away a null p, which must happen before *p is used below.
    if (Error err = MatchSubscribers(p.get(), m->subs, m->qoss, shares)) return err;
    DeliveryCache cache(*p, false);
    // smu is free again here, and the copied pointers keep each subscription alive even if it is
    // removed meanwhile. A failed delivery is logged in deliver and does not stop the rest.
    for (size_t i = 0; i < m->subs.size(); ++i) deliver(m->subs[i], p, m->qoss[i], cache, failMsg);
    return {};
}

// Delivers to one member of a single named group, for a choice of group already made by the
// caller; p must not be null. If the filter's node or the group no longer exists, the message is
// dropped without an error.
void Router::PublishShared(const mqtt::PublishPtr& p, const std::string& group, const std::string& filter,
                           std::string_view failMsg) {
    SubscriptionPtr member;
    uint8_t qos = 0;
    {
        util::SharedLock lk(smu);
        const subNode* sn = subRoot.get();
        // The filter's own levels, wildcards as they are: the node it is kept at.
        for (std::string_view t = filter; sn && !t.empty();) {
            auto tl = getTopicLevel(t);
            if (tl.err) return;
            sn = findChild<const subNode>(sn->subNodes, tl.level);
            t = tl.remain;
        }
        if (!sn) return;
        for (const auto& g : sn->groups) {
            if (g.name != group) continue;
            // The same counter as in matchQos, so messages arriving by either way share one
            // rotation.
            const size_t i = g.members[g.next->fetch_add(1, std::memory_order_relaxed) % g.members.size()];
            // Copied out under the lock, so that the delivery can run after it is released.
            member = sn->subs[i];
            qos = std::min(sn->qoss[i], p->qos);
            break;
        }
    }
    if (!member) return;
    DeliveryCache cache(*p, false);
    deliver(member, p, qos, cache, failMsg);
}

void Router::deliver(const SubscriptionPtr& sub, const mqtt::PublishPtr& p, uint8_t qos, DeliveryCache& cache,
                     std::string_view failMsg) {
    // The subscription does not keep its client alive; one that is already gone is skipped
    // silently. The reference held here keeps the client in place during Deliver.
    auto c = sub->client.lock();
    if (!c) return;
    if (Error err = c->Deliver(p, qos, cache)) {
        if (err.code() == Errc::PacketIdsExhausted)
            log_.Error("报文标识符已用尽，丢弃消息", {logger::String("ClientID", c->info.clientID)});
        else
            log_.Error(failMsg, {logger::Err(err.text())});
    }
}

}  // namespace quro::broker
