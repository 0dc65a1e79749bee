// The local database: file and statements, start-up initialisation, the
// password digest, the local authenticator and the local message store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "logger/logger.hpp"
#include "plugin/auth/authlocal/auth_local.hpp"
#include "plugin/bridge/local_mq.hpp"
#include "plugin/bridge/sqlite_store.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/message_table.hpp"
#include "util/password.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
namespace lg = quro::logger;
using quro::util::OpenDB;
using quro::util::PasswordMatch;
using quro::util::Pwd;
using quro::util::VerifyPassword;

namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Every test gets its own directory with a "data" subdirectory and points the
// database at data/quro.db inside it; log lines are captured.
class LocalDbTest : public ::testing::Test {
protected:
    // Gives each test a fresh database path, a known environment and a log sink before its body
    // runs. If the temporary directory cannot be made, the fatal assertion ends SetUp and
    // googletest skips the body but still calls TearDown, where dir_ is then an empty path with
    // nothing to remove.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quro-db-XXXXXX").string();
        // mkdtemp overwrites the six X characters in the buffer it is given, so tmpl has to be a
        // writable string and holds the real directory name only after this call; dir_ is
        // therefore set afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "data");
        quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
        // A value inherited from the shell that runs the tests would change the administrator's
        // first password, which many tests expect to be the built-in one.
        unsetenv("ADMIN_INIT_PASSWORD");
        lg::SetProd();
        lg::ResetSamplerForTest();
        // The sink can be called from the store writer's thread and from threads the tests start,
        // so it appends under mu_. It captures this, which is why TearDown has to take it away
        // before the fixture's members are destroyed.
        lg::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        lg::SetSinkForTest(nullptr);
        quro::util::SetDataSourceForTest("");
        unsetenv("ADMIN_INIT_PASSWORD");
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Points the database into a directory that does not exist.
    void NoDataDir() { quro::util::SetDataSourceForTest((dir_ / "missing" / "quro.db").string()); }

    // A database ready for use, with nothing logged so far.
    void Init() {
        // An empty optional means that the start succeeded. The first start logs a warning about
        // the built-in password, so the lines are dropped afterwards; tests that later expect
        // Lines() to be empty depend on this.
        EXPECT_FALSE(quro::util::initLocalData().has_value());
        std::lock_guard lk(mu_);
        lines_.clear();
    }

    // Death tests write their fatal entry to standard error.
    void LogToStderr() { lg::SetSinkForTest(nullptr); }

    // Returns a copy made under the lock, so callers can walk the lines while another thread is
    // still logging.
    std::vector<std::string> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Captured lines that carry `msg` as their message.
    std::vector<std::string> LinesWith(std::string_view msg) {
        // Matches the message field exactly as it stands in the JSON line, closing quote included,
        // so a longer message that merely begins with msg is not counted. The text is not escaped
        // here; a message with a quote in it would have to be passed in its escaped form.
        std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (Contains(l, needle)) out.push_back(l);
        return out;
    }

