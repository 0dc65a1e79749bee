#include "httpsvr/login.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/json/parser.hpp>

#include "domain/dao/model.hpp"
#include "httpsvr/jwt.hpp"
#include "httpsvr/middleware.hpp"
#include "httpsvr/server.hpp"
#include "httpsvr/util.hpp"
#include "util/password.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {

namespace {

// What the database says of a token: the user it names is still there
// under that id, its password was not changed since, and the token was not
// given back at a logout. Refused: one of these does not hold (`why` says
// which, for the log); DbFailed: the database could not be asked.
struct tokenRow {
    enum Kind { Valid, Refused, DbFailed } kind = Valid;
    std::string why;
};

// Looked up on a handle kept by each request thread: this runs on every API
// request, and opening the file each time would cost more than the lookup
// itself. A failed handle is dropped and opened afresh on the next request.
tokenRow checkTokenRow(const UserInfoDTO& who, int64_t generation, std::string_view tokenId) {
    static thread_local std::optional<util::Db> db;
    static thread_local std::optional<util::Stmt> st;
    static thread_local std::string openedPath;
    if (db && openedPath != util::DataSource()) {  // tests move the database
        st.reset();
        db.reset();
    }
    auto failed = [](const Error& err) { return tokenRow{tokenRow::DbFailed, err.text()}; };
    if (!db) {
        openedPath = util::DataSource();
        auto opened = util::OpenDB();
        if (!opened.ok()) return failed(opened.error());
        db.emplace(std::move(opened).value());
        auto prepared = db->Prepare(
            "select (select generation from token_generation where username = ?),"
            " (select 1 from token_revoked where id = ?) from user where id = ? and username = ? limit 1");
        if (!prepared.ok()) {
            Error err = prepared.error();
            db.reset();
            return failed(err);
        }
        st.emplace(std::move(prepared).value());
    }
    auto drop = [&](const Error& err) {
        st.reset();
        db.reset();
        return failed(err);
    };
    st->Reset();
    if (Error err = st->BindAll(who.Username, tokenId, who.Id, who.Username)) return drop(err);
    auto row = st->QueryRow();  // the read ends before this returns
    if (!row.ok()) return drop(row.error());
    if (!row.value()) return {tokenRow::Refused, "token的用户不存在"};
    if (row.value()->Int64(0) != generation) return {tokenRow::Refused, "token在密码修改前签发"};
    if (row.value()->Int64(1) != 0) return {tokenRow::Refused, "token已注销"};
    return {};
}

// What names a token in the table of tokens given back: the hex SHA-256 of
// its compact text (the token itself is never stored).
std::string tokenIdOf(std::string_view compact) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(), md);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof md);
    for (unsigned char c : md) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

// The route's code for "数据库错误": the one each handler answers when it
// cannot open its handle, so that a token check that cannot reach the user
// table answers as the route itself would. "*" stands for one segment.
int64_t dbFailureCode(std::string_view method, std::string_view path) {
    struct entry {
        std::string_view method, path;
        int64_t code;
    };
    static constexpr entry kCodes[] = {
        {"PUT", "/api/v2/users", 3},
        {"POST", "/api/v2/users", 2},
        {"DELETE", "/api/v2/users/*", 3},
        {"PUT", "/api/v2/topics", 2},
        {"DELETE", "/api/v2/topics/*", 4},
        {"POST", "/api/v2/topics/delByTopicName", 4},
        {"POST", "/api/v2/messages/getMsgByTopic", 4},
        {"DELETE", "/api/v2/messages/*", 2},
        {"POST", "/api/v2/messages/delMsgByTopic", 4},
        {"PUT", "/api/v2/projects", 2},
        {"POST", "/api/v2/projects", 2},
    };
    auto matches = [](std::string_view pattern, std::string_view p) {
        if (!pattern.ends_with("/*")) return pattern == p;
        pattern.remove_suffix(1);
        return p.starts_with(pattern) && p.size() > pattern.size() &&
               p.find('/', pattern.size()) == std::string_view::npos;
    };
    for (const entry& e : kCodes)
        if (e.method == method && matches(e.path, path)) return e.code;
    return 1;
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

// The password generation a token was issued in: its "gen" claim, 0 when it
// has none (tokens of a user whose password never changed).
int64_t generationOf(const json::object& claims) {
    auto g = claims.find("gen");
    if (g == claims.end()) return 0;
    return g->value().is_int64() ? g->value().get_int64() : -1;  // matches no generation
}

}  // namespace

