// The PostgreSQL layer: the translation of our SQLite statements, and
// statements, bindings and rows against a real server started for the test
// (PostgreSQL 15 from Debian's packages; as the user postgres when run as
// root, which the server refuses to run as).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plugin/bridge/pg_store.hpp"
#include "util/message_table.hpp"
#include "util/pg.hpp"

namespace quro::util::pg {
namespace {

namespace fs = std::filesystem;

TEST(PgTranslate, OurStatementsInPostgresForm) {
    struct Case {
        const char* sqlite;
        const char* pg;
    };
    // Each ? becomes $1, $2 and so on across the whole statement, so two rows of two values end at
    // $4. user is a reserved word in PostgreSQL and gets quotes as a whole word only: usernames
    // and an already quoted "user" stay as they are, and so does everything inside a string.
    // Inserts into user and topic ask for the new id, those into message and message_count do not;
    // insert or ignore becomes on conflict do nothing, and like becomes ilike to go on ignoring
    // case.
    const Case cases[] = {
        {"select 1 from user where username = ? and password = ? limit 1",
         "select 1 from \"user\" where username = $1 and password = $2 limit 1"},
        {"insert or ignore into user(username,password) values(?,?)",
         "insert into \"user\"(username,password) values($1,$2) on conflict do nothing returning id"},
        {"insert into topic(name,username,description) values (?,?,?)",
         "insert into topic(name,username,description) values ($1,$2,$3) returning id"},
        {"insert into message_count(username,topic_name,n) values(?,?,?)",
         "insert into message_count(username,topic_name,n) values($1,$2,$3)"},
        {"insert into message( username,content ) values(?,?),(?,?)",
         "insert into message( username,content ) values($1,$2),($3,$4)"},
        {"delete from message where username = (select username from user where user.id = ?)",
         "delete from message where username = (select username from \"user\" where \"user\".id = $1)"},
        {"select 1 from topic where username = ? and name like ? escape '\\' limit 1",
         "select 1 from topic where username = $1 and name ilike $2 escape '\\' limit 1"},
        {"select ifnull(topic_name,'?') from message where content = 'user ? like'",
         "select coalesce(topic_name,'?') from message where content = 'user ? like'"},
        {"select \"user\".id, 'it''s ?' from user where usernames = ?",
         "select \"user\".id, 'it''s ?' from \"user\" where usernames = $1"},
        {"BEGIN IMMEDIATE", "BEGIN"},
        {"UPDATE user SET password = ? WHERE username = ? ", "UPDATE \"user\" SET password = $1 WHERE username = $2"},
    };
    for (const Case& c : cases) EXPECT_EQ(Translate(c.sqlite), c.pg) << c.sqlite;
}

// A server of its own in a temporary directory, reached through a Unix
// socket there only.
class PgServer {
public:
    // Failures are kept in why_ instead of thrown, and SetUp turns them into skipped tests. The
    // order matters: directory, owner, initdb, start, and only then the stop and restart commands
    // and conninfo, which stay empty if an earlier step failed.
    PgServer() {
        const char* bin = "/usr/lib/postgresql/15/bin";
        if (!fs::exists(fs::path(bin) / "postgres")) {
            why_ = "PostgreSQL 15 is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        char tmpl[] = "/tmp/quro-pg-XXXXXX";
        if (!mkdtemp(tmpl)) {
            why_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
        std::string as;
        if (geteuid() == 0) {
            as = "runuser -u postgres -- ";
            // mkdtemp makes the directory for its owner alone, here root, and initdb runs as
            // postgres.
            if (std::system(("chown postgres " + dir_).c_str()) != 0) {
                why_ = "cannot hand the directory to the user postgres";
                return;
            }
        }
        // trust lets quro connect without a password; UTF8 is given so that the encoding does not
        // depend on the locale of the machine.
        const std::string init =
            as + bin + "/initdb -D " + dir_ + "/data -U quro -A trust -E UTF8 --no-sync >" + dir_ + "/initdb.log 2>&1";
        // -w waits until the server takes connections, so the tests need no wait of their own. The
        // empty listen_addresses turns TCP off, and -k puts the socket into the directory.
        const std::string start = as + bin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -o \"-k " +
                                  dir_ + " -c listen_addresses= -c fsync=off\" start >/dev/null 2>&1";
        if (std::system(init.c_str()) != 0 || std::system(start.c_str()) != 0) {
            why_ = "the server did not start: see " + dir_;
            return;
        }
        stop_ = as + bin + "/pg_ctl -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1";
        // pg_ctl restart uses the options of the last start again, so the socket stays in the same
        // place and conninfo stays good.
        restart_ = as + bin + "/pg_ctl -D " + dir_ + "/data -m immediate -w restart >/dev/null 2>&1";
        // libpq takes a host that begins with a slash as the directory of a Unix socket; the port
        // is part of the socket's file name.
        conninfo_ = "host=" + dir_ + " port=5432 user=quro dbname=postgres";
    }
    ~PgServer() {
        if (!stop_.empty()) (void)std::system(stop_.c_str());
        // After a failure the directory stays, for its logs.
        if (!dir_.empty() && why_.empty()) fs::remove_all(dir_);
    }
    const std::string& why() const { return why_; }
    // Ends every session at once, as a crash would, and starts again.
    bool restart() const { return std::system(restart_.c_str()) == 0; }
    const std::string& conninfo() const { return conninfo_; }

private:
    std::string dir_, why_, stop_, restart_, conninfo_;
};

// One server serves the whole suite; each test opens its own connection and finds new tables, so
// ids begin at 1 again.
class PgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PgServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->why().empty()) GTEST_SKIP() << server_->why();
        auto c = Conn::Open(server_->conninfo());
        ASSERT_TRUE(c.ok()) << c.error().text();
        db_ = std::move(c).value();
        // Script gives an Error, true when something failed, hence ASSERT_FALSE. Dropping message
        // also drops the triggers InitTables may have put on it in an earlier test.
        ASSERT_FALSE(
            db_.Script("drop table if exists \"user\", message;"
                       "create table \"user\"(id bigint generated by default as identity primary key,"
                       " username text not null unique, password text);"
                       "create table message(id bigint generated by default as identity primary key,"
                       " username text, topic_name text, content bytea, timestamp bigint)"));
    }
    static PgServer* server_;
    Conn db_;
};
PgServer* PgTest::server_ = nullptr;

TEST_F(PgTest, InsertsGiveTheirIdAndIgnoredOnesChangeNothing) {
    auto a = db_.Exec("insert into user (username, password) values (?,?)", "alice", "x");
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto b = db_.Exec("insert or ignore into user(username,password) values(?,?)", "bob", "y");
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->rowsAffected, 1);
    // The id comes from the "returning id" added in translation; in a new table alice has 1 and
    // bob 2.
    EXPECT_EQ(b->lastInsertId, a->lastInsertId + 1);
    auto again = db_.Exec("insert or ignore into user(username,password) values(?,?)", "bob", "z");
    ASSERT_TRUE(again.ok()) << again.error().text();
    // The conflict is no error, only nothing inserted, where the plain insert below fails on the
    // same unique column.
    EXPECT_EQ(again->rowsAffected, 0);

