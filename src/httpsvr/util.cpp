/*
 * Turns values into the text that HTTP answers carry and takes request text apart: JSON, paths,
 * targets, queries, dates and integers. Both WriteJson overloads grow one string through
 * appendValue, which calls itself for the elements of arrays and objects and leaves strings to
 * AppendJsonString and floating-point numbers to appendDouble. SplitTarget, ParseHttpDate and
 * ParseInt64 report bad input through what they return. No function keeps state between calls, but
 * the parts SplitTarget gives are views, so the text of the target must outlive them.
 */
#include "httpsvr/util.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quro::httpsvr {

namespace json = boost::json;

namespace {

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no such numbers; the reader never produces them.
        out += "null";
        return;
    }
    // Large enough for either form: fixed notation is limited to zero and magnitudes from 1e-6 to
    // below 1e21, which keeps the shortest digits well under 64 characters.
    char buf[64];
    double a = std::fabs(d);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        // "1e-07" -> "1e-7"
        size_t n = s.size();
        // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses the 0
        // at n - 2. A positive exponent is 21 or more here and has no padding to remove.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
}

void appendValue(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            appendDouble(out, v.get_double());
            break;
        case json::kind::string:
            AppendJsonString(out, v.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                appendValue(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ',';
                first = false;
                AppendJsonString(out, kv.key());
                out += ':';
                appendValue(out, kv.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    util::AppendJsonEscaped(out, s, util::JsonEscape::Html);
    out += '"';
}

std::string WriteJson(const json::value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

// The keys are fixed text and need no escaping. Data is embedded as a JSON value, not as a quoted
// string: code 0, message "ok" and null data give {"code":0,"msg":"ok","data":null}.
std::string WriteJson(const domain::dto::RespData& r) {
    std::string out = "{\"code\":";
    out += std::to_string(r.Code);
    out += ",\"msg\":";
    AppendJsonString(out, r.Msg);
    out += ",\"data\":";
    appendValue(out, r.Data);
    out += '}';
    return out;
}

std::string PathEscape(std::string_view s) {
    std::string out;
    // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up;
    // 0xC3 becomes "%C3". A "%" is escaped too, so an already escaped "%20" turns into "%2520".
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
        // strchr also finds the terminator of its list, so a zero byte sets keep and has to be
        // excluded here to come out as "%00".
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 0xF];
        }
    }
    return out;
}

TargetParts SplitTarget(std::string_view target) {
    TargetParts t;
    std::string_view rest = target;
    if (rest.empty()) return t;
    if (rest[0] != '/') {
        auto lower = ToLower(rest.substr(0, 8));
        size_t skip = 0;
        if (lower.rfind("http://", 0) == 0)
            skip = 7;
        else if (lower.rfind("https://", 0) == 0)
            skip = 8;
        else
            return t;
        rest.remove_prefix(skip);
        size_t end = rest.find_first_of("/?");
        if (end == std::string_view::npos) end = rest.size();
        rest.remove_prefix(end);
        if (rest.empty() || rest[0] == '?') {
            t.ok = true;
            t.path = "/";
            t.query = rest.empty() ? rest : rest.substr(1);
            return t;
        }
    }
    // The fragment goes before the "?" is looked for, so that a "?" inside it starts no query:
    // "/a#b?c" gives the path "/a" and an empty query.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    t.ok = true;
    t.path = rest.substr(0, q);
    t.query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    return t;
}

// A repeated key keeps all its values, and values of equal keys stay in the order they had in the
// query.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
    std::multimap<std::string, std::string> out;
    util::ForEachQueryPair(raw,
                           [&out](std::string key, std::string val) { out.emplace(std::move(key), std::move(val)); });
    return out;
}

std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
    std::string text(s);
    // strptime reads the names of days and months in the C locale as long as
    // the process never switched locales, which it does not.
    static constexpr const char* kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* f : kFormats) {
        // Each format starts from a zeroed tm, since a failed attempt may have filled some fields
        // already.
        std::tm tm{};
        const char* end = strptime(text.c_str(), f, &tm);
        // The format must use up the whole text, so trailing characters make it fail. timegm reads
        // the fields as UTC, whatever the local zone is.
        if (end && *end == '\0') return timegm(&tm);
    }
    return std::nullopt;
}

IntParse ParseInt64(std::string_view s, int64_t& out) {
    out = 0;
    bool neg = false;
    std::string_view d = s;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d.remove_prefix(1);
    }
    if (d.empty()) return IntParse::Syntax;
    // Every character is checked before any is added up, so a long run of digits ending in a
    // letter is Syntax and not Range.
    for (char c : d)
        if (c < '0' || c > '9') return IntParse::Syntax;
    // Accumulate as a negative number: its range holds the minimum.
    int64_t v = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    bool range = false;
    for (char c : d) {
        int digit = c - '0';
        // Division rounds toward zero, which makes this the exact limit. With v at
        // -922337203685477580, a digit 8 still fits and gives the minimum, while for 9 the limit
        // is -922337203685477579 and the number is out of range.
        if (v < (kMin + digit) / 10) {
            range = true;
            break;
        }
        v = v * 10 - digit;
    }
    if (range) {
        out = neg ? kMin : std::numeric_limits<int64_t>::max();
        return IntParse::Range;
    }
    if (!neg) {
        // 9223372036854775808 without a minus sign ends exactly at the minimum, which has no
        // positive counterpart in 64 bits; negating it would overflow.
        if (v == kMin) {
            out = std::numeric_limits<int64_t>::max();
            return IntParse::Range;
        }
        v = -v;
    }
    out = v;
    return IntParse::Ok;
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quro::httpsvr
