/*
 * Builds the broker's Config from the command line and, when one is named there, from a JSON file.
 * ParseFlags fills a CliState through the kFlags table; LoadConfig reads the file and hands its
 * text to ParseConfig. There the Boost.JSON parser drives TreeBuilder, which leaves a shallow
 * JNode tree, and Decoder copies that tree into a fresh Config. A file's Config replaces the one
 * made from the flags as a whole; only help and -D still count afterwards. ConfigureConfig runs
 * Config::check last, so its defaults and its TLS rule hold for both sources.
 */
#include "broker/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "logger/logger.hpp"
#include "util/text.hpp"

namespace quro::broker {

namespace {

// ---------------------------------------------------------------------------
// Number and boolean parsing with Go strconv semantics.

enum class NumErr { None, Syntax, Range };

// Setting bit 0x20 turns 'A'-'Z' into 'a'-'z' and changes some other bytes too. That does no harm
// in a comparison with a letter, because only that letter's two cases give it.
inline char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are only allowed between digits (or between a base prefix and
// a digit); s is the number without its sign.
bool UnderscoreOK(std::string_view s) {
    // `saw` is the class of the character before: '^' at the start, '0' for a digit or the base
    // prefix, '_' for an underscore, '!' for anything else. So "1_000" passes, while "_1", "1__0"
    // and "1_" fail.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, which is what lets "0x_1F" through.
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

// Unsigned parse with base detection from the prefix (0x, 0o, 0b, leading 0
// for octal, decimal otherwise); underscores allowed as digit separators.
NumErr ParseUintBase0(std::string_view s, uint64_t& out) {
    // On Syntax `out` is left untouched; on Range it holds the largest uint64_t, which
    // ParseIntBase0 relies on.
    if (s.empty()) return NumErr::Syntax;
    const std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
        // branch, where 'x' is too large a digit and gives Syntax.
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
            // Only the leading 0 is dropped, so "0" leaves an empty rest and the loop gives 0.
            // "010" is 8, and "08" is a Syntax error.
            base = 8;
            s.remove_prefix(1);
        }
    }
    const uint64_t maxVal = UINT64_MAX;
    // The smallest n whose product with base no longer fits. For base 10 it is
    // 1844674407370955162: ten times that is past 18446744073709551615, ten times one less still
    // fits.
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
        // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 becomes
        // 0, which is less than n.
        if (n1 < n) {
            out = maxVal;
            return NumErr::Range;
        }
        n = n1;
    }
    // The loop skips underscores wherever they stand; their places are checked here on s0, which
    // still has the prefix.
    if (underscores && !UnderscoreOK(s0)) return NumErr::Syntax;
    out = n;
    return NumErr::None;
}

// Signed form of ParseUintBase0: takes one optional sign, parses the magnitude and then fits it to
// int64_t. `out` is written on success only.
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
    // 2^63 is one past the largest int64_t but exactly the magnitude of the smallest, so it is
    // refused without a minus sign and accepted with one.
    const uint64_t cutoff = uint64_t{1} << 63;
    if (!neg && un >= cutoff) return NumErr::Range;
    if (neg && un > cutoff) return NumErr::Range;
    if (e == NumErr::Range) return e;
    // Negated while still unsigned, because negating -2^63's magnitude as an int64_t would
    // overflow.
    out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
    return NumErr::None;
}

// Only these exact spellings count: "tRUE" or "yes" gives nullopt, which ParseFlags reports as an
// error.
std::optional<bool> ParseGoBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