    auto dup = db_.Exec("insert into user (username, password) values (?,?)", "alice", "x");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().text().find("duplicate key"), std::string::npos) << dup.error().text();

    auto upd = db_.Exec("UPDATE user SET password = ? WHERE username = ? ", "new", "bob");
    ASSERT_TRUE(upd.ok()) << upd.error().text();
    EXPECT_EQ(upd->rowsAffected, 1);
    auto row = db_.QueryRow("select password from user where username = ?", "bob");
    ASSERT_TRUE(row.ok() && row.value());
    EXPECT_EQ(row.value()->Text(0), "new");
}

TEST_F(PgTest, PayloadBytesTextNullsAndNumbersComeBackAsStored) {
    // The length is given because a string made from the literal alone would end at the NUL. The
    // bytes after b are not valid UTF-8, which a text column would refuse.
    const std::string payload("a\0b\xff\xfe\x80 end", 10);
    const std::string topic = "dev/\xe6\xb8\xa9\xe5\xba\xa6/1";  // UTF-8
    auto st = db_.Prepare("insert into message( username,topic_name,content,timestamp ) values(?,?,?,?)");
    ASSERT_TRUE(st.ok()) << st.error().text();
    // 2^53 + 1 with a minus: the first whole number that a double cannot hold, so a way through
    // floating point would change it.
    ASSERT_FALSE(st->BindAll("alice", topic, payload, int64_t{-9007199254740993}));
    ASSERT_TRUE(st->Exec().ok());
    // The same statement again after Reset: unbound parameters are NULL.
    st->Reset();
    // An empty view has a null data pointer, yet it has to be stored as an empty value, not as
    // NULL.
    ASSERT_FALSE(st->Bind(3, std::string_view()));
    ASSERT_TRUE(st->Exec().ok());

    auto rows =
        db_.Query("select username,topic_name,content,timestamp from message order by id limit ? offset ?", 10, 0);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    const Row& r = rows->front();
    EXPECT_EQ(r.Text(0), "alice");
    EXPECT_EQ(r.Text(1), topic);
    EXPECT_EQ(r.Text(2), payload);
    EXPECT_EQ(r.Int64(3), -9007199254740993);
    EXPECT_EQ(r.Text(3), "-9007199254740993");
    const Row& empty = rows->back();
    EXPECT_TRUE(empty.IsNull(0));
    EXPECT_EQ(empty.Text(0), "");
    EXPECT_FALSE(empty.IsNull(2));  // '' is not NULL
    EXPECT_EQ(empty.Text(2), "");
    EXPECT_TRUE(empty.IsNull(9));  // past the last column

    auto n = db_.QueryRow("select count(*) as nums from message where username = ?", "alice");
    ASSERT_TRUE(n.ok() && n.value());
    EXPECT_EQ(n.value()->Int64(0), 1);
}

