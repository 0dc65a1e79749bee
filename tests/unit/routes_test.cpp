// The users, topics, messages and projects routes, called directly with
// hand-built requests against a database of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "httpsvr/context.hpp"
#include "httpsvr/routes.hpp"
#include "util/md5.hpp"
#include "util/message_table.hpp"
#include "util/password.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quro::httpsvr;

namespace {

// Keeps every registered handler by method and pattern.
class RecordingRoutes : public Routes {
public:
    // Keys the handler by method and pattern. emplace leaves an existing entry alone, so a second
    // registration of the same pair keeps the first handler and only reports a test failure.
    void Add(std::string method, std::string pattern, Handler h) override {
        auto [it, added] = handlers.emplace(std::pair{std::move(method), std::move(pattern)}, std::move(h));
        EXPECT_TRUE(added) << "registered twice: " << it->first.first << " " << it->first.second;
    }
    // The map's order, by method and then by pattern, is what lets
    // RegistersEveryRouteOfTheFourGroups compare its keys with a sorted list.
    std::map<std::pair<std::string, std::string>, Handler> handlers;
};

// What a handler wrote; the envelope's members when the body is JSON.
struct Answer {
    int status = 0;
    std::string body;
    // These stay null when the handler wrote an empty body, as the 400 answers of the password
    // route do. A test that expects a plain status must therefore look at status and body, not at
    // code.
    json::value code, msg, data;
};

// One request in short form. The pattern is the registered one, such as "/api/v2/users/:userID",
// and its parameters are filled in by hand, because no path is matched here. The default
// initialisers let a test leave off the trailing members it does not need.
struct Call {
    std::string method, pattern;
    std::map<std::string, std::string> params = {};
    std::multimap<std::string, std::string> query = {};
    std::string body = {};
};

// Whole seconds since the epoch, the unit the project routes store in "updated". Tests take it
// before and after a call to bracket the stored time.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// database but for three users, and may drop tables or add triggers without undoing it. Ids are
// predictable for the same reason, and many expectations below name them as literals.
class RoutesTest : public ::testing::Test {
protected:
    // The order matters. The data source has to point at the new file before the first Exec, since
    // each helper opens its database through it, and the tables have to exist before
    // initMessageTable works on them. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quro-routes-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the
        // real directory name only after the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        quro::util::SetDataSourceForTest((dir_ / "quro.db").string());
        for (const char* sql : {
                 "create table if not exists user(id integer primary key autoincrement,username text not null "
                 "unique,password text)",
                 "create table if not exists topic(id integer primary key autoincrement, name text not null unique, "
                 "username text,description text)",
                 "create table if not exists message(id integer primary key autoincrement, username text,device_id "
                 "text,topic_name text,content text,timestamp integer)",
                 "create table if not exists project(id integer primary key autoincrement,name text,username "
                 "text,description text,cover text,content text,updated integer,deployment text)",
                 "create table if not exists token_generation(username text primary key, generation integer not null)",
             })
            Exec(sql);
        {
            // What start-up adds for the messages API: indexes and row counts.
            auto db = quro::util::OpenDB();
            ASSERT_TRUE(db.ok());
            quro::Error err = quro::util::initMessageTable(db.value());
            ASSERT_FALSE(err) << err.text();
        }
        // The insertion order fixes the ids the tests rely on: quro is 1, alice is 2 and bob is 3.
        // Each password is the name followed by "pw", for example "alicepw", and is stored as a
        // digest.
        for (const char* name : {"quro", "alice", "bob"})
            Exec("insert into user(username,password) values(?,?)", name, quro::util::Pwd(std::string(name) + "pw"));
        // All four groups register into the same recorder, so a route claimed by two groups shows
        // up as a duplicate in Add.
        userRouter(routes_);
        topicRouter(routes_);
        messageRouter(routes_);
        projectRouter(routes_);
    }
    void TearDown() override {
        quro::util::SetDataSourceForTest("");
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing
        // out of the teardown.
        fs::remove_all(dir_, ec);
    }

    // Opens a handle of its own for each call and binds the arguments to the question marks in
    // order. The returned id means something only after an insert; callers that run other
    // statements ignore it.
    template <class... A>
    int64_t Exec(std::string_view sql, const A&... args) {
        auto db = quro::util::OpenDB();
        EXPECT_TRUE(db.ok());
        auto r = db->Exec(sql, args...);
        EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
        return r->lastInsertId;
    }
    // The first column of the first row as text, "" without a row.
    template <class... A>
    std::string Query(std::string_view sql, const A&... args) {
        // A failed step and an empty result both come back as "", so a comparison with a non-empty
        // text also proves that the row exists.
        auto db = quro::util::OpenDB();
        auto st = db->Prepare(sql);
        EXPECT_TRUE(st.ok()) << sql << ": " << st.error().text();
        if (!st.ok()) return {};
        (void)st->BindAll(args...);
        auto row = st->QueryRow();
        return row.ok() && row.value() ? row.value()->Text(0) : std::string();
    }
    // A table name cannot be bound as a parameter, so it is joined into the text. If the query
    // fails, Query gives "" and stoll throws, which ends the test instead of passing off a failure
    // as zero.
    int64_t Count(std::string_view table) { return std::stoll(Query("select count(*) from " + std::string(table))); }
    // Whether the stored digest of `user` is one of `password`.
    bool Matches(std::string_view user, std::string_view password) {
        // Any verdict other than No counts as a match, so this check does not pin the digest's
        // exact form. Tests that must show a stored digest was left untouched compare the column
        // with Pwd directly.
        return quro::util::VerifyPassword(password, Query("select password from user where username = ?", user)) !=
               quro::util::PasswordMatch::No;
    }

    // Inserts by plain SQL, past the routes. The totals that the list routes report are expected
    // to include rows added this way.
    int64_t AddMessage(std::string_view user, std::string_view topic, int64_t ts, std::string_view content = "x") {
        return Exec("insert into message(username,device_id,topic_name,content,timestamp) values(?,?,?,?,?)", user,
                    "dev", topic, content, ts);
    }
    // Stores the name exactly as given. The PUT route puts the owner's name in front, so callers
    // here have to write "alice/led" in full to get what registration would have stored.
    int64_t AddTopic(std::string_view user, std::string_view name) {
        return Exec("insert into topic(name,username,description) values(?,?,?)", name, user, "d");
    }
    // The fixed texts and the zero "updated" are the starting values that
    // UpdateProjectMergesNonEmptyTexts looks for after an update.
    int64_t AddProject(std::string_view user, std::string_view name) {
        return Exec(
            "insert into project(name,username,description,cover,content,updated,deployment) values(?,?,?,?,?,?,?)",
            name, user, "desc", "cover", "content", 0, "dep");
    }

