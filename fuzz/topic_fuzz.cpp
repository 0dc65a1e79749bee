// libFuzzer target for the broker's topic splitter, the "$share/" parser
// and the router's subscription and retained-message trees. Each input line is one
// step: its first byte chooses the operation (by its value modulo 5) and the
// QoS, the rest is a filter or topic:
//   0 subscribe, 1 unsubscribe the last subscription of that text,
//   2 publish (match subscribers), 3 retain (a payload unless the QoS bit is
//   set), 4 read the retained messages of a filter.
// Invariants:
//   - a level split off never holds "/", and level "/" rest gives the text back;
//   - a parsed share filter is "$share/" group "/" inner, group not empty;
//   - a valid topic name (as PUBLISH carries it) is accepted by the trees,
//     matches a subscription to itself, and its retained message is found
//     under itself and under "#";
//   - once every subscription is removed and every retained message
//     cleared, nothing matches and nothing is retained.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/router.hpp"
#include "mqtt/validate.hpp"

using namespace quro::broker;
using quro::mqtt::Publish;
using quro::mqtt::PublishPtr;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkSplit(std::string_view t) {
    for (size_t n = 0; n < 70000 && !t.empty(); ++n) {
        TopicLevel tl = getTopicLevel(t);
        if (tl.err) return;
        check(tl.level.find('/') == std::string_view::npos);
        if (tl.remain.empty())
            check(t == tl.level || (t.size() == tl.level.size() + 1 && t.back() == '/'));
        else
            check(std::string(tl.level) + "/" + std::string(tl.remain) == t);
        t = tl.remain;
    }
}

void checkShare(std::string_view f) {
    std::string group, inner;
    if (!ParseShare(f, group, inner)) return;
    check(!group.empty() && "$share/" + group + "/" + inner == f);
}

PublishPtr message(std::string_view topic, uint8_t qos, std::string payload) {
    auto p = std::make_shared<Publish>();
    p->topic = std::string(topic);
    p->qos = qos;
    p->payload = std::move(payload);
    return p;
}

bool contains(const std::vector<SubscriptionPtr>& v, const SubscriptionPtr& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}
bool contains(const std::vector<PublishPtr>& v, const PublishPtr& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Router tree;
    std::vector<SubscriptionPtr> subs;
    std::vector<std::string> retained, seen;
    std::vector<SubscriptionPtr> got;
    std::vector<uint8_t> qoss;
    std::vector<PublishPtr> msgs;

    for (size_t steps = 0; !in.empty() && steps < 256; ++steps) {
        size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        if (line.empty()) continue;
        const uint8_t op = static_cast<uint8_t>(line[0]) % 5;
        const uint8_t qos = static_cast<uint8_t>((static_cast<uint8_t>(line[0]) / 5) % 4);
        std::string_view text = line.substr(1);
        checkSplit(text);
        checkShare(text);
        seen.emplace_back(text);
        const bool name = quro::mqtt::ValidTopicName(text);

        switch (op) {
            case 0: {
                auto s = std::make_shared<subscription>();
                s->qos = qos;
                if (ParseShare(text, s->groupName, s->topic))
                    s->share = true;
                else
                    s->topic = std::string(text);
                auto [granted, err] = tree.Subscribe(s);
                check(err ? granted == quro::mqtt::QosFailure : granted == qos);
                if (!err) subs.push_back(s);
                if (name && !s->share) {
                    check(!err || qos > 2);
                    if (!err) {
                        check(!tree.MatchSubscribers(message(text, 2, "x").get(), got, qoss));
                        check(contains(got, s) && got.size() == qoss.size());
                    }
                }
                break;
            }
            case 1: {
                auto it = std::find_if(subs.rbegin(), subs.rend(), [&](const SubscriptionPtr& s) {
                    return (s->share ? "$share/" + s->groupName + "/" + s->topic : s->topic) == text;
                });
                if (it == subs.rend()) break;
                check(!tree.Unsubscribe(*it));
                check(static_cast<bool>(tree.Unsubscribe(*it)));  // once only
                subs.erase(std::next(it).base());
                break;
            }
            case 2: {
                got.clear();
                qoss.clear();
                quro::Error err = tree.MatchSubscribers(message(text, qos, "x").get(), got, qoss);
                check(got.size() == qoss.size());
                if (name && qos <= 2) check(!err);
                if (err) break;
                for (size_t i = 0; i < got.size(); ++i) check(contains(subs, got[i]) && qoss[i] <= qos);
                break;
            }
            case 3: {
                auto m = message(text, 0, qos & 1 ? "" : "payload");
                quro::Error err = tree.Retain(m);
                if (name) {
                    msgs.clear();
                    check(!tree.GetRetained(text, msgs));
                    check(m->payload.empty() ? !contains(msgs, m) : (!err && contains(msgs, m)));
                    if (!m->payload.empty()) {
                        msgs.clear();
                        check(!tree.GetRetained("#", msgs) && contains(msgs, m));
                    }
                }
                if (!err && !m->payload.empty()) retained.emplace_back(text);
                break;
            }
            case 4:
                msgs.clear();
                (void)tree.GetRetained(text, msgs);
                break;
        }
    }

    // Everything removed: nothing left to match or to find.
    for (auto& s : subs) check(!tree.Unsubscribe(s));
    for (auto& t : retained) (void)tree.Retain(message(t, 0, ""));
    for (const auto& t : seen) {
        if (!tree.MatchSubscribers(message(t, 0, "x").get(), got, qoss)) check(got.empty());
        msgs.clear();
        (void)tree.GetRetained(t, msgs);
        check(msgs.empty());
    }
    msgs.clear();
    check(!tree.GetRetained("#", msgs) && msgs.empty());
    return 0;
}
