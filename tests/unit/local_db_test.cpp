// The local database: file and statements, start-up initialisation, the
// password digest, the local authenticator and the local message store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "logger/logger.hpp"
#include "plugin/auth/authlocal/auth_local.hpp"
#include "plugin/bridge/local_mq.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
namespace lg = quro::logger;
using quro::util::OpenDB;
using quro::util::Pwd;

namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Every test gets its own directory with a "data" subdirectory and points the
// database at data/quro.db inside it; log lines are captured.
class LocalDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quro-db-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "data");
        quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
        unsetenv("ADMIN_INIT_PASSWORD");
        lg::SetProd();
        lg::ResetSamplerForTest();
        lg::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        lg::SetSinkForTest(nullptr);
        quro::util::SetDataSourceForTest("");
        unsetenv("ADMIN_INIT_PASSWORD");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Points the database into a directory that does not exist.
    void NoDataDir() { quro::util::SetDataSourceForTest((dir_ / "missing" / "quro.db").string()); }

    // A database ready for use, with nothing logged so far.
    void Init() {
        quro::util::initLocalData();
        std::lock_guard lk(mu_);
        lines_.clear();
    }

    // Death tests write their fatal entry to standard error.
    void LogToStderr() { lg::SetSinkForTest(nullptr); }

    std::vector<std::string> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Captured lines that carry `msg` as their message.
    std::vector<std::string> LinesWith(std::string_view msg) {
        std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (Contains(l, needle)) out.push_back(l);
        return out;
    }

    void Exec(const std::string& sql) {
        auto db = OpenDB();
        ASSERT_TRUE(db.ok()) << db.error().text();
        auto r = db->Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
    }
    int64_t Int(const std::string& sql) {
        auto db = OpenDB();
        EXPECT_TRUE(db.ok());
        auto st = db->Prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (!st.ok()) return -1;
        auto row = st->Step();
        EXPECT_TRUE(row.ok() && row.value()) << sql;
        return st->ColumnInt64(0);
    }
    std::string Text(const std::string& sql) {
        auto db = OpenDB();
        EXPECT_TRUE(db.ok());
        auto st = db->Prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (!st.ok()) return {};
        auto row = st->Step();
        EXPECT_TRUE(row.ok() && row.value()) << sql;
        return st->ColumnText(0);
    }
    void AddUser(const std::string& name, const std::string& password) {
        auto db = OpenDB();
        ASSERT_TRUE(db.ok());
        auto r = db->Exec("insert into user (username, password) values (?,?)", name, Pwd(password));
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    void AddTopic(const std::string& name, const std::string& owner) {
        auto db = OpenDB();
        ASSERT_TRUE(db.ok());
        auto r = db->Exec("insert into topic (name, username, description) values (?,?,'')", name, owner);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }

    fs::path dir_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// ---- SQLite layer ----

TEST_F(LocalDbTest, ExecReportsRowsAndIdsAndTransactionsRollBack) {
    auto db = OpenDB();
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(db->Exec("create table t(id integer primary key, v text)").ok());
    auto r = db->Exec("insert into t(v) values(?),(?)", "a", std::string("b"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->rowsAffected, 2);
    EXPECT_EQ(r->lastInsertId, 2);
    {
        auto tx = db->Begin();
        ASSERT_TRUE(tx.ok()) << tx.error().text();
        ASSERT_TRUE(db->Exec("delete from t").ok());
    }  // not committed: rolled back
    EXPECT_EQ(Int("select count(*) from t"), 2);
    {
        auto tx = db->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db->Exec("update t set v = ? where id = ?", "z", 1).ok());
        EXPECT_FALSE(tx->Commit());
        EXPECT_TRUE(tx->Commit());  // only once
    }
    EXPECT_EQ(Text("select v from t where id = 1"), "z");

    auto bad = db->Prepare("select x from nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "no such table: nowhere");
}

TEST_F(LocalDbTest, OpenFailsWithoutDataDirectory) {
    NoDataDir();
    auto db = OpenDB();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LocalDbTest, DefaultDataSource) {
    EXPECT_EQ(quro::util::dataSourceName, "data/quro.db");
    EXPECT_EQ(quro::util::driverName, "sqlite3");
    quro::util::SetDataSourceForTest("");
    EXPECT_EQ(quro::util::DataSource(), "data/quro.db");
}

// ---- Pwd ----

TEST(PwdTest, LowerHexDeterministicAndDistinct) {
    const std::string inputs[] = {"", "wexhalm", "Wexhalm", "pw", std::string("a\0b", 3), "密码", std::string(1000, 'x')};
    std::vector<std::string> seen;
    for (const auto& in : inputs) {
        std::string d = Pwd(in);
        ASSERT_EQ(d.size(), 32u) << in;
        for (char c : d) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << d;
        EXPECT_EQ(Pwd(in), d);
        for (const auto& s : seen) EXPECT_NE(s, d);
        seen.push_back(d);
    }
}

TEST(PwdTest, TokenSecretFromEnvironment) {
    // The built-in salt is fixed: changing it would lock out every stored
    // password.
    const std::string builtIn = "3949fd9c9b7ed7e57ee75a861e236221";
    unsetenv("QURO_TOKEN_SECRET");
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("wexhalm"), builtIn);

    setenv("QURO_TOKEN_SECRET", "abc", 1);
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("pw"), "fdbb8253c13e376e6a36e3e1a2bfac26");  // md5("pw" "abc")
    EXPECT_NE(Pwd("wexhalm"), builtIn);

    setenv("QURO_TOKEN_SECRET", "", 1);  // empty: the built-in salt
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("wexhalm"), builtIn);

    unsetenv("QURO_TOKEN_SECRET");
    quro::util::ReloadTokenSecretForTest();
}