    // Runs one statement over a connection of its own. A failed ASSERT leaves only this helper:
    // the calling test is marked as failed but goes on with its next line.
    void Exec(const std::string& sql) {
        auto db = OpenDB();
        ASSERT_TRUE(db.ok()) << db.error().text();
        auto r = db->Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
    }
    // Reads column 0 of the first row. A statement that fails to prepare or yields no row is
    // reported here and gives -1, a value no count can have, so the caller's comparison fails too
    // instead of passing by chance.
    int64_t Int(const std::string& sql) {
        auto db = OpenDB();
        EXPECT_TRUE(db.ok());
        auto st = db->Prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (!st.ok()) return -1;
        auto row = st->QueryRow();
        EXPECT_TRUE(row.ok() && row.value()) << sql;
        return row.ok() && row.value() ? row.value()->Int64(0) : -1;
    }
    // The counterpart of Int for text: on failure it gives an empty string after reporting the
    // cause.
    std::string Text(const std::string& sql) {
        auto db = OpenDB();
        EXPECT_TRUE(db.ok());
        auto st = db->Prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (!st.ok()) return {};
        auto row = st->QueryRow();
        EXPECT_TRUE(row.ok() && row.value()) << sql;
        return row.ok() && row.value() ? row.value()->Text(0) : std::string();
    }
    // Stores the digest in the older form that Pwd makes, not the salted one that HashPassword
    // makes. The first successful login of such a user therefore goes through the replacement of
    // the older digest, which CheckConnect's test relies on.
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
    // Guards lines_, which the log sink fills from whatever thread is logging.
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// ---- SQLite layer ----

TEST_F(LocalDbTest, ExecReportsRowsAndIdsAndTransactionsRollBack) {
    auto db = OpenDB();
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(db->Exec("create table t(id integer primary key, v text)").ok());
    // Both placeholders are filled from the argument list, one from a string literal and one from
    // a std::string, so both argument types are exercised in one call.
    auto r = db->Exec("insert into t(v) values(?),(?)", "a", std::string("b"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The table is new, so the two rows get ids 1 and 2, and lastInsertId reports the last of
    // them.
    EXPECT_EQ(r->rowsAffected, 2);
    EXPECT_EQ(r->lastInsertId, 2);
    {
        // Leaving this block without Commit has to undo the delete: the rollback hangs on the
        // lifetime of tx, not on a call.
        auto tx = db->Begin();
        ASSERT_TRUE(tx.ok()) << tx.error().text();
        ASSERT_TRUE(db->Exec("delete from t").ok());
    }  // not committed: rolled back
    // Int reads through a second connection, so it sees what was really committed and not merely
    // the state inside db.
    EXPECT_EQ(Int("select count(*) from t"), 2);
    {
        auto tx = db->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db->Exec("update t set v = ? where id = ?", "z", 1).ok());
        // Commit returns an error value that is false on success. The second call has no open
        // transaction left to finish and must report an error.
        EXPECT_FALSE(tx->Commit());
        EXPECT_TRUE(tx->Commit());  // only once
    }
    EXPECT_EQ(Text("select v from t where id = 1"), "z");

    auto bad = db->Prepare("select x from nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "no such table: nowhere");
}

// SQLite creates a missing database file but not the directory above it, so the open itself fails.
// The last check makes sure that the attempt did not create the directory either.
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
    // SetUp has pointed the source at the test's own file; that override has to be lifted before
    // the default shows through.
    quro::util::SetDataSourceForTest("");
    EXPECT_EQ(quro::util::DataSource(), "data/quro.db");
}

// ---- Pwd ----

TEST(PwdTest, LowerHexDeterministicAndDistinct) {
    // The inputs hold pairs that differ only in letter case, an embedded zero byte (hence the
    // explicit length 3), text outside ASCII and a long string. Each digest is compared with all
    // those before it, so two inputs that collapse to the same value are noticed.
    const std::string inputs[] = {
        "", "wexhalm", "Wexhalm", "pw", std::string("a\0b", 3), "密码", std::string(1000, 'x')};
    std::vector<std::string> seen;
    for (const auto& in : inputs) {
        std::string d = Pwd(in);
        // An MD5 digest is 16 bytes, which gives 32 hexadecimal digits whatever the length of the
        // input.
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
    // The secret is reloaded after each of the four changes to the variable, and the order
    // matters: the variable first, then the reload. The last pair puts the built-in salt back for
    // the tests that run later in the same process, whose stored digests come from Pwd as well.
    unsetenv("QURO_TOKEN_SECRET");
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("wexhalm"), builtIn);

    setenv("QURO_TOKEN_SECRET", "abc", 1);
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("pw"), "fdbb8253c13e376e6a36e3e1a2bfac26");  // md5("pw" "abc")
    // Another secret gives another digest for the same password, so changing the variable on a
    // running installation makes digests of the older form stop matching.
    EXPECT_NE(Pwd("wexhalm"), builtIn);

    setenv("QURO_TOKEN_SECRET", "", 1);  // empty: the built-in salt
    quro::util::ReloadTokenSecretForTest();
    EXPECT_EQ(Pwd("wexhalm"), builtIn);

    unsetenv("QURO_TOKEN_SECRET");
    quro::util::ReloadTokenSecretForTest();
}

// ---- initLocalData ----

TEST_F(LocalDbTest, InitCreatesTablesWithTheirStatements) {
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    // SQLite keeps the text of each CREATE TABLE in sqlite_master, and that text is compared
    // character by character. A changed column, type or even a space in the schema fails here.
    struct {
        const char* table;
        const char* sql;
    } const cases[] = {
        {"user", "CREATE TABLE user(id integer primary key autoincrement,username text not null unique,password text)"},
        {"topic",
         "CREATE TABLE topic(id integer primary key autoincrement, name text not null unique, username "
         "text,description text)"},
        {"message",
         "CREATE TABLE message(id integer primary key autoincrement, username text,device_id "
         "text,topic_name text,content text,timestamp integer)"},
        {"project",
         "CREATE TABLE project(id integer primary key autoincrement,name text,username text,description "
         "text,cover text,content text,updated integer,deployment text)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(std::string("select sql from sqlite_master where type='table' and name='") + c.table + "'"),
                  c.sql);
}

// Checks what one start leaves in the file besides the four tables: journal mode, indexes,
// triggers and counting tables. The queries that depend on them are then examined through their
// plans.
TEST_F(LocalDbTest, InitLeavesWalModeIndexesAndCounts) {
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    // Int and Text open connections of their own, so this also shows that WAL mode is recorded in
    // the file and not just set on the connection that ran the start.
    EXPECT_EQ(Text("pragma journal_mode"), "wal");
    // The indexes SQLite makes by itself for unique columns have no SQL text, and the filter on
    // sql leaves them out. Names are sorted in the inner select so that the joined list has a
    // fixed order.
    EXPECT_EQ(Text("select group_concat(name, ',') from (select name from sqlite_master where type='index' and "
                   "sql is not null order by name)"),
              "message_username_id_timestamp,message_username_topic_id_timestamp");
    EXPECT_EQ(Text("select group_concat(name, ',') from (select name from sqlite_master where type='trigger' "
                   "and tbl_name='message' order by name)"),
              "message_count_delete,message_count_insert,message_count_update");
    EXPECT_EQ(Text("select group_concat(name, ',') from (select name from sqlite_master where type='trigger' "
                   "and tbl_name in ('user','topic') order by name)"),
              "local_change_topic_delete,local_change_topic_insert,local_change_topic_update,"
              "local_change_user_delete,local_change_user_insert,local_change_user_update");
    // The table behind the local_change triggers holds a single row. A start that added another
    // one each time would show up here as soon as the schema code ran twice.
    EXPECT_EQ(Int("select count(*) from local_change"), 1);
    EXPECT_EQ(Int("select count(*) from sqlite_master where type='table' and name='message_count'"), 1);

    // The API's queries walk the indexes: no scan of the table, no sort.
    auto db = OpenDB();
    ASSERT_TRUE(db.ok());
    // Each statement has to be answerable from an index alone in its filtering and ordering. The
    // placeholders stay unbound, since explaining a statement only plans it.
    for (const char* sql : {
             "select id,username,device_id,topic_name,content,timestamp from message where username = ? ORDER BY id "
             "DESC limit ? offset ?",
             "select id,username,device_id,topic_name,content,timestamp from message where username = ? and "
             "topic_name = ? ORDER BY id DESC limit ? offset ?",
             "select id,username,device_id,topic_name,content,timestamp from message where username = ? and "
             "timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?",
             "select ifnull(sum(n),0) as nums from message_count where username = ?",
             "select ifnull(sum(n),0) as nums from message_count where username = ? and topic_name = ?",
         }) {
        auto st = db->Prepare(std::string("explain query plan ") + sql);
        ASSERT_TRUE(st.ok()) << st.error().text();
        std::string plan;
        auto rows = st->Query();
        ASSERT_TRUE(rows.ok());
        // Column 3 of an explained plan is its readable text. SEARCH means that an index or key
        // narrows the rows, SCAN that a whole table or index is walked, and TEMP B-TREE that the
        // result has to be sorted separately. A plan can have several rows, so they are joined
        // before the checks.
        for (const auto& row : rows.value()) plan += row.Text(3) + ";";
        EXPECT_TRUE(Contains(plan, "SEARCH")) << sql << " -> " << plan;
        EXPECT_FALSE(Contains(plan, "SCAN")) << sql << " -> " << plan;
        EXPECT_FALSE(Contains(plan, "TEMP B-TREE")) << sql << " -> " << plan;
    }

    // A second start finds everything in place and keeps the counts.
    Exec("insert into message(username, topic_name) values ('a', 't')");
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    // The insert trigger has counted the row once. A second start that added the table's rows to
    // the existing counts again would give 2.
    EXPECT_EQ(Int("select n from message_count where username = 'a'"), 1);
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
        // Each case needs an empty database: with the administrator of the case before still in
        // the file, the new setting would have no effect.
        fs::remove(dir_ / "data" / "quro.db");
        {
            std::lock_guard lk(mu_);
            lines_.clear();
        }
        if (c.env)
            setenv("ADMIN_INIT_PASSWORD", c.env, 1);
        else
            unsetenv("ADMIN_INIT_PASSWORD");

        EXPECT_FALSE(quro::util::initLocalData().has_value());
        EXPECT_EQ(Int("select count(*) from user"), 1);
        // The stored digest has a salt of its own, so it cannot be compared with an expected text;
        // only verifying the password against it tells whether the right one was stored.
        EXPECT_EQ(VerifyPassword(c.password, Text("select password from user where username = 'quro'")),
                  PasswordMatch::Yes);
        auto warn = LinesWith("管理员使用内置初始密码，请尽快修改");
        ASSERT_EQ(warn.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(Contains(warn[0], "\"level\":\"warn\"")) << warn[0];
            EXPECT_TRUE(Contains(warn[0], "\"username\":\"quro\"")) << warn[0];
        }
        // No line of the start may contain the password, whether it is the built-in one or came
        // from the environment.
        for (auto& l : Lines()) EXPECT_FALSE(Contains(l, c.password)) << l;

        // A second start with another setting changes nothing and warns not.
        AddUser("alice", "pw");
        AddTopic("alice/room1", "alice");
        setenv("ADMIN_INIT_PASSWORD", "other", 1);
        EXPECT_FALSE(quro::util::initLocalData().has_value());
        // Alice and the administrator make two. The first start's user and the rows added since
        // have survived the second one.
        EXPECT_EQ(Int("select count(*) from user"), 2);
        EXPECT_EQ(Int("select count(*) from topic"), 1);
        EXPECT_EQ(VerifyPassword(c.password, Text("select password from user where username = 'quro'")),
                  PasswordMatch::Yes);
        // The captured lines are not cleared between the two starts, so this counts the warnings
        // of both: still one where the built-in password was used and none where a password was
        // set.
        EXPECT_EQ(LinesWith("管理员使用内置初始密码，请尽快修改").size(), c.warned ? 1u : 0u);
    }
}

// The environment's password counts whenever the administrator's row is absent, not just on a
// brand-new file. Deleting the row and restarting is thus a way to give the administrator a new
// password.
TEST_F(LocalDbTest, InitRecreatesDeletedAdministrator) {
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    Exec("delete from user where username = 'quro'");
    setenv("ADMIN_INIT_PASSWORD", "again", 1);
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    EXPECT_EQ(VerifyPassword("again", Text("select password from user where username = 'quro'")), PasswordMatch::Yes);
    EXPECT_EQ(Int("select count(*) from user"), 1);
}

TEST_F(LocalDbTest, InitFailuresStopTheStart) {
    // Each prepared database makes a different step of the start fail. An index that already has
    // the name of a table blocks the creation of that table; a user table without a username
    // column breaks the administrator query; and a check that admits only an empty password
    // refuses the digest when the administrator is inserted.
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
        // The case before may have created some tables before it failed; without a new file they
        // would hide the failure expected now.
        fs::remove(dir_ / "data" / "quro.db");
        if (c.prepare) {
            auto db = OpenDB();
            ASSERT_TRUE(db.ok());
            // The prepared text holds two statements in most cases, and sqlite3_exec runs all the
            // statements in a string.
            ASSERT_EQ(sqlite3_exec(db->Raw(), c.prepare, nullptr, nullptr, nullptr), 0);
        } else {
            NoDataDir();
        }
        auto failed = quro::util::initLocalData();
        // Fatal on purpose: the lines below read through the optional, which must hold a failure.
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->logger, "");
        EXPECT_EQ(failed->msg, c.msg);
        EXPECT_FALSE(failed->err.empty());
        EXPECT_FALSE(failed->plainLine);
        // The first case has pointed the source at a missing directory. It is put back so that the
        // next case opens and prepares the file that was removed for it.
        quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LocalDbTest, UniqueNames) {
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    AddUser("alice", "pw");
    AddTopic("alice/room1", "alice");
    auto db = OpenDB();
    ASSERT_TRUE(db.ok());
    // The name quro is taken because the start has created that user. The error texts are SQLite's
    // own and name the column, so they also show that the right constraint refused the row.
    struct {
        const char* sql;
        const char* a;
        const char* b;
        const char* err;
    } const cases[] = {
        // clang-format off
        {"insert into user (username, password) values (?,?)", "alice", "x", "UNIQUE constraint failed: user.username"},
        {"insert into user (username, password) values (?,?)", "quro", "x", "UNIQUE constraint failed: user.username"},
        {"insert into topic (name, username) values (?,?)", "alice/room1", "bob", "UNIQUE constraint failed: topic.name"},
        // clang-format on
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
    // Init leaves only the administrator with the built-in password, so alice is refused in the
    // table below and accepted once her row is added.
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
    // A row without a password (made before they were refused) never connects.
    AddUser("", "");
    AddUser("bob", "");
    EXPECT_FALSE(a.CheckConnect("cid", "", ""));
    EXPECT_FALSE(a.CheckConnect("cid", "bob", ""));
    EXPECT_TRUE(Lines().empty());  // refusals are not logged

    // alice's older digest, which matched above, was replaced by a new one,
    // which matches too.
    const std::string upgraded = Text("select password from user where username = 'alice'");
    // AddUser stored the older form, which would verify as YesOld. Getting Yes shows that the
    // successful login above rewrote the row.
    EXPECT_EQ(VerifyPassword("pw", upgraded), PasswordMatch::Yes);
    EXPECT_TRUE(a.CheckConnect("cid", "alice", "pw"));
    EXPECT_FALSE(a.CheckConnect("cid", "alice", "PW"));
}

// Wrong passwords from one address are throttled per name and per address:
// once blocked, even the right password from there is refused without a
// check, while the same user from another address still connects; a check
// that cannot reach the database is an outage, not a refusal.
TEST_F(LocalDbTest, CheckConnectFromThrottlesAndTellsAnOutage) {
    using quro::plugin::auth::ConnectAnswer;
    Init();
    AddUser("carol", "right");
    quro::plugin::auth::authLocal a;
    // The five failures come from port 1000 and the next attempt from port 1001. That attempt is
    // refused with the right password, so the block holds for the address without its port.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a.CheckConnectFrom("c", "carol", "guess", "10.9.0.1:1000"), ConnectAnswer::Refused);
    EXPECT_EQ(a.CheckConnectFrom("c", "carol", "right", "10.9.0.1:1001"), ConnectAnswer::Refused);
    // One line covers the five wrong guesses and the attempt refused after them; the log does not
    // grow with every refusal.
    EXPECT_EQ(LinesWith("登录失败次数过多, 拒绝登录").size(), 1u);
    EXPECT_EQ(a.CheckConnectFrom("c", "carol", "right", "10.9.0.2:1000"), ConnectAnswer::Accepted);

    // A handle that is still open goes on working after its file has been unlinked. The pool has
    // to be emptied first, so that the next check must open the database and fails to.
    quro::util::Handles().Clear();
    fs::remove_all(dir_ / "data");  // the file cannot be opened any more
    EXPECT_EQ(a.CheckConnectFrom("c", "carol", "right", "10.9.0.3:1000"), ConnectAnswer::Unavailable);
    fs::create_directories(dir_ / "data");
}

// Digests written now: a salt of their own, the password's exact bytes.
TEST(PasswordTest, NewDigestsAndOlderOnes) {
    // A low iteration count keeps the many derivations below quick. It also becomes part of the
    // stored text, which is why the expected prefix contains 1000.
    quro::util::SetPasswordIterationsForTest(1000);
    // The same password twice gives two different texts, because each digest gets its own salt;
    // both must verify.
    const std::string a = quro::util::HashPassword("pw"), b = quro::util::HashPassword("pw");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("pbkdf2-sha256$1000$")) << a;
    // The stored texts after the older digests are malformed, one way each: an iteration count
    // that is no number, one of 99999999999 that exceeds 32 bits, a missing field and a salt that
    // is not base64. They must count as a wrong password and not raise an error. YesOld tells the
    // caller that the password was right but the digest is of the older form.
    struct {
        std::string password, stored;
        PasswordMatch want;
    } const cases[] = {
        {"pw", a, PasswordMatch::Yes},
        {"pw", b, PasswordMatch::Yes},
        {"pW", a, PasswordMatch::No},
        {"", quro::util::HashPassword(""), PasswordMatch::No},
        {"pw", Pwd("pw"), PasswordMatch::YesOld},
        {"px", Pwd("pw"), PasswordMatch::No},
        {"", Pwd(""), PasswordMatch::No},
        {"pw", "pbkdf2-sha256$x$AA$AA", PasswordMatch::No},
        {"pw", "pbkdf2-sha256$99999999999$AA$AA", PasswordMatch::No},
        {"pw", "pbkdf2-sha256$1$AA", PasswordMatch::No},
        {"pw", "pbkdf2-sha256$1$!!$AA", PasswordMatch::No},
        {"pw", "", PasswordMatch::No},
    };
    for (const auto& c : cases) EXPECT_EQ(VerifyPassword(c.password, c.stored), c.want) << c.stored;
    // The cache is asked with the user, the password and the stored digest. A wrong password after
    // a remembered right one, and the right password with another digest, must not be answered
    // from the wrong entry.
    EXPECT_EQ(quro::util::VerifyPasswordCached("u", "pw", a), PasswordMatch::Yes);
    EXPECT_EQ(quro::util::VerifyPasswordCached("u", "pw", a), PasswordMatch::Yes);  // remembered
    EXPECT_EQ(quro::util::VerifyPasswordCached("u", "pW", a), PasswordMatch::No);
    EXPECT_EQ(quro::util::VerifyPasswordCached("u", "pw", b), PasswordMatch::Yes);  // another digest: derived again
    // The iteration count is state outside this test, so it is not left at 1000 for the tests that
    // follow.
    quro::util::SetPasswordIterationsForTest(0);
}