// A double-quoted, escaped rendering of s (as Go's %q prints a string).
std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // A sequence with a length from Utf8SeqLen is copied whole, so non-ASCII text stays
        // readable. Where the length is 0, one byte is escaped as \x and two hex digits, and the
        // scan goes on at the next byte.
        if (c >= 0x80) {
            size_t n = util::Utf8SeqLen(s, i);
            if (n == 0) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control characters without a short escape of their own, and DEL, become \x and
                // two digits: byte 1 is written \x01.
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

// ---------------------------------------------------------------------------
// Command line.

enum class FlagKind { Bool, Int, Text };

// What the flags have set so far. help, configFile and dSeen stand outside cfg because
// ConfigureConfig still needs them when a file's Config takes the place of cfg.
struct CliState {
    Config cfg;
    bool help = false;
    std::string configFile;
    bool dSeen = false;  // "D" given in any form, whatever its value
};

// One parsed value; the flag's kind tells which field is set. `s` is a view into the argument
// strings, so an apply function has to copy it if it is to be kept.
struct FlagValue {
    bool b = false;
    int64_t i = 0;
    std::string_view s;
};

// One flag under up to two names; an empty second name means there is none. `apply` is a plain
// function pointer, so the lambdas in kFlags cannot capture and reach their target through
// CliState.
struct FlagDef {
    std::array<std::string_view, 2> names;
    FlagKind kind;
    void (*apply)(CliState&, const FlagValue&);
};

// Names are compared with case, so "d" and "D" are two flags. "d" sets cfg.Debug, which a
// configuration file overrides; "D" sets dSeen, which is applied after the file.
const FlagDef kFlags[] = {
    {{"h", "help"}, FlagKind::Bool, [](CliState& st, const FlagValue& v) { st.help = v.b; }},
    {{"w", "worker"}, FlagKind::Int, [](CliState& st, const FlagValue& v) { st.cfg.Worker = v.i; }},
    {{"httpport", "hp"}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.cfg.HttpPort = v.s; }},
    {{"port", "p"}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.cfg.Port = v.s; }},
    {{"host", ""}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.cfg.Host = v.s; }},
    {{"ws", "wsport"}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.cfg.WsPort = v.s; }},
    {{"wsp", "wspath"}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.cfg.WsPath = v.s; }},
    {{"config", "c"}, FlagKind::Text, [](CliState& st, const FlagValue& v) { st.configFile = v.s; }},
    {{"debug", "d"}, FlagKind::Bool, [](CliState& st, const FlagValue& v) { st.cfg.Debug = v.b; }},
    {{"D", ""}, FlagKind::Bool, [](CliState& st, const FlagValue&) { st.dSeen = true; }},
};

// Gives an entry of the static table, or null for an unknown name. Empty names are skipped so that
// the filler in a one-name entry cannot match.
const FlagDef* LookupFlag(std::string_view name) {
    for (const FlagDef& f : kFlags) {
        for (std::string_view n : f.names) {
            if (!n.empty() && n == name) return &f;
        }
    }
    return nullptr;
}

// Parses flags until the first non-flag argument or "--"; the text of the
// first failure, if any.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args, CliState& st) {
    size_t i = 0;
    while (i < args.size()) {
        std::string_view s = args[i];
        // A lone "-" or a word without a dash ends the flags; what follows is left unread and is
        // no error.
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        // One dash or two mean the same: "-port" and "--port" find the same entry. A third dash is
        // refused below as bad syntax.
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) break;  // "--" ends the flags
        }
        std::string_view name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return "bad flag syntax: " + std::string(s);
        }
        ++i;
        bool hasValue = false;
        std::string_view value;
        // The first '=' splits name from value, so "-wsp=/a=b" gives "wsp" and "/a=b". The search
        // starts at 1 because a leading '=' has been refused already.
        for (size_t k = 1; k < name.size(); ++k) {
            if (name[k] == '=') {
                value = name.substr(k + 1);
                hasValue = true;
                name = name.substr(0, k);
                break;
            }
        }
        const FlagDef* f = LookupFlag(name);
        if (f == nullptr) return "flag provided but not defined: -" + std::string(name);
        FlagValue v;
        // A boolean flag takes its value only after '='. In "-debug false" the flag is set to
        // true, and "false" is then the first non-flag argument, which ends the parsing.
        if (f->kind == FlagKind::Bool) {
            if (hasValue) {
                std::optional<bool> b = ParseGoBool(value);
                if (!b) {
                    return "invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                           ": parse error";
                }
                v.b = *b;
            } else {
                v.b = true;
            }
        } else {
            // The next argument is taken whatever it looks like: "-port -d" makes the port "-d".
            // With "-port=" the value is present but empty, and nothing more is consumed.
            if (!hasValue && i < args.size()) {
                value = args[i];
                ++i;
                hasValue = true;
            }
            if (!hasValue) return "flag needs an argument: -" + std::string(name);
            if (f->kind == FlagKind::Int) {
                // The base comes from the prefix, so "-w 0x10" means 16 and "-w 010" means 8.
                NumErr e = ParseIntBase0(value, v.i);
                if (e != NumErr::None) {
                    return "invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                           (e == NumErr::Range ? "value out of range" : "parse error");
                }
            } else {
                v.s = value;
            }
        }
        // Applied at once and in order: a repeated flag keeps its last value, and flags before a
        // failing one have already changed `st`.
        f->apply(st, v);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Configuration file decoding.

