/*
 * Parses integers and booleans given as text and reports failure by return value. ParseIntBase0
 * strips the sign, leaves the digits to ParseUintBase0 and then applies the signed limits. The
 * unsigned parser skips underscores as it accumulates and has UnderscoreOK check their places once
 * the digits are known to be good. Results go to out, which a Syntax failure leaves unwritten.
 */
#include "config/numbers.hpp"

#include <cstddef>

namespace quro::config {

namespace {

// Setting bit 0x20 turns 'X' into 'x'; other characters may change too, but only letters end up
// between 'a' and 'z'.
inline char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are only allowed between digits (or between a base prefix and
// a digit); s is the number without its sign.
bool UnderscoreOK(std::string_view s) {
    // The kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
    // '!' anything else.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, which makes "0x_1f" valid.
        saw = '0';
        hex = Lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Unsigned parse with base detection from the prefix (0x, 0o, 0b, leading 0
// for octal, decimal otherwise); underscores allowed as digit separators.
NumErr ParseUintBase0(std::string_view s, uint64_t& out) {
    if (s.empty()) return NumErr::Syntax;
    const std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && Lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A bare "0" ends here with nothing left and reads as 0; "0x" is too short for a
            // prefix, so its 'x' fails as an octal digit.
            base = 8;
            s.remove_prefix(1);
        }
    }
    const uint64_t maxVal = UINT64_MAX;
    // The smallest n whose product with base no longer fits: 1844674407370955162 for base 10.
    const uint64_t cutoff = maxVal / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
            d = static_cast<unsigned>(Lower(c) - 'a') + 10;
        } else {
            return NumErr::Syntax;
        }
        if (d >= base) return NumErr::Syntax;
        if (n >= cutoff) {
            out = maxVal;
            return NumErr::Range;
        }
        n *= base;
        uint64_t n1 = n + d;
        // The sum can still wrap: for 18446744073709551616 the product is 18446744073709551610,
        // and adding 6 gives 0.
        if (n1 < n) {
            out = maxVal;
            return NumErr::Range;
        }
        n = n1;
    }
    if (underscores && !UnderscoreOK(s0)) return NumErr::Syntax;
    out = n;
    return NumErr::None;
}

NumErr ParseIntBase0(std::string_view s, int64_t& out) {
    if (s.empty()) return NumErr::Syntax;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t un = 0;
    NumErr e = ParseUintBase0(s, un);
    if (e == NumErr::Syntax) return e;
    const uint64_t cutoff = uint64_t{1} << 63;
    if (!neg && un >= cutoff) return NumErr::Range;
    if (neg && un > cutoff) return NumErr::Range;
    if (e == NumErr::Range) return e;
    // Negating as unsigned lets -9223372036854775808 through, whose magnitude 2^63 has no positive
    // int64_t.
    out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
    return NumErr::None;
}

// Exact spellings only: "tRUE" or "yes" gives nullopt.
std::optional<bool> ParseGoBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

}  // namespace quro::config
