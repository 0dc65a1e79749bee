#include "plugin/auth/authlocal/auth_local.hpp"

#include <string>

#include "logger/logger.hpp"
#include "util/local_data.hpp"
#include "util/login_throttle.hpp"
#include "util/password.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::auth {
namespace {

namespace lg = quro::logger;

constexpr const char* kConnectSQL = "select password from user where username = ? limit 1";
constexpr const char* kACLSQL = "select 1 from topic where username = ? and name like ? escape '\\' limit 1";

// Whether the query gives a row, on a leased handle of util::Handles() with
// its statement prepared once. With a `key`, the handle's remembered answer
// is used while it is current, and a new answer is remembered.
template <class... A>
Result<bool> queryAnyRow(util::DbPool::Lease& lease, std::string_view key, const char* sql, const A&... args) {
    if (!key.empty())
        if (auto known = lease.Remembered(key)) return *known;
    auto st = lease.Prepared(sql);
    if (!st.ok()) return st.error();
    if (Error err = st.value()->BindAll(args...)) return err;
    auto row = st.value()->QueryRow();
    if (!row.ok()) return row.error();
    const bool found = row.value().has_value();  // the statement is reset as QueryRow returns
    if (!key.empty()) lease.Remember(key, found);
    return found;
}

// queryAnyRow on a handle of the pool. Every failure is logged under
// `failure`, answers false and retires the handle, so that the next check
// opens a fresh one.
template <class... A>
bool anyRow(std::string_view key, const char* failure, const char* sql, const A&... args) {
    const lg::Logger& log = lg::Get();
    auto lease = util::Handles().Get();
    if (!lease.ok()) {
        log.Error("SQLite连接错误", {lg::Err(lease.error().text())});
        return false;
    }
    auto found = queryAnyRow(lease.value(), key, sql, args...);
    if (found.ok()) return found.value();
    lease->Discard();
    log.Error(failure, {lg::Err(found.error().text())});
    return false;
}

// The same without ever waiting: on an idle handle only, and giving up at
// the first lock another connection holds. None when it could not answer;
// the caller then asks the waiting way, which also logs what failed.
template <class... A>
std::optional<bool> anyRowNow(std::string_view key, const char* sql, const A&... args) {
    return util::AnswerNow([&](util::DbPool::Lease& lease) { return queryAnyRow(lease, key, sql, args...); });
}

}  // namespace

std::string topicPrefixPattern(std::string_view topic) {
    std::string p;
    p.reserve(topic.size() + 1);
    for (char c : topic) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    p += '%';
    return p;
}

bool LooksLikeToken(std::string_view password) {
    if (password.starts_with("Bearer ")) password.remove_prefix(7);
    int dots = 0;
    size_t partLen = 0;
    for (char c : password) {
        if (c == '.') {
            if (partLen == 0) return false;
            ++dots;
            partLen = 0;
            continue;
        }
        const bool b64url =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!b64url) return false;
        ++partLen;
    }
    return dots == 2 && partLen > 0;
}

void authLocal::AcceptTokens(TokenCheck check) {
    auto p = check ? std::make_shared<const TokenCheck>(std::move(check)) : nullptr;
    util::LockGuard lk(mu_);
    tokenCheck_ = std::move(p);
}

std::shared_ptr<const authLocal::TokenCheck> authLocal::tokenCheck() const {
    util::LockGuard lk(mu_);
    return tokenCheck_;
}