    // The next statement on the database fails: the file's directory is gone.
    void BreakDatabase() { quro::util::SetDataSourceForTest((dir_ / "missing" / "quro.db").string()); }

    // Runs the handler directly, with no server, routing or token check in between. An unknown
    // route throws runtime_error, which is not a logic_error, so a mistyped pattern cannot satisfy
    // HandlerWithoutCallerThrows by accident.
    Answer Do(const Call& c, std::optional<std::string> user) {
        auto it = routes_.handlers.find({c.method, c.pattern});
        if (it == routes_.handlers.end()) throw std::runtime_error("no route " + c.method + " " + c.pattern);
        Request req;
        req.method = c.method;
        req.path = c.pattern;
        req.params = c.params;
        req.query = c.query;
        req.body = c.body;
        // Without a user the request has no caller at all. With one, the id is 1 whatever the
        // name, although alice's row is 2 and bob's is 3, so expectations such as bob reading
        // record 3 hold only if handlers go by the name.
        if (user) req.user = UserInfoDTO{1, *user, ""};
        Response res;
        it->second(req, res);
        EXPECT_TRUE(res.written);
        Answer a{res.status, res.body, nullptr, nullptr, nullptr};
        // parse, as_object and at throw when the body is not JSON, not an object or lacks one of
        // the three members, so a malformed envelope fails the test whatever the test meant to
        // check.
        if (!res.body.empty()) {
            json::object env = json::parse(res.body).as_object();
            a.code = env.at("code");
            a.msg = env.at("msg");
            a.data = env.at("data");
        }
        return a;
    }
    // The usual caller is alice, an ordinary user. Passing std::nullopt selects the other
    // overload, the only way to send a request without a caller.
    Answer Do(const Call& c, const char* user = "alice") { return Do(c, std::optional<std::string>(user)); }

    // Expects success and gives its data.
    json::value Ok(const Call& c, const char* user = "alice") {
        // Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning
        // void. After a mismatch the data is still returned and the test goes on.
        Answer a = Do(c, user);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.code, 0) << a.body;
        EXPECT_EQ(a.msg, "成功");
        return a.data;
    }
    // Expects fail(code, ...) and gives its data.
    json::value Fail(const Call& c, int64_t code, const char* user = "alice") {
        // A failure of this kind still travels with HTTP status 200; only the envelope's code and
        // message tell it apart from success. The 401 and 400 answers have another shape, so tests
        // for them call Do directly.
        Answer a = Do(c, user);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.code, code) << a.body;
        EXPECT_EQ(a.msg, "失败");
        return a.data;
    }

    fs::path dir_;
    RecordingRoutes routes_;
};

json::value J(std::string_view text) { return json::parse(text); }
// Keeps the order of the list, so comparing the result checks the sorting and the paging as well
// as which rows were chosen.
std::vector<int64_t> Ids(const json::value& list) {
    std::vector<int64_t> ids;
    for (const auto& e : list.as_array()) ids.push_back(e.at("id").as_int64());
    return ids;
}

// ---- registration, caller, refusals ----

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"PUT", "/api/v2/users"},
    {"GET", "/api/v2/users"},
    {"GET", "/api/v2/users/me"},
    {"POST", "/api/v2/users"},
    {"DELETE", "/api/v2/users/:userID"},
    {"GET", "/api/v2/topics"},
    {"PUT", "/api/v2/topics"},
    {"DELETE", "/api/v2/topics/:topicID"},
    {"POST", "/api/v2/topics/delByTopicName"},
    {"GET", "/api/v2/messages"},
    {"POST", "/api/v2/messages/getMsgByTopic"},
    {"DELETE", "/api/v2/messages/:messageID"},
    {"POST", "/api/v2/messages/delMsgByTopic"},
    {"GET", "/api/v2/projects"},
    {"GET", "/api/v2/projects/:projectID"},
    {"PUT", "/api/v2/projects"},
    {"POST", "/api/v2/projects"},
    {"DELETE", "/api/v2/projects/:projectID"},
};

// Comparing the whole lists finds a route that is missing as well as one that was added without
// being entered in kRoutes. A new route has to be listed there, which also brings it under
// HandlerWithoutCallerThrows.
TEST_F(RoutesTest, RegistersEveryRouteOfTheFourGroups) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [key, h] : routes_.handlers) got.push_back(key);
    auto want = kRoutes;
    // kRoutes is grouped by subject for reading, while the recorder's keys come out sorted, so the
    // copy is sorted before the two are compared.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(RoutesTest, HandlerWithoutCallerThrows) {
    for (const auto& [method, pattern] : kRoutes) {
        // One call serves all the routes: it carries every path parameter that any pattern uses,
        // and a body with members of several routes. What is expected is an exception that leaves
        // the handler, not a written answer.
        Call c{method,
               pattern,
               {{"userID", "1"}, {"topicID", "1"}, {"messageID", "1"}, {"projectID", "1"}},
               {},
               R"({"username":"x","name":"n","topic":"t"})"};
        EXPECT_THROW(Do(c, std::nullopt), std::logic_error) << method << " " << pattern;
    }
}

