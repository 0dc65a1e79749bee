// The configuration file: JSON, keys matched without regard to case.
#include <charconv>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "config/json_tree.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace quro::config {

namespace {

using util::KeyIs;

// What a value of the file is, in the words of an error text.
std::string Found(const JNode& n) { return std::string(util::KindWords(n.kind)); }

// Decodes the configuration tree into a Config. Type mismatches are kept,
// the first one is reported; keys that name nothing are logged and skipped.
class Decoder {
public:
    // The first type mismatch; decoding goes on after it.
    Error saved;

    // Builds the one wording shared by all mismatches, for example: configuration key
    // "cluster.nodeTimeout": expected 100 ms or more, found 50. An empty key drops the key part,
    // which is how Top speaks of the root value.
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
    // Keeps the first mismatch and ignores later ones, so a range check may follow a failed Int
    // without hiding its error. It returns nothing, which lets the void decoders below leave with
    // "return TypeErr(...)".
    void TypeErr(std::string_view key, std::string_view expected, std::string found) {
        if (saved) return;
        saved = MakeError(TypeErrText(key, expected, found));
    }
    // Leaves `saved` alone, so a misspelt key costs a log line but never fails the load.
    static void Unknown(std::string_view key) {
        logger::Get().Error("unknown configuration key, ignored", {logger::String("key", key)});
    }

