// Small text helpers shared by every part of the broker: UTF-8 checks and
// repair, JSON string escaping, case-folded member names, the words for a
// JSON value's kind in error texts, errno texts, whole-file reads and URL
// query strings. Nothing here logs or allocates more than its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quro::util {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// none does (overlong forms, surrogates and values above U+10FFFF are not
// well formed). i < s.size().
inline size_t Utf8SeqLen(std::string_view s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const size_t n = s.size() - i;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Whether s is well-formed UTF-8 (U+0000 included).
bool ValidUtf8(std::string_view s);

// Whether s is well-formed UTF-8 without U+0000.
bool ValidUtf8NoNul(std::string_view s);

// s with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

enum class JsonEscape {
    // '"', '\\' and control characters escaped (\b \f \n \r \t in their short
    // forms, the others as \u00XX); malformed UTF-8 bytes become \ufffd.
    Plain,
    // Plain, and "<", ">", "&", U+2028 and U+2029 escaped too, so that the
    // text can never be read as markup or end a script line.
    Html,
};
// Appends the inside of a JSON string holding s (no quotes).
void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscape mode = JsonEscape::Plain);

// A member name folded for comparison: ASCII letters without regard to case,
// and the two non-ASCII letters that fold to ASCII ones (U+017F long s,
// U+212A Kelvin sign) as those.
std::string FoldKey(std::string_view s);
// Whether two member names are the same after folding.
bool KeyIs(std::string_view key, std::string_view name);
// Equal names with ASCII letter case ignored (and nothing else folded).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// A JSON value's kind as error texts name it.
enum class JsonKind { Null, Bool, WholeNumber, Number, String, List, Object };
// "null", "true or false", "a whole number", "a number", "a string",
// "a list", "an object".
std::string_view KindWords(JsonKind k);

// strerror's text with its first letter in lower case.
std::string ErrnoText(int err);

// The whole content of a file; the error reads "open <name>: <reason>" or
// "read <name>: <reason>".
Result<std::string> ReadFile(const std::string& name);

// Percent-decoding; nothing when an escape is malformed (a "%" not followed
// by two hexadecimal digits). With plusAsSpace (query strings) "+" reads as
// a blank.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

// Calls f(key, value) for each pair of a raw query string, in order. Pairs
// are separated by "&"; an empty pair, a pair holding ";" and a pair whose
// escapes are malformed are skipped; "+" reads as a blank.
template <class F>
void ForEachQueryPair(std::string_view raw, F&& f) {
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
        f(std::move(*key), std::move(*val));
    }
}

}  // namespace quro::util
