#include "plugin/auth/authlocal/auth_local.hpp"

#include "logger/logger.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::auth {
namespace {

namespace lg = quro::logger;

constexpr const char* kConnectSQL = "select 1 from user where username = ? and password = ? limit 1";
constexpr const char* kACLSQL = "select 1 from topic where username = ? and name like ? escape '\\' limit 1";

// Whether the query gives a row, run on a long-lived handle of
// util::Handles() with its statement prepared once. Every failure is logged
// under `failure`, answers false and retires the handle, so that the next
// check opens a fresh one.
template <class... A>
bool anyRow(const char* failure, const char* sql, const A&... args) {
    const lg::Logger& log = lg::Get();
    auto lease = util::Handles().Get();
    if (!lease.ok()) {
        log.Error("SQLite连接错误", {lg::Err(lease.error().text())});
        return false;
    }
    auto fail = [&](const Error& err) {
        lease->Discard();
        log.Error(failure, {lg::Err(err.text())});
        return false;
    };
    auto st = lease->Prepared(sql);
    if (!st.ok()) return fail(st.error());
    if (Error err = st.value()->BindAll(args...)) return fail(err);
    auto row = st.value()->QueryRow();
    if (!row.ok()) return fail(row.error());
    return row.value().has_value();  // the statement is reset as QueryRow returns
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

bool authLocal::CheckConnect(std::string_view, std::string_view username, std::string_view password) {
    return anyRow("CheckConnect查询错误", kConnectSQL, username, util::Pwd(password));
}

bool authLocal::CheckACL(std::string_view, std::string_view, std::string_view username, std::string_view,
                         std::string_view topic) {
    if (username == util::adminUsername) return true;
    return anyRow("CheckACL查询错误", kACLSQL, username, topicPrefixPattern(topic));
}

}  // namespace quro::plugin::auth