    // The rule of all the value decoders here: null counts as a key not given, and both null and a
    // mismatch leave dst as it was, so the default stays. `key` serves only the error text.
    void String(const JNode& n, std::string& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::String) return TypeErr(key, "a string", Found(n));
        dst = util::ToValidUtf8(n.text);
    }
    void Bool(const JNode& n, bool& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Bool) return TypeErr(key, "true or false", Found(n));
        dst = n.b;
    }
    // Parses the number's own text, so no precision is lost on the way through a floating-point
    // type. The whole text must be used up: with 1e3 or 1.5 from_chars stops after the 1, p
    // differs from e, and the value is refused.
    void Int(const JNode& n, int64_t& dst, std::string_view key) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Number) return TypeErr(key, "a whole number", Found(n));
        int64_t v = 0;
        const char* b = n.text.data();
        const char* e = b + n.text.size();
        auto [p, ec] = std::from_chars(b, e, v, 10);
        // Tested before the general failure below, which would also catch an overflow but with the
        // less exact wording.
        if (ec == std::errc::result_out_of_range) return TypeErr(key, "a whole number in 64 bits", n.text);
        if (ec != std::errc() || p != e) return TypeErr(key, "a whole number", n.text);
        dst = v;
    }

    // Fields the object does not name keep their values. Whether the certificate and key are
    // present is not looked at here; check() does that once the whole record is known.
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

    // Unlike tlsInfo, this object has no "verify": such a key is logged as unknown.
    void ClusterTLS(const JNode& n, NatsTLS& dst) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Object) return TypeErr("cluster.tls", "an object", Found(n));
        for (const auto& [key, v] : n.members) {
            if (KeyIs(key, "caFile")) {
                String(v, dst.CaFile, "cluster.tls.caFile");
            } else if (KeyIs(key, "certFile")) {
                String(v, dst.CertFile, "cluster.tls.certFile");
            } else if (KeyIs(key, "keyFile")) {
                String(v, dst.KeyFile, "cluster.tls.keyFile");
            } else {
                Unknown("cluster.tls." + key);
            }
        }
    }

    // Decodes in place over the defaults, so a cluster object without nodeTimeout keeps 5000.
    // Errors in nested values land in the same `saved` as those of the top level.
    void Cluster(const JNode& n, ClusterSettings& dst) {
        if (n.kind == JNode::Kind::Null) return;
        if (n.kind != JNode::Kind::Object) return TypeErr("cluster", "an object", Found(n));
        for (const auto& [key, v] : n.members) {
            if (KeyIs(key, "nats")) {
                // Cleared before the value is looked at, so the key replaces the list, and null or
                // a mismatch leaves it empty.
                dst.Nats.clear();
                // Splits at commas, trims spaces (no other white space) and drops empty parts: "a,
                // b,,c" gives "a", "b" and "c". The pieces are views into `urls`; emplace_back
                // makes the strings that outlive it.
                auto add = [&](std::string_view list) {
                    while (!list.empty()) {
                        const size_t comma = list.find(',');
                        // Without a comma, the count is npos and substr takes all that is left.
                        std::string_view url = list.substr(0, comma);
                        while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
                        while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
                        if (!url.empty()) dst.Nats.emplace_back(url);
                        // Must come before the removal below: npos + 1 wraps to 0, nothing would
                        // be removed, and the loop would never end.
                        if (comma == std::string_view::npos) break;
                        list.remove_prefix(comma + 1);
                    }
                };
                std::string urls;
                String(v, urls, "cluster.nats");
                add(urls);
            } else if (KeyIs(key, "node")) {
                String(v, dst.Node, "cluster.node");
            } else if (KeyIs(key, "nodeTimeout")) {
                Int(v, dst.NodeTimeoutMs, "cluster.nodeTimeout");
                // Checks the field rather than the parsed number: after null or a mismatch it
                // still holds its former value, normally the default 5000, which passes. A value
                // such as 50 stays in dst, but the saved error makes ParseConfig discard the whole
                // record.
                if (dst.NodeTimeoutMs < 100)
                    TypeErr("cluster.nodeTimeout", "100 ms or more", std::to_string(dst.NodeTimeoutMs));
            } else if (KeyIs(key, "user")) {
                String(v, dst.User, "cluster.user");
            } else if (KeyIs(key, "password")) {
                String(v, dst.Password, "cluster.password");
            } else if (KeyIs(key, "token")) {
                String(v, dst.Token, "cluster.token");
            } else if (KeyIs(key, "credentials")) {
                String(v, dst.Credentials, "cluster.credentials");
            } else if (KeyIs(key, "tls")) {
                ClusterTLS(v, dst.Tls);
            } else {
                Unknown("cluster." + key);
            }
        }
    }

    // The limits of one client: top-level keys, each 0 (no limit) or more.
    // False when the key is none of them.
    bool Limit(std::string_view key, const JNode& v, ClientLimits& dst) {
        // Pairs each key with a pointer to its member, so a new limit needs just a field in
        // ClientLimits and a row here.
        static constexpr std::pair<std::string_view, int64_t ClientLimits::*> kKeys[] = {
            {"maxPacketSize", &ClientLimits::MaxPacketSize},       {"maxRetainedSize", &ClientLimits::MaxRetainedSize},
            {"maxRetainedBytes", &ClientLimits::MaxRetainedBytes}, {"maxAwaitingRel", &ClientLimits::MaxAwaitingRel},
            {"maxSubscriptions", &ClientLimits::MaxSubscriptions},
        };
        for (const auto& [name, field] : kKeys) {
            if (!KeyIs(key, name)) continue;
            // A reference into dst, so the range check below sees what Int stored, or the
            // untouched default after null.
            int64_t& n = dst.*field;
            Int(v, n, name);
            if (n < 0) TypeErr(name, "0 (no limit) or more", std::to_string(n));
            // True even when the value was bad: the key was recognised, and Top must not log it as
            // unknown as well.
            return true;
        }
        return false;
    }

    // The plugin names are decoded on their own: a mismatch there fails at
    // once rather than being saved.
    static Error Plugins(const JNode& n, PluginNames& dst) {
        if (n.kind == JNode::Kind::Null) return {};
        if (n.kind != JNode::Kind::Object) return MakeError(TypeErrText("plugins", "an object", Found(n)));
        // A separate Decoder keeps these errors apart from the caller's `saved`. All members are
        // still visited, and the first mismatch among them is returned.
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

    // Walks the root's members and hands each to the decoder for its type. A null root is refused,
    // unlike a null value further down. Mismatches are gathered until the end, except for
    // "plugins".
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
            } else if (KeyIs(key, "wsHost")) {
                String(v, c.WsHost, "wsHost");
            } else if (KeyIs(key, "wsTLS")) {
                Bool(v, c.WsTLS, "wsTLS");
            } else if (KeyIs(key, "tlsInfo")) {
                TLS(v, c.TlsInfo);
            } else if (KeyIs(key, "debug")) {
                Bool(v, c.Debug, "debug");
            } else if (KeyIs(key, "plugins")) {
                // Decoded into an empty record that replaces c.Plugins whole, so null clears both
                // names. The early return means a plugins mismatch is reported even when another
                // key's mismatch was saved before it.
                PluginNames named;
                if (Error e = Plugins(v, named)) return e;
                c.Plugins = std::move(named);
            } else if (KeyIs(key, "jwtSecret")) {
                String(v, c.JwtSecret, "jwtSecret");
            } else if (KeyIs(key, "httpHost")) {
                String(v, c.HttpHost, "httpHost");
            } else if (KeyIs(key, "tokenLifetime")) {
                Int(v, c.TokenLifetime, "tokenLifetime");
                if (c.TokenLifetime < 0) TypeErr("tokenLifetime", "0 or more seconds", std::to_string(c.TokenLifetime));
            } else if (KeyIs(key, "httpMaxConnections")) {
                Int(v, c.HttpMaxConnections, "httpMaxConnections");
                // 0 is refused here, where for the client limits it means no limit.
                if (c.HttpMaxConnections < 1)
                    TypeErr("httpMaxConnections", "1 or more", std::to_string(c.HttpMaxConnections));
            } else if (KeyIs(key, "storeRetentionDays")) {
                Int(v, c.StoreRetentionDays, "storeRetentionDays");
            } else if (KeyIs(key, "cluster")) {
                Cluster(v, c.Cluster);
            } else if (KeyIs(key, "database")) {
                // Limit does its decoding inside this condition, so it has to stay the last test:
                // its false result is what marks a key as unknown.
                String(v, c.Database, "database");
            } else if (!Limit(key, v, c.Limits)) {
                Unknown(key);
            }
        }
        return saved;
    }
};

}  // namespace

// Logs the failure of either step and also returns it. The record it gives back has not been
// through check(); ConfigureConfig does that afterwards.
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

// Starts from the member defaults of Config, not from DefaultConfig(): an empty object {} gives
// Worker 0 and no port. On an error the partly filled record is dropped, so callers get a fully
// decoded one or none.
Result<Config> ParseConfig(std::string_view text) {
    Result<JNode> root = ParseTree(text);
    if (!root.ok()) return root.error();
    Config c;
    Decoder d;
    if (Error e = d.Top(root.value(), c)) return e;
    return c;
}

}  // namespace quro::config