TEST_F(LocalDbTest, CheckConnectTakesATokenOfTheUserOnlyWhenTokensAreAccepted) {
    Init();
    AddUser("alice", "pw");
    // Three non-empty parts joined by dots, with no blank inside: the shape that decides whether a
    // password is offered to the token check at all.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOjJ9.c2ln";
    quro::plugin::auth::authLocal a;
    // Before the HTTP server hands over its check, a token is only a wrong password.
    EXPECT_FALSE(a.CheckConnect("cid", "alice", token));

    std::vector<std::pair<std::string, std::string>> asked;
    // Stands in for the server's check and records each question. It accepts just alice with the
    // bare token or with the Bearer prefix in front, so a result of true for another user could
    // not come from here.
    a.AcceptTokens([&asked, token](std::string_view user, std::string_view t) {
        asked.emplace_back(user, t);
        return user == "alice" && (t == token || t == "Bearer " + token);
    });
    struct {
        std::string user, password;
        // want is the result of the login, offered whether the token check was asked. The two are
        // separate because a token-shaped text can be offered, refused and then still be tried as
        // a password.
        bool want, offered;
    } const cases[] = {
        // clang-format off
        {"alice", token, true, true},
        {"alice", "Bearer " + token, true, true},
        {"bob", token, false, true},        // the check decides whose token it is
        {"alice", "pw", true, false},       // a plain password never reaches the check
        {"alice", "a.b", false, false},     // two parts are not a token
        {"alice", "a..c", false, false},    // nor an empty part
        {"alice", "a.b.c d", false, false}, // nor a blank inside
        {"alice", "x.y.z", false, true},    // token-shaped, refused, then the password is wrong too
        // clang-format on
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that offered is judged on this login alone.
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
    // The lines of the whole test are searched, since a token grants access like a password and
    // must not end up in the log.
    for (const auto& l : Lines()) EXPECT_FALSE(Contains(l, token)) << l;
}

TEST_F(LocalDbTest, CheckACLPrefixRule) {
    // The rule shown by the table: a user may use a topic if one of the user's own registered
    // topics begins with it, ignoring letter case in the topic but not in the user name. For
    // example, alice owns alice/room1, so alice, alice/ and ALICE/Room1 pass, while alice/room1/x
    // is longer than the registered name and fails.
    Init();
    AddTopic("alice/room1", "alice");
    // Contains the characters that have a meaning in an SQL LIKE pattern or in its escaping. They
    // must be taken literally: alice/50% passes because the name really begins so, while alice/50_
    // does not, although an underscore used as a wildcard would match the percent sign.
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
        // Presence filters: only the administrator, who passes everything.
        {"alice", "$SYS/broker/connection/clients/+", false},
        {"alice", "$SYS/broker/connection/clients/alice-phone", false},
        {"alice", "$SYS/#", false},
        {"alice", "#", false},
        {"alice", "+/broker/connection/clients/+", false},
        {"quro", "$SYS/broker/connection/clients/+", true},
        {"quro", "$SYS/#", true},
    };
    for (const auto& c : cases) {
        // Outside the wildcard filters, publishing and subscribing follow the same rule, so each
        // row is checked with both actions.
        for (auto action : {quro::plugin::auth::kPub, quro::plugin::auth::kSub})
            EXPECT_EQ(a.CheckACL(action, "cid", c.user, "127.0.0.1", c.topic), c.want)
                << c.user << " " << c.topic << " action " << action;
        // The answer without waiting is the same.
        EXPECT_EQ(a.CheckACLNow(quro::plugin::auth::kPub, "cid", c.user, "127.0.0.1", c.topic), c.want)
            << c.user << " " << c.topic;
    }

    // A filter with wildcards inside one's own namespace may be subscribed
    // to (nobody else publishes there), never published to.
    struct {
        const char* user;
        const char* filter;
        bool sub;
    } const own[] = {
        {"alice", "alice/#", true},      {"alice", "alice/+", true},    {"alice", "alice/home/#", true},
        {"alice", "alice/+/temp", true}, {"alice", "alice#", false},    {"alice", "alic+/x", false},
        {"alice", "alicex/#", false},    {"alice", "+/alice/#", false}, {"alice", "#", false},
        {"alice", "bob/#", false},       {"bob", "alice/#", false},     {"", "/#", false},
    };
    for (const auto& c : own) {
        EXPECT_EQ(a.CheckACL(quro::plugin::auth::kSub, "cid", c.user, "127.0.0.1", c.filter), c.sub) << c.filter;
        EXPECT_EQ(a.CheckACLNow(quro::plugin::auth::kSub, "cid", c.user, "127.0.0.1", c.filter), c.sub) << c.filter;
        EXPECT_FALSE(a.CheckACL(quro::plugin::auth::kPub, "cid", c.user, "127.0.0.1", c.filter)) << c.filter;
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, AuthFailuresRefuseAndKeepServing) {
    Init();
    AddUser("alice", "pw");
    AddTopic("alice/room1", "alice");
    quro::plugin::auth::authLocal a;

    // Renaming the tables lets every lookup fail with a missing table while the connection itself
    // stays usable. Renaming them back then shows that one failed lookup does not spoil the later
    // ones.
    Exec("alter table topic rename to topic_old");
    Exec("alter table user rename to user_old");
    EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_FALSE(a.CheckConnect("cid", "alice", "pw"));
    EXPECT_EQ(LinesWith("CheckACL查询错误").size(), 1u);
    EXPECT_EQ(LinesWith("CheckConnect查询错误").size(), 1u);
    for (auto& l : Lines())
        EXPECT_TRUE(Contains(l, "\"level\":\"error\"") && Contains(l, "\"error\":\"no such table")) << l;
    Exec("alter table topic_old rename to topic");
    Exec("alter table user_old rename to user");
    EXPECT_TRUE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_TRUE(a.CheckConnect("cid", "alice", "pw"));

    // With a source that cannot be opened, the failure comes from the connection and no longer
    // from the query. The administrator's topic check still passes, because it is decided without
    // a lookup.
    NoDataDir();
    EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_FALSE(a.CheckConnect("cid", "quro", "wexhalm"));
    EXPECT_TRUE(a.CheckACL("2", "cid", "quro", "", "alice/room1"));  // without the database
    // Three checks were made but only two lines were logged, one for each check that needed the
    // database.
    EXPECT_EQ(LinesWith("SQLite连接错误").size(), 2u);
}

// ---- local bridge ----

using quro::plugin::bridge::Element;

// Builds a publication with fixed client, user and time. BridgeStoresRegisteredPublications
// compares the stored columns with exactly these values, so they have to change together.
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
    // The topic belongs to alice while Pub sends as bob: for storing, it matters that the topic is
    // registered, not who owns it.
    AddTopic("sensors/t1", "alice");
    auto made = quro::plugin::bridge::InitLocal();
    ASSERT_TRUE(made.ok());
    auto mq = made.value;
    ASSERT_TRUE(mq);

    // Eight bytes that a text column could easily damage: a zero byte, and bytes that are not
    // valid UTF-8 (0xFF, 0xFE, and 0xC3 without its continuation byte). The length is given
    // explicitly, as the literal would otherwise end at the zero.
    const std::string payload("a\0b\xff\xfe\xc3(\n", 8);
    // The two elements differ in their message id alone, and both must become rows: equal content
    // does not make a publication a duplicate.
    for (uint8_t qos : {1, 2}) {
        Element e = Pub("sensors/t1", payload);
        e.MessageID = qos;
        auto r = mq->Publish(e);
        EXPECT_TRUE(r.stored);
        EXPECT_FALSE(r.err) << r.err.text();
    }

    auto db = OpenDB();
    ASSERT_TRUE(db.ok());
    auto rows = db->Query(
        "select id, username, device_id, topic_name, content, timestamp, typeof(content) from message "
        "order by id");
    ASSERT_TRUE(rows.ok());
    int n = 0;
    for (const auto& row : rows.value()) {
        ++n;
        EXPECT_EQ(row.Int64(0), n);
        EXPECT_EQ(row.Text(1), "bob");
        EXPECT_EQ(row.Text(2), "dev-1");
        EXPECT_EQ(row.Text(3), "sensors/t1");
        EXPECT_EQ(row.Text(4), payload);
        EXPECT_EQ(row.Int64(5), 1700000123);
        // The bytes come back unchanged and the value still has the type text, not blob, even
        // though it is not valid UTF-8.
        EXPECT_EQ(row.Text(6), "text");
    }
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, BridgeIgnoresOtherTopicsAndActions) {
    Init();
    // These registrations invite wrong matches. Topics have to be equal byte for byte, unlike in
    // CheckACL: sensors/t2 is not Sensors/T2, a registered sensors/# does not act as a filter, and
    // the percent sign is no wildcard. The action must be exactly publish, so Publish with a
    // capital letter is ignored.
    AddTopic("sensors/t1", "alice");
    AddTopic("Sensors/T2", "alice");
    AddTopic("sensors/#", "alice");
    quro::plugin::bridge::LocalMQ mq;
    const Element cases[] = {
        Pub("sensors/t2", "x"),
        Pub("Sensors/T1", "x"),
        Pub("sensors", "x"),
        Pub("sensors/t1/x", "x"),
        Pub("sensors/%", "x"),
        Pub("", "x"),
        Pub("sensors/t1", "", "connect"),
        Pub("sensors/t1", "", "subscribe"),
        Pub("sensors/t1", "", "unsubscribe"),
        Pub("sensors/t1", "", "disconnect"),
        Pub("sensors/t1", "x", "Publish"),
    };
    for (const auto& e : cases) {
        auto r = mq.Publish(e);
        EXPECT_FALSE(r.stored) << e.Topic << " " << e.Action;
        // Being ignored is a normal outcome: stored is false and the error stays empty, so a
        // caller can tell it from a database failure.
        EXPECT_FALSE(r.err) << r.err.text();
    }
    EXPECT_EQ(Int("select count(*) from message"), 0);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, BridgeConcurrentPublishersLoseNothing) {
    Init();
    AddTopic("load/t", "alice");
    // One bridge is shared by all the threads, so the calls compete for the same writer.
    auto mq = quro::plugin::bridge::NewBridgeMQ("local").value;
    ASSERT_TRUE(mq);
    constexpr int kThreads = 10, kEach = 10;
    std::atomic<int> stored{0};
    std::vector<std::string> errs;
    std::mutex errMu;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread number times 1000 plus a counter below 10 gives each message its own
                // content, for example 3007 for the eighth message of thread 3. Comparing the
                // number of rows with the number of distinct contents then shows lost and doubled
                // messages separately.
                Element e = Pub("load/t", std::to_string(t * 1000 + i));
                e.ClientID = "dev-" + std::to_string(t);
                auto r = mq->Publish(e);
                if (r.stored) ++stored;
                if (r.err) {
                    // The errors go into a vector shared by the threads, unlike the atomic
                    // counter, so they need the lock. After the joins the main thread can read the
                    // vector without it.
                    std::lock_guard lk(errMu);
                    errs.push_back(r.err.text());
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    // The streamed text is evaluated only when the expectation fails, and then the vector has a
    // first element.
    EXPECT_TRUE(errs.empty()) << errs.front();
    EXPECT_EQ(stored.load(), kThreads * kEach);
    EXPECT_EQ(Int("select count(*) from message"), kThreads * kEach);
    EXPECT_EQ(Int("select count(distinct content) from message"), kThreads * kEach);
}

// A bridge whose writer gives up a lock after 50 ms and retries soon.
std::shared_ptr<quro::plugin::bridge::LocalMQ> QuickBridge() {
    using namespace quro::plugin::bridge;
    StoreWriterOptions o;
    // Waiting 10 ms before the first retry and at most 50 ms later on gives several attempts
    // within the three seconds for which the tests poll the log.
    o.firstRetry = std::chrono::milliseconds(10);
    o.maxRetry = std::chrono::milliseconds(50);
    return std::make_shared<LocalMQ>(std::make_shared<StoreWriter>(std::make_unique<SqliteMessageStore>(50), o));
}

TEST_F(LocalDbTest, BridgeDatabaseFailures) {
    Init();
    AddTopic("sensors/t1", "alice");
    auto mq = QuickBridge();

    // A row that cannot be inserted stays queued and is retried, its cause
    // logged, until it can: nothing is lost.
    Exec("alter table message rename to message_old");
    // Publish returns only when the row is stored, so it runs on a thread of its own. The atomic
    // flag can be read while it runs; r is an ordinary object and is read only after the join.
    std::atomic<bool> returned{false};
    quro::plugin::bridge::PublishResult r;
    std::thread t([&] {
        r = mq->Publish(Pub("sensors/t1", "kept"));
        returned = true;
    });
    // Two log lines mean that a first attempt and at least one retry have failed. The wait ends
    // after 300 rounds of 10 ms, about three seconds, so a writer that does not retry fails the
    // checks below instead of hanging here.
    for (int i = 0; i < 300 && LinesWith("存储消息错误").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The call must still be waiting: returning here would mean that it had reported a result for
    // a row that is not in the table.
    EXPECT_FALSE(returned.load());
    auto failed = LinesWith("存储消息错误");
    ASSERT_GE(failed.size(), 2u);
    EXPECT_TRUE(Contains(failed[0], "\"error\":\"no such table: message\""));
    EXPECT_TRUE(Contains(failed[0], "\"logger\":\"bridge\""));
    Exec("alter table message_old rename to message");
    // The writer's next retry finds the table again, and that is what lets the thread finish.
    t.join();
    EXPECT_TRUE(r.stored);
    EXPECT_FALSE(r.err) << r.err.text();
    // Exactly one row: the failed attempts must not have left copies behind.
    EXPECT_EQ(Int("select count(*) from message where content = 'kept'"), 1);

    // The lookup cannot open the database: not stored, the error goes back.
    NoDataDir();
    // The topic has to be looked up before a row is queued. When that lookup fails there is
    // nothing to retry, so the call returns at once with the cause.
    r = mq->Publish(Pub("sensors/t1", "x"));
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.err.text(), "unable to open database file");
    auto logged = LinesWith("SQLite连接错误");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(Contains(logged[0], "\"level\":\"error\""));
    EXPECT_TRUE(Contains(logged[0], "\"logger\":\"bridge\""));
    EXPECT_TRUE(Contains(logged[0], "\"error\":\"unable to open database file\""));
}

// Another connection holds the write lock: rows wait in the writer, and
// all of them are stored once the lock goes, in the order they came.
TEST_F(LocalDbTest, BridgeWaitsOutALockedDatabaseAndLosesNothing) {
    Init();
    AddTopic("sensors/t1", "alice");
    auto mq = QuickBridge();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(quro::util::DataSource().c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock without changing anything and keeps it until the commit
    // below.
    ASSERT_EQ(sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<int> committed{0};
    for (int i = 0; i < 20; ++i) {
        // PublishAsync only queues the row; stored together with pending says that it was accepted
        // but not yet committed. The callback runs once the row is committed, which makes
        // committed a count of finished rows.
        auto r = mq->PublishAsync(Pub("sensors/t1", std::to_string(i)), [&] { ++committed; });
        EXPECT_TRUE(r.stored && r.pending) << r.err.text();
    }
    // Waits for the first logged failure, which proves that the writer has met the lock and has
    // not merely been too slow to start. The count of zero below means something only after that.
    for (int i = 0; i < 300 && LinesWith("存储消息错误").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(committed.load(), 0);
    auto failed = LinesWith("存储消息错误");
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(Contains(failed[0], "database is locked")) << failed[0];
    sqlite3_exec(holder, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Gives the retries up to five seconds to empty the queue; the counts and the table are
    // compared only afterwards.
    EXPECT_TRUE(mq->writer().Drain(std::chrono::seconds(5)));
    EXPECT_EQ(committed.load(), 20);
    std::string want, got;
    // Gives 0,1,2 and so on up to 19, each followed by a comma. Reading the table by id must give
    // the same text, since ids are handed out in the order of insertion.
    for (int i = 0; i < 20; ++i) want += std::to_string(i) + ",";
    auto db = OpenDB();
    auto rows = db->Query("select content from message order by id");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    for (const auto& row : rows.value()) got += row.Text(0) + ",";
    EXPECT_EQ(got, want);
}

// The checks run on the thread that read a packet use only handles already
// open and never wait for a lock. Another connection's write lock does not
// stop them (the file is in WAL mode, readers go on); a statement that
// meets a lock under NoLockWait fails at once, where it would otherwise wait
// out the busy timeout.
TEST_F(LocalDbTest, ChecksAtOnceNeverWaitForALock) {
    Init();
    AddTopic("alice/room1", "alice");
    quro::plugin::auth::authLocal a;
    auto mq = QuickBridge();
    using quro::plugin::bridge::TopicRegisteredNow;
    EXPECT_EQ(TopicRegisteredNow("alice/room1"), std::nullopt);  // no handle open yet
    // The ordinary check may open a handle, and it leaves one behind that the checks at once can
    // use from here on.
    ASSERT_TRUE(quro::plugin::bridge::TopicRegistered("alice/room1").ok());

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(quro::util::DataSource().c_str(), &holder), SQLITE_OK);
    // The insert stays uncommitted until the end of the test. Readers must go on with the last
    // committed state, so bob/x does not exist for them yet, although its row is already written
    // in this transaction.
    ASSERT_EQ(sqlite3_exec(holder, "begin exclusive; insert into topic(name, username) values('bob/x', 'bob')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TopicRegisteredNow("alice/room1"), std::optional<bool>(true));
    EXPECT_EQ(TopicRegisteredNow("bob/x"), std::optional<bool>(false));  // not committed
    EXPECT_EQ(mq->StoresNow("alice/room1"), std::optional<bool>(true));
    // An answer of false is still an answer: it differs from the empty optional, which says that
    // nothing could be decided without waiting.
    EXPECT_EQ(mq->StoresNow("alice/room2"), std::optional<bool>(false));
    EXPECT_EQ(a.CheckACLNow(quro::plugin::auth::kPub, "cid", "alice", "127.0.0.1", "alice/room1"),
              std::optional<bool>(true));
    {
        auto db = OpenDB();
        // Scoped to this block, so the insert fails at once with the lock error and later
        // statements are not affected.
        quro::util::NoLockWait noWait;
        auto r = db->Exec("insert into topic(name, username) values('carol/x', 'carol')");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "database is locked");
    }
    // One bound over all the calls since t0, so a single one that waited for the lock would be
    // enough to break it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    sqlite3_exec(holder, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The same question was answered with false before the commit; that answer may not be given
    // again once the row exists.
    EXPECT_EQ(TopicRegisteredNow("bob/x"), std::optional<bool>(true));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LocalDbTest, BridgeSelection) {
    struct {
        const char* name;
        bool want;
    } const cases[] = {{"local", true}, {"Local", false}, {"", false}, {"local ", false}};
    // The name has to match exactly: other letter case, an empty name or a trailing blank gives no
    // bridge.
    for (const auto& c : cases) EXPECT_EQ(quro::plugin::bridge::NewBridgeMQ(c.name).value != nullptr, c.want) << c.name;

    NoDataDir();
    // A failed start yields no bridge but a failure that names the logger and message to report,
    // so the caller can stop the start with the right log entry.
    auto made = quro::plugin::bridge::InitLocal();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.value, nullptr);
    EXPECT_EQ(made.failure->logger, "bridge");
    EXPECT_EQ(made.failure->msg, "SQLite连接错误");
}

// ---- long-lived handles ----

// A connection of its own, as the sqlite3 command line or another process
// would have: nothing of the pool is shared with it.
class Outsider {
public:
    explicit Outsider(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // The pool's own connections write as well, so a statement made here may meet their lock;
        // it then waits up to five seconds instead of failing.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Outsider() { sqlite3_close(db_); }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        // SQLite allocates the error text and the caller has to free it; freeing a null pointer,
        // as after success, does nothing.
        sqlite3_free(err);
    }
    // Left public because one test passes the raw handle to the checkpoint function.
    sqlite3* db_ = nullptr;
};

TEST_F(LocalDbTest, ChecksSeeWhatAnotherConnectionChangedAndOpenNothingPerCall) {
    Init();
    quro::plugin::auth::authLocal a;
    quro::plugin::bridge::LocalMQ mq;
    Outsider other((dir_ / "data" / "quro.db").string());
    auto& pool = quro::util::Handles();

    // Warm: every kind of check has run once on the pool's handle.
    EXPECT_FALSE(a.CheckConnect("cid", "alice", "pw"));
    EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_FALSE(mq.Publish(Pub("alice/room1", "x")).stored);
    const uint64_t opened = pool.stats().opened;

    // The steps build on each other, so their order matters. The step that only selects changes
    // nothing: it tries the new password on the state that the step before has left, after the old
    // one was refused.
    struct Step {
        const char* change;  // made through the other connection
        const char* user;
        const char* password;
        bool connect;
        bool acl;     // alice may use alice/room1
        bool stored;  // a publication to alice/room1 is stored
    } const steps[] = {
        // clang-format off
        {"insert into user(username,password) values('alice','" "%PW%" "')", "alice", "pw", true, false, false},
        {"update user set password='" "%PW2%" "' where username='alice'", "alice", "pw", false, false, false},
        {"select 1", "alice", "new", true, false, false},
        {"insert into topic(name,username) values('alice/room1','alice')", "alice", "new", true, true, true},
        {"delete from topic where name='alice/room1'", "alice", "new", true, false, false},
        {"delete from user where username='alice'", "alice", "new", false, false, false},
        // clang-format on
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.change);
        std::string sql = st.change;
        // The digests are computed at run time, so the statements carry marks that are replaced
        // here. The mark %PW% does not occur within %PW2%, so each statement is changed by its own
        // mark alone.
        for (auto [from, pw] : {std::pair{"%PW%", "pw"}, std::pair{"%PW2%", "new"}})
            if (auto at = sql.find(from); at != std::string::npos) sql.replace(at, std::strlen(from), Pwd(pw));
        other.Exec(sql);
        EXPECT_EQ(a.CheckConnect("cid", st.user, st.password), st.connect);
        EXPECT_EQ(a.CheckACL("2", "cid", "alice", "", "alice/room1"), st.acl);
        EXPECT_EQ(mq.Publish(Pub("alice/room1", "x")).stored, st.stored);
    }
    // Two hundred further logins make an open per call plain to see: the counter must still stand
    // where it stood after the warm-up.
    for (int i = 0; i < 200; ++i) a.CheckConnect("cid", "quro", "wexhalm");
    EXPECT_EQ(pool.stats().opened, opened);  // the same handle all along
    // Of the six steps just one has alice/room1 registered, so one publication was stored, and the
    // one sent during the warm-up was not.
    EXPECT_EQ(Int("select count(*) from message"), 1);
    EXPECT_TRUE(Lines().empty());
}

// Answers are remembered on the pooled handle; each check is preceded by
// the same check twice (so that its answer is remembered), then a change
// through another connection, which the very next check sees. The message
// store commits all along, and the cache keeps being used between changes.
TEST_F(LocalDbTest, RememberedAnswersNeverOutliveAChangeMadeElsewhere) {
    Init();
    AddTopic("busy/t", "bob");
    quro::plugin::auth::authLocal a;
    quro::plugin::bridge::LocalMQ mq;
    Outsider other((dir_ / "data" / "quro.db").string());
    auto& pool = quro::util::Handles();

    std::atomic<bool> stop{false};
    std::atomic<int> stored{0};
    std::thread store([&] {  // store commits while the checks run
        // The deadline ends the thread after twenty seconds even if stop is not set by then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < until)
            if (mq.Publish(Pub("busy/t", "x")).stored) ++stored;
    });
    // The three questions depend on different data: acl on a topic and its owner, registered on
    // the topic alone, connect on the user's row. Handing alice/room1 over to bob therefore ends
    // acl but leaves registered true.
    auto acl = [&] { return a.CheckACL("2", "cid", "alice", "", "alice/room1"); };
    auto registered = [&] { return mq.Publish(Pub("alice/room1", "x")).stored; };
    auto connect = [&] { return a.CheckConnect("cid", "alice", "pw"); };

    struct Step {
        std::string change;  // made through the other connection
        bool acl, registered, connect;
    } const steps[] = {
        {"insert into topic(name,username) values('alice/room1','alice')", true, true, false},
        {"insert into user(username,password) values('alice','" + Pwd("pw") + "')", true, true, true},
        {"update topic set username='bob' where name='alice/room1'", false, true, true},
        {"update topic set username='alice' where name='alice/room1'", true, true, true},
        {"update user set password='" + Pwd("new") + "' where username='alice'", true, true, false},
        {"delete from topic where name='alice/room1'", false, false, false},
        {"begin; insert into topic(name,username) values('alice/room1','alice'); commit", true, true, false},
        // Without its triggers the change count no longer follows: nothing is remembered.
        {"drop trigger local_change_topic_delete", true, true, false},
        {"delete from topic where name='alice/room1'", false, false, false},
        {"insert into topic(name,username) values('alice/room1','alice')", true, true, false},
        // A table renamed away and back: lookups fail meanwhile, then answer again.
        {"begin; alter table topic rename to gone; alter table gone rename to topic; commit", true, true, false},
        {"delete from topic where name='alice/room1'", false, false, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.change);
        for (int i = 0; i < 2; ++i) {
            acl();
            registered();
        }
        other.Exec(st.change);
        EXPECT_EQ(acl(), st.acl);
        // This publishes as well as asks, so the table message also changes between the steps, in
        // addition to the commits of the other thread.
        EXPECT_EQ(registered(), st.registered);
        EXPECT_EQ(connect(), st.connect);
    }
    // Set before the join, since the thread would otherwise go on until its deadline.
    stop = true;
    store.join();
    // Without at least one stored message, no commit would have run alongside the checks and the
    // test would have shown nothing about them.
    EXPECT_GT(stored.load(), 0);
    EXPECT_TRUE(Lines().empty());
    (void)pool;
}

TEST_F(LocalDbTest, RememberedAnswersAreBoundedAndUsedWhileTheStoreCommits) {
    Init();
    AddTopic("busy/t", "bob");
    AddTopic("alice/room1", "alice");
    quro::plugin::auth::authLocal a;
    quro::plugin::bridge::LocalMQ mq;
    auto& pool = quro::util::Handles();
    constexpr size_t kMax = quro::util::DbPool::kMaxRemembered;

    EXPECT_TRUE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_EQ(pool.stats().remembered, 1u);
    // A stored message is a commit, but not a change to user or topic.
    EXPECT_TRUE(mq.Publish(Pub("busy/t", "x")).stored);
    EXPECT_TRUE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
    EXPECT_EQ(pool.stats().remembered, 2u);  // the ACL answer and busy/t, both kept

    // Ten more different topics than the limit, so older answers have to make way. The size is
    // checked after each call, not just at the end, because a brief overshoot would count too.
    for (size_t i = 0; i < kMax + 10; ++i) {
        EXPECT_FALSE(a.CheckACL("2", "cid", "alice", "", "x/" + std::to_string(i)));
        EXPECT_LE(pool.stats().remembered, kMax);
    }
    EXPECT_GT(pool.stats().remembered, 0u);
    // Right whether the first answer was still remembered or had to be looked up again.
    EXPECT_TRUE(a.CheckACL("2", "cid", "alice", "", "alice/room1"));
}

TEST_F(LocalDbTest, HandleIsReopenedAfterAnError) {
    Init();
    AddUser("alice", "pw");
    AddTopic("alice/room1", "alice");
    quro::plugin::auth::authLocal a;
    quro::plugin::bridge::LocalMQ mq;
    auto& pool = quro::util::Handles();
    // Opens the pool's handle and also gets the replacement of alice's older digest out of the
    // way, so the counter read next is a steady starting point.
    ASSERT_TRUE(a.CheckConnect("cid", "alice", "pw"));
    const uint64_t opened = pool.stats().opened;

    struct {
        const char* table;
        std::function<bool()> check;
    } const cases[] = {
        {"user", [&] { return a.CheckConnect("cid", "alice", "pw"); }},
        {"topic", [&] { return a.CheckACL("1", "cid", "alice", "", "alice/room1"); }},
        {"topic", [&] { return mq.Publish(Pub("alice/room1", "x")).stored; }},
    };
    uint64_t want = opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Exec runs on a connection that the pool does not count, so renaming the table changes
        // neither opened nor idle; the differences measured below come from the checks alone.
        Exec(std::string("alter table ") + c.table + " rename to gone");
        EXPECT_FALSE(c.check());
        EXPECT_EQ(pool.stats().idle, 0u);  // the failed handle was closed, not kept
        Exec(std::string("alter table gone rename to ") + c.table);
        EXPECT_TRUE(c.check());  // on a fresh handle
        // One new handle for each failure: after three cases the counter is three above its
        // starting value. Opening a handle per call, or keeping the failed one, would both miss
        // this number.
        EXPECT_EQ(pool.stats().opened, ++want);
        EXPECT_EQ(pool.stats().idle, 1u);
    }
}

TEST_F(LocalDbTest, AReaderDoesNotHoldUpTheWriter) {
    Init();
    AddTopic("sensors/t1", "alice");
    quro::plugin::bridge::LocalMQ mq;
    quro::plugin::auth::authLocal a;
    // A reader in the middle of a read transaction (a listing being read).
    Outsider reader((dir_ / "data" / "quro.db").string());
    // A plain BEGIN takes no lock and no snapshot yet; the select that follows is what starts the
    // read transaction.
    reader.Exec("begin");
    reader.Exec("select count(*) from message");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = mq.Publish(Pub("sensors/t1", "x"));
    EXPECT_TRUE(r.stored) << r.err.text();
    EXPECT_TRUE(a.CheckConnect("cid", "quro", "wexhalm"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The reader has to let go of its own snapshot first, or the checkpoint below would be held up
    // by itself.
    reader.Exec("commit");
    // No statement of the pool holds a read transaction open between calls:
    // another connection can checkpoint the whole log.
    int logFrames = -1, checkpointed = -1;
    // A truncating checkpoint succeeds only if no connection still reads from the log. SQLITE_OK
    // therefore shows that the pool's idle handles hold no snapshot, which would otherwise keep
    // the log from being reset.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader.db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed),
              SQLITE_OK)
        << sqlite3_errmsg(reader.db_);
    EXPECT_EQ(Int("select count(*) from message"), 1);
}

// ---- table message at scale ----

// The store writer adds the counts of a batch itself, with triggers off on
// its handle, only while the count triggers are the only ones there: a
// trigger of the user's own keeps firing for every stored row.
TEST_F(LocalDbTest, StoreWriterCountsItsBatchesAndLeavesOtherTriggersFiring) {
    Init();
    AddTopic("a/t", "bob");
    AddTopic("a/u", "bob");
    auto mq = QuickBridge();
    // Publishes n rows and waits until they are committed. Every third goes to a/u, every fifth
    // has no user name, and the rest alternate between bob for odd numbers and carol for even
    // ones, so one batch contains several pairs of user and topic.
    auto publish = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Element e = Pub(i % 3 == 0 ? "a/u" : "a/t", std::to_string(i));
            e.Username = i % 5 == 0 ? "" : i % 2 ? "bob" : "carol";
            auto r = mq->PublishAsync(e, [] {});
            ASSERT_TRUE(r.pending) << r.err.text();
        }
        ASSERT_TRUE(mq->writer().Drain(std::chrono::seconds(5)));
    };
    // Compares both ways. The left join finds pairs whose count is wrong or missing, where IS NOT
    // treats a missing count as a difference instead of dropping the row; comparing the number of
    // pairs then finds counts that belong to no message.
    auto countsAgree = [&] {
        EXPECT_EQ(Int("select count(*) from (select username u,topic_name t,count(*) c from message group by 1,2) g "
                      "left join message_count k on k.username=g.u and k.topic_name=g.t where k.n is not g.c"),
                  0);
        EXPECT_EQ(Int("select count(*) from message_count"),
                  Int("select count(*) from (select 1 from message group by username,topic_name)"));
    };
    publish(500);
    countsAgree();
    // Needs both no user name and a/u, so i must be a multiple of 15: 0, 15 and so on up to 495,
    // which makes 34.
    EXPECT_EQ(Int("select n from message_count where username='' and topic_name='a/u'"), 34);
    // Batches of every size keep the rows in the order they came, each
    // value in its own column.
    std::string order;
    for (int i = 0; i < 500; ++i) order += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(Text("select group_concat(content) from (select content from message order by id)"), order);
    // The topic was chosen from the number that is also the content, so it can be worked out again
    // from the stored text. A value bound to the wrong column or row lowers the count below 500.
    EXPECT_EQ(Int("select count(*) from message where device_id='dev-1' and timestamp=1700000123 and "
                  "topic_name=(case when cast(content as integer)%3=0 then 'a/u' else 'a/t' end)"),
              500);

    Exec("create table audit(content text)");
    // A trigger of the user's own on message. From here on the writer may not switch triggers off,
    // or the audit table would stay empty; the counts must stay right all the same.
    Exec("create trigger mine after insert on message begin insert into audit values(new.content); end");
    publish(40);
    EXPECT_EQ(Int("select count(*) from audit"), 40);
    countsAgree();

    Exec("drop trigger mine");
    publish(40);
    // With its trigger dropped, the audit table keeps its 40 rows while the messages go on to 500
    // + 40 + 40 = 580.
    EXPECT_EQ(Int("select count(*) from audit"), 40);
    EXPECT_EQ(Int("select count(*) from message"), 580);
    countsAgree();
}

// The writer's handle holds the log's frames of a transaction and writes
// them together. Whatever the sizes (one row, spills of a tiny page cache in
// the middle of a transaction, transactions of several MiB) every reader
// sees whole transactions, and the file stays sound.
TEST_F(LocalDbTest, BatchWriterHandleKeepsTheFileSoundForEveryReader) {
    Init();
    // With every commit synced, as the store writer runs it, and without
    // any sync: either way the frames are out before other connections can
    // learn of them.
    for (const char* sync : {"FULL", "OFF"}) {
        SCOPED_TRACE(sync);
        Exec("drop table if exists t");
        Exec("create table t(id integer primary key, batch integer, b blob)");
        std::optional<quro::util::Db> w;
        {
            auto opened = OpenDB(quro::util::OpenMode::kBatchWriter);
            ASSERT_TRUE(opened.ok()) << opened.error().text();
            w = std::move(opened).value();
        }
        // Eight pages are far fewer than one transaction changes, so SQLite has to write pages to
        // the log before the commit. A reader must not take these for committed ones.
        ASSERT_TRUE(w->Exec("PRAGMA cache_size=8").ok());
        ASSERT_TRUE(w->Exec(std::string("PRAGMA synchronous=") + sync).ok());

        std::atomic<bool> stop{false};
        std::atomic<int> torn{0}, failed{0}, reads{0};
        std::thread reader([&] {
            // The reader has an ordinary connection of its own and asks all the time while the
            // writer works. Any failed query counts, not just wrong results.
            auto db = OpenDB();
            if (!db.ok()) {
                ++failed;
                return;
            }
            while (!stop) {
                auto rows = db->Query("select batch, count(*), sum(length(b) > 0) from t group by batch");
                if (!rows.ok()) {
                    ++failed;
                    continue;
                }
                // Batch b consists of (b % 7 + 1) * 23 rows, each with a blob that is not empty.
                // Any other number for a batch means that the reader saw part of a transaction; a
                // blob that reads as empty means a damaged row.
                for (const auto& r : rows.value())
                    if (r.Int64(1) != (r.Int64(0) % 7 + 1) * 23 || r.Int64(2) != r.Int64(1)) ++torn;
                ++reads;
            }
        });
        // A fixed seed gives the same blob sizes, from 1 to 4000 bytes, on every run, so a failure
        // can be repeated. The multiplication wraps in 32 bits, which is well defined for unsigned
        // numbers.
        uint32_t seed = 12345;
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 4000; };
        for (int batch = 0; batch < 60; ++batch) {
            ASSERT_TRUE(w->Exec("BEGIN IMMEDIATE").ok());
            // Gives 23 rows for batch 0, 161 for batch 6 and 23 again for batch 7, so small and
            // large transactions alternate.
            const int n = (batch % 7 + 1) * 23;
            // Batch 30 alone is over 4 MiB.
            for (int i = 0; i < n; ++i) {
                std::string blob(batch == 30 ? 40000 : 1 + next(), static_cast<char>('a' + i % 26));
                auto r = w->Exec("insert into t(batch,b) values(?,?)", batch, quro::util::Blob{blob});
                ASSERT_TRUE(r.ok()) << r.error().text();
            }
            ASSERT_TRUE(w->Exec("COMMIT").ok());
            // After batches 19, 39 and 59 the log is copied into the database and the next
            // transaction writes from its beginning again, so the writer also has to cope with a
            // log that starts over.
            if (batch % 20 == 19) {
                ASSERT_TRUE(w->Exec("PRAGMA wal_checkpoint(RESTART)").ok());
            }
        }
        stop = true;
        reader.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
        // Each seven batches hold 28 * 23 = 644 rows. Sixty batches are eight such groups plus
        // four batches with 230 rows, 5382 in all.
        int64_t want = 0;
        for (int batch = 0; batch < 60; ++batch) want += (batch % 7 + 1) * 23;
        EXPECT_EQ(Int("select count(*) from t"), want);
        EXPECT_EQ(Int("select count(*) from t where batch=30 and length(b)=40000"), (30 % 7 + 1) * 23);
        // Another connection takes everything over into the database file.
        w.reset();
        // The first column of the checkpoint's result is its busy flag; 0 says that nothing
        // blocked it.
        EXPECT_EQ(Int("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
        EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(Int("select count(*) from t"), want);
    }
}

TEST_F(LocalDbTest, MessageCountsAgreeWithCountingTheRows) {
    Init();
    Outsider other((dir_ / "data" / "quro.db").string());
    // Whoever writes, the counts follow: inserts, updates, deletes, NULLs,
    // numbers and letter case.
    other.Exec(
        "insert into message(username,topic_name) values ('a','t'),('a','t'),('a',null),('b','t'),(null,'t'),"
        "('a',1),('a','1'),('a','T'),('A','t'),('',''),('a',x'00'),(7,'t')");
    other.Exec("update message set topic_name='u' where id=1");
    other.Exec("update message set username='c' where id=4");
    other.Exec("update message set username=null where id=11");
    other.Exec("delete from message where id=2");
    other.Exec("insert into message(username,topic_name) values ('c','t')");
    // Asks each question twice, once by counting the rows and once through the kept counts, and
    // demands the same number. User z has no rows at all, where both have to say 0 and not return
    // an empty result.
    auto compare = [&](const char* when) {
        SCOPED_TRACE(when);
        auto db = OpenDB();
        ASSERT_TRUE(db.ok());
        const char* users[] = {"a", "b", "c", "A", "", "7", "z"};
        for (const char* u : users) {
            auto direct = db->Prepare("select count(*) from message where username = ?");
            auto counted = db->Prepare(quro::util::kCountMessagesOfUser);
            ASSERT_TRUE(direct.ok() && counted.ok());
            ASSERT_FALSE(direct->BindAll(u) || counted->BindAll(u));
            auto directRow = direct->QueryRow();
            auto countedRow = counted->QueryRow();
            ASSERT_TRUE(directRow.ok() && countedRow.ok() && directRow.value() && countedRow.value());
            EXPECT_EQ(countedRow.value()->Int64(0), directRow.value()->Int64(0)) << "user " << u;
            for (int kind = 0; kind < 5; ++kind) {
                auto d = db->Prepare("select count(*) from message where username = ? and topic_name = ? ");
                auto c = db->Prepare(quro::util::kCountMessagesOfUserTopic);
                ASSERT_TRUE(d.ok() && c.ok());
                // The two starting values differ, so a query that did not run cannot look like
                // agreement.
                int64_t got[2] = {-1, -2};
                int at = 0;
                for (auto* st : {&d.value(), &c.value()}) {
                    ASSERT_FALSE(st->Bind(1, std::string_view(u)));
                    // The same value is bound to both statements. The number 1 must find the topic
                    // stored as text, and NULL must find nothing, since an equality with NULL is
                    // not true even for the row whose topic is NULL.
                    quro::Error err = kind == 0   ? st->Bind(2, std::string_view("t"))
                                      : kind == 1 ? st->Bind(2, int64_t{1})
                                      : kind == 2 ? st->BindNull(2)
                                      : kind == 3 ? st->Bind(2, std::string_view(""))
                                                  : st->Bind(2, std::string_view("u"));
                    ASSERT_FALSE(err);
                    auto row = st->QueryRow();
                    ASSERT_TRUE(row.ok() && row.value());
                    got[at++] = row.value()->Int64(0);
                }
                EXPECT_EQ(got[1], got[0]) << "user " << u << " topic kind " << kind;
            }
        }
    };
    compare("kept by the triggers");
    // A database whose counts went missing (an older file, a dropped
    // trigger) gets them rebuilt at start.
    other.Exec(
        "drop trigger message_count_insert; delete from message_count; "
        "insert into message(username,topic_name) values ('a','t')");
    EXPECT_FALSE(quro::util::initLocalData().has_value());
    compare("rebuilt at start");
    other.Exec("delete from message");
    compare("all deleted");
    // A pair whose last message goes loses its row in message_count too; it does not stay behind
    // with a count of 0.
    EXPECT_EQ(Int("select count(*) from message_count"), 0);
}

TEST_F(LocalDbTest, RetentionDeletesOnlyOldRowsInBatches) {
    Init();
    Outsider other((dir_ / "data" / "quro.db").string());
    // 1234 old rows (timestamps 1000..2233) and 100 new ones (5000..5099),
    // interleaved by id.
    other.Exec(
        "with recursive i(x) as (select 0 union all select x+1 from i where x < 1333) "
        "insert into message(username,topic_name,content,timestamp) "
        "select 'u','t',x, case when x % 13 = 12 and x < 1300 then 5000 + x / 13 "
        "when x >= 1300 then 5000 + x - 1300 + 100 else 1000 + x end from i");
    // Below 1300, each x with x % 13 = 12 gives a new row, 100 in all with timestamps 5000 to
    // 5099; x from 1300 to 1333 gives 34 more, from 5100 to 5133. That makes 134 new rows and 1200
    // old ones. The figures are read from the table so that the checks below follow the statement.
    const int64_t old = Int("select count(*) from message where timestamp < 3000");
    const int64_t fresh = Int("select count(*) from message where timestamp >= 3000");
    ASSERT_GT(old, 1000);

    // Stopped after two batches: two batches gone.
    int calls = 0;
    // The callback is asked before each batch and stops the work by returning true. It returns
    // false twice and true on the third call, so two batches of 100 rows are deleted.
    auto r = quro::util::deleteMessagesBefore(3000, 100, std::chrono::milliseconds(0), [&] { return ++calls > 2; });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), 200);
    EXPECT_EQ(Int("select count(*) from message where timestamp < 3000"), old - 200);

    calls = 0;
    // This callback does not stop the work and only counts how often it is asked.
    r = quro::util::deleteMessagesBefore(3000, 100, std::chrono::milliseconds(0), [&] { return ++calls < 0; });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), old - 200);
    // After the first 200, 1000 old rows remain: ten full batches and an eleventh round that finds
    // nothing more, so eleven questions.
    EXPECT_EQ(calls, static_cast<int>((old - 200) / 100 + 1));  // one check before each batch
    EXPECT_EQ(Int("select count(*) from message where timestamp < 3000"), 0);
    EXPECT_EQ(Int("select count(*) from message"), fresh);
    // Deleting in batches goes through the counts as well, so they must agree with the rows that
    // are left.
    EXPECT_EQ(Int("select n from message_count where username='u'"), fresh);

    // The background task: off by default, else a pass at start.
    quro::util::RetentionOptions off;
    auto none = quro::util::StartRetention(off);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), nullptr);
    // With retention off, the index that serves the search by age is not created, so databases
    // that keep everything do not pay for it.
    EXPECT_EQ(Int("select count(*) from sqlite_master where name='message_timestamp'"), 0);

    quro::util::RetentionOptions on;
    on.days = 1;
    on.batch = 7;
    on.pause = std::chrono::milliseconds(0);
    // One day is 86400 seconds, so the limit comes out at exactly 5050. With 7 rows to a batch,
    // the 50 rows from 5000 to 5049 take eight batches.
    on.now = [] { return int64_t{5050} + 86400; };  // older than 5050 goes
    auto task = quro::util::StartRetention(on);
    ASSERT_TRUE(task.ok()) << task.error().text();
    ASSERT_NE(task.value(), nullptr);
    // Waits up to five seconds for the first pass, which runs in the background. The check below
    // then demands exactly one pass, so the task must not start over at once.
    for (int i = 0; i < 500 && task.value()->passes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(task.value()->passes(), 1u);
    // Letting go of the task ends it before the table is examined, so no further pass can change
    // the numbers.
    task.value().reset();
    // The row stamped exactly 5050 is still there: only rows strictly older than the limit are
    // deleted.
    EXPECT_EQ(Int("select min(timestamp) from message"), 5050);
    EXPECT_EQ(Int("select count(*) from sqlite_master where name='message_timestamp'"), 1);
    auto logged = LinesWith("删除过期消息");
    ASSERT_EQ(logged.size(), 1u);
    // 134 new rows less the 84 that remain gives 50, and the single log line must report that
    // total for the whole pass, not for its last batch.
    EXPECT_TRUE(Contains(logged[0], "\"deleted\":" + std::to_string(fresh - Int("select count(*) from message"))))
        << logged[0];
}

}  // namespace