TEST_F(PgTest, LikeIgnoresCaseAsOnSqliteAndKeepsItsEscape) {
    ASSERT_TRUE(db_.Exec("insert into message( username,topic_name ) values(?,?)", "u", "Home/Room_1").ok());
    struct Case {
        const char* pattern;
        bool match;
    };
    // Escaped, _ matches only itself; unescaped, it stands for any one character and so matches
    // too. X is an ordinary character and does not match the stored _.
    const Case cases[] = {{"home/room\\_1", true}, {"HOME/%", true}, {"home/roomX1", false}, {"home/room_1", true}};
    for (const Case& c : cases) {
        auto row = db_.QueryRow("select 1 from message where username = ? and topic_name like ? escape '\\' limit 1",
                                "u", c.pattern);
        ASSERT_TRUE(row.ok()) << row.error().text();
        EXPECT_EQ(row.value().has_value(), c.match) << c.pattern;
    }
}

TEST_F(PgTest, ErrorsAreReportedNotThrown) {
    // The server looks the tables up while preparing, so the error comes here and not at Query.
    auto bad = db_.Prepare("select nothing from nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("nowhere"), std::string::npos) << bad.error().text();

    auto st = db_.Prepare("select 1 from user where id = ?");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Bind(2, 1));  // past the last parameter
    // Bind takes the text for the bigint parameter; it is the server that refuses it, when the
    // query runs.
    ASSERT_FALSE(st->Bind(1, "not a number"));
    auto r = st->Query();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("bigint"), std::string::npos) << r.error().text();

    // Text with a NUL is refused for a text column, never cut short.
    auto nul = db_.Exec("insert into message( username ) values(?)", std::string("a\0b", 3));
    EXPECT_FALSE(nul.ok());
    auto none = db_.QueryRow("select count(*) from message");
    ASSERT_TRUE(none.ok() && none.value());
    EXPECT_EQ(none.value()->Int64(0), 0);
    // The connection is still usable.
    EXPECT_TRUE(db_.QueryRow("select 1").ok());
}

