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

// Whether the query gives a row; every failure is logged under `failure`
// and answers false.
template <class... A>
bool anyRow(const char* failure, const char* sql, const A&... args) {
    const lg::Logger& log = lg::Get();
    auto db = util::OpenDB();
    if (!db.ok()) {
        log.Error("SQLite连接错误", {lg::Err(db.error().text())});
        return false;
    }
    auto st = db->Prepare(sql);
    if (!st.ok()) {
        log.Error(failure, {lg::Err(st.error().text())});
        return false;
    }
    if (Error err = st->BindAll(args...)) {
        log.Error(failure, {lg::Err(err.text())});
        return false;
    }
    auto row = st->QueryRow();
    if (!row.ok()) {
        log.Error(failure, {lg::Err(row.error().text())});
        return false;
    }
    return row.value().has_value();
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
