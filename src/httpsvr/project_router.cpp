#include "httpsvr/routes.hpp"

#include <chrono>
#include <stdexcept>

#include "domain/dao/model.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::Project;

// clang-format off
constexpr std::string_view kSelectPage = "select id,name,username,description,cover,content,updated,deployment from project where username = ? order by id desc limit ? offset ?";
constexpr std::string_view kSelectOne = "select id,name,username,description,cover,content,updated,deployment from project where username = ? and id = ? limit 1";
constexpr std::string_view kUpdate = "update project set name=?,username=?,description=?,cover=?,content=?,updated=?,deployment=? where id = ? and username = ?";
// clang-format on

// The token check runs before every route of this group; a request without
// a caller here is a wiring mistake, which the server's recovery answers.
const std::string& callerName(const Request& req) {
    if (!req.user) throw std::logic_error("projects route reached without a caller");
    return req.user->Username;
}

json::value text(const Error& err) { return json::value(json::string_view(err.text())); }
std::string kindOf(const json::value& v) { return std::string(json::to_string(v.kind())); }

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json::value ToJson(const Project& p) {
    return json::object{{"id", p.Id},           {"name", p.Name},       {"username", p.Username},
                        {"description", p.Description}, {"cover", p.Cover}, {"content", p.Content},
                        {"updated", p.Updated}, {"deployment", p.Deployment}};
}

// Reads the current row of a query over the eight project columns.
Project readProject(const util::Stmt& st) {
    return Project{st.ColumnInt64(0), st.ColumnText(1), st.ColumnText(2), st.ColumnText(3),
                   st.ColumnText(4),  st.ColumnText(5), st.ColumnInt64(6), st.ColumnText(7)};
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decodes a body into a Project by its JSON names, letter case ignored.
// Unknown members are skipped, null leaves a field as it is, a value of
// another JSON type is an error.
Error decodeProject(std::string_view body, Project& p) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return MakeError(ec.message());
    if (v.is_null()) return {};
    if (!v.is_object()) return MakeError("json: cannot decode " + kindOf(v) + " into a project");
    for (const auto& kv : v.get_object()) {
        const json::value& m = kv.value();
        if (m.is_null()) continue;
        int64_t* num = nullptr;
        std::string* str = nullptr;
        const std::string_view key = kv.key();
        if (sameName(key, "id")) num = &p.Id;
        else if (sameName(key, "updated")) num = &p.Updated;
        else if (sameName(key, "name")) str = &p.Name;
        else if (sameName(key, "username")) str = &p.Username;
        else if (sameName(key, "description")) str = &p.Description;
        else if (sameName(key, "cover")) str = &p.Cover;
        else if (sameName(key, "content")) str = &p.Content;
        else if (sameName(key, "deployment")) str = &p.Deployment;
        else continue;
        if (num && m.is_int64()) *num = m.get_int64();
        else if (str && m.is_string()) *str = std::string(m.get_string());
        else
            return MakeError("json: cannot decode " + kindOf(m) + " into \"" + std::string(key) + "\" (" +
                             (num ? "integer" : "text") + ")");
    }
    return {};
}

// GET /api/v2/projects: a page of the caller's projects, newest first, and
// the number of all of them.
void listProjects(Request& req, Response& res) {
    const std::string& name = callerName(req);
    const int64_t offset = QueryInt(req, "offset", 0);
    const int64_t length = QueryInt(req, "length", 1000);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");

    json::array projects;
    {
        auto st = db->Prepare(kSelectPage);
        if (!st.ok()) return fail(res, 2, text(st.error()));
        if (Error err = st->BindAll(name, length, offset)) return fail(res, 2, text(err));
        for (;;) {
            auto row = st->Step();
            if (!row.ok()) return fail(res, 2, text(row.error()));
            if (!row.value()) break;
            projects.push_back(ToJson(readProject(st.value())));
        }
    }

    auto st = db->Prepare("select count(*) as nums from project where username = ?");
    if (!st.ok()) return fail(res, 3, text(st.error()));
    if (Error err = st->BindAll(name)) return fail(res, 3, text(err));
    auto row = st->Step();
    if (!row.ok()) return fail(res, 3, text(row.error()));
    const int64_t total = row.value() ? st->ColumnInt64(0) : 0;
    success(res, json::object{{"projects", std::move(projects)}, {"total", total}});
}