// ---- initLocalData ----

TEST_F(LocalDbTest, InitCreatesTablesWithTheirStatements) {
    quro::util::initLocalData();
    struct {
        const char* table;
        const char* sql;
    } const cases[] = {
        {"user", "CREATE TABLE user(id integer primary key autoincrement,username text not null unique,password text)"},
        {"topic", "CREATE TABLE topic(id integer primary key autoincrement, name text not null unique, username "
                  "text,description text)"},
        {"message", "CREATE TABLE message(id integer primary key autoincrement, username text,device_id "
                    "text,topic_name text,content text,timestamp integer)"},
        {"project", "CREATE TABLE project(id integer primary key autoincrement,name text,username text,description "
                    "text,cover text,content text,updated integer,deployment text)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(std::string("select sql from sqlite_master where type='table' and name='") + c.table + "'"),
                  c.sql);
    EXPECT_EQ(Int("select count(*) from sqlite_master where type='index' and sql is not null"), 0);
}

TEST_F(LocalDbTest, InitCreatesAdministratorOnce) {
    struct {
        const char* name;
        const char* env;  // ADMIN_INIT_PASSWORD, null for unset
        const char* password;
        bool warned;
    } const cases[] = {
        {"unset", nullptr, "wexhalm", true},
        {"empty", "", "wexhalm", true},
        {"set", "s3cret!", "s3cret!", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "data" / "quro.db");
        {
            std::lock_guard lk(mu_);
            lines_.clear();
        }
        if (c.env) setenv("ADMIN_INIT_PASSWORD", c.env, 1);
        else unsetenv("ADMIN_INIT_PASSWORD");

        quro::util::initLocalData();
        EXPECT_EQ(Int("select count(*) from user"), 1);
        EXPECT_EQ(Text("select password from user where username = 'quro'"), Pwd(c.password));
        auto warn = LinesWith("管理员使用内置初始密码，请尽快修改");
        ASSERT_EQ(warn.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(Contains(warn[0], "\"level\":\"warn\"")) << warn[0];
            EXPECT_TRUE(Contains(warn[0], "\"username\":\"quro\"")) << warn[0];
        }
        for (auto& l : Lines()) EXPECT_FALSE(Contains(l, c.password)) << l;

        // A second start with another setting changes nothing and warns not.
        AddUser("alice", "pw");
        AddTopic("alice/room1", "alice");
        setenv("ADMIN_INIT_PASSWORD", "other", 1);
        quro::util::initLocalData();
        EXPECT_EQ(Int("select count(*) from user"), 2);
        EXPECT_EQ(Int("select count(*) from topic"), 1);
        EXPECT_EQ(Text("select password from user where username = 'quro'"), Pwd(c.password));
        EXPECT_EQ(LinesWith("管理员使用内置初始密码，请尽快修改").size(), c.warned ? 1u : 0u);
    }
}

TEST_F(LocalDbTest, InitRecreatesDeletedAdministrator) {
    quro::util::initLocalData();
    Exec("delete from user where username = 'quro'");
    setenv("ADMIN_INIT_PASSWORD", "again", 1);
    quro::util::initLocalData();
    EXPECT_EQ(Text("select password from user where username = 'quro'"), Pwd("again"));
    EXPECT_EQ(Int("select count(*) from user"), 1);
}

TEST_F(LocalDbTest, InitFailuresAreFatal) {
    struct {
        const char* name;
        const char* prepare;  // run on the database first; null: no data directory
        const char* msg;
    } const cases[] = {
        {"no data directory", nullptr, "SQLite连接错误"},
        {"user", "create table z(a); create index user on z(a)", "user表初始化错误"},
        {"topic", "create table z(a); create index topic on z(a)", "topic表初始化错误"},
        {"message", "create table z(a); create index message on z(a)", "message表初始化错误"},
        {"project", "create table z(a); create index project on z(a)", "project表初始化错误"},
        {"admin query", "create table user(id integer primary key, name text)", "初始化管理员错误"},
        {"admin insert",
         "create table user(id integer primary key autoincrement,username text not null unique,password text "
         "check(password = ''))",
         "初始化管理员错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "data" / "quro.db");
        if (c.prepare) {
            auto db = OpenDB();
            ASSERT_TRUE(db.ok());
            ASSERT_EQ(sqlite3_exec(db->Raw(), c.prepare, nullptr, nullptr, nullptr), 0);
        } else {
            NoDataDir();
        }
        LogToStderr();
        std::string re = std::string("\"level\":\"fatal\".*\"msg\":\"") + c.msg + "\",\"error\":\"";
        EXPECT_EXIT(quro::util::initLocalData(), ::testing::ExitedWithCode(1), re);
        quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LocalDbTest, UniqueNames) {
    quro::util::initLocalData();
    AddUser("alice", "pw");
    AddTopic("alice/room1", "alice");
    auto db = OpenDB();
    ASSERT_TRUE(db.ok());
    struct {
        const char* sql;
        const char* a;
        const char* b;
        const char* err;
    } const cases[] = {
        {"insert into user (username, password) values (?,?)", "alice", "x", "UNIQUE constraint failed: user.username"},
        {"insert into user (username, password) values (?,?)", "quro", "x", "UNIQUE constraint failed: user.username"},
        {"insert into topic (name, username) values (?,?)", "alice/room1", "bob", "UNIQUE constraint failed: topic.name"},
    };
    for (const auto& c : cases) {
        auto r = db->Exec(c.sql, c.a, c.b);
        ASSERT_FALSE(r.ok()) << c.sql;
        EXPECT_EQ(r.error().text(), c.err);
    }
    // Letter case makes a different name.
    EXPECT_TRUE(db->Exec("insert into user (username, password) values (?,?)", "Alice", "x").ok());
}

// ---- authLocal ----

TEST_F(LocalDbTest, CheckConnect) {
    Init();
    quro::plugin::auth::authLocal a;
    struct {
        const char* user;
        const char* password;
        bool want;
    } const cases[] = {
        {"quro", "wexhalm", true}, {"quro", "wrong", false}, {"QURO", "wexhalm", false},
        {"quro", "", false},       {"", "", false},          {"alice", "pw", false},
    };
    for (const auto& c : cases) EXPECT_EQ(a.CheckConnect("cid", c.user, c.password), c.want) << c.user;

    // Rows added later count at once.
    AddUser("alice", "pw");
    EXPECT_TRUE(a.CheckConnect("cid", "alice", "pw"));
    EXPECT_FALSE(a.CheckConnect("cid", "alice", "PW"));
    EXPECT_FALSE(a.CheckConnect("cid", "Alice", "pw"));
    AddUser("", "");
    EXPECT_TRUE(a.CheckConnect("cid", "", ""));
    EXPECT_TRUE(Lines().empty());  // refusals are not logged
}

TEST_F(LocalDbTest, CheckConnectTakesATokenOfTheUserOnlyWhenTokensAreAccepted) {
    Init();
    AddUser("alice", "pw");
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOjJ9.c2ln";
    quro::plugin::auth::authLocal a;
    // Before the HTTP server hands over its check, a token is only a wrong password.
    EXPECT_FALSE(a.CheckConnect("cid", "alice", token));

    std::vector<std::pair<std::string, std::string>> asked;
    a.AcceptTokens([&asked, token](std::string_view user, std::string_view t) {
        asked.emplace_back(user, t);
        return user == "alice" && (t == token || t == "Bearer " + token);
    });
    struct {
        std::string user, password;
        bool want, offered;
    } const cases[] = {
        {"alice", token, true, true},
        {"alice", "Bearer " + token, true, true},
        {"bob", token, false, true},        // the check decides whose token it is
        {"alice", "pw", true, false},       // a plain password never reaches the check
        {"alice", "a.b", false, false},     // two parts are not a token
        {"alice", "a..c", false, false},    // nor an empty part
        {"alice", "a.b.c d", false, false}, // nor a blank inside
        {"alice", "x.y.z", false, true},    // token-shaped, refused, then the password is wrong too
    };
    for (const auto& c : cases) {
        asked.clear();
        EXPECT_EQ(a.CheckConnect("cid", c.user, c.password), c.want) << c.user << " " << c.password;
        EXPECT_EQ(!asked.empty(), c.offered) << c.password;
        if (!asked.empty()) {
            EXPECT_EQ(asked.front().first, c.user);
        }
    }
    // A stored password that looks like a token still works when the check refuses it.
    AddUser("carol", "p.q.r");
    EXPECT_TRUE(a.CheckConnect("cid", "carol", "p.q.r"));
    for (const auto& l : Lines()) EXPECT_FALSE(Contains(l, token)) << l;
}

TEST_F(LocalDbTest, CheckACLPrefixRule) {
    Init();
    AddTopic("alice/room1", "alice");
    AddTopic("alice/50%_off\\x", "alice");
    AddTopic("bob/x", "bob");
    quro::plugin::auth::authLocal a;
    struct {
        const char* user;
        const char* topic;
        bool want;
    } const cases[] = {
        {"alice", "alice/room1", true},
        {"alice", "alice", true},
        {"alice", "ALICE/Room1", true},
        {"alice", "alice/", true},
        {"alice", "alice/room1/x", false},
        {"alice", "alice/room2", false},
        {"alice", "_lice/room1", false},
        {"alice", "alice%", false},
        {"alice", "alice/#", false},
        {"alice", "alice/+", false},
        {"alice", "alice/50%_off\\x", true},
        {"alice", "alice/50%", true},
        {"alice", "alice/50_", false},
        {"alice", "alice/50%_off\\", true},
        {"alice", "alice/50%_off\\y", false},
        {"alice", "bob/x", false},
        {"Alice", "alice/room1", false},
        {"bob", "alice/room1", false},
        {"", "alice", false},
        {"quro", "anything/at/all", true},
        {"quro", "#", true},
    };
    for (const auto& c : cases) {
        for (auto action : {quro::plugin::auth::kPub, quro::plugin::auth::kSub})
            EXPECT_EQ(a.CheckACL(action, "cid", c.user, "127.0.0.1", c.topic), c.want)
                << c.user << " " << c.topic << " action " << action;
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, AuthFailuresRefuseAndKeepServing) {
    Init();
    AddUser("alice", "pw");
    AddTopic("alice/room1", "alice");
    quro::plugin::auth::authLocal a;

    Exec("alter table topic rename to topic_old");
    Exec("alter table user rename to user_old");
    EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_FALSE(a.CheckConnect("cid", "alice", "pw"));
    EXPECT_EQ(LinesWith("CheckACL查询错误").size(), 1u);
    EXPECT_EQ(LinesWith("CheckConnect查询错误").size(), 1u);
    for (auto& l : Lines()) EXPECT_TRUE(Contains(l, "\"level\":\"error\"") && Contains(l, "\"error\":\"no such table"))
        << l;
    Exec("alter table topic_old rename to topic");
    Exec("alter table user_old rename to user");
    EXPECT_TRUE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_TRUE(a.CheckConnect("cid", "alice", "pw"));

    NoDataDir();
    EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_FALSE(a.CheckConnect("cid", "quro", "wexhalm"));
    EXPECT_TRUE(a.CheckACL("2", "cid", "quro", "", "alice/room1"));  // without the database
    EXPECT_EQ(LinesWith("SQLite连接错误").size(), 2u);
}

// ---- local bridge ----

using quro::plugin::bridge::Element;

Element Pub(std::string topic, std::string payload, std::string action = "publish") {
    Element e;
    e.ClientID = "dev-1";
    e.MessageID = 7;
    e.Username = "bob";
    e.Topic = std::move(topic);
    e.Payload = std::move(payload);
    e.Timestamp = 1700000123;
    e.Action = std::move(action);
    return e;
}

TEST_F(LocalDbTest, BridgeStoresRegisteredPublications) {
    Init();
    AddTopic("sensors/t1", "alice");
    auto mq = quro::plugin::bridge::InitLocal();
    ASSERT_TRUE(mq);

    const std::string payload("a\0b\xff\xfe\xc3(\n", 8);
    for (uint8_t qos : {1, 2}) {
        Element e = Pub("sensors/t1", payload);
        e.MessageID = qos;
        auto r = mq->Publish(e);
        EXPECT_TRUE(r.stored);
        EXPECT_FALSE(r.err) << r.err.text();
    }

    auto db = OpenDB();
    ASSERT_TRUE(db.ok());
    auto st = db->Prepare("select id, username, device_id, topic_name, content, timestamp, typeof(content) from message "
                          "order by id");
    ASSERT_TRUE(st.ok());
    int n = 0;
    for (;;) {
        auto row = st->Step();
        ASSERT_TRUE(row.ok());
        if (!row.value()) break;
        ++n;
        EXPECT_EQ(st->ColumnInt64(0), n);
        EXPECT_EQ(st->ColumnText(1), "bob");
        EXPECT_EQ(st->ColumnText(2), "dev-1");
        EXPECT_EQ(st->ColumnText(3), "sensors/t1");
        EXPECT_EQ(st->ColumnText(4), payload);
        EXPECT_EQ(st->ColumnInt64(5), 1700000123);
        EXPECT_EQ(st->ColumnText(6), "text");
    }
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, BridgeIgnoresOtherTopicsAndActions) {
    Init();
    AddTopic("sensors/t1", "alice");
    AddTopic("Sensors/T2", "alice");
    AddTopic("sensors/#", "alice");
    quro::plugin::bridge::local mq;
    const Element cases[] = {
        Pub("sensors/t2", "x"),         Pub("Sensors/T1", "x"),         Pub("sensors", "x"),
        Pub("sensors/t1/x", "x"),       Pub("sensors/%", "x"),          Pub("", "x"),
        Pub("sensors/t1", "", "connect"), Pub("sensors/t1", "", "subscribe"), Pub("sensors/t1", "", "unsubscribe"),
        Pub("sensors/t1", "", "disconnect"), Pub("sensors/t1", "x", "Publish"),
    };
    for (const auto& e : cases) {
        auto r = mq.Publish(e);
        EXPECT_FALSE(r.stored) << e.Topic << " " << e.Action;
        EXPECT_FALSE(r.err) << r.err.text();
    }
    EXPECT_EQ(Int("select count(*) from message"), 0);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, BridgeConcurrentPublishersLoseNothing) {
    Init();
    AddTopic("load/t", "alice");
    auto mq = quro::plugin::bridge::NewBridgeMQ("local");
    ASSERT_TRUE(mq);
    constexpr int kThreads = 10, kEach = 10;
    std::atomic<int> stored{0};
    std::vector<std::string> errs;
    std::mutex errMu;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Element e = Pub("load/t", std::to_string(t * 1000 + i));
                e.ClientID = "dev-" + std::to_string(t);
                auto r = mq->Publish(e);
                if (r.stored) ++stored;
                if (r.err) {
                    std::lock_guard lk(errMu);
                    errs.push_back(r.err.text());
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_TRUE(errs.empty()) << errs.front();
    EXPECT_EQ(stored.load(), kThreads * kEach);
    EXPECT_EQ(Int("select count(*) from message"), kThreads * kEach);
    EXPECT_EQ(Int("select count(distinct content) from message"), kThreads * kEach);
}

TEST_F(LocalDbTest, BridgeDatabaseFailures) {
    Init();
    AddTopic("sensors/t1", "alice");
    quro::plugin::bridge::local mq;

    // A statement that cannot be prepared: not stored, the error goes back.
    Exec("alter table message rename to message_old");
    auto r = mq.Publish(Pub("sensors/t1", "x"));
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.err.text(), "no such table: message");
    Exec("alter table message_old rename to message");
    EXPECT_TRUE(mq.Publish(Pub("sensors/t1", "x")).stored);

    NoDataDir();
    r = mq.Publish(Pub("sensors/t1", "x"));
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.err.text(), "unable to open database file");
    auto logged = LinesWith("SQLite连接错误");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(Contains(logged[0], "\"level\":\"error\""));
    EXPECT_TRUE(Contains(logged[0], "\"logger\":\"bridge\""));
    EXPECT_TRUE(Contains(logged[0], "\"error\":\"unable to open database file\""));
}

TEST_F(LocalDbTest, BridgeSelection) {
    struct {
        const char* name;
        bool want;
    } const cases[] = {{"local", true}, {"Local", false}, {"", false}, {"local ", false}};
    for (const auto& c : cases) EXPECT_EQ(quro::plugin::bridge::NewBridgeMQ(c.name) != nullptr, c.want) << c.name;

    NoDataDir();
    LogToStderr();
    EXPECT_EXIT(quro::plugin::bridge::InitLocal(), ::testing::ExitedWithCode(1),
                "\"level\":\"fatal\".*\"logger\":\"bridge\".*\"msg\":\"SQLite连接错误\"");
}

}  // namespace
