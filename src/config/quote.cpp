/*
 * Builds a double-quoted text in which control characters, quotes, backslashes and bytes that are
 * not valid UTF-8 show as escapes. Quote walks the input once and copies valid multi-byte
 * sequences whole.
 */
#include "config/quote.hpp"

#include "util/text.hpp"

namespace quro::config {

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        // Unsigned, so that bytes from 0x80 up compare as such and the shifts below give indexes
        // from 0 to 15.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = util::Utf8SeqLen(s, i);
            if (n == 0) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                // Only one byte is consumed, so a valid sequence right after a stray byte is still
                // recognised; 0xFF gives \xff.
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // Control characters without a short escape take two hex digits: 0x1B becomes
                // \x1b.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace quro::config