// A decoded JSON value, kept only as deep as the configuration needs: the
// members of the top object and of its member objects. Members keep their
// document order, duplicates included; numbers keep their literal text.
struct JNode {
    using Kind = util::JsonKind;
    explicit JNode(Kind k = Kind::Null) : kind(k) {}
    Kind kind;
    bool b = false;
    std::string text;  // string value or number literal
    std::vector<std::pair<std::string, JNode>> members;
    std::string pendingKey;  // while an object is being built
};

// The handler basic_parser calls for each piece of the document; returning true lets the parse go
// on. A container is pushed on stack_ when it begins, and Close pops it and passes it to its
// parent. Strings, keys and numbers may arrive in parts, which gather in buf_ until the closing
// call brings the last one.
class TreeBuilder {
public:
    // basic_parser takes its size limits from these constants; the largest size_t means no limit
    // in practice.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    // Holds the finished tree once the outermost value has been emitted; until then it is a Null
    // node.
    JNode root;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // The list is pushed although its elements are not kept: as their parent it makes Emit drop
    // them instead of taking them for members of the object around it.
    bool on_array_begin(error_code&) {
        stack_.push_back(JNode{JNode::Kind::List});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return Close(); }
    bool on_object_begin(error_code&) {
        stack_.push_back(JNode{JNode::Kind::Object});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return Close(); }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        JNode n{JNode::Kind::String};
        buf_.append(s.data(), s.size());
        n.text = std::move(buf_);
        // A moved-from string has an unspecified value, so it is cleared before the next token is
        // appended to it.
        buf_.clear();
        return Emit(std::move(n));
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        // A key occurs only directly inside an object, so the top of the stack is that object. The
        // key waits there until Emit brings its value, which may itself be a container.
        stack_.back().pendingKey = std::move(buf_);
        buf_.clear();
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    // The converted value is ignored in all three number callbacks. Keeping the literal lets
    // Decoder::Int refuse "1.0" or "1e3" and quote the number as it was written.
    bool on_int64(int64_t, string_view s, error_code&) { return Number(s); }
    bool on_uint64(uint64_t, string_view s, error_code&) { return Number(s); }
    bool on_double(double, string_view s, error_code&) { return Number(s); }
    bool on_bool(bool b, error_code&) {
        JNode n{JNode::Kind::Bool};
        n.b = b;
        return Emit(std::move(n));
    }
    bool on_null(error_code&) { return Emit(JNode{JNode::Kind::Null}); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool Number(string_view s) {
        JNode n{JNode::Kind::Number};
        buf_.append(s.data(), s.size());
        n.text = std::move(buf_);
        buf_.clear();
        return Emit(std::move(n));
    }
    // The container is popped before it is emitted, so that Emit finds its parent on top, or an
    // empty stack for the outermost value.
    bool Close() {
        JNode n = std::move(stack_.back());
        stack_.pop_back();
        // Emit does not consume keys below the second object level, so the last one can still be
        // here.
        n.pendingKey.clear();
        return Emit(std::move(n));
    }
    // Hands a finished value to the container on top of the stack, whose depth is the stack's
    // size. In {"a":{"b":{"c":1}}} the 1 arrives at depth 3 and is dropped; "b" is then kept in
    // "a" as an object without members.
    bool Emit(JNode&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            return true;
        }
        JNode& parent = stack_.back();
        // Array elements and anything below the second object level are never
        // looked at; only their kind matters, and that is kept by the parent.
        if (parent.kind == JNode::Kind::Object && stack_.size() <= 2) {
            parent.members.emplace_back(std::move(parent.pendingKey), std::move(n));
            parent.pendingKey.clear();
        }
        return true;
    }

    // The containers still open, outermost first.
    std::vector<JNode> stack_;
    std::string buf_;
};

// `offset` is where the parser stopped in `text`. At or past the end there is no character to
// show, so that case gets the wording for a text that is cut short.
std::string SyntaxErrorText(std::string_view text, size_t offset, const boost::json::error_code& ec) {
    if (ec == boost::json::error::incomplete || offset >= text.size()) {
        return "configuration is not valid JSON: the text ends before the value is complete";
    }
    // At least one byte is taken, so that a byte for which Utf8SeqLen gives 0 is still shown.
    std::string_view c = text.substr(offset, std::max<size_t>(1, util::Utf8SeqLen(text, offset)));
    // Quote puts double quotes around its result, and the two lines below turn them into single
    // ones. The two quote characters are spelled out here because escaping differs: inside single
    // quotes '"' needs no backslash and '\'' does.
    std::string ch = c == "\"" ? "'\"'" : c == "'" ? "'\\''" : Quote(c);
    ch.front() = '\'';
    ch.back() = '\'';
    return "configuration is not valid JSON: unexpected character " + ch + " at offset " + std::to_string(offset) +
           " (" + ec.message() + ")";
}

