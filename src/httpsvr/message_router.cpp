#include "httpsvr/routes.hpp"

#include <openssl/evp.h>

#include "domain/dao/model.hpp"
#include "httpsvr/route_util.hpp"
#include "util/message_table.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::Message;
using route_util::bindJson;
using route_util::freeFormBody;
using route_util::readCount;
using route_util::text;

// The page queries, newest first; the window forms are used when both ends of
// the time window are set. They walk the indexes (username,id,timestamp) and
// (username,topic_name,id,timestamp) of table message; the totals come from its row
// counts (util::kCountMessagesOfUser, util::kCountMessagesOfUserTopic).
// clang-format off
constexpr std::string_view kPage = "select id,username,device_id,topic_name,content,timestamp from message where username = ? ORDER BY id DESC limit ? offset ?";
constexpr std::string_view kPageInWindow = "select id,username,device_id,topic_name,content,timestamp from message where username = ? and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?";
constexpr std::string_view kTopicPage = "select id,username,device_id,topic_name,content,timestamp from message where username = ? and topic_name = ? ORDER BY id DESC limit ? offset ?";
constexpr std::string_view kTopicPageInWindow = "select id,username,device_id,topic_name,content,timestamp from message where username = ? and topic_name = ?  and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?";
// clang-format on

// The caller's name, set by the token check (route_util::caller).
const std::string& callerName(const Request& req) { return route_util::caller(req, "messages").Username; }

// Standard base64 with padding.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A payload that is not valid UTF-8 travels in base64, with "encoding":
// "base64", so that a caller gets its exact bytes; text travels as it is.
json::value ToJson(const Message& m) {
    const bool text = util::ValidUtf8(m.Content);
    // clang-format off
    json::object o{
        {"id", m.Id},
        {"username", m.Username},
        {"device_id", m.DeviceId},
        {"topic_name", m.TopicName},
        {"content", text ? m.Content : base64(m.Content)},
        {"timestamp", m.Timestamp},
    };
    // clang-format on
    if (!text) o["encoding"] = "base64";
    return o;
}

// The paging and time-window query parameters shared by both listings. The
// window startTime <= timestamp < endTime applies only when both are non-zero.
struct Page {
    int64_t offset, length, startTime, endTime;
    bool windowed() const { return startTime != 0 && endTime != 0; }
};

Page readPage(const Request& req) {
    return {QueryInt(req, "offset", 0), PageLength(req), QueryInt(req, "startTime", 0), QueryInt(req, "endTime", 0)};
}

// Runs a prepared and bound page query and collects its rows.
Error readMessages(util::Stmt& st, json::array& out) {
    auto rows = st.Query();
    if (!rows.ok()) return rows.error();
    for (const util::Row& row : rows.value())
        out.push_back(ToJson(Message{row.Int64(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Int64(5)}));
    return {};
}

// GET /api/v2/messages: a page of the caller's messages, newest first, and
// the number of all of them (window and page aside).
void listMessages(Request& req, Response& res) {
    const std::string& name = callerName(req);
    const Page p = readPage(req);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");

    json::array messages;
    {
        auto st = db->Prepare(p.windowed() ? kPageInWindow : kPage);
        if (!st.ok()) return fail(res, 2, text(st.error()));
        Error err = p.windowed() ? st->BindAll(name, p.startTime, p.endTime, p.length, p.offset)
                                 : st->BindAll(name, p.length, p.offset);
        if (!err) err = readMessages(st.value(), messages);
        if (err) return fail(res, 2, text(err));
    }

    auto total = route_util::countByName(db.value(), util::kCountMessagesOfUser, name);
    if (!total.ok()) return fail(res, 3, text(total.error()));
    success(res, json::object{{"messages", std::move(messages)}, {"total", total.value()}});
}

// POST /api/v2/messages/getMsgByTopic: as the listing, limited to the topic
// named in the body; paging comes from the query only.
void listMessagesByTopic(Request& req, Response& res) {
    const std::string& name = callerName(req);
    const Page p = readPage(req);
    auto body = freeFormBody(req.body);
    if (!body.ok()) return fail(res, 2, text(body.error()));
    const json::value* topic = body->if_contains("topic");
    if (!topic) return fail(res, 3, "数据不正确");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 4, "数据库错误");

    json::array messages;
    {
        auto st = db->Prepare(p.windowed() ? kTopicPageInWindow : kTopicPage);
        if (!st.ok()) return fail(res, 5, text(st.error()));
        Error err = st->Bind(1, name);
        if (!err) err = bindJson(st.value(), 2, *topic);
        int idx = 3;
        if (p.windowed()) {
            if (!err) err = st->Bind(idx++, p.startTime);
            if (!err) err = st->Bind(idx++, p.endTime);
        }
        if (!err) err = st->Bind(idx++, p.length);
        if (!err) err = st->Bind(idx, p.offset);
        if (!err) err = readMessages(st.value(), messages);
        if (err) return fail(res, 5, text(err));
    }

    auto st = db->Prepare(util::kCountMessagesOfUserTopic);
    if (!st.ok()) return fail(res, 6, text(st.error()));
    Error err = st->Bind(1, name);
    if (!err) err = bindJson(st.value(), 2, *topic);
    if (err) return fail(res, 6, text(err));
    auto total = readCount(st.value());
    if (!total.ok()) return fail(res, 6, text(total.error()));
    success(res, json::object{{"messages", std::move(messages)}, {"total", total.value()}});
}

// DELETE /api/v2/messages/:messageID: only a message of the caller goes.
void deleteMessage(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto id = ParamInt(req, "messageID");
    if (!id) return fail(res, 1, "messageID参数必须为整数");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    auto r = db->Exec("delete from message where username = ? and id = ?", name, *id);
    if (!r.ok()) return fail(res, 3, text(r.error()));
    success(res, r->rowsAffected);
}

// POST /api/v2/messages/delMsgByTopic: the caller's messages on the stored
// topic name given in the body, registered or not.
void deleteMessagesByTopic(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto body = freeFormBody(req.body);
    if (!body.ok()) return fail(res, 2, text(body.error()));
    const json::value* topic = body->if_contains("topic");
    if (!topic) return fail(res, 3, "数据不正确");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 4, "数据库错误");
    auto st = db->Prepare("delete from message where username = ? and topic_name = ?");
    if (!st.ok()) return fail(res, 5, text(st.error()));
    Error err = st->Bind(1, name);
    if (!err) err = bindJson(st.value(), 2, *topic);
    if (err) return fail(res, 5, text(err));
    auto r = st->Exec();
    if (!r.ok()) return fail(res, 5, text(r.error()));
    success(res, r->rowsAffected);
}

}  // namespace

void messageRouter(Routes& r) {
    r.Add("GET", "/api/v2/messages", listMessages);
    r.Add("POST", "/api/v2/messages/getMsgByTopic", listMessagesByTopic);
    r.Add("DELETE", "/api/v2/messages/:messageID", deleteMessage);
    r.Add("POST", "/api/v2/messages/delMsgByTopic", deleteMessagesByTopic);
}

}  // namespace quro::httpsvr
