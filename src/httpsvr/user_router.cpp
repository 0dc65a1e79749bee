#include "httpsvr/routes.hpp"

#include <utility>
#include <vector>

#include "domain/dao/model.hpp"
#include "httpsvr/route_util.hpp"
#include "httpsvr/util.hpp"
#include "util/password.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::User;
using route_util::kindOf;
using route_util::parse;
using route_util::text;

// The caller, set by the token check (route_util::caller).
const UserInfoDTO& caller(const Request& req) { return route_util::caller(req, "users"); }

bool isAdmin(const Request& req) { return caller(req).Username == kAdmin; }

// "password" is left out when empty, which every answer of this group is.
json::value ToJson(const User& u) {
    json::object o;
    o["id"] = u.Id;
    o["username"] = u.Username;
    if (!u.Password.empty()) o["password"] = u.Password;
    return o;
}

// Copies the members of a JSON object into the User fields they name, letter
// case ignored (route_util::decodeRecord).
Error decodeUser(const json::value& v, User& u) {
    return route_util::decodeRecord(
        v, "a user", {{"id", &u.Id}, {"username", nullptr, &u.Username}, {"password", nullptr, &u.Password}});
}

// The bulk body: a JSON array of users; null stands for no users.
Error decodeUsers(std::string_view body, std::vector<User>& out) {
    auto v = parse(body);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    if (!v->is_array()) return MakeError("request body: expected a list of users, found " + kindOf(v.value()));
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
        if (Error err = st->BindAll(u.Username, util::HashPassword(u.Password))) return err;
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
    // An account without a password could never log in safely.
    for (const User& u : users)
        if (u.Password.empty()) return fail(res, 2, "密码不能为空");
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
    auto rows = st->Query();
    if (!rows.ok()) return fail(res, 2, text(rows.error()));
    if (rows->empty()) return success(res, nullptr);
    json::array users;
    for (const util::Row& row : rows.value()) users.push_back(ToJson(User{row.Int64(0), row.Text(1), {}}));
    success(res, std::move(users));
}

// GET /api/v2/users/me: a zero record when the account is gone.
void me(Request& req, Response& res) {
    const std::string& name = caller(req).Username;
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");
    auto st = db->Prepare("select id,username from user where username = ?");
    if (!st.ok()) return fail(res, 2, text(st.error()));
    if (Error err = st->BindAll(name)) return fail(res, 2, text(err));
    auto row = st->QueryRow();
    if (!row.ok()) return fail(res, 2, text(row.error()));
    User u;
    if (row.value()) u = User{row.value()->Int64(0), row.value()->Text(1), {}};
    success(res, ToJson(u));
}

// The current password a user gives to change it: "oldPassword", letter
// case ignored; empty when absent or not a text.
std::string oldPasswordOf(const json::value& v) {
    if (!v.is_object()) return {};
    for (const auto& kv : v.get_object())
        if (ToLower(kv.key()) == "oldpassword" && kv.value().is_string()) return std::string(kv.value().get_string());
    return {};
}

// Sets the digest and moves the user's password generation on, so that
// every token issued before fails; one transaction. The rows changed.
Result<int64_t> setPassword(util::Db& db, const std::string& username, const std::string& digest) {
    auto tx = db.Begin();
    if (!tx.ok()) return tx.error();
    auto r = db.Exec("UPDATE user SET password = ? WHERE username = ? ", digest, username);
    if (!r.ok()) return r.error();
    if (r->rowsAffected > 0) {
        auto g = db.Exec(
            "insert into token_generation(username, generation) values(?, 1)"
            " on conflict(username) do update set generation = token_generation.generation + 1",
            username);
        if (!g.ok()) return g.error();
    }
    if (Error err = tx->Commit()) return err;
    return r->rowsAffected;
}

// POST /api/v2/users: the administrator changes anyone's password, any other
// user only the user's own. Changing one's own password takes the current
// one too ("oldPassword"). Every token of that user issued before stops
// working.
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
    const bool own = u.Username == caller(req).Username;
    if (!isAdmin(req) && !own) return special(res, 401, 1, "没有权限");
    if (u.Password.empty()) return fail(res, 3, "密码不能为空");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    if (own) {
        auto row = db->QueryRow("select password from user where username = ? limit 1", u.Username);
        if (!row.ok()) return fail(res, 3, "数据存在问题");
        if (!row.value() ||
            util::VerifyPassword(oldPasswordOf(v.value()), row.value()->Text(0)) == util::PasswordMatch::No)
            return fail(res, 4, "原密码错误");
    }
    auto changed = setPassword(db.value(), u.Username, util::HashPassword(u.Password));
    if (!changed.ok()) return fail(res, 3, "数据存在问题");
    success(res, changed.value());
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
