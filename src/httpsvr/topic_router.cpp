#include "httpsvr/routes.hpp"

#include <memory>
#include <stdexcept>

#include <sqlite3.h>

#include "domain/dao/model.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::Topic;

// The token check runs before every route of this group; a request without
// a caller here is a wiring mistake, which the server's recovery answers.
const std::string& callerName(const Request& req) {
    if (!req.user) throw std::logic_error("topics route reached without a caller");
    return req.user->Username;
}

json::value text(const Error& err) { return json::value(json::string_view(err.text())); }
std::string kindOf(const json::value& v) { return std::string(json::to_string(v.kind())); }

json::value ToJson(const Topic& t) {
    return json::object{{"id", t.Id}, {"name", t.Name}, {"username", t.Username}, {"description", t.Description}};
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decodes a body into a Topic by its JSON names, letter case ignored.
// Unknown members are skipped, null leaves a field as it is, a value of
// another JSON type is an error.
Error decodeTopic(std::string_view body, Topic& t) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return MakeError(ec.message());
    if (v.is_null()) return {};
    if (!v.is_object()) return MakeError("json: cannot decode " + kindOf(v) + " into a topic");
    for (const auto& kv : v.get_object()) {
        const json::value& m = kv.value();
        if (m.is_null()) continue;
        int64_t* num = nullptr;
        std::string* str = nullptr;
        const std::string_view key = kv.key();
        if (sameName(key, "id")) num = &t.Id;
        else if (sameName(key, "name")) str = &t.Name;
        else if (sameName(key, "username")) str = &t.Username;
        else if (sameName(key, "description")) str = &t.Description;
        else continue;
        if (num && m.is_int64()) *num = m.get_int64();
        else if (str && m.is_string()) *str = std::string(m.get_string());
        else
            return MakeError("json: cannot decode " + kindOf(m) + " into \"" + std::string(key) + "\" (" +
                             (num ? "integer" : "text") + ")");
    }
    return {};
}

// A free-form body: a JSON object whose members are looked up by key. A null
// document counts as an object without members.
Result<json::object> freeFormBody(std::string_view body) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return MakeError(ec.message());
    if (v.is_null()) return json::object{};
    if (!v.is_object()) return MakeError("json: cannot decode " + kindOf(v) + " into an object");
    return std::move(v.get_object());
}

// Binds a free-form member by its JSON type: a string as text, a boolean as
// 1 or 0, null as NULL, a number as a floating-point value. The columns it is
// compared with are text, and SQLite turns a number into text with "%!.15g"
// before such a comparison, so binding that text matches the same rows.
Error bindJson(util::Stmt& st, int idx, const json::value& v) {
    switch (v.kind()) {
    case json::kind::string: return st.Bind(idx, std::string_view(v.get_string()));
    case json::kind::bool_: return st.Bind(idx, int64_t{v.get_bool() ? 1 : 0});
    case json::kind::null: return st.BindNull(idx);
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
        double d = v.is_double() ? v.get_double() : v.is_int64() ? static_cast<double>(v.get_int64())
                                                                 : static_cast<double>(v.get_uint64());
        std::unique_ptr<char, void (*)(void*)> s(sqlite3_mprintf("%!.15g", d), sqlite3_free);
        if (!s) return MakeError("out of memory");
        return st.Bind(idx, std::string_view(s.get()));
    }
    default: return MakeError("sql: cannot bind a JSON " + kindOf(v) + " to parameter " + std::to_string(idx));
    }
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
    const int64_t length = QueryInt(req, "length", 1000);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");

    json::array topics;
    {
        auto st = db->Prepare(
            "select id,name,username,description from topic  where username = ? order by id desc limit ? offset ?");
        if (!st.ok()) return fail(res, 2, text(st.error()));
        if (Error err = st->BindAll(name, length, offset)) return fail(res, 2, text(err));
        for (;;) {
            auto row = st->Step();
            if (!row.ok()) return fail(res, 2, text(row.error()));
            if (!row.value()) break;
            topics.push_back(ToJson(Topic{st->ColumnInt64(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3)}));
        }
    }

    auto st = db->Prepare("select count(*) as nums from topic where username = ?");
    if (!st.ok()) return fail(res, 3, text(st.error()));
    if (Error err = st->BindAll(name)) return fail(res, 3, text(err));
    auto row = st->Step();
    if (!row.ok()) return fail(res, 3, text(row.error()));
    const int64_t total = row.value() ? st->ColumnInt64(0) : 0;
    success(res, json::object{{"topics", std::move(topics)}, {"total", total}});
}

// PUT /api/v2/topics: the name is stored under its owner, "<user>/<name>",
// where a leading "/" of the given name serves as the separator.
void createTopic(Request& req, Response& res) {
    const std::string& owner = callerName(req);
    Topic t;
    if (decodeTopic(req.body, t) || t.Name.empty()) return fail(res, 1, "数据不正确");
    t.Name = t.Name.front() == '/' ? owner + t.Name : owner + "/" + t.Name;
    t.Username = owner;
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    auto r = db->Exec("insert into topic(name,username,description) values (?,?,?)", t.Name, t.Username,
                      t.Description);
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
    auto msgs = db->Exec("delete from message where topic_name = (select name from topic where id = ?) and username = ?",
                         *id, name);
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
