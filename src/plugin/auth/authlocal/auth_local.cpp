#include "plugin/auth/authlocal/auth_local.hpp"

#include <string>

#include "logger/logger.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::auth {
namespace {

namespace lg = quro::logger;

constexpr const char* kConnectSQL = "select 1 from user where username = ? and password = ? limit 1";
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

bool authLocal::CheckConnect(std::string_view, std::string_view username, std::string_view password) {
    // The token itself is never logged: a refused token falls through to
    // the password query, which logs only database errors.
    if (LooksLikeToken(password))
        if (auto check = tokenCheck(); check && (*check)(username, password)) return true;
    return anyRow({}, "CheckConnect查询错误", kConnectSQL, username, util::Pwd(password));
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

bool authLocal::CheckACL(std::string_view, std::string_view, std::string_view username, std::string_view,
                         std::string_view topic) {
    if (username == util::adminUsername) return true;
    return anyRow(aclKey(username, topic), "CheckACL查询错误", kACLSQL, username, topicPrefixPattern(topic));
}

std::optional<bool> authLocal::CheckACLNow(std::string_view, std::string_view, std::string_view username,
                                           std::string_view, std::string_view topic) {
    if (username == util::adminUsername) return true;
    return anyRowNow(aclKey(username, topic), kACLSQL, username, topicPrefixPattern(topic));
}

}  // namespace quro::plugin::auth
