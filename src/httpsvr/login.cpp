#include "httpsvr/login.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include <boost/json/parser.hpp>

#include "domain/dao/model.hpp"
#include "httpsvr/jwt.hpp"
#include "httpsvr/middleware.hpp"
#include "httpsvr/server.hpp"
#include "httpsvr/util.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {

namespace {

// The user row a token names, looked up on a handle kept by each request
// thread: this runs on every API request, and opening the file each time
// would cost more than the lookup itself. A failed handle is dropped and
// opened afresh on the next request. "" = the user exists.
Error userStillExists(const UserInfoDTO& who) {
    static thread_local std::optional<util::Db> db;
    static thread_local std::optional<util::Stmt> st;
    static thread_local std::string openedPath;
    if (db && openedPath != util::DataSource()) {  // tests move the database
        st.reset();
        db.reset();
    }
    if (!db) {
        openedPath = util::DataSource();
        auto opened = util::OpenDB();
        if (!opened.ok()) return opened.error();
        db.emplace(std::move(opened).value());
        auto prepared = db->Prepare("select 1 from user where id = ? and username = ? limit 1");
        if (!prepared.ok()) {
            Error err = prepared.error();
            db.reset();
            return err;
        }
        st.emplace(std::move(prepared).value());
    }
    auto drop = [&](Error err) {
        st.reset();
        db.reset();
        return err;
    };
    st->Reset();
    if (Error err = st->BindAll(who.Id, who.Username)) return drop(err);
    auto row = st->QueryRow();  // the read ends before this returns
    if (!row.ok()) return drop(row.error());
    if (!row.value()) return MakeError("token的用户不存在");
    return {};
}

}  // namespace

namespace json = boost::json;
namespace lg = quro::logger;
using domain::dao::User;

namespace {

// The login body bound to a User: the first JSON value of the body; member
// names compare without regard to ASCII case; a member of the wrong type, an
// empty body or one that is not JSON is an error. null binds nothing.
std::optional<User> decodeUser(std::string_view body) {
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    json::parser p({}, opts);
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (ec) return std::nullopt;  // an empty or cut-off body is incomplete
    json::value v = p.release();
    User u;
    if (v.is_null()) return u;
    if (!v.is_object()) return std::nullopt;
    for (const auto& kv : v.get_object()) {
        std::string key = ToLower(kv.key());
        const json::value& m = kv.value();
        if (key == "id") {
            if (m.is_null()) continue;
            if (m.is_int64())
                u.Id = m.get_int64();
            else
                return std::nullopt;  // fractions, exponents and values beyond int64 do not bind
        } else if (key == "username" || key == "password") {
            if (m.is_null()) continue;
            if (!m.is_string()) return std::nullopt;
            (key == "username" ? u.Username : u.Password) = util::ToValidUtf8(m.get_string());
        }
    }
    return u;
}

// The caller a token's claims name: "userId" a JSON number (its integer
// part, toward zero) and "username" a JSON string; nothing otherwise.
std::optional<UserInfoDTO> callerOf(const json::object& claims) {
    auto uid = claims.find("userId");
    auto uname = claims.find("username");
    if (uid == claims.end() || !uid->value().is_number() || uname == claims.end() || !uname->value().is_string())
        return std::nullopt;
    UserInfoDTO who;
    const json::value& n = uid->value();
    if (n.is_int64()) {
        who.Id = n.get_int64();
    } else if (n.is_uint64()) {
        who.Id = n.get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n.get_uint64());
    } else {
        double d = std::trunc(n.get_double());
        if (std::isnan(d)) d = 0;  // "0e400" reads as NaN; it is zero
        who.Id = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    }
    who.Username = std::string(uname->value().get_string());
    return who;
}

}  // namespace

Result<std::string> NewToken(int64_t userId, std::string_view username, std::string_view key, int64_t lifetime) {
    std::string claims = "{\"userId\":" + std::to_string(userId) + ",\"username\":";
    AppendJsonString(claims, username);
    if (lifetime > 0) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        claims += ",\"exp\":" + std::to_string(now > INT64_MAX - lifetime ? INT64_MAX : now + lifetime);
    }
    claims += '}';
    return jwt::Sign("HS256", R"({"alg":"HS256","typ":"JWT"})", claims, key);
}