using util::KeyIs;

// What a value of the file is, in the words of an error text.
std::string Found(const JNode& n) { return std::string(util::KindWords(n.kind)); }

// Decodes the configuration tree into a Config. Type mismatches are kept,
// the first one is reported; keys that name nothing are logged and skipped.
class Decoder {
public:
    // The first type mismatch; decoding goes on after it.
    Error saved;

    // An empty key stands for the document as a whole. With a key the text reads like:
    // configuration key "workerNum": expected a whole number, found 1.5.
    static std::string TypeErrText(std::string_view key, std::string_view expected, std::string_view found) {
        std::string t = "configuration";
        if (!key.empty()) {
            t += " key \"";
            t += key;
            t += '"';
        }
        t += ": expected ";
        t += expected;
        t += ", found ";
        t += found;
        return t;
    }
    // Keeps the first mismatch only; later ones are dropped while decoding goes on.
    void TypeErr(std::string_view key, std::string_view expected, std::string found) {
        if (saved) return;
        saved = MakeError(TypeErrText(key, expected, found));
    }
    static void Unknown(std::string_view key) {
        logger::Get().Error("unknown configuration key, ignored", {logger::String("key", key)});
    }

    // As in Bool and Int, null leaves `dst` as it was, and a value of the wrong kind is recorded
    // without touching `dst`.
    void String(const JNode& n, std::string& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::String) return TypeErr(key, "a string", Found(n));
        // ParseConfig lets invalid UTF-8 through the parser, so the text goes through ToValidUtf8
        // before it is stored.
        dst = util::ToValidUtf8(n.text);
    }
    void Bool(const JNode& n, bool& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Bool) return TypeErr(key, "true or false", Found(n));
        dst = n.b;
    }
    void Int(const JNode& n, int64_t& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Number) return TypeErr(key, "a whole number", Found(n));
        int64_t v = 0;
        const char* b = n.text.data();
        const char* e = b + n.text.size();
        // from_chars stops at the first character that is no digit. For "1.5" it reads 1 and
        // leaves p at the dot, so the test of p against e is what refuses fractions and exponents.
        auto [p, ec] = std::from_chars(b, e, v, 10);
        // 9223372036854775808, one past the largest int64_t, ends here.
        if (ec == std::errc::result_out_of_range) return TypeErr(key, "a whole number in 64 bits", n.text);
        if (ec != std::errc() || p != e) return TypeErr(key, "a whole number", n.text);
        dst = v;
    }

    // Keys are named with their path, as in "tlsInfo.caFile", so that an error or log line shows
    // which object is meant.
    void TLS(const JNode& n, TLSInfo& dst) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Object) return TypeErr("tlsInfo", "an object", Found(n));
        for (const auto& [key, v] : n.members) {
            if (KeyIs(key, "verify")) {
                Bool(v, dst.Verify, "tlsInfo.verify");
            } else if (KeyIs(key, "caFile")) {
                String(v, dst.CaFile, "tlsInfo.caFile");
            } else if (KeyIs(key, "certFile")) {
                String(v, dst.CertFile, "tlsInfo.certFile");
            } else if (KeyIs(key, "keyFile")) {
                String(v, dst.KeyFile, "tlsInfo.keyFile");
            } else {
                Unknown("tlsInfo." + key);
            }
        }
    }

    // The plugin names are decoded on their own: a mismatch there fails at
    // once rather than being saved.
    static Error PluginNames(const JNode& n, NamedPlugins& dst) {
        if (n.kind == JNode::Kind::Null) return {};
        if (n.kind != JNode::Kind::Object) return MakeError(TypeErrText("plugins", "an object", Found(n)));
        // A decoder of its own keeps a mismatch here apart from those saved for the rest of the
        // file.
        Decoder d;
        for (const auto& [key, v] : n.members) {
            if (KeyIs(key, "auth")) {
                d.String(v, dst.Auth, "plugins.auth");
            } else if (KeyIs(key, "bridge")) {
                d.String(v, dst.Bridge, "plugins.bridge");
            } else {
                Unknown("plugins." + key);
            }
        }
        return d.saved;
    }

    // Unknown plug-in names select none; say so, since a typo otherwise lets
    // every client in (or stores nothing) without a word.
    static void Plugins(const NamedPlugins& named, ::quro::broker::Plugins& dst) {
        dst.Auth = plugin::auth::NewAuth(named.Auth);
        dst.Bridge = plugin::bridge::NewBridge(named.Bridge);
        // An empty name is a choice of no plug-in and is not logged; only a name that was given
        // and found nothing is.
        if (!named.Auth.empty() && !dst.Auth)
            logger::Get().Error("unknown authenticator name: every client is allowed",
                                {logger::String("auth", named.Auth)});
        if (!named.Bridge.empty() && !dst.Bridge)
            logger::Get().Error("unknown bridge name: no message is stored", {logger::String("bridge", named.Bridge)});
    }

    // Copies the members in document order, so of two equal keys the later valid value stands.
    // After a mismatch the loop goes on, which still logs unknown keys further down, and the saved
    // error is returned at the end.
    Error Top(const JNode& root, Config& c) {
        if (root.kind != JNode::Kind::Object) return MakeError(TypeErrText("", "an object", Found(root)));
        for (const auto& [key, v] : root.members) {
            if (KeyIs(key, "workerNum")) {
                Int(v, c.Worker, "workerNum");
            } else if (KeyIs(key, "httpPort")) {
                String(v, c.HttpPort, "httpPort");
            } else if (KeyIs(key, "host")) {
                String(v, c.Host, "host");
            } else if (KeyIs(key, "port")) {
                String(v, c.Port, "port");
            } else if (KeyIs(key, "tlsHost")) {
                String(v, c.TlsHost, "tlsHost");
            } else if (KeyIs(key, "tlsPort")) {
                String(v, c.TlsPort, "tlsPort");
            } else if (KeyIs(key, "wsPath")) {
                String(v, c.WsPath, "wsPath");
            } else if (KeyIs(key, "wsPort")) {
                String(v, c.WsPort, "wsPort");
            } else if (KeyIs(key, "wsTLS")) {
                Bool(v, c.WsTLS, "wsTLS");
            } else if (KeyIs(key, "tlsInfo")) {
                TLS(v, c.TlsInfo);
            } else if (KeyIs(key, "debug")) {
                Bool(v, c.Debug, "debug");
            } else if (KeyIs(key, "plugins")) {
                NamedPlugins named;
                // Returns at once: the remaining keys are not looked at, and this error is
                // reported even if another mismatch was saved earlier.
                if (Error e = PluginNames(v, named)) return e;
                Plugins(named, c.Plugins);
            } else if (KeyIs(key, "jwtSecret")) {
                String(v, c.JwtSecret, "jwtSecret");
            } else if (KeyIs(key, "httpHost")) {
                String(v, c.HttpHost, "httpHost");
            } else if (KeyIs(key, "tokenLifetime")) {
                Int(v, c.TokenLifetime, "tokenLifetime");
                // The negative number is in `c` by now, but the recorded error makes ParseConfig
                // return no Config at all. 0 is accepted.
                if (c.TokenLifetime < 0) TypeErr("tokenLifetime", "0 or more seconds", std::to_string(c.TokenLifetime));
            } else if (KeyIs(key, "storeRetentionDays")) {
                Int(v, c.StoreRetentionDays, "storeRetentionDays");
            } else {
                Unknown(key);
            }
        }
        return saved;
    }
};

