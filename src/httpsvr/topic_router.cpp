#include "httpsvr/routes.hpp"

#include "domain/dao/model.hpp"
#include "httpsvr/route_util.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::Topic;
using route_util::bindJson;
using route_util::freeFormBody;
using route_util::text;

// The caller's name, set by the token check (route_util::caller).
const std::string& callerName(const Request& req) { return route_util::caller(req, "topics").Username; }

json::value ToJson(const Topic& t) {
    return json::object{{"id", t.Id}, {"name", t.Name}, {"username", t.Username}, {"description", t.Description}};
}

// Decodes a body into a Topic by its JSON names, letter case ignored
// (route_util::decodeRecord).
Error decodeTopic(std::string_view body, Topic& t) {
    auto v = route_util::parse(body);
    if (!v.ok()) return v.error();
    return route_util::decodeRecord(v.value(), "a topic",
                                    {{"id", &t.Id},
                                     {"name", nullptr, &t.Name},
                                     {"username", nullptr, &t.Username},
                                     {"description", nullptr, &t.Description}});
}

// Prepares sql, binds the topic value and the caller's name, runs it.
Result<util::ExecResult> execByName(util::Db& db, std::string_view sql, const json::value& topic,
                                    const std::string& name) {
    auto st = db.Prepare(sql);
    if (!st.ok()) return st.error();
    if (Error err = bindJson(st.value(), 1, topic)) return err;
    if (Error err = st->Bind(2, name)) return err;
    return st->Exec();
}

// GET /api/v2/topics: the caller's topics, newest first, and their number.
void listTopics(Request& req, Response& res) {
    const std::string& name = callerName(req);
    const int64_t offset = QueryInt(req, "offset", 0);
    const int64_t length = PageLength(req);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");

    json::array topics;
    {
        auto st = db->Prepare(
            "select id,name,username,description from topic  where username = ? order by id desc limit ? offset ?");
        if (!st.ok()) return fail(res, 2, text(st.error()));
        if (Error err = st->BindAll(name, length, offset)) return fail(res, 2, text(err));
        auto rows = st->Query();
        if (!rows.ok()) return fail(res, 2, text(rows.error()));
        for (const util::Row& row : rows.value())
            topics.push_back(ToJson(Topic{row.Int64(0), row.Text(1), row.Text(2), row.Text(3)}));
    }

    auto total = route_util::countByName(db.value(), "select count(*) as nums from topic where username = ?", name);
    if (!total.ok()) return fail(res, 3, text(total.error()));
    success(res, json::object{{"topics", std::move(topics)}, {"total", total.value()}});
}

// PUT /api/v2/topics: the name is stored under its owner, "<user>/<name>",
// where a leading "/" of the given name serves as the separator.
void createTopic(Request& req, Response& res) {
    const std::string& owner = callerName(req);
    Topic t;
    if (decodeTopic(req.body, t) || t.Name.empty()) return fail(res, 1, "数据不正确");
    t.Name = t.Name.front() == '/' ? owner + t.Name : owner + "/" + t.Name;
    // Only a name that a PUBLISH can carry is registered.
    if (!route_util::publishableTopic(t.Name)) return fail(res, 1, "数据不正确");
    t.Username = owner;
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    auto r = db->Exec("insert into topic(name,username,description) values (?,?,?)", t.Name, t.Username, t.Description);
    if (!r.ok()) return fail(res, 3, text(r.error()));
    success(res, r->lastInsertId);
}

// DELETE /api/v2/topics/:topicID: the caller's messages on the topic's name
// go first (whoever owns the topic), then the topic if it is the caller's.
void deleteTopic(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto id = ParamInt(req, "topicID");
    if (!id) return fail(res, 1, "topicID必须为整型");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 4, "数据库错误");
    auto msgs = db->Exec(
        "delete from message where topic_name = (select name from topic where id = ?) and username = ?", *id, name);
    if (!msgs.ok()) return fail(res, 5, text(msgs.error()));
    auto r = db->Exec("delete from topic where id = ? and username = ?", *id, name);
    if (!r.ok()) return fail(res, 6, text(r.error()));
    success(res, r->rowsAffected);
}

// POST /api/v2/topics/delByTopicName: "topic" is the full stored name.
void deleteTopicByName(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto body = freeFormBody(req.body);
    if (!body.ok()) return fail(res, 2, text(body.error()));
    const json::value* topic = body->if_contains("topic");
    if (!topic) return fail(res, 3, "数据不正确");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 4, "数据库错误");
    auto msgs = execByName(db.value(), "delete from message where topic_name = ? and username = ?", *topic, name);
    if (!msgs.ok()) return fail(res, 5, text(msgs.error()));
    auto r = execByName(db.value(), "delete from topic where name = ? and username = ?", *topic, name);
    if (!r.ok()) return fail(res, 6, text(r.error()));
    success(res, r->rowsAffected);
}

}  // namespace

void topicRouter(Routes& r) {
    r.Add("GET", "/api/v2/topics", listTopics);
    r.Add("PUT", "/api/v2/topics", createTopic);
    r.Add("DELETE", "/api/v2/topics/:topicID", deleteTopic);
    r.Add("POST", "/api/v2/topics/delByTopicName", deleteTopicByName);
}

}  // namespace quro::httpsvr
