/*
 * Shared steps of the route handlers: finding the caller, decoding JSON bodies, binding JSON
 * values to SQL and reading counts. decodeRecord fills typed fields and checks their kinds,
 * whereas freeFormBody hands over the object as it is, whose values bindJson can then bind.
 * Failures come back as Error or Result, except a missing caller, which throws.
 */
#include "httpsvr/route_util.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "mqtt/validate.hpp"
#include "util/json_kind.hpp"
#include "util/text.hpp"

namespace quro::httpsvr::route_util {

namespace json = boost::json;

// A missing user means the route was reached without the token check, a wiring mistake and not bad
// input, hence the exception. The reference is valid only as long as req.user is.
const UserInfoDTO& caller(const Request& req, std::string_view group) {
    if (!req.user) throw std::logic_error(std::string(group) + " route reached without a caller");
    return *req.user;
}

json::value text(const Error& err) { return json::value(json::string_view(err.text())); }
std::string kindOf(const json::value& v) { return std::string(util::KindWords(util::KindOf(v, true))); }

// 65535 bytes is the most that the two-byte length of an MQTT string can express.
bool publishableTopic(std::string_view name) { return name.size() <= 65535 && mqtt::ValidTopicName(name); }

Result<json::value> parse(std::string_view body) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return MakeError("request body is not valid JSON: " + ec.message());
    return v;
}

Error decodeRecord(const json::value& v, std::string_view what, std::initializer_list<Field> fields) {
    // A body of null counts as one without members: success, with every target left alone.
    if (v.is_null()) return {};
    if (!v.is_object()) return MakeError("request body: expected " + std::string(what) + ", found " + kindOf(v));
    for (const auto& kv : v.get_object()) {
        const json::value& m = kv.value();
        if (m.is_null()) continue;
        const std::string_view key = kv.key();
        const Field* f = nullptr;
        for (const Field& c : fields) {
            // Names that differ only in case reach the same target, and the later one wins:
            // {"Name":"a","name":"b"} stores "b".
            if (util::EqualFoldAscii(key, c.name)) {
                f = &c;
                break;
            }
        }
        if (!f) continue;
        // Only integers that fit int64 pass: 3.0 is parsed as a double and is refused, as is "3".
        if (f->num && m.is_int64())
            *f->num = m.get_int64();
        else if (f->str && m.is_string())
            *f->str = std::string(m.get_string());
        else
            return MakeError("request body: \"" + std::string(key) + "\" expected " +
                             (f->num ? "a whole number" : "a string") + ", found " + kindOf(m));
    }
    return {};
}

Result<json::object> freeFormBody(std::string_view body) {
    auto v = parse(body);
    if (!v.ok()) return v.error();
    if (v->is_null()) return json::object{};
    if (!v->is_object()) return MakeError("request body: expected an object, found " + kindOf(v.value()));
    return std::move(v->get_object());
}

Error bindJson(util::Stmt& st, int idx, const json::value& v) {
    switch (v.kind()) {
        case json::kind::string:
            return st.Bind(idx, std::string_view(v.get_string()));
        case json::kind::bool_:
            return st.Bind(idx, int64_t{v.get_bool() ? 1 : 0});
        case json::kind::null:
            return st.BindNull(idx);
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: {
            double d = v.is_double()  ? v.get_double()
                       : v.is_int64() ? static_cast<double>(v.get_int64())
                                      : static_cast<double>(v.get_uint64());
            // Numbers are bound as text with up to 15 significant digits, and the "!" keeps a
            // decimal point: 5 becomes "5.0", which does not equal a stored text "5". The buffer
            // comes from SQLite and must go back through sqlite3_free.
            std::unique_ptr<char, void (*)(void*)> s(sqlite3_mprintf("%!.15g", d), sqlite3_free);
            if (!s) return MakeError("out of memory");
            return st.Bind(idx, std::string_view(s.get()));
        }
        // Arrays and objects have no single SQL value, so they are refused.
        default:
            return MakeError("cannot store " + kindOf(v) + " as query parameter " + std::to_string(idx));
    }
}

Result<int64_t> readCount(util::Stmt& st) {
    auto row = st.QueryRow();
    if (!row.ok()) return row.error();
    // No row counts as 0, not as an error.
    return row.value() ? row.value()->Int64(0) : 0;
}

Result<int64_t> countByName(util::Db& db, std::string_view sql, const std::string& name) {
    auto st = db.Prepare(sql);
    if (!st.ok()) return st.error();
    if (Error err = st->BindAll(name)) return err;
    return readCount(st.value());
}

}  // namespace quro::httpsvr::route_util