void WriteAll(std::FILE* f, std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

}  // namespace

// Fills gaps in place and refuses only one thing: a TLS port without both a certificate and a key
// file. An empty TlsPort leaves those files unexamined, and a configuration with no MQTT listener
// is logged but accepted.
Error Config::check() {
    if (Worker == 0) Worker = 1024;
    // A port without a host listens on all IPv4 interfaces; the TLS pair gets the same default
    // below.
    if (!Port.empty() && Host.empty()) Host = "0.0.0.0";
    if (!TlsPort.empty()) {
        if (TlsInfo.CertFile.empty() || TlsInfo.KeyFile.empty()) {
            static constexpr std::string_view kMsg = "tls配置错误，没有证书或密钥文件";
            logger::Get().Error(kMsg);
            return MakeError(std::string(kMsg));
        }
        if (TlsHost.empty()) TlsHost = "0.0.0.0";
    }
    if (Port.empty() && TlsPort.empty() && WsPort.empty())
        logger::Get().Error("no MQTT listener is configured (no port, tlsPort or wsPort): no client can connect");
    return {};
}

// A ready-made configuration that needs neither flags nor a file. Its 4096 workers differ from the
// 1024 that ConfigureConfig and check use.
Config DefaultConfig() {
    Config c;
    c.Worker = 4096;
    c.Host = "0.0.0.0";
    c.Port = "1883";
    return c;
}

