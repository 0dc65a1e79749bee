// Small helpers shared by the users, topics, messages and projects route
// groups: the caller, error texts, lenient record decoding from JSON,
// free-form bodies and binding of JSON values to statements.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "httpsvr/context.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace quro::httpsvr::route_util {

// The token check runs before every route of these groups; a request without
// a caller is a wiring mistake, which the server's recovery answers. `group`
// names the route group in the thrown text ("users", "topics", ...).
const UserInfoDTO& caller(const Request& req, std::string_view group);

// An error's text as a JSON string.
boost::json::value text(const Error& err);
// The name of a JSON value's kind, as used in decode error texts.
std::string kindOf(const boost::json::value& v);

// Whether a PUBLISH may carry `name` as its topic: not empty, at most 65,535
// bytes, well-formed UTF-8 without U+0000, no "+" or "#" [MQTT-4.7.1-1,
// MQTT-4.7.3-1, MQTT-1.5.3-2]. Registration refuses other names and the
// publish route never sends them.
bool publishableTopic(std::string_view name);

// Parses a whole body as one JSON document.
Result<boost::json::value> parse(std::string_view body);

// A record field a JSON member may fill: exactly one of num and str is set.
struct Field {
    std::string_view name;
    int64_t* num = nullptr;
    std::string* str = nullptr;
};

// Copies the members of a JSON object into the fields they name, letter case
// ignored. Unknown members are skipped, null leaves a field as it is, a value
// of another JSON type is an error. A null document is an empty object;
// `what` names the record in the error for a document of another type
// ("a user", "a topic", ...).
Error decodeRecord(const boost::json::value& v, std::string_view what, std::initializer_list<Field> fields);

// A free-form body: a JSON object whose members are looked up by key. A null
// document counts as an object without members.
Result<boost::json::object> freeFormBody(std::string_view body);

// Binds a free-form member by its JSON type: a string as text, a boolean as
// 1 or 0, null as NULL, a number as a floating-point value. The columns it is
// compared with are text, and SQLite turns a number into text with "%!.15g"
// before such a comparison, so binding that text matches the same rows.
Error bindJson(util::Stmt& st, int idx, const boost::json::value& v);

// Runs a prepared and bound count query: 0 when it gives no row.
Result<int64_t> readCount(util::Stmt& st);

// Prepares a count query with the caller's name as its only parameter and
// runs it.
Result<int64_t> countByName(util::Db& db, std::string_view sql, const std::string& name);

}  // namespace quro::httpsvr::route_util
