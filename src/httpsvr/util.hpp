// Text helpers of the HTTP side: the JSON writer of the API's answers, URL
// percent-decoding and query parsing, HTTP dates and integer parsing.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/dto/response_data.hpp"
#include "util/text.hpp"

namespace quro::httpsvr {

// Compact JSON text of a value. Strings are written as valid UTF-8 (each
// invalid byte becomes U+FFFD), with "<", ">", "&", U+2028 and U+2029
// escaped so that an answer can never be read as markup; floating-point
// numbers in their shortest form, in exponent form below 1e-6 and from
// 1e21 up. Object members keep their order.
std::string WriteJson(const boost::json::value& v);
void AppendJsonString(std::string& out, std::string_view s);

// The envelope as JSON text: {"code":..,"msg":..,"data":..}.
std::string WriteJson(const domain::dto::RespData& r);

// Percent-decoding (util::PercentDecode).
using util::PercentDecode;

// Percent-encoding of a path: everything but unreserved characters, "/" and
// the sub-delimiters allowed in a path segment is escaped.
std::string PathEscape(std::string_view s);

// The path and the query of a request target, escapes as received: origin
// form ("/p?q") or absolute form ("http://host/p?q", path "/" when it has
// none). ok is false for any other form.
struct TargetParts {
    bool ok = false;
    std::string_view path;
    std::string_view query;
};
TargetParts SplitTarget(std::string_view target);

// The pairs of a raw query string in order. Pairs are separated by "&";
// a pair whose key holds ";" or whose escapes are malformed is dropped.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);

// IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") of a Unix time.
std::string HttpDate(std::time_t t);
// An HTTP date in any of the three forms of RFC 9110 (IMF-fixdate, RFC 850,
// asctime); nothing when it does not parse.
std::optional<std::time_t> ParseHttpDate(std::string_view s);

// An optionally signed ("+" or "-") decimal integer, digits only.
enum class IntParse { Ok, Syntax, Range };
// Syntax: out is 0; Range: out is the nearest 64-bit limit.
IntParse ParseInt64(std::string_view s, int64_t& out);

// Lower-case ASCII copy.
std::string ToLower(std::string_view s);

}  // namespace quro::httpsvr