Result<std::string> NewToken(int64_t userId, std::string_view username, std::string_view key, int64_t lifetime,
                             int64_t generation) {
    std::string claims = "{\"userId\":" + std::to_string(userId) + ",\"username\":";
    AppendJsonString(claims, username);
    if (generation != 0) claims += ",\"gen\":" + std::to_string(generation);
    // Each token is its own, so that a logout gives back only the one used.
    unsigned char nonce[8];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return MakeError("no random bytes for the token id");
    static constexpr char kHex[] = "0123456789abcdef";
    claims += ",\"jti\":\"";
    for (unsigned char c : nonce) {
        claims += kHex[c >> 4];
        claims += kHex[c & 0x0F];
    }
    claims += '"';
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
    return checkTokenRow(*who, generationOf(claims.value()), tokenIdOf(token)).kind == tokenRow::Valid;
}

namespace {

// The id, stored digest and password generation of a user; no row when
// there is no such user.
Result<std::optional<util::Row>> userRow(util::Db& db, std::string_view username) {
    return db.QueryRow(
        "select id, password, (select generation from token_generation where token_generation.username = ?)"
        " from user where username = ? limit 1",
        username, username);
}

}  // namespace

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
              // Guessing is slowed per name and address, and per address;
              // the right password from elsewhere still logs in.
              const std::string addr = AddressOnly(req.remoteAddr);
              const auto now = LoginThrottle::Clock::now();
              if (auto wait = throttle.RetryAfter(user->Username, addr, now); wait > wait.zero()) {
                  const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
                  res.SetHeader("Retry-After", std::to_string(secs));
                  special(res, 429, 5, "登录失败次数过多，请稍后再试");
                  return;
              }

              auto row = userRow(db.value(), user->Username);
              if (!row.ok()) {
                  if (row.error().code() == Errc::Unavailable)
                      fail(res, 1, "数据库错误");
                  else
                      special(res, 401, 2, row.error().text());
                  return;
              }
              int64_t id = 0;
              int64_t generation = 0;
              if (row.value()) {
                  const std::string stored = row.value()->Text(1);
                  switch (util::VerifyPasswordCached(user->Username, user->Password, stored)) {
                      case util::PasswordMatch::No:
                          break;
                      case util::PasswordMatch::YesOld: {
                          // Stored anew with the current digest, unless changed meanwhile.
                          auto up = db->Exec("UPDATE user SET password = ? WHERE username = ? AND password = ?",
                                             util::HashPassword(user->Password), user->Username, stored);
                          if (!up.ok())
                              Log().Warn("密码摘要升级失败",
                                         {lg::String("username", user->Username), lg::Err(up.error().text())});
                          [[fallthrough]];
                      }
                      case util::PasswordMatch::Yes:
                          id = row.value()->Int64(0);
                          generation = row.value()->Int64(2);
                          break;
                  }
              }
              if (id == 0) {
                  if (throttle.Failed(user->Username, addr, now))
                      Log().Warn("登录失败次数过多, 拒绝登录",
                                 {lg::String("username", user->Username), lg::String("addr", addr)});
                  special(res, 401, 3, "用户名密码错误");
                  return;
              }
              throttle.Succeeded(user->Username, addr);

              auto token = NewToken(id, user->Username, key, lifetime, generation);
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

void logout(Routes& r) {
    // The token used is given back: from now on it opens nothing, neither
    // the API nor an MQTT connection. Its row goes once the token would
    // have expired anyway; rows of expired tokens are cleared here.
    r.Add("POST", "/api/v2/logout", [](Request& req, Response& res) {
        auto db = util::OpenDB();
        if (!db.ok()) return fail(res, 1, "数据库错误");
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        auto tx = db->Begin();
        if (!tx.ok()) return fail(res, 2, json::string(tx.error().text()));
        auto gone = db->Exec("delete from token_revoked where expires > 0 and expires < ?", now);
        if (!gone.ok()) return fail(res, 2, json::string(gone.error().text()));
        auto r =
            db->Exec("insert or ignore into token_revoked(id, expires) values(?, ?)", req.tokenId, req.tokenExpires);
        if (!r.ok()) return fail(res, 2, json::string(r.error().text()));
        if (Error err = tx->Commit()) return fail(res, 2, json::string(err.text()));
        success(res, nullptr);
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
        const std::string_view compact = std::string_view(auth).substr(7);
        auto claims = jwt::Verify(compact, key);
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
        // another id), the password unchanged since, the token not given back.
        const std::string tokenId = tokenIdOf(compact);
        tokenRow found = checkTokenRow(*who, generationOf(claims.value()), tokenId);
        if (found.kind == tokenRow::DbFailed) {
            // Not the token's fault: answered as the route answers a
            // database it cannot open, and the caller stays logged in.
            Log().Error("token检查数据库错误", {lg::Err(found.why)});
            fail(res, dbFailureCode(req.method, req.path), "数据库错误");
            return;
        }
        if (found.kind == tokenRow::Refused) {
            refuse(found.why);
            return;
        }
        req.user = std::move(*who);
        req.tokenId = tokenId;
        auto exp = claims->find("exp");
        req.tokenExpires = exp != claims->end() && exp->value().is_int64() ? exp->value().get_int64() : 0;
    };
}

}  // namespace quro::httpsvr