Result<Config> ConfigureConfig(const std::vector<std::string>& args) {
    CliState st;
    // These defaults belong to the command line alone. A file's Config starts from Config's own
    // initial values, so a key missing there does not fall back to what is set here.
    st.cfg.Worker = 1024;
    st.cfg.HttpPort = "8080";
    st.cfg.Port = "1883";
    st.cfg.Host = "0.0.0.0";
    if (std::optional<std::string> err = ParseFlags(args, st)) {
        WriteAll(stderr, *err + "\n");
        // Does not return, so a failed parse never reaches the code below with a half-filled `st`.
        showHelp();
    }
    Config cfg = std::move(st.cfg);
    if (!st.configFile.empty()) {
        Result<Config> loaded = LoadConfig(st.configFile);
        if (!loaded.ok()) return loaded.error();
        // Replaces everything the flags put into cfg: with "-p 1884 -c a.json" the 1884 is lost,
        // whether or not the file names a port.
        cfg = std::move(loaded).value();
    }
    // Comes after the file is loaded, so "-h" together with a file that fails to load gives that
    // error and not the help text.
    if (st.help) showHelp();
    // Must follow the replacement above, or a file would undo -D.
    if (st.dSeen) cfg.Debug = true;
    if (cfg.Debug) logger::SetDebug();
    if (Error e = cfg.check()) return e;
    return cfg;
}

// Logs a failure to read or to parse and also returns it. Config::check is not run here;
// ConfigureConfig does that, and any other caller has to do it itself.
Result<Config> LoadConfig(const std::string& filename) {
    Result<std::string> text = util::ReadFile(filename);
    if (!text.ok()) {
        logger::Get().Error("读取配置文件错误: ", {logger::Err(text.error().text())});
        return text.error();
    }
    Result<Config> cfg = ParseConfig(text.value());
    if (!cfg.ok()) {
        logger::Get().Error("解析配置文件错误: ", {logger::Err(cfg.error().text())});
        return cfg.error();
    }
    return cfg;
}

Result<Config> ParseConfig(std::string_view text) {
    boost::json::parse_options opt;
    // Values nested deeper than the tree keeps are still parsed, then dropped by TreeBuilder; past
    // this depth the parser reports an error.
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;
    boost::json::basic_parser<TreeBuilder> p(opt);
    boost::json::error_code ec;
    // `false` says that no more input follows, so a text cut short is an error instead of a pause.
    // `n` is the number of bytes consumed, which is also the offset of a syntax error.
    size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return MakeError(SyntaxErrorText(text, n, ec));
    // write_some stops after one complete value without complaint, so a rest such as the x in "{}
    // x" has to be turned into an error here.
    if (n < text.size()) {
        return MakeError(SyntaxErrorText(text, n, boost::json::make_error_code(boost::json::error::extra_data)));
    }
    Config c;
    Decoder d;
    if (Error e = d.Top(p.handler().root, c)) return e;
    return c;
}

// Ends the process with status 0. ConfigureConfig relies on its not returning, both for -h and
// after a flag error.
void showHelp() {
    WriteAll(stdout, HelpText() + "\n");
    std::exit(0);
}

// Written by hand and not derived from kFlags, so a change to a flag or to a default has to be
// made here as well.
std::string HelpText() {
    return "\n"
           "使用: quro [options]\n"
           "服务选项:\n"
           "    -w,  --worker <number>            处理消息的工作节点数, 推荐:客户端数量的十分之一(客户端数量/10). (默认: 1024)\n"
           "    \t --host <host>                tcp侦听地址. (默认: \"0.0.0.0\")\n"
           "    -p,  --port <port>                tcp侦听端口. (默认: 1883)\n"
           "    -wsp,--wspath <path>              Websocket 侦听路径\n"
           "    -ws, --wsport <port>              Websocket 侦听端口\n"
           "    -c,  --config <file>              配置文件\n"
           "日志选项:\n"
           "    -d, --debug <bool>                开启调试日志输出 (默认: false)\n"
           "    -D                                启用调试\n"
           "通用选项:\n"
           "    -h, --help                        显示帮助信息\n";
}

}  // namespace quro::broker
