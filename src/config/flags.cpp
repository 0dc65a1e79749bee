/*
 * Reads command-line flags in the style of Go's flag package, where one dash and two mean the
 * same. ParseFlags splits each argument into name and value, finds the name in a table, converts
 * the value by the flag's kind and lets the table entry store it in FlagValues. Flags are applied
 * one by one, so a repeated flag overwrites the earlier value and an error leaves those before it
 * applied.
 */
#include "config/flags.hpp"

#include <array>
#include <string_view>

#include "config/numbers.hpp"
#include "config/quote.hpp"

namespace quro::config {

namespace {

enum class FlagKind { Bool, Int, Text };

// Holds one converted value; only the field matching the flag's kind is set. `s` is a view into
// the arguments.
struct FlagValue {
    bool b = false;
    int64_t i = 0;
    std::string_view s;
};

// `names` holds two equal spellings, the second empty when there is only one.
struct FlagDef {
    std::array<std::string_view, 2> names;
    FlagKind kind;
    void (*apply)(FlagValues&, const FlagValue&);
};

// Names are matched with case, so "d" and "D" are different flags with different targets.
const FlagDef kFlags[] = {
    {{"h", "help"}, FlagKind::Bool, [](FlagValues& st, const FlagValue& v) { st.help = v.b; }},
    {{"w", "worker"}, FlagKind::Int, [](FlagValues& st, const FlagValue& v) { st.cfg.Worker = v.i; }},
    {{"httpport", "hp"}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.cfg.HttpPort = v.s; }},
    {{"port", "p"}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.cfg.Port = v.s; }},
    {{"host", ""}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.cfg.Host = v.s; }},
    {{"ws", "wsport"}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.cfg.WsPort = v.s; }},
    {{"wsp", "wspath"}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.cfg.WsPath = v.s; }},
    {{"config", "c"}, FlagKind::Text, [](FlagValues& st, const FlagValue& v) { st.configFile = v.s; }},
    {{"debug", "d"}, FlagKind::Bool, [](FlagValues& st, const FlagValue& v) { st.cfg.Debug = v.b; }},
    {{"D", ""}, FlagKind::Bool, [](FlagValues& st, const FlagValue&) { st.dSeen = true; }},
};

const FlagDef* LookupFlag(std::string_view name) {
    for (const FlagDef& f : kFlags) {
        for (std::string_view n : f.names) {
            // The empty string marks an unused slot and is never a match.
            if (!n.empty() && n == name) return &f;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> ParseFlags(const std::vector<std::string>& args, FlagValues& st) {
    size_t i = 0;
    while (i < args.size()) {
        std::string_view s = args[i];
        // A lone "-" or a word without a dash ends the flags; what follows is ignored without an
        // error.
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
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
        // Starts at 1 because a leading '=' was refused above. The first '=' splits: "host=a=b"
        // gives the name "host" and the value "a=b".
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
        // A Bool takes a value only after '='. In "-d false -p 1884" debug is turned on, then
        // "false" ends the parsing and the port is not read.
        if (f->kind == FlagKind::Bool) {
            if (hasValue) {
                std::optional<bool> b = ParseGoBool(value);
                if (!b) {
                    return "invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error";
                }
                v.b = *b;
            } else {
                v.b = true;
            }
        } else {
            // The next argument is taken whatever it looks like: "-p -w" sets the port to "-w".
            // "-p=" counts as having a value, the empty one.
            if (!hasValue && i < args.size()) {
                value = args[i];
                ++i;
                hasValue = true;
            }
            if (!hasValue) return "flag needs an argument: -" + std::string(name);
            if (f->kind == FlagKind::Int) {
                NumErr e = ParseIntBase0(value, v.i);
                if (e != NumErr::None) {
                    return "invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                           (e == NumErr::Range ? "value out of range" : "parse error");
                }
            } else {
                v.s = value;
            }
        }
        f->apply(st, v);
    }
    return std::nullopt;
}

}  // namespace quro::config
