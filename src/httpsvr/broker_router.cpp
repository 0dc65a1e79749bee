#include "httpsvr/broker_router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/json/parse.hpp>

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
    int64_t i = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    return static_cast<uint8_t>(i);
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
            arr.push_back(json::object{{"clientID", ValidUtf8(c.clientID)},
                                       {"username", ValidUtf8(c.username)},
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

        auto db = util::OpenDB();
        if (!db.ok()) {
            fail(res, 1, "数据库错误");
            return;
        }
        if (!topic->is_string()) {
            fail(res, 3, "数据错误");
            return;
        }
        const std::string topicName = ValidUtf8(topic->get_string());
        const std::string userName = req.user ? req.user->Username : std::string();
        auto st = db->Prepare("select 1 from topic  where username = ? and name = ?");
        if (!st.ok()) {
            fail(res, 2, json::string(st.error().text()));
            return;
        }
        if (Error err = st->BindAll(userName, topicName)) {
            fail(res, 2, json::string(err.text()));
            return;
        }
        auto row = st->Step();
        if (!row.ok()) {
            fail(res, 2, json::string(row.error().text()));
            return;
        }
        if (!row.value()) {
            special(res, 401, 1, "没有权限");
            return;
        }
        if (!qos->is_number() || !payload->is_string()) {
            fail(res, 3, "数据错误");
            return;
        }

        auto p = std::make_shared<mqtt::Publish>();
        p->dup = false;
        p->retain = false;
        p->qos = qosOf(*qos);
        p->topic = topicName;
        p->payload = ValidUtf8(payload->get_string());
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
