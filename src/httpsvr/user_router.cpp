#include "httpsvr/routes.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "domain/dao/model.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::User;

// The token check runs before every route of this group; a request without
// a caller here is a wiring mistake, which the server's recovery answers.
const UserInfoDTO& caller(const Request& req) {
    if (!req.user) throw std::logic_error("users route reached without a caller");
    return *req.user;
}

bool isAdmin(const Request& req) { return caller(req).Username == kAdmin; }

json::value text(const Error& err) { return json::value(json::string_view(err.text())); }
std::string kindOf(const json::value& v) { return std::string(json::to_string(v.kind())); }

// "password" is left out when empty, which every answer of this group is.
json::value ToJson(const User& u) {
    json::object o;
    o["id"] = u.Id;
    o["username"] = u.Username;
    if (!u.Password.empty()) o["password"] = u.Password;
    return o;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Copies the members of a JSON object into the User fields they name, letter
// case ignored. Unknown members are skipped, null leaves a field as it is, a
// value of another JSON type is an error. A null document is an empty object.
Error decodeUser(const json::value& v, User& u) {
    if (v.is_null()) return {};
    if (!v.is_object()) return MakeError("json: cannot decode " + kindOf(v) + " into a user");
    for (const auto& kv : v.get_object()) {
        const json::value& m = kv.value();
        if (m.is_null()) continue;
        int64_t* num = nullptr;
        std::string* str = nullptr;
        const std::string_view key = kv.key();
        if (sameName(key, "id")) num = &u.Id;
        else if (sameName(key, "username")) str = &u.Username;
        else if (sameName(key, "password")) str = &u.Password;
        else continue;
        if (num && m.is_int64()) *num = m.get_int64();
        else if (str && m.is_string()) *str = std::string(m.get_string());
        else
            return MakeError("json: cannot decode " + kindOf(m) + " into \"" + std::string(key) + "\" (" +
                             (num ? "integer" : "text") + ")");
    }
    return {};
}

Result<json::value> parse(std::string_view body) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return MakeError(ec.message());
    return v;
}

// The bulk body: a JSON array of users; null stands for no users.
Error decodeUsers(std::string_view body, std::vector<User>& out) {
    auto v = parse(body);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    if (!v->is_array()) return MakeError("json: cannot decode " + kindOf(v.value()) + " into a list of users");
    for (const json::value& e : v->get_array()) {
        User u;
        if (Error err = decodeUser(e, u)) return err;
        out.push_back(std::move(u));
    }
    return {};
}

// Inserts the users in list order inside one transaction; names that exist
// are skipped. Any failure rolls the whole batch back. Gives the number of
// rows inserted.
Result<int64_t> insertUsers(util::Db& db, const std::vector<User>& users) {
    auto tx = db.Begin();
    if (!tx.ok()) return tx.error();
    auto st = db.Prepare("insert or ignore into user(username,password) values(?,?)");
    if (!st.ok()) return st.error();
    int64_t created = 0;
    for (const User& u : users) {
        st->Reset();
        if (Error err = st->BindAll(u.Username, util::Pwd(u.Password))) return err;
        auto r = st->Exec();
        if (!r.ok()) return r.error();
        created += r->rowsAffected;
    }
    if (Error err = tx->Commit()) return err;
    return created;
}

// PUT /api/v2/users
void createUsers(Request& req, Response& res) {
    if (!isAdmin(req)) return special(res, 401, 1, "没有权限");
    std::vector<User> users;
    if (Error err = decodeUsers(req.body, users)) return fail(res, 2, text(err));
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 3, "数据库错误");
    auto created = insertUsers(db.value(), users);
    if (!created.ok()) return fail(res, 4, text(created.error()));
    success(res, created.value());
}

// GET /api/v2/users: null rather than an empty array when there is no user.
void listUsers(Request& req, Response& res) {
    if (!isAdmin(req)) return special(res, 401, 1, "没有权限");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");
    auto st = db->Prepare("select id,username from user");
    if (!st.ok()) return fail(res, 2, text(st.error()));
    json::array rows;
    for (;;) {
        auto row = st->Step();
        if (!row.ok()) return fail(res, 2, text(row.error()));
        if (!row.value()) break;
        rows.push_back(ToJson(User{st->ColumnInt64(0), st->ColumnText(1), {}}));
    }
    if (rows.empty()) return success(res, nullptr);
    success(res, std::move(rows));
}

// GET /api/v2/users/me: a zero record when the account is gone.
void me(Request& req, Response& res) {
    const std::string& name = caller(req).Username;
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");
    auto st = db->Prepare("select id,username from user where username = ?");
    if (!st.ok()) return fail(res, 2, text(st.error()));
    if (Error err = st->BindAll(name)) return fail(res, 2, text(err));
    auto row = st->Step();
    if (!row.ok()) return fail(res, 2, text(row.error()));
    User u;
    if (row.value()) u = User{st->ColumnInt64(0), st->ColumnText(1), {}};
    success(res, ToJson(u));
}

// POST /api/v2/users: the administrator changes anyone's password, any other
// user only the user's own.
void changePassword(Request& req, Response& res) {
    User u;
    auto v = parse(req.body);
    if (!v.ok() || decodeUser(v.value(), u)) {
        res.status = 400;
        res.contentType.clear();
        res.body.clear();
        res.written = true;
        return;
    }
    if (!isAdmin(req) && u.Username != caller(req).Username) return special(res, 401, 1, "没有权限");
    const std::string digest = util::Pwd(u.Password);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    auto r = db->Exec("UPDATE user SET password = ? WHERE username = ? ", digest, u.Username);
    if (!r.ok()) return fail(res, 3, "数据存在问题");
    success(res, r->rowsAffected);
}

// DELETE /api/v2/users/:userID: the user's messages, topics and projects
// first, the user row last, so that the inner selections still find the
// name. No transaction: a failure keeps what was deleted before it.
void deleteUser(Request& req, Response& res) {
    if (!isAdmin(req)) return special(res, 401, 1, "没有权限");
    auto id = ParamInt(req, "userID");
    if (!id) return fail(res, 2, "userID必须为整型");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 3, "数据库错误");
    static constexpr std::pair<int64_t, std::string_view> kOwned[] = {
        {4, "delete from message where username = (select username from user where user.id = ?)"},
        {5, "delete from topic where username = (select username from user where user.id = ?)"},
        {6, "delete from project where username = (select username from user where user.id = ?)"},
    };
    for (const auto& [code, sql] : kOwned) {
        auto r = db->Exec(sql, *id);
        if (!r.ok()) return fail(res, code, text(r.error()));
    }
    auto r = db->Exec("delete from user where id = ?", *id);
    if (!r.ok()) return fail(res, 7, text(r.error()));
    success(res, r->rowsAffected);
}

}  // namespace

void userRouter(Routes& r) {
    r.Add("PUT", "/api/v2/users", createUsers);
    r.Add("GET", "/api/v2/users", listUsers);
    r.Add("GET", "/api/v2/users/me", me);
    r.Add("POST", "/api/v2/users", changePassword);
    r.Add("DELETE", "/api/v2/users/:userID", deleteUser);
}

}  // namespace quro::httpsvr