namespace {

// The stored digest of a user's password; none when there is no such user.
// A failure is logged, retires the handle and is given back.
Result<std::optional<std::string>> storedDigest(std::string_view username) {
    const lg::Logger& log = lg::Get();
    auto lease = util::Handles().Get();
    if (!lease.ok()) {
        log.Error("SQLite连接错误", {lg::Err(lease.error().text())});
        return lease.error();
    }
    auto fail = [&](const Error& err) {
        lease->Discard();
        log.Error("CheckConnect查询错误", {lg::Err(err.text())});
        return err;
    };
    auto st = lease->Prepared(kConnectSQL);
    if (!st.ok()) return fail(st.error());
    if (Error err = st.value()->BindAll(username)) return fail(err);
    auto row = st.value()->QueryRow();
    if (!row.ok()) return fail(row.error());
    std::optional<std::string> digest;
    if (row.value()) digest = row.value()->Text(0);
    return digest;
}

// Replaces an older digest that just matched by a new one, unless the
// password changed meanwhile. A failure only leaves the old digest in place.
void upgradeDigest(std::string_view username, std::string_view password, const std::string& old) {
    auto db = util::OpenDB();
    if (!db.ok()) return;
    auto r = db->Exec("UPDATE user SET password = ? WHERE username = ? AND password = ?", util::HashPassword(password),
                      username, old);
    if (!r.ok()) lg::Get().Warn("密码摘要升级失败", {lg::String("username", username), lg::Err(r.error().text())});
}

}  // namespace

bool authLocal::CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) {
    return CheckConnectFrom(clientID, username, password, {}) == ConnectAnswer::Accepted;
}

ConnectAnswer authLocal::CheckConnectFrom(std::string_view, std::string_view username, std::string_view password,
                                          std::string_view addr) {
    // Counted by address: a check without one (not from a connection) is
    // not throttled.
    const std::string host = util::AddressOnly(addr);
    auto& throttle = util::Logins();
    const auto now = util::LoginThrottle::Clock::now();
    if (!host.empty() && throttle.RetryAfter(username, host, now) > util::LoginThrottle::Clock::duration::zero())
        return ConnectAnswer::Refused;
    auto refused = [&] {
        if (!host.empty() && throttle.Failed(username, host, now))
            lg::Get().Warn("登录失败次数过多, 拒绝登录", {lg::String("username", username), lg::String("addr", host)});
        return ConnectAnswer::Refused;
    };
    // The token itself is never logged: a refused token falls through to
    // the password check, which logs only database errors.
    if (LooksLikeToken(password))
        if (auto check = tokenCheck(); check && (*check)(username, password)) {
            throttle.Succeeded(username, host);
            return ConnectAnswer::Accepted;
        }
    if (password.empty()) return refused();
    auto stored = storedDigest(username);
    if (!stored.ok()) return ConnectAnswer::Unavailable;
    if (!stored.value()) return refused();
    switch (util::VerifyPasswordCached(username, password, *stored.value())) {
        case util::PasswordMatch::No:
            return refused();
        case util::PasswordMatch::YesOld:
            upgradeDigest(username, password, *stored.value());
            [[fallthrough]];
        case util::PasswordMatch::Yes:
            break;
    }
    throttle.Succeeded(username, host);
    return ConnectAnswer::Accepted;
}

namespace {

// Remembered per (username, topic): "a", the user name's length, ":", the
// user name, the topic; no two pairs give the same key.
std::string aclKey(std::string_view username, std::string_view topic) {
    std::string key = "a" + std::to_string(username.size()) + ":";
    key.append(username).append(topic);
    return key;
}

}  // namespace

bool FilterInOwnNamespace(std::string_view action, std::string_view username, std::string_view filter) {
    if (action != kSub || username.empty()) return false;
    const size_t wild = filter.find_first_of("+#");
    if (wild == std::string_view::npos) return false;
    const std::string_view fixed = filter.substr(0, wild);
    return fixed.size() > username.size() && fixed.starts_with(username) && fixed[username.size()] == '/';
}

bool authLocal::CheckACL(std::string_view action, std::string_view, std::string_view username, std::string_view,
                         std::string_view topic) {
    if (username == util::adminUsername) return true;
    if (FilterInOwnNamespace(action, username, topic)) return true;
    return anyRow(aclKey(username, topic), "CheckACL查询错误", kACLSQL, username, topicPrefixPattern(topic));
}

std::optional<bool> authLocal::CheckACLNow(std::string_view action, std::string_view, std::string_view username,
                                           std::string_view, std::string_view topic) {
    if (username == util::adminUsername) return true;
    if (FilterInOwnNamespace(action, username, topic)) return true;
    return anyRowNow(aclKey(username, topic), kACLSQL, username, topicPrefixPattern(topic));
}

}  // namespace quro::plugin::auth