// The administrator is recognised by the exact name "quro": another case or a trailing blank is
// refused. The id "me" also gets 401 here, while quro gets code 2 for it in
// DeleteUserTakesEverythingOwned, so the permission is checked before the id is parsed.
TEST_F(RoutesTest, AdministratorRoutesRefuseOtherUsers) {
    const Call calls[] = {
        {"PUT", "/api/v2/users", {}, {}, R"([{"username":"eve","password":"p"}])"},
        {"GET", "/api/v2/users"},
        {"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}},
        {"DELETE", "/api/v2/users/:userID", {{"userID", "me"}}},
    };
    for (const char* user : {"alice", "Quro", "quro "}) {
        for (const Call& c : calls) {
            Answer a = Do(c, user);
            EXPECT_EQ(a.status, 401) << c.method << " " << user;
            EXPECT_EQ(a.code, 1);
            EXPECT_EQ(a.msg, "没有权限");
            EXPECT_TRUE(a.data.is_null());
        }
    }
    // The three users of SetUp are still there and no fourth was added, so the refused calls had
    // no effect.
    EXPECT_EQ(Count("user"), 3);
}

// Every route answers its own code with "数据库错误" when no handle opens.
TEST_F(RoutesTest, DatabaseThatCannotBeOpened) {
    // Each call carries input that its route accepts, and is sent as quro so that the
    // administrator routes let it through. Otherwise an earlier check would answer with its own
    // code and the database would not be reached.
    const std::pair<Call, int64_t> cases[] = {
        {{"PUT", "/api/v2/users", {}, {}, R"([{"username":"eve","password":"p"}])"}, 3},
        {{"GET", "/api/v2/users"}, 1},
        {{"GET", "/api/v2/users/me"}, 1},
        {{"POST", "/api/v2/users", {}, {}, R"({"username":"quro","password":"p"})"}, 2},
        {{"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}}, 3},
        {{"GET", "/api/v2/topics"}, 1},
        {{"PUT", "/api/v2/topics", {}, {}, R"({"name":"led"})"}, 2},
        {{"DELETE", "/api/v2/topics/:topicID", {{"topicID", "1"}}}, 4},
        {{"POST", "/api/v2/topics/delByTopicName", {}, {}, R"({"topic":"quro/led"})"}, 4},
        {{"GET", "/api/v2/messages"}, 1},
        {{"POST", "/api/v2/messages/getMsgByTopic", {}, {}, R"({"topic":"a"})"}, 4},
        {{"DELETE", "/api/v2/messages/:messageID", {{"messageID", "1"}}}, 2},
        {{"POST", "/api/v2/messages/delMsgByTopic", {}, {}, R"({"topic":"a"})"}, 4},
        {{"GET", "/api/v2/projects"}, 1},
        {{"GET", "/api/v2/projects/:projectID", {{"projectID", "1"}}}, 1},
        {{"PUT", "/api/v2/projects", {}, {}, R"({"name":"p"})"}, 2},
        {{"POST", "/api/v2/projects", {}, {}, R"({"id":1})"}, 2},
        {{"DELETE", "/api/v2/projects/:projectID", {{"projectID", "1"}}}, 1},
    };
    BreakDatabase();
    for (const auto& [c, code] : cases) EXPECT_EQ(Fail(c, code, "quro"), "数据库错误") << c.method << " " << c.pattern;
}

// With the tables gone, the first statement of each route fails and the
// database's text is passed on (the password change hides it).
TEST_F(RoutesTest, FirstStatementFails) {
    // Each code is one above the same route's code in DatabaseThatCannotBeOpened, for example 3
    // and then 4 for bulk creation. The table named in the text also shows which statement runs
    // first: deleting a user or a topic begins with the messages.
    const std::tuple<Call, int64_t, std::string> cases[] = {
        {{"PUT", "/api/v2/users", {}, {}, R"([{"username":"eve","password":"p"}])"}, 4, "no such table: user"},
        {{"GET", "/api/v2/users"}, 2, "no such table: user"},
        {{"GET", "/api/v2/users/me"}, 2, "no such table: user"},
        {{"POST", "/api/v2/users", {}, {}, R"({"username":"quro","password":"p"})"}, 3, "数据存在问题"},
        {{"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}}, 4, "no such table: message"},
        {{"GET", "/api/v2/topics"}, 2, "no such table: topic"},
        {{"PUT", "/api/v2/topics", {}, {}, R"({"name":"led"})"}, 3, "no such table: topic"},
        {{"DELETE", "/api/v2/topics/:topicID", {{"topicID", "1"}}}, 5, "no such table: message"},
        {{"POST", "/api/v2/topics/delByTopicName", {}, {}, R"({"topic":"quro/led"})"}, 5, "no such table: message"},
        {{"GET", "/api/v2/messages"}, 2, "no such table: message"},
        {{"POST", "/api/v2/messages/getMsgByTopic", {}, {}, R"({"topic":"a"})"}, 5, "no such table: message"},
        {{"DELETE", "/api/v2/messages/:messageID", {{"messageID", "1"}}}, 3, "no such table: message"},
        {{"POST", "/api/v2/messages/delMsgByTopic", {}, {}, R"({"topic":"a"})"}, 5, "no such table: message"},
        {{"GET", "/api/v2/projects"}, 2, "no such table: project"},
        {{"GET", "/api/v2/projects/:projectID", {{"projectID", "1"}}}, 2, "no such table: project"},
        {{"PUT", "/api/v2/projects", {}, {}, R"({"name":"p"})"}, 3, "no such table: project"},
        {{"POST", "/api/v2/projects", {}, {}, R"({"id":1})"}, 3, "no such table: project"},
        {{"DELETE", "/api/v2/projects/:projectID", {{"projectID", "1"}}}, 2, "no such table: project"},
    };
    for (const char* t : {"user", "topic", "message", "project"}) Exec("drop table " + std::string(t));
    for (const auto& [c, code, text] : cases)
        EXPECT_EQ(Fail(c, code, "quro"), json::value(text)) << c.method << " " << c.pattern;
}

// Each count query fails while its page query, asked for 0 rows, does not:
// the owner column of a view overflows as soon as a row is looked at.
TEST_F(RoutesTest, CountQueryFails) {
    // One row per table is needed, owned by the caller, because the prepared expression fails only
    // when it is evaluated for a row.
    AddTopic("alice", "alice/a");
    AddMessage("alice", "alice/a", 1);
    AddProject("alice", "p");
    for (const char* t : {"topic", "message", "project"}) {
        // The percent sign marks where the owner column stands in each table, so the view keeps
        // the column names and their order, and the routes' own SQL still prepares against it.
        std::string cols = std::string(t) == "topic"     ? "id,name,%,description"
                           : std::string(t) == "message" ? "id,%,device_id,topic_name,content,timestamp"
                                                         : "id,name,%,description,cover,content,updated,deployment";
        // The argument is the smallest 64-bit integer, whose absolute value does not fit, so
        // SQLite raises "integer overflow". It is written as a subtraction because
        // 9223372036854775808 by itself is too large for an integer literal and would be read as
        // floating point.
        cols.replace(cols.find('%'), 1, "abs(-9223372036854775807-1) as username");
        // The rename frees the table's name for the view, so the routes read the view without any
        // change to their statements.
        Exec("alter table " + std::string(t) + " rename to " + t + "_rows");
        Exec("create view " + std::string(t) + " as select " + cols + " from " + t + "_rows");
    }
    // The message totals come from the row counts.
    Exec("alter table message_count rename to message_count_rows");
    Exec(
        "create view message_count as select abs(-9223372036854775807-1) as username,topic_name,n from "
        "message_count_rows");
    // With a length of 0 the page query returns without evaluating the owner column, which leaves
    // the count query as the first one to fail.
    const std::multimap<std::string, std::string> none{{"length", "0"}};
    const std::pair<Call, int64_t> cases[] = {
        {{"GET", "/api/v2/topics", {}, none}, 3},
        {{"GET", "/api/v2/messages", {}, none}, 3},
        {{"POST", "/api/v2/messages/getMsgByTopic", {}, none, R"({"topic":"alice/a"})"}, 6},
        {{"GET", "/api/v2/projects", {}, none}, 3},
    };
    // Each code is one above that of the failing page query in FirstStatementFails: 2 becomes 3
    // for the plain lists, and 5 becomes 6 for the messages of a topic.
    for (const auto& [c, code] : cases) EXPECT_EQ(Fail(c, code), "integer overflow") << c.pattern;
}

// ---- users ----

TEST_F(RoutesTest, BulkCreationSkipsExistingNamesAndStoresDigests) {
    // The answer counts the rows that were added: carol and dave make 2, while alice exists
    // already and is passed over. Dave's entry shows that member names match in any case and that
    // unknown members are ignored.
    EXPECT_EQ(Ok({"PUT",
                  "/api/v2/users",
                  {},
                  {},
                  R"([{"username":"carol","password":"c1","id":77},{"username":"alice","password":"new"},)"
                  R"({"UserName":"dave","Password":"d","extra":true}])"},
                 "quro"),
              2);
    EXPECT_TRUE(Matches("carol", "c1"));
    EXPECT_TRUE(Matches("dave", "d"));
    // Comparing with the digest from SetUp shows that the "new" password sent for alice was not
    // applied to the existing row.
    EXPECT_EQ(Query("select password from user where username = 'alice'"), quro::util::Pwd("alicepw"));
    // The id in the body has to be readable, but it is not used for the new row.
    EXPECT_NE(Query("select id from user where username = 'carol'"), "77");
    EXPECT_EQ(Ok({"PUT", "/api/v2/users", {}, {}, "[]"}, "quro"), 0);
}

// Each name doubles as its own password, so one lookup by name checks that both came through
// unaltered. Four new users and the three of SetUp make 7, which also shows that the user table
// survived the second name.
TEST_F(RoutesTest, BulkCreationStoresQuotesAndSqlAsText) {
    const std::vector<std::string> names = {"o'neil", "x'); drop table user; --", "\" or 1=1 --", "a/b"};
    json::array body;
    for (const auto& n : names) body.push_back(json::object{{"username", n}, {"password", n}});
    EXPECT_EQ(Ok({"PUT", "/api/v2/users", {}, {}, json::serialize(body)}, "quro"), 4);
    for (const auto& n : names) EXPECT_TRUE(Matches(n, n)) << n;
    EXPECT_EQ(Count("user"), 7);
}

TEST_F(RoutesTest, BulkCreationIsAllOrNothing) {
    // The trigger lets carol's row in and aborts on the second one. The count of 3 afterwards
    // shows that carol was rolled back too.
    Exec(
        "create trigger refuse before insert on user when new.username = 'bad' begin select raise(abort, 'refused'); "
        "end");
    EXPECT_EQ(Fail({"PUT",
                    "/api/v2/users",
                    {},
                    {},
                    R"([{"username":"carol","password":"c"},{"username":"bad","password":"b"}])"},
                   4, "quro"),
              "refused");
    EXPECT_EQ(Count("user"), 3);
}

TEST_F(RoutesTest, BulkCreationBodyThatDoesNotDecode) {
    // Covers text that is not JSON, an object in place of the array, members of the wrong type, a
    // fractional id and an element that is not an object. The id is checked although its value is
    // not used. The wording of the error is left open; it only has to be a non-empty string.
    for (const char* body : {"", "{", R"({"username":"x"})", R"([{"username":1}])", R"([{"password":["x"]}])",
                             R"([{"id":"1"}])", R"([{"id":1.5}])", "[1]"}) {
        json::value data = Fail({"PUT", "/api/v2/users", {}, {}, body}, 2, "quro");
        EXPECT_TRUE(data.is_string() && !data.as_string().empty()) << body;
    }
    EXPECT_EQ(Count("user"), 3);
}

// The rows come in the database's order (no ordering clause).
TEST_F(RoutesTest, ListUsersWithoutPasswordsOrNullWhenEmpty) {
    json::array users = Ok({"GET", "/api/v2/users"}, "quro").as_array();
    std::sort(users.begin(), users.end(),
              [](const json::value& a, const json::value& b) { return a.at("id").as_int64() < b.at("id").as_int64(); });
    EXPECT_EQ(users, J(R"([{"id":1,"username":"quro"},{"id":2,"username":"alice"},{"id":3,"username":"bob"}])"));
    // With no users the data is null and not an empty array, unlike the topic, message and project
    // lists, which answer with [] and a total of 0.
    Exec("delete from user");
    EXPECT_TRUE(Ok({"GET", "/api/v2/users"}, "quro").is_null());
}

TEST_F(RoutesTest, OwnRecord) {
    EXPECT_EQ(Ok({"GET", "/api/v2/users/me"}, "bob"), J(R"({"id":3,"username":"bob"})"));
    // A caller without a row in the user table gets a success with a zero id and an empty name,
    // not a failure.
    EXPECT_EQ(Ok({"GET", "/api/v2/users/me"}, "ghost"), J(R"({"id":0,"username":""})"));
}

TEST_F(RoutesTest, PasswordChange) {
    // Member names match without regard to case; an "id" of the wrong type
    // makes the body undecodable.
    EXPECT_EQ(Do({"POST", "/api/v2/users", {}, {}, R"({"username":"alice","password":"n1","id":"1"})"}).status, 400);
    // An ordinary user sends the old password along with the new one. Further down, quro changes
    // bob's password without giving an old one.
    EXPECT_EQ(Ok({"POST", "/api/v2/users", {}, {}, R"({"Username":"alice","PASSWORD":"n1","OldPassword":"alicepw"})"}),
              1);
    EXPECT_TRUE(Matches("alice", "n1"));

    // The refusal is an HTTP 401 with an envelope, so it goes through Do, and bob's digest is then
    // compared to show that it did not change.
    Answer other = Do({"POST", "/api/v2/users", {}, {}, R"({"username":"bob","password":"x"})"});
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.msg, "没有权限");
    EXPECT_EQ(Query("select password from user where username = 'bob'"), quro::util::Pwd("bobpw"));

    EXPECT_EQ(Fail({"POST", "/api/v2/users", {}, {}, R"({"username":"bob"})"}, 3, "quro"), "密码不能为空");
    EXPECT_EQ(Ok({"POST", "/api/v2/users", {}, {}, R"({"username":"bob","password":"b2"})"}, "quro"), 1);
    EXPECT_TRUE(Matches("bob", "b2"));
    // A name that does not exist is no error: the answer is the number of changed rows, here 0.
    EXPECT_EQ(Ok({"POST", "/api/v2/users", {}, {}, R"({"username":"nobody","password":"x"})"}, "quro"), 0);

    // A body that cannot be decoded gets a bare 400 without an envelope, unlike the other routes,
    // which answer 200 with a code. An array or a form-encoded text counts as undecodable too.
    for (const char* body : {"", "username=alice&password=x", R"({"username":5})", "[]"}) {
        Answer a = Do({"POST", "/api/v2/users", {}, {}, body});
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_TRUE(a.body.empty());
    }
    EXPECT_TRUE(Matches("alice", "n1"));

    // The old password sent here is the current one, "n1", so that the request gets as far as the
    // update. The trigger's own text must not appear in the answer; a fixed message replaces it.
    Exec("create trigger refuse before update on user begin select raise(abort, 'refused'); end");
    EXPECT_EQ(Fail({"POST", "/api/v2/users", {}, {}, R"({"username":"alice","password":"x","oldPassword":"n1"})"}, 3),
              "数据存在问题");
}

TEST_F(RoutesTest, DeleteUserTakesEverythingOwned) {
    // Both users own one row of each kind, so the checks below can tell a delete limited to alice
    // from one that empties the tables.
    for (const char* u : {"alice", "bob"}) {
        AddMessage(u, std::string(u) + "/t", 1);
        AddTopic(u, std::string(u) + "/t");
        AddProject(u, "p");
    }
    // The answer is 1, the number of user rows removed; the message, topic and project that went
    // with it are not counted.
    EXPECT_EQ(Ok({"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}}, "quro"), 1);
    for (const char* t : {"message", "topic", "project"}) {
        EXPECT_EQ(Query("select count(*) from " + std::string(t) + " where username = 'alice'"), "0") << t;
        EXPECT_EQ(Query("select count(*) from " + std::string(t) + " where username = 'bob'"), "1") << t;
    }
    EXPECT_EQ(Count("user"), 2);
    EXPECT_EQ(Ok({"DELETE", "/api/v2/users/:userID", {{"userID", "99"}}}, "quro"), 0);
    // Parsing takes the whole text or nothing: "12abc" is not read as 12, and the last value is
    // beyond the 64-bit range.
    for (const char* id : {"me", "", "12abc", "99999999999999999999"})
        EXPECT_EQ(Fail({"DELETE", "/api/v2/users/:userID", {{"userID", id}}}, 2, "quro"), "userID必须为整型") << id;
}

// No transaction: each failure keeps what the statements before it deleted.
TEST_F(RoutesTest, DeleteUserStopsAtTheFailingStatement) {
    AddMessage("alice", "alice/t", 1);
    AddTopic("alice", "alice/t");
    AddProject("alice", "p");
    // The list is in the order in which the route deletes, each step with its own code. SQLite
    // fires these triggers once per deleted row, so alice needs a row in every table for each one
    // to go off.
    const std::pair<std::string, int64_t> cases[] = {{"message", 4}, {"topic", 5}, {"project", 6}, {"user", 7}};
    for (const auto& [table, code] : cases)
        Exec("create trigger refuse_" + table + " before delete on " + table +
             " begin select raise(abort, 'refused'); end");
    // All four triggers are in place at first and one is dropped per pass, so each call gets one
    // statement further than the last. The row that the trigger protects is still there after the
    // failure: 1 in the owned tables, 3 users in the last pass.
    for (const auto& [table, code] : cases) {
        EXPECT_EQ(Fail({"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}}, code, "quro"), "refused");
        EXPECT_EQ(Count(table), table == "user" ? 3 : 1);
        Exec("drop trigger refuse_" + table);
    }
    EXPECT_EQ(Ok({"DELETE", "/api/v2/users/:userID", {{"userID", "2"}}}, "quro"), 1);
}

// ---- topics ----

TEST_F(RoutesTest, RegisterTopicUnderTheOwnersName) {
    // The stored name is the caller's name, a slash and the given name. One leading slash is
    // absorbed, so "/lamp" becomes "alice/lamp", but a prefix already present is not noticed, so
    // "alice/fan" becomes "alice/alice/fan".
    const std::pair<const char*, const char*> cases[] = {
        {"led", "alice/led"}, {"/lamp", "alice/lamp"}, {"alice/fan", "alice/alice/fan"}, {"o'x; --", "alice/o'x; --"}};
    for (const auto& [given, stored] : cases) {
        json::value id =
            Ok({"PUT",
                "/api/v2/topics",
                {},
                {},
                json::serialize(json::object{{"name", given}, {"username", "bob"}, {"id", 5}, {"description", "d"}})});
        // The lookup asks for alice as the owner although the body named bob, and uses the
        // returned id, so neither the username nor the id in the body may have been taken over.
        EXPECT_EQ(Query("select name from topic where id = ? and username = 'alice'", id.as_int64()), stored);
    }
    // "/led" turns into "alice/led", which the first case has stored, so the unique constraint
    // refuses it and its text is passed on.
    json::value dup = Fail({"PUT", "/api/v2/topics", {}, {}, R"({"name":"/led"})"}, 3);
    EXPECT_EQ(dup, "UNIQUE constraint failed: topic.name");
    // The same short name is free for bob, because his is stored as "bob/led". The id is 5 because
    // four topics were stored before and the refused insert used up none.
    EXPECT_EQ(Ok({"PUT", "/api/v2/topics", {}, {}, R"({"name":"led"})"}, "bob").as_int64(), 5);

    // Slashes in user names make stored names meet.
    Ok({"PUT", "/api/v2/topics", {}, {}, R"({"name":"c"})"}, "a/b");
    // User "a" with "b/c" and user "a/b" with "c" both give "a/b/c", so the second registration
    // fails as a duplicate.
    Fail({"PUT", "/api/v2/topics", {}, {}, R"({"name":"b/c"})"}, 3, "a");

    for (const char* body : {"", "{", R"({"name":""})", R"({"description":"only"})", R"({"name":7})", "[]", "null"})
        EXPECT_EQ(Fail({"PUT", "/api/v2/topics", {}, {}, body}, 1), "数据不正确") << body;
}

TEST_F(RoutesTest, RegistrationRefusesNamesNoPublishMayCarry) {
    const int64_t before = Count("topic");
    // The limit of 65535 applies to the stored name with its prefix. "alice/" takes 6, so 65530
    // letters make 65536 in all, one too many; dropping a single letter gives the longest name
    // that is accepted.
    const std::string tooLong(65535 - std::string("alice/").size() + 1, 'x');
    // The name with a zero byte is built with its length of 10, since a string made from the bare
    // literal would end at "nul" and be a valid name.
    for (const std::string& name : {std::string("a+b"), std::string("+"), std::string("room/#"), std::string("#"),
                                    std::string("nul\0inside", 10), tooLong}) {
        // Names the failing case in the output, cut to 20 characters so that the very long name
        // does not flood it.
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_EQ(Fail({"PUT", "/api/v2/topics", {}, {}, json::serialize(json::object{{"name", name}})}, 1),
                  "数据不正确");
    }
    // The JSON escape of U+0000.
    EXPECT_EQ(Fail({"PUT", "/api/v2/topics", {}, {}, R"({"name":"a\u0000b"})"}, 1), "数据不正确");
    EXPECT_EQ(Count("topic"), before);
    // The longest name that still fits a PUBLISH is taken.
    Ok({"PUT", "/api/v2/topics", {}, {}, json::serialize(json::object{{"name", tooLong.substr(1)}})});
}

TEST_F(RoutesTest, ListTopicsPagesNewestFirst) {
    EXPECT_EQ(Ok({"GET", "/api/v2/topics"}), J(R"({"topics":[],"total":0})"));
    // The topics get ids 1 to 15, the newest being 15. Bob's topic comes last and has the highest
    // id, so it would lead the page if the list were not limited to the caller.
    for (int i = 1; i <= 15; ++i) AddTopic("alice", "alice/" + std::to_string(i));
    AddTopic("bob", "bob/1");

    // Skipping 10 of the 15, newest first, leaves ids 5 to 1, a page shorter than the length asked
    // for. The total still counts all 15.
    json::value page = Ok({"GET", "/api/v2/topics", {}, {{"offset", "10"}, {"length", "10"}}});
    EXPECT_EQ(Ids(page.at("topics")), (std::vector<int64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(page.at("total"), 15);
    EXPECT_EQ(page.at("topics").at(0), J(R"({"id":5,"name":"alice/5","username":"alice","description":"d"})"));

    // Unusable values do not fail the request. A length that is missing, empty, negative or too
    // large for an integer gives all rows, while a length that is not a number gives none. A
    // negative or unreadable offset counts as 0, and "+2" is read as 2.
    const std::pair<std::multimap<std::string, std::string>, size_t> paging[] = {
        {{}, 15},
        {{{"length", "abc"}}, 0},
        {{{"length", "-1"}}, 15},
        {{{"length", ""}}, 15},
        {{{"offset", "-5"}, {"length", "3"}}, 3},
        {{{"offset", "abc"}, {"length", "+2"}}, 2},
        {{{"length", "99999999999999999999"}}, 15},
    };
    for (const auto& [query, n] : paging) {
        json::value got = Ok({"GET", "/api/v2/topics", {}, query});
        EXPECT_EQ(got.at("topics").as_array().size(), n);
        EXPECT_EQ(got.at("total"), 15);
        if (n) {
            EXPECT_EQ(got.at("topics").at(0).at("id"), 15);
        }
    }
}

TEST_F(RoutesTest, DeleteTopicById) {
    int64_t bobs = AddTopic("bob", "bob/led");
    AddMessage("alice", "bob/led", 1);
    AddMessage("bob", "bob/led", 1);
    // Another user's topic stays, but the caller's messages on its name go.
    EXPECT_EQ(Ok({"DELETE", "/api/v2/topics/:topicID", {{"topicID", std::to_string(bobs)}}}), 0);
    EXPECT_EQ(Count("topic"), 1);
    EXPECT_EQ(Query("select username from message"), "bob");

    // For her own topic, the row and her messages on its name both go. The one message left is
    // bob's from above.
    int64_t own = AddTopic("alice", "alice/led");
    AddMessage("alice", "alice/led", 1);
    EXPECT_EQ(Ok({"DELETE", "/api/v2/topics/:topicID", {{"topicID", std::to_string(own)}}}), 1);
    EXPECT_EQ(Count("message"), 1);
    EXPECT_EQ(Ok({"DELETE", "/api/v2/topics/:topicID", {{"topicID", "999"}}}), 0);
    for (const char* id : {"abc", "1.5", ""})
        EXPECT_EQ(Fail({"DELETE", "/api/v2/topics/:topicID", {{"topicID", id}}}, 1), "topicID必须为整型");

    // A topic that exists is needed for the trigger to fire. The code 6 belongs to the topic
    // statement; 5 is the one for the message statement before it, as FirstStatementFails shows.
    int64_t kept = AddTopic("alice", "alice/kept");
    Exec("create trigger refuse before delete on topic begin select raise(abort, 'refused'); end");
    EXPECT_EQ(Fail({"DELETE", "/api/v2/topics/:topicID", {{"topicID", std::to_string(kept)}}}, 6), "refused");
}

TEST_F(RoutesTest, DeleteTopicByName) {
    AddTopic("alice", "alice/led");
    AddTopic("bob", "bob/led");
    AddMessage("alice", "alice/led", 1);
    AddMessage("bob", "bob/led", 1);
    const Call byName{"POST", "/api/v2/topics/delByTopicName"};
    auto with = [&](std::string body) { return Call{byName.method, byName.pattern, {}, {}, std::move(body)}; };

    // The name is compared as it was stored, with no prefix added, so "led" finds nothing even
    // though registering "led" would have created "alice/led".
    EXPECT_EQ(Ok(with(R"({"topic":"led"})")), 0);
    EXPECT_EQ(Ok(with(R"({"topic":"bob/led"})")), 0);
    // Alice's topic and her message on it go together, which leaves bob's one topic and one
    // message for the two counts below. The extra member is ignored.
    EXPECT_EQ(Ok(with(R"({"topic":"alice/led","other":1})")), 1);
    EXPECT_EQ(Count("topic"), 1);
    EXPECT_EQ(Count("message"), 1);

    // A number binds as a floating-point value, which meets text as "5.0".
    AddTopic("alice", "5.0");
    EXPECT_EQ(Ok(with(R"({"topic":5})")), 1);

    // A missing "topic" and a body of null both give code 3, whereas text that is not JSON and
    // JSON of any other kind give code 2.
    EXPECT_EQ(Fail(with(R"({"name":"alice/led"})"), 3), "数据不正确");
    EXPECT_EQ(Fail(with("null"), 3), "数据不正确");
    for (const char* body : {"", "{", "[]", R"("alice/led")"}) Fail(with(body), 2);
    // An array passes the check for presence and fails only once the statement is to run, so it
    // shares code 5 with a failing message statement.
    EXPECT_TRUE(Fail(with(R"({"topic":["x"]})"), 5).is_string());

    Exec("create trigger refuse before delete on topic begin select raise(abort, 'refused'); end");
    EXPECT_EQ(Fail(with(R"({"topic":"bob/led"})"), 6, "bob"), "refused");
}

// ---- messages ----

TEST_F(RoutesTest, ListMessagesNewestFirstWithinTheWindow) {
    EXPECT_EQ(Ok({"GET", "/api/v2/messages"}), J(R"({"messages":[],"total":0})"));
    // The times rise with the ids, from 50 for id 1 to 300 for id 6, so the expected id lists
    // below can be read as times. Bob's message on the same topic name has to stay out of them.
    for (int64_t ts : {50, 100, 150, 199, 200, 300}) AddMessage("alice", "alice/t", ts);
    AddMessage("bob", "alice/t", 150);

    json::value all = Ok({"GET", "/api/v2/messages"});
    EXPECT_EQ(Ids(all.at("messages")), (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(
        all.at("messages").at(0),
        J(R"({"id":6,"username":"alice","device_id":"dev","topic_name":"alice/t","content":"x","timestamp":300})"));

    using Q = std::multimap<std::string, std::string>;
    // The window includes its start and excludes its end: from 100 to 200 it takes 100, 150 and
    // 199, which are ids 2, 3 and 4. It applies only when both ends are readable numbers; with one
    // missing or unreadable, all six rows come back.
    const std::pair<Q, std::vector<int64_t>> cases[] = {
        {{{"startTime", "100"}, {"endTime", "200"}}, {4, 3, 2}},
        {{{"startTime", "100"}}, {6, 5, 4, 3, 2, 1}},
        {{{"startTime", "100"}, {"endTime", "abc"}}, {6, 5, 4, 3, 2, 1}},
        {{{"startTime", "-5"}, {"endTime", "200"}}, {4, 3, 2, 1}},
        {{{"startTime", "100"}, {"endTime", "200"}, {"offset", "1"}, {"length", "1"}}, {3}},
        {{{"length", "2"}}, {6, 5}},
        {{{"length", "-1"}, {"offset", "4"}}, {2, 1}},
        {{{"length", "abc"}}, {}},
    };
    for (const auto& [query, ids] : cases) {
        json::value got = Ok({"GET", "/api/v2/messages", {}, query});
        EXPECT_EQ(Ids(got.at("messages")), ids);
        // The total counts all the caller's messages, whatever window or page was asked for.
        EXPECT_EQ(got.at("total"), 6);
    }
}

// Stored bytes that are not UTF-8 come back exactly, in base64; text as it is.
TEST_F(RoutesTest, BinaryPayloadsComeBackByteForByte) {
    // The literal is split because "a" is a hexadecimal digit and would otherwise be taken into
    // the \x80 escape. The length is given because the first byte is zero. The six bytes are 00 ff
    // fe 7b 80 61.
    const std::string bytes(
        "\x00\xff\xfe{\x80"
        "a",
        6);
    AddMessage("alice", "alice/bin", 1, bytes);
    AddMessage("alice", "alice/bin", 2, "h\xc3\xa9");
    for (const Call& c : {Call{"GET", "/api/v2/messages"},
                          Call{"POST", "/api/v2/messages/getMsgByTopic", {}, {}, R"({"topic":"alice/bin"})"}}) {
        json::value got = Ok(c);
        const auto& m = got.at("messages").as_array();
        // ASSERT stops the test here, since the lines below index both elements. The later message
        // comes first, so the text is at 0 and the bytes are at 1.
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].at("content"), "h\xc3\xa9");
        // The extra member appears only on encoded content, so a reader can tell base64 from a
        // text that merely looks like it.
        EXPECT_FALSE(m[0].as_object().contains("encoding"));
        EXPECT_EQ(m[1].at("content"), "AP/+e4Bh");
        EXPECT_EQ(m[1].at("encoding"), "base64");
    }
}

TEST_F(RoutesTest, ListMessagesByTopic) {
    for (int64_t ts : {100, 150, 200}) AddMessage("alice", "alice/a", ts);
    AddMessage("alice", "alice/b", 150);
    AddMessage("bob", "alice/a", 150);
    AddMessage("alice", "7.0", 1);
    // Paging is read from the query and not from the body. The length of 2 gives ids 3 and 2; had
    // the body's offset of 1 been used, the page would start at id 2.
    const Call c{"POST",
                 "/api/v2/messages/getMsgByTopic",
                 {},
                 {{"length", "2"}},
                 R"({"topic":"alice/a","length":100,"offset":1})"};
    json::value got = Ok(c);
    EXPECT_EQ(Ids(got.at("messages")), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(got.at("total"), 3);

    // The window drops the message at 200 because its end is excluded, while the total stays at
    // the topic's 3 messages.
    got = Ok({c.method, c.pattern, {}, {{"startTime", "100"}, {"endTime", "200"}}, R"({"topic":"alice/a"})"});
    EXPECT_EQ(Ids(got.at("messages")), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(got.at("total"), 3);

    // The number 7 is bound as 7.0 and matches the message stored under the name "7.0", which has
    // id 6.
    got = Ok({c.method, c.pattern, {}, {}, R"({"topic":7})"});
    EXPECT_EQ(Ids(got.at("messages")), (std::vector<int64_t>{6}));

    EXPECT_EQ(Ok({c.method, c.pattern, {}, {}, R"({"topic":"a"})"}), J(R"({"messages":[],"total":0})"));
    EXPECT_EQ(Fail({c.method, c.pattern, {}, {}, R"({"name":"alice/a"})"}, 3), "数据不正确");
    for (const char* body : {"", "[1]", "{"}) Fail({c.method, c.pattern, {}, {}, body}, 2);
    EXPECT_TRUE(Fail({c.method, c.pattern, {}, {}, R"({"topic":{}})"}, 5).is_string());
}

TEST_F(RoutesTest, DeleteMessages) {
    int64_t own = AddMessage("alice", "alice/a", 1);
    int64_t bobs = AddMessage("bob", "alice/a", 1);
    AddMessage("alice", "alice/a", 2);
    AddMessage("alice", "alice/b", 2);
    // Another user's message is not an error but 0 deleted rows, the same answer as for an id that
    // does not exist in the topic and user routes.
    EXPECT_EQ(Ok({"DELETE", "/api/v2/messages/:messageID", {{"messageID", std::to_string(bobs)}}}), 0);
    EXPECT_EQ(Ok({"DELETE", "/api/v2/messages/:messageID", {{"messageID", std::to_string(own)}}}), 1);
    // The last value is one above the largest 64-bit integer, so it counts as no integer at all.
    for (const char* id : {"12abc", "x", "9223372036854775808"})
        EXPECT_EQ(Fail({"DELETE", "/api/v2/messages/:messageID", {{"messageID", id}}}, 1), "messageID参数必须为整数");

    const Call byTopic{"POST", "/api/v2/messages/delMsgByTopic", {}, {}, R"({"topic":"alice/a"})"};
    // Only alice's second message on "alice/a" is left to delete, as the first went by id. Bob's
    // message on the same topic and alice's on "alice/b" remain, which makes 2.
    EXPECT_EQ(Ok(byTopic), 1);
    EXPECT_EQ(Count("message"), 2);
    EXPECT_EQ(Fail({byTopic.method, byTopic.pattern, {}, {}, "{}"}, 3), "数据不正确");
    Fail({byTopic.method, byTopic.pattern, {}, {}, "[]"}, 2);
    EXPECT_TRUE(Fail({byTopic.method, byTopic.pattern, {}, {}, R"({"topic":[1]})"}, 5).is_string());
}

// ---- projects ----

TEST_F(RoutesTest, CreateAndReadProjects) {
    EXPECT_EQ(Ok({"GET", "/api/v2/projects"}), J(R"({"projects":[],"total":0})"));
    // Takes id 1 first, so that the project created below gets id 2 and a project of someone else
    // is there to be kept out of the results.
    AddProject("bob", "bobs");
    const int64_t before = nowSeconds();
    json::value id = Ok({"PUT",
                         "/api/v2/projects",
                         {},
                         {},
                         R"({"id":99,"name":"n","username":"bob","description":"d","cover":"c","content":"o",)"
                         R"("updated":0,"deployment":"dep","unknown":[1]})"});
    ASSERT_EQ(id, 2);
    json::value p = Ok({"GET", "/api/v2/projects/:projectID", {{"projectID", "2"}}});
    EXPECT_GE(p.at("updated").as_int64(), before);
    EXPECT_LE(p.at("updated").as_int64(), nowSeconds());
    // The time was checked against the two bounds above; setting it to 0 lets the rest be compared
    // as one object. That comparison shows that id, username and updated from the body were
    // replaced, while the four texts and the deployment were kept.
    p.as_object()["updated"] = 0;
    EXPECT_EQ(p, J(R"({"id":2,"name":"n","username":"alice","description":"d","cover":"c","content":"o",)"
                   R"("updated":0,"deployment":"dep"})"));

    json::value list = Ok({"GET", "/api/v2/projects"});
    EXPECT_EQ(Ids(list.at("projects")), (std::vector<int64_t>{2}));
    EXPECT_EQ(list.at("total"), 1);
    AddProject("alice", "second");
    EXPECT_EQ(Ids(Ok({"GET", "/api/v2/projects", {}, {{"length", "1"}}}).at("projects")), (std::vector<int64_t>{3}));
    EXPECT_EQ(Ok({"GET", "/api/v2/projects", {}, {{"length", "abc"}}}), J(R"({"projects":[],"total":2})"));

    // Reading another user's project succeeds with an empty record, just as an unknown id would
    // have nothing to show, so the answer does not reveal whose it is.
    EXPECT_EQ(Ok({"GET", "/api/v2/projects/:projectID", {{"projectID", "1"}}}),
              J(R"({"id":0,"name":"","username":"","description":"","cover":"","content":"","updated":0,)"
                R"("deployment":""})"));
    // The body's "updated" value is not stored, but it still has to be of the right type for the
    // body to decode.
    for (const char* body : {"", "[]", R"({"name":1})", R"({"updated":"now"})"})
        EXPECT_EQ(Fail({"PUT", "/api/v2/projects", {}, {}, body}, 1), "数据不正确") << body;
}

TEST_F(RoutesTest, UpdateProjectMergesNonEmptyTexts) {
    int64_t id = AddProject("alice", "old");
    AddProject("bob", "bobs");
    const int64_t before = nowSeconds();
    auto update = [&](std::string body) { return Call{"POST", "/api/v2/projects", {}, {}, std::move(body)}; };
    // Only texts that are present and not empty replace the old ones: the name changes, while the
    // empty content and the absent description and cover stay. Deployment and username are left
    // alone even when sent.
    EXPECT_EQ(Ok(update(R"({"id":1,"name":"new","content":"","deployment":"other","username":"bob"})")), 1);
    json::value p = Ok({"GET", "/api/v2/projects/:projectID", {{"projectID", std::to_string(id)}}});
    EXPECT_EQ(p.at("name"), "new");
    EXPECT_EQ(p.at("content"), "content");
    EXPECT_EQ(p.at("description"), "desc");
    EXPECT_EQ(p.at("cover"), "cover");
    EXPECT_EQ(p.at("deployment"), "dep");
    EXPECT_EQ(p.at("username"), "alice");
    // AddProject stored 0, so a value from now on shows that the update set the time itself.
    EXPECT_GE(p.at("updated").as_int64(), before);

    // Bob's project and a body without an id get the same answer, so the caller cannot tell a
    // project of someone else from none at all.
    EXPECT_EQ(Fail(update(R"({"id":2,"name":"mine"})"), 4), "没有此项目");
    EXPECT_EQ(Fail(update(R"({"name":"no id"})"), 4), "没有此项目");
    EXPECT_EQ(Query("select name from project where id = 2"), "bobs");
    EXPECT_EQ(Fail(update(R"({"id":"1"})"), 1), "数据不正确");

    Exec("create trigger refuse before update on project begin select raise(abort, 'refused'); end");
    EXPECT_EQ(Fail(update(R"({"id":1,"name":"x"})"), 5), "refused");
}

TEST_F(RoutesTest, DeleteProjects) {
    int64_t own = AddProject("alice", "a");
    int64_t bobs = AddProject("bob", "b");
    EXPECT_EQ(Ok({"DELETE", "/api/v2/projects/:projectID", {{"projectID", std::to_string(bobs)}}}), 0);
    EXPECT_EQ(Ok({"DELETE", "/api/v2/projects/:projectID", {{"projectID", std::to_string(own)}}}), 1);
    EXPECT_EQ(Count("project"), 1);
    // Reading and deleting share code 3 and the message for an id that is not an integer.
    for (const char* method : {"GET", "DELETE"}) {
        EXPECT_EQ(Fail({method, "/api/v2/projects/:projectID", {{"projectID", "abc"}}}, 3), "projectID必须为整型")
            << method;
    }
    Exec("create trigger refuse before delete on project begin select raise(abort, 'refused'); end");
    // Bob owns the remaining project, so the delete reaches a row and sets off the trigger. Code 2
    // is the same one that a missing table gives in FirstStatementFails.
    EXPECT_EQ(Fail({"DELETE", "/api/v2/projects/:projectID", {{"projectID", std::to_string(bobs)}}}, 2, "bob"),
              "refused");
}

}  // namespace