TEST_F(PgTest, StatementsMoveAndAreDeallocatedOnce) {
    Stmt kept;
    {
        auto st = db_.Prepare("select id from user where username = ?");
        ASSERT_TRUE(st.ok());
        // The moved-from statement ends with this block and must not deallocate what kept now
        // holds.
        kept = std::move(st).value();
    }
    ASSERT_FALSE(kept.Bind(1, "nobody"));
    auto r = kept.QueryRow();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r.value().has_value());
    kept = Stmt();
    auto left = db_.QueryRow("select count(*) from pg_prepared_statements");
    ASSERT_TRUE(left.ok() && left.value()) << left.error().text();
    EXPECT_EQ(left.value()->Int64(0), 1);  // this query's own statement only
}

TEST_F(PgTest, StoreWritesBatchesInOrderAndTheTriggersKeepTheCounts) {
    // InitTables has to start from nothing here: the message table of SetUp has no device_id,
    // which is read below.
    ASSERT_FALSE(db_.Script("drop table if exists \"user\", topic, message, project, message_count"));
    Error init = InitTables(db_);
    ASSERT_FALSE(init) << init.text();
    ASSERT_FALSE(InitTables(db_));  // again: nothing to do

    plugin::bridge::PgMessageStore store(server_->conninfo());
    std::vector<plugin::bridge::StoredRow> rows;
    for (int i = 0; i < 601; ++i)  // 512 + 64 + 3 * 8 + 1 rows
        rows.push_back({i % 3 ? "alice" : "bob", "dev-" + std::to_string(i), "t/" + std::to_string(i % 2),
                        std::string("\0\xff", 2) + std::to_string(i), 1700000000 + i});
    Error err = store.Append(rows);
    ASSERT_FALSE(err) << err.text();

    auto got = db_.Query("select device_id,content,timestamp from message order by id");
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got.value()[i].Text(0), rows[i].ClientID);
        EXPECT_EQ(got.value()[i].Text(1), rows[i].Payload);
        EXPECT_EQ(got.value()[i].Int64(2), rows[i].Timestamp);
    }
    auto counts = [&] {
        std::string out;
        auto r = db_.Query("select username,topic_name,n from message_count order by 1,2");
        for (const Row& row : r.value()) out += row.Text(0) + " " + row.Text(1) + " " + row.Text(2) + ";";
        return out;
    };
    // Of the 601 rows, i divisible by 3 gives bob 201 and alice 400. Bob has t/0 where i is
    // divisible by 6, that is 101 times, and t/1 the other 100; alice has 200 of each.
    EXPECT_EQ(counts(), "alice t/0 200;alice t/1 200;bob t/0 101;bob t/1 100;");
    // Takes all 100 rows of bob's t/1, and the count row goes with them instead of staying at 0.
    ASSERT_TRUE(db_.Exec("delete from message where username = ? and topic_name = ?", "bob", "t/1").ok());
    // Id 1 is row 0, bob on t/0: 101 becomes 100.
    ASSERT_TRUE(db_.Exec("delete from message where username = ? and id = ?", "bob", 1).ok());
    EXPECT_EQ(counts(), "alice t/0 200;alice t/1 200;bob t/0 100;");

    // A failed batch leaves nothing behind, and the next one starts afresh.
    ASSERT_FALSE(db_.Script("alter table message rename to message_away"));
    // With the table renamed the insert has nowhere to go; the second rename lets the same store
    // try the same rows again.
    EXPECT_TRUE(store.Append(std::span(rows).first(3)));
    ASSERT_FALSE(db_.Script("alter table message_away rename to message"));
    err = store.Append(std::span(rows).first(3));
    ASSERT_FALSE(err) << err.text();
    auto n = db_.QueryRow("select count(*) from message");
    // 601 less the 101 deleted, and 3 from the batch that worked.
    EXPECT_EQ(n.value()->Int64(0), 500 + 3);
}

