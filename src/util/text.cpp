/*
 * Checks, repairs, escapes, folds and decodes byte strings, and reads files whole. The UTF-8
 * functions share one walk: Utf8SeqLen gives the length of the sequence at the index, the loop
 * steps by it, and 0 marks a malformed byte, which the validators reject and the repairing
 * functions replace. No function keeps state between calls; failures come back in the return
 * value.
 */
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quro::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is no hex digit, which PercentDecode detects by its
// sign.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SeqLen(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool ValidUtf8NoNul(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Utf8SeqLen accepts U+0000 as a one-byte sequence, so it needs a test of its own.
        if (s[i] == '\0') return false;
        size_t n = Utf8SeqLen(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = Utf8SeqLen(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte keeps a good character behind a broken sequence: E2 82 41
            // becomes two U+FFFD and then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscape mode) {
    const bool html = mode == JsonEscape::Html;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Bytes that need no escape are gathered and appended in one go; the run may be empty, and
        // then the byte at i is handled below.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\' &&
               !(html && (p[run] == '<' || p[run] == '>' || p[run] == '&')))
            ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const size_t len = Utf8SeqLen(s, i);
            if (len == 0) {
                out.append("\\ufffd");
                ++i;
            } else if (html && len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
                // A length of 3 proves that the two bytes after c lie inside s. E2 80 A8 is U+2028
                // and E2 80 A9 is U+2029.
                out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
                i += len;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        ++i;
    }
}

// The result can be shorter than s: C5 BF 65 folds to "se". Near the end substr yields fewer bytes
// and the comparison simply fails.
std::string FoldKey(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + ('a' - 'A'));
        } else if (s.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            i += 1;
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool KeyIs(std::string_view key, std::string_view name) { return FoldKey(key) == FoldKey(name); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so differing sizes settle the answer at once.
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view KindWords(JsonKind k) {
    switch (k) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return "true or false";
        case JsonKind::WholeNumber:
            return "a whole number";
        case JsonKind::Number:
            return "a number";
        case JsonKind::String:
            return "a string";
        case JsonKind::List:
            return "a list";
        case JsonKind::Object:
            return "an object";
    }
    // Reached only when k holds none of the enumerators.
    return "a value";
}

std::string ErrnoText(int err) {
    std::string t = std::strerror(err);
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + ('a' - 'A'));
    return t;
}

Result<std::string> ReadFile(const std::string& name) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MakeError("open " + name + ": " + ErrnoText(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return MakeError("read " + name + ": " + ErrnoText(err));
        }
        // A read may return fewer bytes than asked for; only 0 means the end of the file.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: "%41" passes and gives 4 * 16 + 1 = 65, "A", while
            // "%4" fails.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            // Skips the digits, so decoded bytes are not looked at again: "%2B" stays "+" even
            // with plusAsSpace.
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quro::util
