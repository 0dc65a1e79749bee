#include "httpsvr/broker_router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/json/parse.hpp>

#include "httpsvr/route_util.hpp"
#include "httpsvr/server.hpp"
#include "httpsvr/util.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {

namespace json = boost::json;

namespace {

bool isAdmin(const Request& req) { return req.user && req.user->Username == kAdmin; }

// A JSON number's integer part (toward zero) as the low 8 bits.
uint8_t qosOf(const json::value& v) {
    if (v.is_int64()) return static_cast<uint8_t>(v.get_int64());
    if (v.is_uint64()) return static_cast<uint8_t>(v.get_uint64());
    double d = std::trunc(v.get_double());
    if (std::isnan(d)) d = 0;  // "0e400" reads as NaN; it is zero
    int64_t i = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    return static_cast<uint8_t>(i);
}

constexpr int kNotOwner = -1;

// The outcome of the publish route's topic checks: code 0 with the topic
// name, kNotOwner, or the code and data of a `fail` answer.
struct Checked {
    int code = 0;
    std::string data;
    std::string topic;
};

// The publish route's checks of its topic, in the route's order: the handle,
// the topic's type and name, and whether `user` registered it. The handle is opened and closed here, so
// nothing of the database outlives the check.
Checked ownerCheck(const std::string& user, const json::value& topic) {
    auto db = util::OpenDB();
    if (!db.ok()) return {1, "数据库错误", {}};
    if (!topic.is_string()) return {3, "数据错误", {}};
    Checked out;
    out.topic = util::ToValidUtf8(topic.get_string());
    // A name no PUBLISH may carry is never sent, registered or not.
    if (!route_util::publishableTopic(out.topic)) return {3, "数据错误", {}};
    auto row = db->QueryRow("select 1 from topic  where username = ? and name = ?", user, out.topic);
    if (!row.ok()) return {2, row.error().text(), {}};
    if (!row.value()) return {kNotOwner, {}, {}};
    return out;
}

}  // namespace

void brokerRouter(Routes& r, const HttpServer& s) {
    // The connected clients, by client id: {"connections": [...], "total": n}.
    r.Add("GET", "/api/v2/broker/connections", [list = s.ListConnections](Request& req, Response& res) {
        if (!isAdmin(req)) {
            special(res, 401, 1, "没有权限");
            return;
        }
        std::vector<LiveClient> live = list ? list() : std::vector<LiveClient>{};
        std::sort(live.begin(), live.end(),
                  [](const LiveClient& a, const LiveClient& b) { return a.clientID < b.clientID; });
        json::array arr;
        arr.reserve(live.size());
        for (const LiveClient& c : live) {
            arr.push_back(json::object{{"clientID", util::ToValidUtf8(c.clientID)},
                                       {"username", util::ToValidUtf8(c.username)},
                                       {"address", c.address},
                                       {"connectedAt", c.connectedAt},
                                       {"transport", c.transport}});
        }
        const auto total = static_cast<int64_t>(arr.size());
        success(res, json::object{{"connections", std::move(arr)}, {"total", total}});
    });

    // Where the front end reaches MQTT over WebSocket (any logged-in user):
    // {"enabled": bool, "port": text, "path": text, "tls": bool}.
    r.Add("GET", "/api/v2/broker/websocket",
          [port = s.WsPort, path = s.WsPath, tls = s.WsTLS](Request&, Response& res) {
              const bool on = !port.empty() && !path.empty();
              success(res, json::object{{"enabled", on},
                                        {"port", on ? port : std::string()},
                                        {"path", on ? path : std::string()},
                                        {"tls", on && tls}});
          });

    r.Add("DELETE", "/api/v2/broker/connections/:clientID",
          [disconnect = s.DisConnClient](Request& req, Response& res) {
              if (!isAdmin(req)) {
                  special(res, 401, 1, "没有权限");
                  return;
              }
              if (disconnect && disconnect(req.Param("clientID")))
                  success(res, "");
              else
                  fail(res, 1, "clientID 不存在");
          });

    r.Add("POST", "/api/v2/broker/publish", [publish = s.PublishMessage](Request& req, Response& res) {
        // The body was read whole by the server before the handler runs.
        boost::system::error_code ec;
        json::parse_options opts;
        opts.allow_invalid_utf8 = true;
        json::value body = json::parse(req.body, ec, {}, opts);
        if (ec || !(body.is_object() || body.is_null())) {
            fail(res, 2, "数据错误");
            return;
        }
        // null reads as an object without members.
        json::object obj = body.is_object() ? std::move(body.as_object()) : json::object{};
        const json::value* topic = obj.if_contains("topic");
        const json::value* payload = obj.if_contains("payload");
        const json::value* qos = obj.if_contains("qos");
        if (!topic || !payload || !qos) {
            fail(res, 3, "数据错误");
            return;
        }

        // The handle and its query end inside ownerCheck, before the broker
        // is called: the message store writes this very publication through
        // a handle of its own, which a read still open here would hold up.
        const std::string userName = req.user ? req.user->Username : std::string();
        const Checked owner = ownerCheck(userName, *topic);
        if (owner.code == kNotOwner) {
            special(res, 401, 1, "没有权限");
            return;
        }
        if (owner.code != 0) {
            fail(res, owner.code, json::string(owner.data));
            return;
        }
        const std::string& topicName = owner.topic;
        if (!qos->is_number() || !payload->is_string()) {
            fail(res, 3, "数据错误");
            return;
        }

        auto p = std::make_shared<mqtt::Publish>();
        p->dup = false;
        p->retain = false;
        p->qos = qosOf(*qos);
        p->topic = topicName;
        p->payload = util::ToValidUtf8(payload->get_string());
        if (p->qos != 0) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            p->messageId = static_cast<uint16_t>(ns);  // may be 0
        }
        if (publish) publish(userName, p);
        success(res, "");
    });
}

}  // namespace quro::httpsvr
