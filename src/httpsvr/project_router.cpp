/*
 * Lists, reads, creates, updates and deletes the projects of the logged-in caller. The owner's
 * name comes from the token check and is part of each SQL statement, so a project of another user
 * behaves like one that does not exist. Each handler checks its input, opens its own database
 * handle, runs its statements and answers through success or fail; the number given to fail tells
 * the client which step went wrong. Rows and bodies both pass through Project, which ToJson turns
 * into the answer.
 */
#include "httpsvr/routes.hpp"

#include <chrono>

#include "domain/dao/model.hpp"
#include "httpsvr/route_util.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr {
namespace {

namespace json = boost::json;
using domain::dao::Project;
using route_util::text;

// clang-format off
constexpr std::string_view kSelectPage = "select id,name,username,description,cover,content,updated,deployment from project where username = ? order by id desc limit ? offset ?";
// Has the same eight columns in the same order as kSelectPage, because readProject reads both by
// position.
constexpr std::string_view kSelectOne = "select id,name,username,description,cover,content,updated,deployment from project where username = ? and id = ? limit 1";
// Writes every column except id, so the caller has to load the stored row first and change only
// what should differ.
constexpr std::string_view kUpdate = "update project set name=?,username=?,description=?,cover=?,content=?,updated=?,deployment=? where id = ? and username = ?";
// clang-format on

// The caller's name, set by the token check (route_util::caller).
const std::string& callerName(const Request& req) { return route_util::caller(req, "projects").Username; }

// Whole seconds since the Unix epoch, the unit in which this router writes the updated column.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json::value ToJson(const Project& p) {
    return json::object{
        {"id", p.Id},       {"name", p.Name},       {"username", p.Username}, {"description", p.Description},
        {"cover", p.Cover}, {"content", p.Content}, {"updated", p.Updated},   {"deployment", p.Deployment}};
}

// A row of a query over the eight project columns.
Project readProject(const util::Row& r) {
    // The indexes follow the select lists above: 0 is id, 6 is updated, and the rest are text. A
    // column added or moved there must be moved here too.
    return Project{r.Int64(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Int64(6), r.Text(7)};
}

// Decodes a body into a Project by its JSON names, letter case ignored
// (route_util::decodeRecord).
Error decodeProject(std::string_view body, Project& p) {
    // Members that are absent or null leave p as it was, and unknown ones are ignored. A failure
    // can come after some fields have been filled, so p must not be used then.
    auto v = route_util::parse(body);
    if (!v.ok()) return v.error();
    return route_util::decodeRecord(v.value(), "a project",
                                    {{"id", &p.Id},
                                     {"updated", &p.Updated},
                                     {"name", nullptr, &p.Name},
                                     {"username", nullptr, &p.Username},
                                     {"description", nullptr, &p.Description},
                                     {"cover", nullptr, &p.Cover},
                                     {"content", nullptr, &p.Content},
                                     {"deployment", nullptr, &p.Deployment}});
}

// GET /api/v2/projects: a page of the caller's projects, newest first, and
// the number of all of them.
void listProjects(Request& req, Response& res) {
    const std::string& name = callerName(req);
    const int64_t offset = QueryInt(req, "offset", 0);
    const int64_t length = PageLength(req);
    auto db = util::OpenDB();
    if (!db.ok()) return fail(res, 1, "数据库错误");

    json::array projects;
    {
        // The block ends the page statement and its rows before the count runs on the same handle.
        auto st = db->Prepare(kSelectPage);
        if (!st.ok()) return fail(res, 2, text(st.error()));
        // Length comes before offset, as in the SQL; both are integers, so a swap would compile
        // and return the wrong page.
        if (Error err = st->BindAll(name, length, offset)) return fail(res, 2, text(err));
        auto rows = st->Query();
        if (!rows.ok()) return fail(res, 2, text(rows.error()));
        for (const util::Row& row : rows.value()) projects.push_back(ToJson(readProject(row)));
    }

    // The total ignores offset and length: with 25 projects and a length of 10, each page reports
    // 25, from which a client can work out the number of pages.
    auto total = route_util::countByName(db.value(), "select count(*) as nums from project where username = ?", name);
    if (!total.ok()) return fail(res, 3, text(total.error()));
    success(res, json::object{{"projects", std::move(projects)}, {"total", total.value()}});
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
    auto row = st->QueryRow();
    if (!row.ok()) return fail(res, 2, text(row.error()));
    // A missing row is a success here, whereas updateProject answers it with code 4.
    success(res, ToJson(row.value() ? readProject(*row.value()) : Project{}));
}

// PUT /api/v2/projects: owner and time of the save are set here.
void createProject(Request& req, Response& res) {
    Project p;
    if (decodeProject(req.body, p)) return fail(res, 1, "数据不正确");
    // Set after decoding, so a "username" or "updated" in the body cannot take effect. An "id" in
    // the body is not used either: the insert leaves it out and the answer carries the id given by
    // the database.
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
        // The project is chosen by the id in the body, not by the path. Its stored row is the base
        // for the update, which keeps the owner and deployment unchanged.
        auto st = db->Prepare(kSelectOne);
        if (!st.ok()) return fail(res, 3, text(st.error()));
        if (Error err = st->BindAll(name, in.Id)) return fail(res, 3, text(err));
        auto row = st->QueryRow();
        if (!row.ok()) return fail(res, 3, text(row.error()));
        if (!row.value()) return fail(res, 4, "没有此项目");
        p = readProject(*row.value());
    }
    for (auto [from, to] : {std::pair{&in.Name, &p.Name}, std::pair{&in.Content, &p.Content},
                            std::pair{&in.Description, &p.Description}, std::pair{&in.Cover, &p.Cover}}) {
        // An empty string means "keep", the same as a missing member, so this route cannot clear a
        // field. With name "a" and cover "b" stored, a body with name "c" and cover "" saves "c"
        // and "b".
        if (!from->empty()) *to = std::move(*from);
    }
    p.Updated = nowSeconds();

    // Id and Username are bound last for the where clause. Username also appears among the values,
    // where it writes back the stored owner.
    auto r = db->Exec(kUpdate, p.Name, p.Username, p.Description, p.Cover, p.Content, p.Updated, p.Deployment, p.Id,
                      p.Username);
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
    // Deleting an id the caller does not own is no error: the answer is then 0 rows.
    auto r = db->Exec("delete from project where id = ? and username = ?", *id, name);
    if (!r.ok()) return fail(res, 2, text(r.error()));
    success(res, r->rowsAffected);
}

}  // namespace

// PUT creates and POST updates; clients depend on this pairing. The names after the colon must
// match those passed to ParamInt.
void projectRouter(Routes& r) {
    r.Add("GET", "/api/v2/projects", listProjects);
    r.Add("GET", "/api/v2/projects/:projectID", getProject);
    r.Add("PUT", "/api/v2/projects", createProject);
    r.Add("POST", "/api/v2/projects", updateProject);
    r.Add("DELETE", "/api/v2/projects/:projectID", deleteProject);
}

}  // namespace quro::httpsvr
