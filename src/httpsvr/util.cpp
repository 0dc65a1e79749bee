#include "httpsvr/util.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quro::httpsvr {

namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid). cp receives the code point.
size_t utf8Seq(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        cp = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        cp = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3F) << 12) | (uint32_t(b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no such numbers; the reader never produces them.
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        // "1e-07" -> "1e-7"
        size_t n = s.size();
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

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t n = utf8Seq(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string WriteJson(const json::value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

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

std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t n = utf8Seq(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string PathEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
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
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    t.ok = true;
    t.path = rest.substr(0, q);
    t.query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    return t;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
    std::multimap<std::string, std::string> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = PercentDecode(k, true);
        auto val = PercentDecode(v, true);
        if (!key || !val) continue;
        out.emplace(std::move(*key), std::move(*val));
    }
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
        std::tm tm{};
        const char* end = strptime(text.c_str(), f, &tm);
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
    for (char c : d)
        if (c < '0' || c > '9') return IntParse::Syntax;
    // Accumulate as a negative number: its range holds the minimum.
    int64_t v = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    bool range = false;
    for (char c : d) {
        int digit = c - '0';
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