// GET /api/v2/projects/:projectID: a zero project when the caller has none
// with that id.
void getProject(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto id = ParamInt(req, "projectID");
    if (!id) return fail(res, 3, "projectID必须为整型");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");
    auto st = db->Prepare(kSelectOne);
    if (!st.ok()) return fail(res, 2, text(st.error()));
    if (Error err = st->BindAll(name, *id)) return fail(res, 2, text(err));
    auto row = st->Step();
    if (!row.ok()) return fail(res, 2, text(row.error()));
    success(res, ToJson(row.value() ? readProject(st.value()) : Project{}));
}

// PUT /api/v2/projects: owner and time of the save are set here.
void createProject(Request& req, Response& res) {
    Project p;
    if (decodeProject(req.body, p)) return fail(res, 1, "数据不正确");
    p.Username = callerName(req);
    p.Updated = nowSeconds();
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");
    auto r = db->Exec(
        "insert into project(name,username,description,cover,content,updated,deployment) values (?,?,?,?,?,?,?)",
        p.Name, p.Username, p.Description, p.Cover, p.Content, p.Updated, p.Deployment);
    if (!r.ok()) return fail(res, 3, text(r.error()));
    success(res, r->lastInsertId);
}

// POST /api/v2/projects: the non-empty name, content, description and cover
// of the body replace the stored ones; owner and deployment stay as stored.
void updateProject(Request& req, Response& res) {
    const std::string& name = callerName(req);
    Project in;
    if (decodeProject(req.body, in)) return fail(res, 1, "数据不正确");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 2, "数据库错误");

    Project p;
    {
        auto st = db->Prepare(kSelectOne);
        if (!st.ok()) return fail(res, 3, text(st.error()));
        if (Error err = st->BindAll(name, in.Id)) return fail(res, 3, text(err));
        auto row = st->Step();
        if (!row.ok()) return fail(res, 3, text(row.error()));
        if (!row.value()) return fail(res, 4, "没有此项目");
        p = readProject(st.value());
    }
    for (auto [from, to] : {std::pair{&in.Name, &p.Name}, std::pair{&in.Content, &p.Content},
                            std::pair{&in.Description, &p.Description}, std::pair{&in.Cover, &p.Cover}}) {
        if (!from->empty()) *to = std::move(*from);
    }
    p.Updated = nowSeconds();

    auto r = db->Exec(kUpdate, p.Name, p.Username, p.Description, p.Cover, p.Content, p.Updated, p.Deployment, p.Id, p.Username);
    if (!r.ok()) return fail(res, 5, text(r.error()));
    success(res, r->rowsAffected);
}

// DELETE /api/v2/projects/:projectID
void deleteProject(Request& req, Response& res) {
    const std::string& name = callerName(req);
    auto id = ParamInt(req, "projectID");
    if (!id) return fail(res, 3, "projectID必须为整型");
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");
    auto r = db->Exec("delete from project where id = ? and username = ?", *id, name);
    if (!r.ok()) return fail(res, 2, text(r.error()));
    success(res, r->rowsAffected);
}

}  // namespace

void projectRouter(Routes& r) {
    r.Add("GET", "/api/v2/projects", listProjects);
    r.Add("GET", "/api/v2/projects/:projectID", getProject);
    r.Add("PUT", "/api/v2/projects", createProject);
    r.Add("POST", "/api/v2/projects", updateProject);
    r.Add("DELETE", "/api/v2/projects/:projectID", deleteProject);
}

}  // namespace quro::httpsvr