// With the shared database in use, OpenDB and the pool of per-packet
// handles reach it; connections the server closed meanwhile are not lent.
TEST_F(PgTest, SharedHandlesComeBackAfterTheServerRestarts) {
    UseSharedDatabase(server_->conninfo());
    // The setting holds for the whole process, and a failed ASSERT leaves the test early; the
    // destructor resets it either way.
    struct Off {
        ~Off() { UseSharedDatabase(""); }
    } off;
    auto one = [](Db& db) {
        auto row = db.QueryRow("select count(*) from user");
        return row.ok() && row.value() ? row.value()->Int64(0) : -1;
    };
    auto pooled = [] {
        auto lease = Handles().Get();
        if (!lease.ok()) return int64_t{-1};
        auto st = lease->Prepared("select count(*) from user where username = ?");
        if (!st.ok() || st.value()->Bind(1, "nobody")) return int64_t{-1};
        auto row = st.value()->QueryRow();
        return row.ok() && row.value() ? row.value()->Int64(0) : int64_t{-1};
    };
    // The first round leaves connections behind, the restart ends their sessions, and the second
    // round has to get working ones instead.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            auto db = OpenDB();
            ASSERT_TRUE(db.ok()) << db.error().text();
            EXPECT_TRUE(db->IsShared());
            EXPECT_EQ(one(db.value()), 0);
            auto tx = db->Begin();
            ASSERT_TRUE(tx.ok());
            // tx is never committed and is destroyed before db, so in the next round one() still
            // counts 0.
            ASSERT_TRUE(db->Exec("insert into user (username, password) values (?,?)", "in-tx", "p").ok());
        }  // rolled back, and the connection kept for the next OpenDB
        EXPECT_EQ(pooled(), 0);
        if (round == 0) {
            ASSERT_TRUE(server_->restart());
        }
    }
}

// A process keeps at most so many connections to the shared database: a
// caller beyond them waits for one to come back, and fails after a while.
TEST_F(PgTest, SharedConnectionsAreBoundedAndWaitedFor) {
    UseSharedDatabase(server_->conninfo());
    // Two connections at most and 300 ms of waiting. db_ was opened directly and does not count.
    SetSharedLimitsForTest(2, std::chrono::milliseconds(300));
    struct Off {
        ~Off() {
            SetSharedLimitsForTest(0, {});
            UseSharedDatabase("");
        }
    } off;
    // Optionals, so each connection can be given back at a chosen moment. Declared after off, they
    // go before the settings are reset.
    std::optional<Db> a, b;
    {
        auto x = OpenDB(), y = OpenDB();
        ASSERT_TRUE(x.ok() && y.ok());
        a = std::move(x).value();
        b = std::move(y).value();
    }
    auto t0 = std::chrono::steady_clock::now();
    auto none = OpenDB();
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().text().find("all 2 are in use"), std::string::npos) << none.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

    // One given back while another caller waits: that caller gets it.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a.reset();
    });
    auto waited = OpenDB();
    giver.join();
    ASSERT_TRUE(waited.ok()) << waited.error().text();
    auto row = waited->QueryRow("select 1");
    ASSERT_TRUE(row.ok() && row.value());
    // A broken one closed frees its place too.
    ASSERT_FALSE(b->SharedConn()->Script("select pg_terminate_backend(pg_backend_pid())").text().empty());
    b.reset();
    auto again = OpenDB();
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(again->QueryRow("select 1").ok());
}

// Old rows go in small batches there too, and their counts with them.
TEST_F(PgTest, RetentionDeletesOldRowsOnTheSharedDatabase) {
    ASSERT_FALSE(db_.Script("drop table if exists \"user\", topic, message, project, message_count"));
    ASSERT_FALSE(InitTables(db_));
    for (int64_t ts : {100, 200, 300, 400, 500})
        ASSERT_TRUE(
            db_.Exec("insert into message( username,topic_name,content,timestamp ) values(?,?,?,?)", "u", "t", "x", ts)
                .ok());
    UseSharedDatabase(server_->conninfo());
    // Of the five rows 400 and 500 stay: the limit itself is not deleted. With a batch size of 2
    // the three old ones take two batches, with no pause between.
    auto deleted = deleteMessagesBefore(400, 2, std::chrono::milliseconds(0));
    // Before the first ASSERT on the result, so a failure cannot leave the shared database in use.
    UseSharedDatabase("");
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    EXPECT_EQ(deleted.value(), 3);
    auto left = db_.QueryRow(kCountMessagesOfUserTopic, "u", "t");
    ASSERT_TRUE(left.ok() && left.value()) << left.error().text();
    EXPECT_EQ(left.value()->Int64(0), 2);
}

}  // namespace
}  // namespace quro::util::pg
