#include "util/local_data.hpp"

#include <cstdlib>
#include <string>

#include "logger/logger.hpp"
#include "util/message_table.hpp"
#include "util/password.hpp"
#include "util/pg.hpp"
#include "util/sqlite.hpp"

namespace quro::util {
namespace {

namespace lg = quro::logger;

struct tableInit {
    const char* sql;
    const char* failure;  // fatal message
};

// The four tables, created in this order.
// clang-format off
constexpr tableInit kTables[] = {
    {"create table if not exists user(id integer primary key autoincrement,username text not null unique,password text)", "user表初始化错误"},
    {"create table if not exists topic(id integer primary key autoincrement, name text not null unique, username text,description text)", "topic表初始化错误"},
    {"create table if not exists message(id integer primary key autoincrement, username text,device_id text,topic_name text,content text,timestamp integer)", "message表初始化错误"},
    {"create table if not exists project(id integer primary key autoincrement,name text,username text,description text,cover text,content text,updated integer,deployment text)", "project表初始化错误"},
};
// clang-format on

// What revokes API tokens: a user's password generation (moved on at each
// password change; tokens carry the one they were issued in) and the tokens
// given back at a logout, by the hash of their text.
constexpr const char* kTokenTables[] = {
    "create table if not exists token_generation(username text primary key, generation integer not null)",
    "create table if not exists token_revoked(id text primary key, expires integer not null)",
};

constexpr const char* kAdminFailure = "初始化管理员错误";

}  // namespace

Error setJournalModeWal(Db& db) {
    auto st = db.Prepare("PRAGMA journal_mode=WAL");
    if (!st.ok()) return st.error();
    auto row = st->QueryRow();
    if (!row.ok()) return row.error();
    std::string mode = row.value() ? row.value()->Text(0) : std::string();
    if (mode != "wal") return MakeError("journal mode stays " + (mode.empty() ? std::string("unknown") : mode));
    return {};
}

namespace {

StartFailure Fail(std::string_view msg, std::string err) { return StartFailure{"", std::string(msg), std::move(err)}; }

std::optional<StartFailure> initFile(Db& db) {
    const lg::Logger& log = lg::Get();
    // Readers never block the writer, nor the writer readers. The mode is
    // kept in the file; any SQLite 3 tool still reads it.
    if (Error err = setJournalModeWal(db)) log.Warn("数据库WAL模式设置错误", {lg::Err(err.text())});

    for (const tableInit& t : kTables) {
        auto st = db.Prepare(t.sql);
        if (!st.ok()) return Fail(t.failure, st.error().text());
        auto r = st->Exec();
        if (!r.ok()) return Fail(t.failure, r.error().text());
    }
    for (const char* sql : kTokenTables) {
        auto st = db.Prepare(sql);
        if (!st.ok()) return Fail("token表初始化错误", st.error().text());
        auto r = st->Exec();
        if (!r.ok()) return Fail("token表初始化错误", r.error().text());
    }
    // What the messages API needs at scale: its indexes and row counts.
    if (Error err = initMessageTable(db)) return Fail("message表初始化错误", err.text());
    // What lets the per-packet checks remember their answers safely.
    if (Error err = initChangeCount(db)) return Fail("local_change表初始化错误", err.text());
    return std::nullopt;
}

std::optional<StartFailure> ensureAdmin(Db& db) {
    const lg::Logger& log = lg::Get();
    bool exists = false;
    {
        auto st = db.Prepare("select 1 from user where username = 'quro' limit 1");
        if (!st.ok()) return Fail(kAdminFailure, st.error().text());
        auto row = st->QueryRow();
        if (!row.ok()) return Fail(kAdminFailure, row.error().text());
        exists = row.value().has_value();
    }  // the result is closed here, before any write
    const char* env = std::getenv("ADMIN_INIT_PASSWORD");
    if (exists) {
        if (env && *env)
            log.Warn("ADMIN_INIT_PASSWORD is set but the administrator already exists: the variable is ignored",
                     {lg::String("username", adminUsername)});
        return std::nullopt;
    }

    const bool builtIn = !env || !*env;
    const std::string password = builtIn ? std::string(adminDefaultPassword) : std::string(env);

    // Another node starting at the same time may create it first.
    auto st = db.Prepare(db.IsShared() ? "insert or ignore into user (username, password) values (?,?)"
                                       : "insert into user (username, password) values (?,?)");
    if (!st.ok()) return Fail(kAdminFailure, st.error().text());
    if (Error err = st->BindAll(adminUsername, HashPassword(password))) return Fail(kAdminFailure, err.text());
    auto r = st->Exec();
    if (!r.ok()) return Fail(kAdminFailure, r.error().text());

    if (builtIn) log.Warn("管理员使用内置初始密码，请尽快修改", {lg::String("username", adminUsername)});
    return std::nullopt;
}

}  // namespace

std::optional<StartFailure> initLocalData() {
    auto db = OpenDB();
    if (!db.ok()) {
        if (SharedDatabase()) return Fail("shared database: connection failed", db.error().text());
        return Fail("SQLite连接错误", db.error().text());
    }

    if (pg::Conn* shared = db->SharedConn()) {
        // The same tables on the shared database; several nodes may start
        // at once, and the first creates them.
        if (Error err = pg::InitTables(*shared)) return Fail("shared database: creating the tables failed", err.text());
    } else if (auto failed = initFile(db.value())) {
        return failed;
    }
    return ensureAdmin(db.value());
}

}  // namespace quro::util
