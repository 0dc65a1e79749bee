/*
 * Gives route handlers their view of a request and the ways to answer it. Lookups of query, path
 * and header values yield an empty string when the name is absent, and the integer readers build
 * on them. success, fail and special go through writeEnvelope, which fills in the answer and marks
 * it written.
 */
#include "httpsvr/context.hpp"

#include <strings.h>

#include "domain/dto/response_data.hpp"
#include "httpsvr/util.hpp"

namespace quro::httpsvr {

namespace json = boost::json;

json::value ToJson(const UserInfoDTO& u) {
    json::object o;
    o["id"] = u.Id;
    o["username"] = u.Username;
    if (!u.Token.empty()) o["token"] = u.Token;
    return o;
}

std::string Request::Query(std::string_view key) const {
    auto it = query.find(std::string(key));
    return it == query.end() ? std::string() : it->second;
}

std::string Request::Param(std::string_view key) const {
    auto it = params.find(std::string(key));
    return it == params.end() ? std::string() : it->second;
}

// The map is searched as it is, so the name must already be in lower case.
std::string Request::Header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
}

void Response::SetHeader(std::string name, std::string value) {
    for (auto& h : headers) {
        // strncasecmp compares just the given length, so the sizes are checked first; otherwise a
        // longer name that starts with this one would match. A replaced header keeps its first
        // spelling and its position.
        if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::GetHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0)
            return h.second;
    return {};
}

namespace {

void writeEnvelope(Response& res, int status, domain::dto::RespData r) {
    res.status = status;
    res.contentType = "application/json; charset=utf-8";
    res.body = WriteJson(r);
    // A file would be sent in place of the body, so one set earlier has to go.
    res.file.reset();
    res.written = true;
}

}  // namespace

void success(Response& res, json::value data) { writeEnvelope(res, 200, {0, "成功", std::move(data)}); }

// The HTTP status stays 200; the client learns of the failure from the envelope.
void fail(Response& res, int64_t code, json::value data) { writeEnvelope(res, 200, {code, "失败", std::move(data)}); }

void special(Response& res, int status, int64_t code, std::string_view msg) {
    writeEnvelope(res, status, {code, std::string(msg), nullptr});
}

int64_t QueryInt(const Request& req, std::string_view key, int64_t def) {
    std::string v = req.Query(key);
    if (v.empty()) return def;
    int64_t out = 0;
    (void)ParseInt64(v, out);  // unparsable reads as 0, out of range as the limit
    return out;
}

int64_t PageLength(const Request& req) {
    const int64_t n = QueryInt(req, "length", 1000);
    // length=-1 and length=20000 both give 10000, while length=0 stays 0.
    return n < 0 || n > kMaxPageLength ? kMaxPageLength : n;
}

std::optional<int64_t> ParamInt(const Request& req, std::string_view key) {
    int64_t out = 0;
    // Unlike in QueryInt, an out-of-range number is refused, not clamped, so it cannot stand for
    // another one.
    if (ParseInt64(req.Param(key), out) != IntParse::Ok) return std::nullopt;
    return out;
}

}  // namespace quro::httpsvr
