// What a route handler sees and produces, the JSON envelope of every API
// answer, and the shared parameter rules. Independent of the HTTP library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/dto/user_info.hpp"

namespace quro::httpsvr {

// The caller as the token check found it ("userInfo").
using UserInfoDTO = domain::dto::UserInfoDTO;
boost::json::value ToJson(const UserInfoDTO& u);

// An open file, or a part of one, sent as the body of an answer (file_server.hpp).
struct FileSlice;

struct Request {
    std::string method;
    std::string path;                           // decoded path, without the query
    std::string rawTarget;                      // as received (path and query)
    std::map<std::string, std::string> params;  // path parameters, percent-decoded
    std::multimap<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::optional<UserInfoDTO> user;  // set by the token check
    std::string tokenId;              // names the token in the revocation table
    int64_t tokenExpires = 0;         // its "exp", 0 when it has none
    std::string remoteAddr;

    // The first value of a query parameter, or "" when absent.
    std::string Query(std::string_view key) const;
    std::string Param(std::string_view key) const;
    std::string Header(std::string_view lowerName) const;
};

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool written = false;  // an answer was written: the chain stops

    // Sent instead of `body` when set (static files).
    std::shared_ptr<FileSlice> file;
    // An answer fixed by an earlier stage while the chain goes on (the index
    // fallback): it is what the client gets, whatever later stages write.
    std::shared_ptr<Response> committed;

    // Replaces a header of that name (compared without regard to case).
    void SetHeader(std::string name, std::string value);
    // The value of a header set so far, or "".
    std::string GetHeader(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Routes are registered with a method and a pattern of segments; ":name"
// captures one segment.
class Routes {
public:
    virtual ~Routes() = default;
    virtual void Add(std::string method, std::string pattern, Handler h) = 0;
};

// The envelope {"code","msg","data"}: success (200, 0, "成功", data),
// fail (200, code, "失败", data), special (status, code, msg, null).
void success(Response& res, boost::json::value data);
void fail(Response& res, int64_t code, boost::json::value data);
void special(Response& res, int status, int64_t code, std::string_view msg);

// Integer query parameters: absent or empty -> def; an optionally signed
// decimal; unparsable -> 0; beyond int64 -> the nearest limit.
int64_t QueryInt(const Request& req, std::string_view key, int64_t def);
// The "length" of a page: QueryInt's reading (default 1000), with a negative
// value or one beyond kMaxPageLength taken as kMaxPageLength, so that no
// request reads a whole table into one answer.
inline constexpr int64_t kMaxPageLength = 10000;
int64_t PageLength(const Request& req);
// Integer path parameters: the same syntax; nothing when it does not parse
// or is out of range.
std::optional<int64_t> ParamInt(const Request& req, std::string_view key);

inline constexpr std::string_view kAdmin = "quro";

}  // namespace quro::httpsvr