bool TokenOfUser(std::string_view token, std::string_view username, std::string_view key) {
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    if (token.empty() || key.empty()) return false;
    auto claims = jwt::Verify(token, key);
    if (!claims.ok()) return false;
    auto who = callerOf(claims.value());
    if (!who || who->Username != username) return false;
    return !userStillExists(*who);
}

void login(Routes& r, const HttpServer& s) {
    r.Add("POST", "/api/v2/login",
          [key = s.Key(), lifetime = s.TokenLifetime, &throttle = s.Throttle()](Request& req, Response& res) {
              auto db = util::OpenDB();
              if (!db.ok()) {
                  fail(res, 1, "数据库错误");
                  return;
              }
              auto user = decodeUser(req.body);
              if (!user) {
                  res.status = 400;
                  res.contentType.clear();
                  res.body.clear();
                  res.written = true;
                  return;
              }
              // Guessing is slowed per name and per address; others log in as usual.
              const std::string addr = AddressOnly(req.remoteAddr);
              const auto now = LoginThrottle::Clock::now();
              if (auto wait = throttle.RetryAfter(user->Username, addr, now); wait > wait.zero()) {
                  const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
                  Log().Warn("登录失败次数过多, 拒绝登录", {lg::String("username", user->Username),
                                                            lg::String("addr", addr), lg::Int("retryAfter", secs)});
                  res.SetHeader("Retry-After", std::to_string(secs));
                  special(res, 429, 5, "登录失败次数过多，请稍后再试");
                  return;
              }
              user->Password = util::Pwd(user->Password);

              auto st = db->Prepare("select id from user where username = ? and password = ? limit 1");
              if (!st.ok()) {
                  special(res, 401, 2, st.error().text());
                  return;
              }
              if (Error err = st->BindAll(user->Username, user->Password)) {
                  special(res, 401, 2, err.text());
                  return;
              }
              auto row = st->QueryRow();
              if (!row.ok()) {
                  special(res, 401, 2, row.error().text());
                  return;
              }
              int64_t id = row.value() ? row.value()->Int64(0) : 0;
              if (id == 0) {
                  throttle.Failed(user->Username, addr, now);
                  special(res, 401, 3, "用户名密码错误");
                  return;
              }
              throttle.Succeeded(user->Username, addr);

              auto token = NewToken(id, user->Username, key, lifetime);
              if (!token.ok()) {
                  Log().Error("jwt生成错误", {lg::Err(token.error().text())});
                  special(res, 401, 4, "拒绝访问");
                  return;
              }
              UserInfoDTO info;
              info.Id = 0;  // the user's id travels in the token only
              info.Username = user->Username;
              info.Token = "Bearer " + token.value();
              success(res, ToJson(info));
          });
}

Handler checkToken(const HttpServer& s) {
    return [key = s.Key()](Request& req, Response& res) {
        if (req.path.size() < 8 || req.path.compare(0, 8, "/api/v2/") != 0) return;
        std::string auth = req.Header("authorization");
        if (auth.empty()) {
            special(res, 401, 3, "没有权限");
            return;
        }
        auto refuse = [&res](std::string_view why) {
            Log().Error("jwt验证错误", {lg::Err(why)});
            special(res, 401, 2, "Token验证错误");
        };
        // The first 7 bytes are meant for "Bearer " and are not looked at.
        if (auth.size() < 7) {
            refuse("token contains an invalid number of segments");
            return;
        }
        auto claims = jwt::Verify(std::string_view(auth).substr(7), key);
        if (!claims.ok()) {
            refuse(claims.error().text());
            return;
        }
        auto who = callerOf(claims.value());
        if (!who) {
            special(res, 401, 1, "没有权限");
            return;
        }

        // A token outlives nothing it names: the user must still exist, with
        // that id and that name (a user made later under the same name has
        // another id).
        if (Error err = userStillExists(*who)) {
            refuse(err.text());
            return;
        }
        req.user = std::move(*who);
    };
}

}  // namespace quro::httpsvr
