// libFuzzer target for the HTTP API: the input is what a client sends on one
// connection. Requests are read from it with Beast's parser under the
// server's limits, turned into a Request as the server's session does, and
// answered by the server's pipeline (static files, index fallback, CORS,
// login, token check and every route) in-process, with a database of its
// own. "$A" and "$U" in the input stand for "Bearer " and a valid token of the
// administrator and of a plain user.
//
// Every input starts from the same database (one made once, kept in memory) and a
// new server, so an input does the same thing whenever it is run. An answer
// must have a real status, header fields that cannot split the answer, and a
// JSON body when it says it is JSON; a message the API publishes carries a
// valid topic name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sqlite3.h>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "httpsvr/server.hpp"
#include "httpsvr/util.hpp"
#include "logger/logger.hpp"
#include "mqtt/validate.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace quro::httpsvr;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

fs::path dir;
std::string adminToken, userToken;

void writeFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void exec(const std::string& sql) {
    auto db = quro::util::OpenDB();
    check(db.ok());
    auto r = db->Exec(sql);
    check(r.ok());
}

void makeServer(HttpServer& s) {
    s.Secret = "fuzz-secret";
    s.StaticDir = dir / "static";
    s.DisConnClient = [](const std::string& id) { return id == "dev1"; };
    s.PublishMessage = [](const std::string&, const quro::mqtt::PublishPtr& p) {
        check(p && quro::mqtt::ValidTopicName(p->topic) && p->qos <= 2);
    };
    s.ListConnections = [] { return std::vector<LiveClient>{{"dev1", "alice", "127.0.0.1:5000", 1700000000, "tcp"}}; };
    s.WsPort = "8083";
    s.WsPath = "/mqtt";
    s.Build();
}

std::string login(HttpServer& s, std::string_view user, std::string_view password) {
    Request req;
    req.method = "POST";
    req.rawTarget = req.path = "/api/v2/login";
    req.body = json::serialize(json::object{{"username", user}, {"password", password}});
    req.remoteAddr = "127.0.0.1:1";
    Response res = s.Handle(req);
    check(res.status == 200);
    return "Bearer " + std::string(json::parse(res.body).at("data").at("token").as_string());
}

// The same database for every input: the template, held in memory, written
// over a new file through SQLite's backup, whose file calls retry when a
// signal interrupts them (libFuzzer's timer sends one every second).
sqlite3* templateDb = nullptr;

void loadTemplate() {
    check(sqlite3_open(":memory:", &templateDb) == SQLITE_OK);
    sqlite3* file = nullptr;
    check(sqlite3_open((dir / "template.db").c_str(), &file) == SQLITE_OK);
    sqlite3_backup* b = sqlite3_backup_init(templateDb, "main", file, "main");
    check(b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE && sqlite3_backup_finish(b) == SQLITE_OK);
    sqlite3_close(file);
}

void freshDatabase() {
    quro::util::SetDataSourceForTest("");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        fs::remove(dir / ("work.db" + std::string(suffix)), ec);
    }
    sqlite3* work = nullptr;
    check(sqlite3_open((dir / "work.db").c_str(), &work) == SQLITE_OK);
    // No fsync to be interrupted: the file lives as long as one input.
    check(sqlite3_exec(work, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_backup* b = sqlite3_backup_init(work, "main", templateDb, "main");
    check(b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE && sqlite3_backup_finish(b) == SQLITE_OK);
    check(sqlite3_close(work) == SQLITE_OK);
    quro::util::SetDataSourceForTest((dir / "work.db").string());
}

void checkAnswer(const Response& res) {
    const Response& r = res.committed ? *res.committed : res;
    check(r.status >= 100 && r.status <= 599);
    auto clean = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; };
    check(clean(r.contentType));
    for (const auto& [name, value] : r.headers) check(!name.empty() && clean(name) && clean(value));
    if (r.contentType.starts_with("application/json") && !r.file && !r.body.empty()) {
        json::error_code ec;
        (void)json::parse(r.body, ec);
        check(!ec);
    }
}

std::string expand(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '$' && i + 1 < in.size() && (in[i + 1] == 'A' || in[i + 1] == 'U')) {
            out += in[i + 1] == 'A' ? adminToken : userToken;
            ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quro::logger::SetSinkForTest([](std::string_view) {});
    std::string tmpl = (fs::temp_directory_path() / "quro-http-fuzz-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    writeFile(dir / "static" / "index.html", "<html>front</html>");
    writeFile(dir / "static" / "app.js", "let x = 1;");
    writeFile(dir / "static" / "sub" / "index.html", "<html>sub</html>");
    writeFile(dir / "secret.txt", "secret");

    unsetenv("ADMIN_INIT_PASSWORD");
    quro::util::SetDataSourceForTest((dir / "template.db").string());
    quro::util::initLocalData();
    {
        auto db = quro::util::OpenDB();
        check(db.ok());
        check(db->Exec("insert into user(username,password) values(?,?)", "alice", quro::util::Pwd("alicepw")).ok());
    }
    exec("insert into topic(name,username,description) values('a/b','alice','x'),('sensors/+/t','quro','y')");
    exec(
        "insert into message(username,device_id,topic_name,content,timestamp) values"
        "('alice','dev1','a/b','hello',1700000000),('quro','dev2','sensors/1/t','21',1700000100)");
    exec(
        "insert into project(name,username,description,cover,content,updated,deployment) values"
        "('p','alice','d','c','{}',1700000000,'')");
    {
        HttpServer s;
        makeServer(s);
        adminToken = login(s, quro::util::adminUsername, quro::util::adminDefaultPassword);
        userToken = login(s, "alice", "alicepw");
    }
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    quro::util::SetDataSourceForTest("");
    loadTemplate();
    freshDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    freshDatabase();
    HttpServer server;
    makeServer(server);

    const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view rest = input;
    // Requests of one connection, as many as it holds (a few at most).
    for (int n = 0; n < 8 && !rest.empty(); ++n) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024 * 1024);
        parser.eager(true);
        boost::system::error_code ec;
        for (int step = 0; step < 64 && !parser.is_done(); ++step) {
            if (rest.empty()) {
                // Nothing more will come: the connection ends here.
                parser.put_eof(ec);
                break;
            }
            size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec == http::error::need_more && used == 0) {
                parser.put_eof(ec);
                break;
            }
            if (ec && ec != http::error::need_more) break;
            ec = {};
        }
        if (ec || !parser.is_done()) return 0;

        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.rawTarget = std::string(msg.target());
        req.remoteAddr = "127.0.0.1:5555";
        TargetParts parts = SplitTarget(req.rawTarget);
        std::optional<std::string> path = parts.ok ? PercentDecode(parts.path) : std::nullopt;
        if (!path) return 0;  // answered 400, connection closed
        req.path = std::move(*path);
        req.query = ParseQuery(parts.query);
        for (const auto& f : msg) req.headers.emplace(ToLower(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        const bool keepAlive = msg.keep_alive();

        checkAnswer(server.Handle(req));
        if (!keepAlive) break;
    }
    return 0;
}
