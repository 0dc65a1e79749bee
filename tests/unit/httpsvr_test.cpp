// The HTTP side: tokens, the router, the parameter rules, the static file
// confinement, and the request pipeline (stages, login, token check and the
// broker control routes) driven without sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <boost/json.hpp>

#include "httpsvr/context.hpp"
#include "httpsvr/file_server.hpp"
#include "httpsvr/jwt.hpp"
#include "httpsvr/login.hpp"
#include "httpsvr/login_throttle.hpp"
#include "httpsvr/router.hpp"
#include "httpsvr/server.hpp"
#include "httpsvr/util.hpp"
#include "logger/logger.hpp"
#include "util/local_data.hpp"
#include "util/md5.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace lg = quro::logger;
using namespace quro::httpsvr;

namespace {

// An empty part is found in every string, so a negative check needs a part that is not empty.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// Counts matches that do not overlap, since the search resumes behind the match just found: "aa"
// is in "aaa" once. The part must not be empty, or the search would stay on one spot and the loop
// would not end.
size_t Count(std::string_view s, std::string_view part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
    return n;
}

// The algorithm name is spliced in without escaping, so it must not hold quotes or backslashes.
std::string HeaderJson(std::string_view alg) { return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})"; }

// Claims are passed as raw text, which lets a case sign forms a JSON writer would not produce,
// such as 0e400, or a userId that is a string.
std::string Signed(std::string_view alg, std::string_view claims, std::string_view key) {
    auto t = jwt::Sign(alg, HeaderJson(alg), claims, key);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.value();
}

// A token with any header and an empty signature.
std::string Unsigned(std::string_view header, std::string_view claims) {
    // The trailing dot keeps the token at three segments. Without it the token would be refused
    // for its segment count, before the signing method in the header came into play.
    return jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(claims) + ".";
}

// A response holds its content either in body or as an open descriptor with an offset and a
// length. For the range 1-3 of a ten-byte file that is offset 1 and length 3, so the text read
// here is just the slice that would go out.
std::string FileText(const Response& res) {
    if (!res.file) return res.body;
    std::string out(res.file->length, '\0');
    // pread leaves the file position of the descriptor alone, so the same response can be read
    // again.
    ssize_t n = ::pread(res.file->fd, out.data(), out.size(), static_cast<off_t>(res.file->offset));
    // A failed read returns -1, which as a size_t would be a huge length; it becomes an empty
    // string, and a short read cuts the text to what arrived.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Creates missing parent directories and replaces a file that exists. The stream is a temporary,
// so it is flushed and closed at the end of its statement and the file is complete when this
// returns.
void WriteFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A request as the server builds it from a request target.
Request MakeReq(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = "") {
    // Splitting comes before decoding, so an escaped question mark in the path is not taken for
    // the start of the query. The query goes to ParseQuery still encoded, which does its own
    // decoding pair by pair.
    Request req;
    req.method = std::move(method);
    // Kept undecoded beside the path: the directory redirect cases expect different locations for
    // /sub/x:y and /sub/x%3Ay, although both decode to the same path.
    req.rawTarget = std::move(target);
    TargetParts parts = SplitTarget(req.rawTarget);
    EXPECT_TRUE(parts.ok);
    auto path = PercentDecode(parts.path);
    EXPECT_TRUE(path.has_value());
    req.path = path.value_or("");
    req.query = ParseQuery(parts.query);
    // Header names are stored in lower case, so tests can write them in their usual form.
    for (auto& [k, v] : headers) req.headers.emplace(ToLower(k), v);
    req.body = std::move(body);
    // A fixed loopback peer with a port. The throttle test overwrites it to play several clients.
    req.remoteAddr = "127.0.0.1:5555";
    return req;
}

// Parsing throws on an empty or non-JSON body, so this suits the JSON answers only; for a 400 or
// 204 look at res.body itself.
json::value Body(const Response& res) { return json::parse(res.body); }

}  // namespace

// ---------------------------------------------------------------------------
// Tokens

TEST(Jwt, Base64Url) {
    // The two bytes fb ff split into the six-bit groups 62, 63 and 60, which are "-", "_" and "8".
    // They cover both characters in which the URL alphabet differs from the standard one.
    EXPECT_EQ(jwt::Base64UrlEncode(""), "");
    EXPECT_EQ(jwt::Base64UrlEncode("f"), "Zg");
    EXPECT_EQ(jwt::Base64UrlEncode("fo"), "Zm8");
    EXPECT_EQ(jwt::Base64UrlEncode("foo"), "Zm9v");
    EXPECT_EQ(jwt::Base64UrlEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(jwt::Base64UrlDecode("-_8").value_or("x"), "\xfb\xff");
    EXPECT_EQ(jwt::Base64UrlDecode("Zm9v").value_or("x"), "foo");
    EXPECT_FALSE(jwt::Base64UrlDecode("Zg==").has_value());  // no padding
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(jwt::Base64UrlDecode("Z").has_value());
    EXPECT_FALSE(jwt::Base64UrlDecode("Zm+v").has_value());  // standard alphabet
    // "Zg" is the one accepted spelling of "f": two characters hold 12 bits, 8 for the byte and 4
    // that must be zero. "h" is index 33, so its lowest bit is set among those four.
    EXPECT_FALSE(jwt::Base64UrlDecode("Zh").has_value());    // leftover bits
}

TEST(Jwt, SignAndVerifyTable) {
    const std::string key = "k3y";
    const std::string claims = R"({"userId":5,"username":"alice"})";
    for (const char* alg : {"HS256", "HS384", "HS512"}) {
        SCOPED_TRACE(alg);
        std::string tok = Signed(alg, claims, key);
        // The third argument is the current time in seconds, against which exp, nbf and iat are
        // judged. Passing it in keeps these tests independent of the clock; the claims here carry
        // no time at all.
        auto v = jwt::Verify(tok, key, 1000);
        ASSERT_TRUE(v.ok()) << v.error().text();
        EXPECT_EQ(v->at("userId").as_int64(), 5);
        EXPECT_EQ(v->at("username").as_string(), "alice");
        auto wrong = jwt::Verify(tok, "other", 1000);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().text(), "signature is invalid");
    }
}

// Two groups of refusal: a known method outside the HS family is named in the error, while an
// unknown, missing or non-string alg gives one fixed text. The signature is empty in each case,
// yet the error speaks of the method, so the method is judged before the signature.
TEST(Jwt, RefusedMethods) {
    const std::string claims = R"({"userId":1,"username":"quro"})";
    struct Case {
        std::string header;
        std::string error;
    } cases[] = {
        {R"({"alg":"none","typ":"JWT"})", "意外的签名方法: none"},
        {R"({"alg":"RS256","typ":"JWT"})", "意外的签名方法: RS256"},
        {R"({"alg":"ES512"})", "意外的签名方法: ES512"},
        {R"({"alg":"HS999"})", "signing method (alg) is unavailable."},
        {R"({"typ":"JWT"})", "signing method (alg) is unavailable."},
        {R"({"alg":5})", "signing method (alg) is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto v = jwt::Verify(Unsigned(c.header, claims), "key", 1000);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().text(), c.error);
    }
    // A "none" token that carries an HMAC of the right key is refused all the same.
    std::string none = jwt::Base64UrlEncode(R"({"alg":"none"})") + "." + jwt::Base64UrlEncode(claims);
    std::string hs = Signed("HS256", claims, "key");
    // The substring starts at the dot, so the result is header, claims and signature, three
    // segments in all.
    none += hs.substr(hs.rfind('.'));
    EXPECT_FALSE(jwt::Verify(none, "key", 1000).ok());
}

// Damages a good token in one place at a time. Where the segment still decodes as base64url, the
// answer is the plain "signature is invalid"; the two cases with a broken encoding just have to
// fail.
TEST(Jwt, BadSignature) {
    std::string tok = Signed("HS256", R"({"userId":1,"username":"quro"})", "key");
    std::string flipped = tok;
    // Five characters from the end lies well inside the signature, where all six bits belong to
    // signature bytes. The last character would not do, since two of its bits are unused.
    char& c = flipped[flipped.size() - 5];
    // Picks a replacement that differs from the current character whatever that is.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(jwt::Verify(flipped, "key", 1000).error().text(), "signature is invalid");
    // The same signature bytes written with non-zero leftover bits.
    std::string loose = tok;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // In a proper encoding the last character has an index divisible by 4, so flipping the lowest
    // bit touches an unused one, for example "I" (8) becomes "J" (9). The decoded 32 bytes would
    // be the same, and accepting that would give one token several spellings.
    loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];  // 43 characters for 32 bytes: 2 bits left over
    EXPECT_FALSE(jwt::Verify(loose, "key", 1000).ok());
    // 43 characters less two are 41, which leaves a single character after the groups of four, a
    // length no byte string encodes to.
    std::string cut = tok.substr(0, tok.size() - 2);
    EXPECT_FALSE(jwt::Verify(cut, "key", 1000).ok());
    // Adding 1 keeps the last dot, so the token still has three segments and the third one is
    // empty.
    std::string empty = tok.substr(0, tok.rfind('.') + 1);
    EXPECT_EQ(jwt::Verify(empty, "key", 1000).error().text(), "signature is invalid");
    // Changed claims under the old signature.
    std::string other = jwt::Base64UrlEncode(HeaderJson("HS256")) + "." +
                        jwt::Base64UrlEncode(R"({"userId":2,"username":"quro"})") + tok.substr(tok.rfind('.'));
    EXPECT_EQ(jwt::Verify(other, "key", 1000).error().text(), "signature is invalid");
}

// The time is fixed at 1000. exp must lie after it, so 1000 is already expired, while nbf may
// equal it. Fractions are dropped before comparing: 1000.5 counts as 1000 and is expired. 9e30
// does not fit an int64 and still has to count as far in the future rather than overflow into the
// past.
TEST(Jwt, TimeClaims) {
    const std::string key = "key";
    struct Case {
        std::string claims;
        bool ok;
        std::string error;
    } cases[] = {
        {R"({"exp":999})", false, "token is expired"},
        {R"({"exp":1000})", false, "token is expired"},
        {R"({"exp":1001})", true, ""},
        {R"({"exp":1000.5})", false, "token is expired"},
        {R"({"exp":0})", true, ""},  // 0 counts as absent
        {R"({"exp":"2000"})", false, "invalid type for claim exp"},
        {R"({"nbf":1001})", false, "token is not valid yet"},
        {R"({"nbf":1000})", true, ""},
        {R"({"iat":1001})", false, "token used before issued"},
        {R"({"iat":999})", true, ""},
        {R"({"exp":2000,"nbf":900,"iat":900})", true, ""},
        {R"({"exp":9e30})", true, ""},
        // Zero with a huge exponent is zero (the JSON reader makes it NaN).
        {R"({"exp":0e400})", true, ""},
        {R"({"exp":-0.0e999,"nbf":0e310,"iat":0E+400})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claims);
        // Signed with the right key, so the time claims are the one thing left that can refuse the
        // token.
        auto v = jwt::Verify(Signed("HS256", c.claims, key), key, 1000);
        EXPECT_EQ(v.ok(), c.ok);
        // The error is read for refused tokens only; an accepted one has none.
        if (!c.ok) {
            EXPECT_EQ(v.error().text(), c.error);
        }
    }
}

TEST(Jwt, Malformed) {
    const std::string key = "key";
    std::string good = Signed("HS256", R"({"a":1})", key);
    std::string h = jwt::Base64UrlEncode(HeaderJson("HS256"));
    // The damage covers the segment count, a header that is not base64url, not JSON or not an
    // object, claims that are not an object, and added padding. The entries ending in ".sig" carry
    // a wrong signature as well, so they fix that the token is refused but not which check does
    // it.
    std::vector<std::string> bad = {
        "",
        "abc",
        "a.b",
        good + ".x",
        "!!!." + good.substr(good.find('.') + 1),
        jwt::Base64UrlEncode("not json") + "." + good.substr(good.find('.') + 1),
        jwt::Base64UrlEncode("[1]") + "." + good.substr(good.find('.') + 1),
        h + "." + jwt::Base64UrlEncode("[1,2]") + ".sig",
        h + "." + jwt::Base64UrlEncode("\"text\"") + ".sig",
        h + "=." + good.substr(good.find('.') + 1),
        good + "=",
    };
    for (const auto& t : bad) {
        SCOPED_TRACE(t);
        auto v = jwt::Verify(t, key, 1000);
        ASSERT_FALSE(v.ok());
        // No part of the token reaches the error text.
        if (t.size() > 8) {
            // The last eight characters stand for the token, since an error that quoted it whole
            // would hold them. Very short inputs are skipped.
            EXPECT_FALSE(Contains(v.error().text(), t.substr(t.size() - 8)));
        }
    }
    EXPECT_EQ(jwt::Verify("a.b", key, 1000).error().text(), "token contains an invalid number of segments");
}

TEST(Jwt, NewTokenLayout) {
    auto tok = NewToken(7, "a<b\"c", "secret");
    ASSERT_TRUE(tok.ok());
    std::string t = tok.value();
    // First and last dot; the claims lie between them, starting at d1 + 1 with d2 - d1 - 1
    // characters.
    size_t d1 = t.find('.'), d2 = t.rfind('.');
    EXPECT_EQ(t.substr(0, d1), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    EXPECT_EQ(jwt::Base64UrlDecode(t.substr(0, d1)).value_or(""), R"({"alg":"HS256","typ":"JWT"})");
    const std::string claims = jwt::Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1)).value_or("");
    EXPECT_TRUE(claims.starts_with(R"({"userId":7,"username":"a\u003cb\"c","jti":")")) << claims;
    // The expected text has an empty jti, so the 16 extra characters are the length of the jti
    // value.
    EXPECT_EQ(claims.size(), std::string_view(R"({"userId":7,"username":"a\u003cb\"c","jti":""})").size() + 16);
    // Same user, same name, same key: the jti alone makes the tokens differ. Logout depends on
    // this, as it ends one token of a user and leaves another one valid.
    EXPECT_NE(NewToken(7, "a<b\"c", "secret").value(), t);  // every token its own
    auto v = jwt::Verify(t, "secret", 1000);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->at("username").as_string(), "a<b\"c");
}

// ---------------------------------------------------------------------------
// Router

namespace {

// The name is moved into the closure, so it lives as long as the route does. It is appended to the
// body, which would show a handler that ran twice.
Handler Mark(std::string name) {
    return [name = std::move(name)](Request&, Response& res) {
        res.body += name;
        res.written = true;
    };
}

}  // namespace

TEST(LoginThrottle, WindowSlidesAndKeysStayBounded) {
    using namespace std::chrono_literals;
    // Three failures for one name and address within 60 seconds block that pair, at most 4 keys
    // are kept, and five failures from one address block the address itself.
    LoginThrottle t(3, 60s, 4, 5);
    // The time is handed to each call, so the window can be moved without sleeping.
    const auto t0 = LoginThrottle::Clock::time_point{} + 1000s;
    EXPECT_FALSE(t.Failed("u", "a", t0));
    EXPECT_FALSE(t.Failed("u", "a", t0 + 10s));
    EXPECT_TRUE(t.Failed("u", "a", t0 + 20s));         // the one that blocks
    // The failures are at 0, 10 and 20 seconds. The first leaves the window at 60, which is 35
    // seconds after 25.
    EXPECT_EQ(t.RetryAfter("u", "a", t0 + 25s), 35s);  // until the first failure leaves the window
    EXPECT_EQ(t.RetryAfter("u", "b", t0 + 25s), 0s);   // the name from elsewhere
    EXPECT_EQ(t.RetryAfter("v", "a", t0 + 25s), 0s);   // another name from there
    // The window end is exclusive: at exactly 60 seconds the first failure no longer counts and
    // two remain.
    EXPECT_EQ(t.RetryAfter("u", "a", t0 + 60s), 0s);
    t.Failed("u", "a", t0 + 61s);  // three within the window again
    // Now the failures at 10, 20 and 61 count. The oldest leaves at 70, so 8 seconds remain at 62.
    EXPECT_EQ(t.RetryAfter("u", "a", t0 + 62s), 8s);
    // A correct login forgets the failures of this pair at once, without waiting for the window.
    t.Succeeded("u", "a");
    EXPECT_EQ(t.RetryAfter("u", "a", t0 + 62s), 0s);

    // Many names from one address: the address is blocked for every name.
    LoginThrottle spray(3, 60s, 1000, 5);
    for (int i = 0; i < 5; ++i) spray.Failed("spray" + std::to_string(i), "ax", t0);
    // Each sprayed name failed once, below the limit of three, but the address collected five
    // failures. So even a name that was not tried before is held back there.
    EXPECT_GT(spray.RetryAfter("nobody", "ax", t0 + 1s), 0s);
    EXPECT_EQ(spray.RetryAfter("nobody", "ay", t0 + 1s), 0s);
    // The number of keys stays bounded: more names than keys still work.
    for (int i = 0; i < 50; ++i) t.Failed("n" + std::to_string(i), "a" + std::to_string(i), t0 + 300s);
    // Fifty pairs went through a table limited to 4 keys. The last one has a single failure, so
    // making room for it must not leave it blocked.
    EXPECT_EQ(t.RetryAfter("n49", "a49", t0 + 300s), 0s);
}

// Reduces a peer address to the part the throttle counts by: the port and the brackets go, and an
// IPv4 address mapped into IPv6 becomes plain IPv4, so one client gets one key on either kind of
// socket. A bare fe80::1 keeps its last group, which must not be taken for a port.
TEST(LoginThrottle, AddressOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:5555", "127.0.0.1"},
        {"[::1]:80", "::1"},
        {"[::ffff:10.1.2.3]:9", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"host", "host"},
        {"", ""},
        {"[::1", "::1"},
        {"fe80::1", "fe80::1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(AddressOnly(in), want) << in;
}

TEST(Router, MatchAndParams) {
    Router r;
    r.Add("GET", "/api/v2/users", Mark("list"));
    r.Add("GET", "/api/v2/users/me", Mark("me"));
    r.Add("DELETE", "/api/v2/users/:userID", Mark("del"));
    r.Add("GET", "/api/v2/projects/:projectID", Mark("proj"));
    r.Add("DELETE", "/api/v2/broker/connections/:clientID", Mark("conn"));

    auto lk = r.Find("GET", "/api/v2/users/me");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Found);
    EXPECT_EQ(lk.pattern, "/api/v2/users/me");

    lk = r.Find("DELETE", "/api/v2/users/42");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Found);
    EXPECT_EQ(lk.params.at("userID"), "42");

    // The path is split into segments before each one is decoded. Decoding first would turn %2F
    // into a slash and give one segment too many for the pattern. Decoding also happens once: the
    // result ends in a lone "%", which a second pass would refuse.
    lk = r.Find("DELETE", "/api/v2/broker/connections/a%20b%2Fc%25");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Found);
    EXPECT_EQ(lk.params.at("clientID"), "a b/c%");

    // Literal segments are compared after decoding.
    EXPECT_EQ(r.Find("GET", "/api/v2/%75sers").kind, Router::Lookup::Kind::Found);

    // Literal segments are compared with regard to case.
    EXPECT_EQ(r.Find("GET", "/API/v2/users").kind, Router::Lookup::Kind::NotFound);
    // A known path under another method is plainly not found; the lookup has no separate answer
    // for a method that is not allowed.
    EXPECT_EQ(r.Find("POST", "/api/v2/users").kind, Router::Lookup::Kind::NotFound);
    EXPECT_EQ(r.Find("GET", "/api/v2/users/me/x").kind, Router::Lookup::Kind::NotFound);
    // A parameter does not match an empty segment, so handlers are not called with an empty id
    // from a path like this one. There is no redirect either, as no route exists without the
    // slash.
    EXPECT_EQ(r.Find("GET", "/api/v2/projects/").kind, Router::Lookup::Kind::NotFound);
    EXPECT_EQ(r.Find("GET", "").kind, Router::Lookup::Kind::NotFound);
}

// When no route matches but one differs by just the final slash, the lookup points there. GET gets
// 301; PUT and POST get 307, which makes the client repeat the request with the same method and
// body, whereas many clients turn a redirected POST into a GET after 301.
TEST(Router, TrailingSlashRedirects) {
    Router r;
    r.Add("GET", "/api/v2/topics", Mark("a"));
    r.Add("PUT", "/api/v2/topics", Mark("b"));
    r.Add("GET", "/dir/", Mark("c"));
    r.Add("POST", "/api/v2/login", Mark("d"));

    auto lk = r.Find("GET", "/api/v2/topics/");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Redirect);
    EXPECT_EQ(lk.status, 301);
    EXPECT_EQ(lk.location, "/api/v2/topics");

    lk = r.Find("PUT", "/api/v2/topics/");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Redirect);
    EXPECT_EQ(lk.status, 307);

    lk = r.Find("POST", "/api/v2/login/");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Redirect);
    EXPECT_EQ(lk.status, 307);

    // The rule works in the other direction too: the route is registered with a slash and the
    // request lacks it.
    lk = r.Find("GET", "/dir");
    ASSERT_EQ(lk.kind, Router::Lookup::Kind::Redirect);
    EXPECT_EQ(lk.location, "/dir/");

    // Another method, or more than one slash: no redirect.
    EXPECT_EQ(r.Find("DELETE", "/api/v2/topics/").kind, Router::Lookup::Kind::NotFound);
    // Taking away one slash leaves "/api/v2/topics/", which is no route, so no chain of redirects
    // begins.
    EXPECT_EQ(r.Find("GET", "/api/v2/topics//").kind, Router::Lookup::Kind::NotFound);
    EXPECT_EQ(r.Find("GET", "/").kind, Router::Lookup::Kind::NotFound);
}

// A route keeps the stages that were registered when it was added, so the order of Use and Add
// calls decides what runs in front of a handler. Moving a Use below an Add silently takes that
// stage away from the route.
TEST(Router, StagesApplyToLaterRoutes) {
    Router r;
    std::vector<std::string> seen;
    r.Use([&](Request&, Response&) { seen.push_back("one"); });
    r.Add("GET", "/early", [&](Request&, Response& res) {
        seen.push_back("early");
        res.written = true;
    });
    r.Use([&](Request&, Response&) { seen.push_back("two"); });
    r.Add("GET", "/late", [&](Request&, Response& res) {
        seen.push_back("late");
        res.written = true;
    });

    Request a = MakeReq("GET", "/early");
    Dispatch(r, a);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "early"}));
    seen.clear();
    Request b = MakeReq("GET", "/late");
    Dispatch(r, b);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "late"}));
    seen.clear();
    Request c = MakeReq("GET", "/nowhere");
    Response res = Dispatch(r, c);
    // Without a route every stage runs, also those added after the last route. That is how the
    // CORS headers and the token check reach unknown paths in the pipeline tests.
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");

    // A duplicate route and a pattern without a leading slash are programming errors, reported
    // when the route is registered rather than when it is first requested.
    EXPECT_THROW(r.Add("GET", "/late", Mark("x")), std::logic_error);
    EXPECT_THROW(r.Add("GET", "late", Mark("x")), std::logic_error);
}

// The lookup yields a path alone; Dispatch puts the query back behind it. Losing it would send the
// client to the first page instead of the offset it asked for.
TEST(Router, DispatchRedirectKeepsQuery) {
    Router r;
    r.Add("GET", "/api/v2/messages", Mark("m"));
    Request req = MakeReq("GET", "/api/v2/messages/?offset=1&length=2");
    Response res = Dispatch(r, req);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.GetHeader("Location"), "/api/v2/messages?offset=1&length=2");
    Request post = MakeReq("POST", "/x/");
    r.Add("POST", "/x", Mark("x"));
    res = Dispatch(r, post);
    EXPECT_EQ(res.status, 307);
    EXPECT_TRUE(res.body.empty());
}

// What a handler wrote before it threw decides the answer: nothing written gives an empty 500, a
// finished answer is sent as it is. The third route covers a stage that commits a page in advance.
TEST(Router, Recovery) {
    // The exceptions are logged; an empty sink keeps them out of the test output. It is
    // process-wide, so it is put back at the end.
    lg::SetSinkForTest([](std::string_view) {});
    Router r;
    r.Add("GET", "/boom", [](Request&, Response&) { throw std::runtime_error("boom"); });
    r.Add("GET", "/late-boom", [](Request&, Response& res) {
        success(res, "ok");
        throw std::runtime_error("late");
    });
    // Registered after the first two routes, so it applies to /after and leaves the two throwing
    // routes alone.
    r.Use([](Request&, Response& res) {
        auto page = std::make_shared<Response>();
        page->status = 200;
        page->body = "index";
        page->written = true;
        res.committed = page;
    });
    r.Add("GET", "/after", [](Request&, Response& res) { special(res, 401, 2, "x"); });

    Request a = MakeReq("GET", "/boom");
    Response res = Dispatch(r, a);
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.body.empty());

    Request b = MakeReq("GET", "/late-boom");
    res = Dispatch(r, b);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Body(res).at("data").as_string(), "ok");

    // A committed answer stays whatever the stages after it write.
    Request c = MakeReq("GET", "/after");
    // The handler writes a 401 into res, but the committed page is what Dispatch returns.
    res = Dispatch(r, c);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "index");
    lg::SetSinkForTest(nullptr);
}

// ---------------------------------------------------------------------------
// Parameters and text helpers

TEST(Params, QueryInt) {
    // Lenient reading: a missing or empty value gives the default, text that is no number gives 0
    // and not the default, and numbers beyond int64 are clamped to the nearest limit. Negative
    // values come through unchanged, so a caller has to deal with -1 itself. Of repeated names the
    // first counts.
    struct Case {
        std::string query;
        int64_t def;
        int64_t want;
    } cases[] = {
        {"", 1000, 1000},
        {"length=", 1000, 1000},
        {"length=abc", 1000, 0},
        {"length=-1", 1000, -1},
        {"length=%2B5", 1000, 5},
        {"length=+5", 1000, 0},  // "+" in a query is a blank
        {"length=5", 1000, 5},
        {"length=007", 1000, 7},
        {"length=1.5", 1000, 0},
        {"length=+", 1000, 0},
        {"length=-", 1000, 0},
        {"length=%205", 1000, 0},
        {"length=9223372036854775807", 0, INT64_MAX},
        {"length=9223372036854775808", 0, INT64_MAX},
        {"length=99999999999999999999999", 0, INT64_MAX},
        {"length=-9223372036854775808", 0, INT64_MIN},
        {"length=-9223372036854775809", 0, INT64_MIN},
        {"length=3&length=4", 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Goes through the real query parser, which is why "+5" arrives as " 5" and gives 0 while
        // "%2B5" arrives as "+5" and gives 5.
        Request req = MakeReq("GET", "/x?" + c.query);
        EXPECT_EQ(QueryInt(req, "length", c.def), c.want);
    }
}

TEST(Params, ParamInt) {
    // Path parameters are read strictly, unlike the query: anything that is not wholly a number
    // within int64 gives no value. An id clamped to the limit or read as 0 would name a row the
    // client did not ask for.
    struct Case {
        std::string value;
        std::optional<int64_t> want;
    } cases[] = {
        {"42", 42},
        {"+5", 5},
        {"-1", -1},
        {"0", 0},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Request req;
        req.params["id"] = c.value;
        // Comparing the optionals checks presence and value together, so a 0 that was read stays
        // distinct from no value.
        EXPECT_EQ(ParamInt(req, "id"), c.want);
    }
}

TEST(Text, JsonWriter) {
    json::value v = {{"a", "<&>\u2028"}, {"b", 1.5}, {"c", 1e21}, {"d", 1e-7}, {"e", 3.0}, {"f", nullptr}};
    // The characters that matter to HTML, and the line separator, are written as escapes. Whole
    // doubles lose their fraction (3.0 becomes 3), and exponents have a sign and no leading zeros.
    EXPECT_EQ(WriteJson(v), R"({"a":"\u003c\u0026\u003e\u2028","b":1.5,"c":1e+21,"d":1e-7,"e":3,"f":null})");
    std::string s;
    // The length is given explicitly: four bytes, of which ff can occur in no UTF-8 text and
    // becomes the replacement character, while 01 and the line feed are escaped.
    AppendJsonString(s, std::string_view("a\xff\x01\n", 4));
    EXPECT_EQ(s, R"("a\ufffd\u0001\n")");
    // c3 opens a two-byte sequence, but 28 is no continuation byte. Only c3 is replaced; the "("
    // behind it is kept as a character of its own.
    EXPECT_EQ(quro::util::ToValidUtf8("ok\xc3\x28"), "ok\xEF\xBF\xBD(");
    EXPECT_EQ(WriteJson(quro::domain::dto::RespData{0, "成功", "x"}), R"({"code":0,"msg":"成功","data":"x"})");
}

TEST(Text, PercentAndQuery) {
    // A plus sign is a blank in a query only, so decoding leaves it alone unless the second
    // argument asks for that.
    EXPECT_EQ(PercentDecode("/a%20b+c").value_or("!"), "/a b+c");
    EXPECT_EQ(PercentDecode("a+b", true).value_or("!"), "a b");
    EXPECT_FALSE(PercentDecode("%zz").has_value());
    EXPECT_FALSE(PercentDecode("%2").has_value());
    EXPECT_FALSE(PercentDecode("%").has_value());
    // A pair that cannot be decoded, or that holds a semicolon, is dropped by itself and the rest
    // of the query stays usable. A name without "=" has an empty value, and repeated names are all
    // kept.
    auto q = ParseQuery("a=1&b=%20x&c&bad=%zz&k;x=1&a=2");
    EXPECT_EQ(q.count("a"), 2u);
    EXPECT_EQ(q.find("b")->second, " x");
    EXPECT_EQ(q.find("c")->second, "");
    EXPECT_EQ(q.count("bad"), 0u);
    EXPECT_EQ(q.count("k;x"), 0u);
    // The absolute form of a target, as sent to a proxy, is reduced to path and query; host and
    // port are left out.
    auto t = SplitTarget("http://host:80/p/q?x=1");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.path, "/p/q");
    EXPECT_EQ(t.query, "x=1");
    EXPECT_FALSE(SplitTarget("*").ok);
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The three date forms HTTP knows, all for the same second. The second has a two-digit year,
    // where 94 has to mean 1994.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT").value_or(0), 784111777);
    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT").value_or(0), 784111777);
    EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994").value_or(0), 784111777);
    EXPECT_FALSE(ParseHttpDate("yesterday").has_value());
}

// ---------------------------------------------------------------------------
// Static files

class StaticFiles : public ::testing::Test {
protected:
    // Builds a root with an index page, a plain file and a subdirectory without an index. Beside
    // the root lies a file that must not be served, reachable by "..", by a link to it and by a
    // link to its directory. A third link stays inside the root and is allowed.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quro-static-XXXXXX").string();
        // mkdtemp replaces the six X in place, so the string has to be writable and holds the real
        // path afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        root_ = dir_ / "static";
        WriteFile(root_ / "index.html", "<html>index</html>");
        WriteFile(root_ / "a.txt", "0123456789");
        WriteFile(root_ / "sub" / "b.css", "body{}");
        WriteFile(dir_ / "secret.txt", "secret");
        fs::create_symlink(dir_ / "secret.txt", root_ / "out-link");
        fs::create_symlink(dir_, root_ / "out-dir");
        fs::create_symlink(root_ / "a.txt", root_ / "in-link");
    }
    void TearDown() override {
        std::error_code ec;
        // Links are removed, not followed, so the one pointing back to dir_ does no harm. The
        // error code overload keeps a failed cleanup from throwing.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, root_;
};

TEST_F(StaticFiles, Confinement) {
    // The temporary directory may itself sit behind a link, and resolved paths come back
    // canonical, so the expected root has to be canonical too.
    auto canon = fs::weakly_canonical(root_);
    EXPECT_EQ(ResolveStatic(root_, "/a.txt").value_or(""), canon / "a.txt");
    EXPECT_EQ(ResolveStatic(root_, "/").value_or(""), canon);
    // Empty and "." segments vanish, so several spellings name the same file.
    EXPECT_EQ(ResolveStatic(root_, "//sub/./b.css").value_or(""), canon / "sub" / "b.css");
    EXPECT_TRUE(ResolveStatic(root_, "/in-link").has_value());

    // Any ".." segment is refused, even in "/sub/../a.txt", which would end inside the root. Links
    // are judged by where they lead. The path must begin with a slash, and the explicit length of
    // 7 keeps the NUL byte behind the six characters of "/a.txt", which a plain literal would
    // lose.
    std::vector<std::string> refused = {
        "/../secret.txt",      "/sub/../../secret.txt", "/sub/../a.txt", "/..", "/out-link",
        "/out-dir/secret.txt", "/missing.txt",          "a.txt",         "",    std::string("/a.txt\0", 7),
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(ResolveStatic(root_, p).has_value());
    }
    // Escapes are decoded before the path is looked at: %2e%2e is "..".
    for (const char* raw : {"/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt"}) {
        SCOPED_TRACE(raw);
        auto decoded = PercentDecode(raw);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(ResolveStatic(root_, *decoded).has_value());
    }
}

// Walks ServeStatic through conditional requests, ranges, directories and refusals. Each request
// gets a fresh Response, so a header or an open file of the previous answer cannot satisfy a later
// check.
TEST_F(StaticFiles, Serving) {
    Request req = MakeReq("GET", "/a.txt");
    Response res;
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(FileText(res), "0123456789");
    EXPECT_EQ(res.GetHeader("Accept-Ranges"), "bytes");
    // The server's own date is sent back below. It has whole seconds, so a comparison with the
    // finer time of the file system would miss that nothing changed.
    std::string lastModified = res.GetHeader("Last-Modified");
    EXPECT_FALSE(lastModified.empty());

    // Not modified since.
    req = MakeReq("GET", "/a.txt", {{"If-Modified-Since", lastModified}});
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 304);
    EXPECT_FALSE(res.file);
    // The client's copy is older than the file, so the file is sent in full.
    req = MakeReq("GET", "/a.txt", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 200);

    // Ranges.
    struct RangeCase {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    } ranges[] = {
        {"bytes=1-3", 206, "123", "bytes 1-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=0-0,2-3", 200, "0123456789", ""},
        {"bytes=20-30", 416, "", "bytes */10"},
        {"bytes=3-1", 416, "", ""},
        {"items=1-2", 416, "", ""},
    };
    // The file has ten bytes, so the last position is 9. "bytes=-2" means the last two, 8-9, and
    // 5-100 is cut to 5-9. Several ranges at once are answered with the whole file. A range past
    // the end gives 416 along with the size; a malformed one gives 416 without Content-Range.
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.range);
        req = MakeReq("GET", "/a.txt", {{"Range", c.range}});
        res = Response{};
        ASSERT_TRUE(ServeStatic(req, res, root_));
        EXPECT_EQ(res.status, c.status);
        if (c.status != 416) {
            EXPECT_EQ(FileText(res), c.body);
        }
        EXPECT_EQ(res.GetHeader("Content-Range"), c.contentRange);
    }
    // If-Range with another date: the whole file.
    req = MakeReq("GET", "/a.txt", {{"Range", "bytes=1-3"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    // The range was meant for another state of the file. Sending three bytes of the current one
    // would let the client join parts that do not belong together, so it gets everything.
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 200);

    // Directories: a redirect to the slash form, then the index or a listing.
    req = MakeReq("GET", "/sub?x=1");
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 301);
    // The location is relative: seen from /sub, "sub/" leads to /sub/. The slash form is needed
    // because links in the listing are relative, and from /sub the link b.css would lead to
    // /b.css.
    EXPECT_EQ(res.GetHeader("Location"), "sub/?x=1");
    req = MakeReq("GET", "/sub/");
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(Contains(res.body, "<a href=\"b.css\">b.css</a>"));
    req = MakeReq("GET", "/");
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    // With an index.html the directory answers with that page; the listing above appears for a
    // directory that has none.
    EXPECT_EQ(FileText(res), "<html>index</html>");
    EXPECT_EQ(res.contentType, "text/html; charset=utf-8");

    req = MakeReq("GET", "/sub/b.css");
    res = Response{};
    ASSERT_TRUE(ServeStatic(req, res, root_));
    EXPECT_EQ(res.contentType, "text/css; charset=utf-8");

    // False means that nothing was written, neither status nor body, so the caller is free to
    // answer in another way. The server uses this to fall back to the index page.
    for (const char* p : {"/out-link", "/missing", "/%2e%2e/secret.txt"}) {
        req = MakeReq("GET", p);
        res = Response{};
        EXPECT_FALSE(ServeStatic(req, res, root_)) << p;
        EXPECT_FALSE(res.written);
    }
}

TEST_F(StaticFiles, DirectoryRedirectIsRelativeToTheLastSegmentAndNeverLeavesTheServer) {
    fs::create_directories(root_ / "evil.example");
    fs::create_directories(root_ / "sub" / "a b");
    fs::create_directories(root_ / "sub" / "x:y");
    fs::create_directories(root_ / "sub" / "back\\slash");
    struct Case {
        const char* target;
        const char* location;
    } cases[] = {
        {"//evil.example", "evil.example/"},
        {"///evil.example?q=1", "evil.example/?q=1"},
        {"//sub", "sub/"},
        {"/sub/.", "./"},
        {"/sub/a%20b", "a%20b/"},
        {"/sub/a b", "a%20b/"},
        {"/sub/x:y", "./x:y/"},
        {"/sub/x%3Ay", "x%3Ay/"},
        {"/sub/back%5Cslash", "back%5Cslash/"},
        {"/sub/back\\slash", "back%5Cslash/"},
        {"http://evil.example//sub", "sub/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request req = MakeReq("GET", c.target);
        Response res;
        ASSERT_TRUE(ServeStatic(req, res, root_));
        EXPECT_EQ(res.status, 301);
        const std::string loc = res.GetHeader("Location");
        EXPECT_EQ(loc, c.location);
        // Checked for each case beside the exact text, so that a case added later is held to the
        // same two rules.
        EXPECT_NE(loc.substr(0, 1), "/");
        EXPECT_EQ(loc.find('\\'), std::string::npos);
    }
}

// The extension is compared without regard to case and is looked for in the last segment only, so
// the dot in "dir.d/noext" does not count. An unknown type gives an empty string.
TEST(StaticTypes, ByExtension) {
    EXPECT_EQ(ContentTypeByExt("a.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(ContentTypeByExt("x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ContentTypeByExt("x.png"), "image/png");
    EXPECT_EQ(ContentTypeByExt("x.svg"), "image/svg+xml");
    EXPECT_EQ(ContentTypeByExt("noext"), "");
    EXPECT_EQ(ContentTypeByExt("dir.d/noext"), "");
}

// ---------------------------------------------------------------------------
// The pipeline of the server, with a database of its own.

class Pipeline : public ::testing::Test {
protected:
    // Order matters: the data directory has to exist because SQLite does not create it, the data
    // source is set before initLocalData opens it, and the fields and callbacks of the server are
    // set before Build.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quro-http-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "data");
        WriteFile(dir_ / "static" / "index.html", "<html>front</html>");
        WriteFile(dir_ / "static" / "app.js", "let x = 1;");
        quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
        // A value from the shell that runs the tests must not reach the code that creates the
        // first user.
        unsetenv("ADMIN_INIT_PASSWORD");
        // Leftover sampler state from an earlier test could hide lines here, and some tests count
        // log lines.
        lg::ResetSamplerForTest();
        // The sink can be called from whichever thread logs, so the list is locked. It captures
        // this, so it has to be removed before the fixture goes away.
        lg::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(mu_);
            logs_.emplace_back(line);
        });
        // The result is an optional error; no value means the tables are there.
        EXPECT_FALSE(quro::util::initLocalData().has_value());

        // Failed logins are counted for this server alone, so one test does not use up the
        // attempts of another.
        server_.UseOwnThrottle();
        server_.Secret = "test-secret";
        server_.StaticDir = dir_ / "static";
        // Plays the broker: each request is recorded, and "dev1" is the one client that is
        // connected.
        server_.DisConnClient = [this](const std::string& id) {
            disconnected_.push_back(id);
            return id == "dev1";
        };
        // Recorded before the hook runs, so a test sees the message even if its hook fails.
        server_.PublishMessage = [this](const std::string& user, const quro::mqtt::PublishPtr& p) {
            published_.emplace_back(user, p);
            if (onPublish_) onPublish_(user, p);
        };
        // Deliberately out of order, with zeta first; the listing has to come back sorted by
        // client id.
        server_.ListConnections = [] {
            return std::vector<LiveClient>{{"zeta", "bob", "127.0.0.1:5000", 1700000000, "tcp"},
                                           {"alpha", "", "[::1]:6000", 1700000100, "websocket"}};
        };
        server_.Build();
    }
    void TearDown() override {
        // The sink comes off first, since it points into this fixture.
        lg::SetSinkForTest(nullptr);
        quro::util::SetDataSourceForTest("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs a request through the whole pipeline without a socket, from the stages to the handler.
    Response Call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> h = {},
                  std::string body = "") {
        Request req = MakeReq(std::move(method), std::move(target), std::move(h), std::move(body));
        return server_.Handle(req);
    }
    // The token is sent as it is, so it must carry its prefix; Login returns it in that form.
    Response Authed(std::string method, std::string target, const std::string& token, std::string body = "") {
        return Call(std::move(method), std::move(target), {{"Authorization", token}}, std::move(body));
    }
    // Serialising the object escapes quotes in names and passwords. The result is the complete
    // header value, beginning with "Bearer "; tests cut off those 7 characters to get at the bare
    // token.
    std::string Login(const std::string& user, const std::string& password) {
        Response res = Call("POST", "/api/v2/login", {},
                            json::serialize(json::object{{"username", user}, {"password", password}}));
        EXPECT_EQ(res.status, 200) << res.body;
        return std::string(Body(res).at("data").at("token").as_string());
    }
    // Writes the row directly, bypassing the user routes and their rules. The password goes
    // through Pwd, the form that the login compares with. Returns the new row's id.
    int64_t AddUser(const std::string& name, const std::string& password) {
        auto db = quro::util::OpenDB();
        auto r = db->Exec("insert into user (username, password) values (?,?)", name, quro::util::Pwd(password));
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r->lastInsertId;
    }
    // The assertion leaves this helper only; the calling test goes on after a failed statement,
    // with the failure recorded.
    void Sql(const std::string& sql) {
        auto db = quro::util::OpenDB();
        auto r = db->Exec(sql);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    // All lines so far in one string. It just grows, so a test that cares about a single request
    // remembers the size beforehand and looks at the text behind that mark.
    std::string Logs() {
        std::lock_guard lk(mu_);
        std::string all;
        for (const auto& l : logs_) all += l;
        return all;
    }
    // HTTP status and code are separate: a refused operation often has status 200 and a code other
    // than 0, while 401 and 429 show in both. Check the two together, as either alone can look
    // like success.
    static void ExpectEnvelope(const Response& res, int status, int64_t code, std::string_view msg) {
        EXPECT_EQ(res.status, status) << res.body;
        EXPECT_EQ(res.contentType, "application/json; charset=utf-8");
        json::value v = Body(res);
        EXPECT_EQ(v.at("code").as_int64(), code) << res.body;
        EXPECT_EQ(v.at("msg").as_string(), msg) << res.body;
    }

    fs::path dir_;
    HttpServer server_;
    // Guards logs_; the other lists are filled by callbacks within Handle, on the thread of the
    // test.
    std::mutex mu_;
    std::vector<std::string> logs_;
    std::vector<std::string> disconnected_;
    // Keeping the pointers keeps the messages alive after the request that made them has ended.
    std::vector<std::pair<std::string, quro::mqtt::PublishPtr>> published_;
    // Runs inside the broker's publish callback, as the message store does.
    std::function<void(const std::string&, const quro::mqtt::PublishPtr&)> onPublish_;
};

TEST_F(Pipeline, FrontEndAndCors) {
    Response res = Call("GET", "/");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(FileText(res), "<html>front</html>");

    // Paths outside /api that name no file get the index page with status 200, so a front end can
    // route them itself after a reload.
    res = Call("GET", "/app/anything");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(FileText(res), "<html>front</html>");
    res = Call("GET", "/x");
    EXPECT_EQ(FileText(res), "<html>front</html>");
    // There is no icon yet, so the index page answers. Once the file is written the next request
    // finds it, so its absence is not remembered.
    res = Call("GET", "/favicon.ico");
    EXPECT_EQ(FileText(res), "<html>front</html>");
    WriteFile(dir_ / "static" / "favicon.ico", "ICON");
    res = Call("GET", "/favicon.ico");
    EXPECT_EQ(FileText(res), "ICON");
    res = Call("GET", "/app.js");
    EXPECT_EQ(res.contentType, "text/javascript; charset=utf-8");
    // An escape out of the static directory falls back to the index page.
    WriteFile(dir_ / "secret.txt", "secret");
    res = Call("GET", "/%2e%2e/secret.txt");
    EXPECT_EQ(FileText(res), "<html>front</html>");

    // Paths below /api are kept out of that fallback: a client expecting JSON should get a 404 and
    // not a page.
    res = Call("GET", "/api/other");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");

    // The token check comes before the not-found answer, so below /api/v2/ an unknown path looks
    // like any other without a login.
    res = Call("GET", "/api/v2/other");
    ExpectEnvelope(res, 401, 3, "没有权限");
    EXPECT_TRUE(Body(res).at("data").is_null());

    // Browsers send the preflight without an Authorization header, so it has to be answered ahead
    // of the token check, and for paths without a route as well.
    for (const char* path : {"/api/v2/users", "/api/v2/broker/publish", "/api/other", "/api/v2/x"}) {
        SCOPED_TRACE(path);
        res = Call("OPTIONS", path);
        EXPECT_EQ(res.status, 204);
        EXPECT_TRUE(res.body.empty());
        EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(res.GetHeader("Access-Control-Allow-Headers"),
                  "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
        EXPECT_EQ(res.GetHeader("Access-Control-Allow-Methods"), "POST, GET, PUT, DELETE, OPTIONS");
        EXPECT_EQ(res.GetHeader("Access-Control-Expose-Headers"),
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
        EXPECT_EQ(res.GetHeader("Access-Control-Allow-Credentials"), "true");
    }
}

TEST_F(Pipeline, Login) {
    Response res = Call("POST", "/api/v2/login", {}, R"({"username":"quro","password":"nope"})");
    ExpectEnvelope(res, 401, 3, "用户名密码错误");
    EXPECT_TRUE(Body(res).at("data").is_null());

    // A body that cannot be read gives a bare 400. That includes a wrong type in id, a field whose
    // value is otherwise not used.
    for (const char* bad : {"", "not json", "[]", R"({"username":5})", R"({"id":"x"})", R"({"id":1.5})", "{"}) {
        SCOPED_TRACE(bad);
        res = Call("POST", "/api/v2/login", {}, bad);
        EXPECT_EQ(res.status, 400);
        EXPECT_TRUE(res.body.empty());
    }

    // The body is read leniently: the content type does not matter, "UserName" matches username,
    // and text behind the object is ignored. The id of 99 is not taken over either, as the answer
    // carries 0.
    res = Call("POST", "/api/v2/login", {{"Content-Type", "text/plain"}},
               R"({"UserName":"quro","password":"wexhalm","id":99} trailing)");
    ExpectEnvelope(res, 200, 0, "成功");
    json::value v = Body(res);
    EXPECT_EQ(v.at("data").at("id").as_int64(), 0);
    EXPECT_EQ(v.at("data").at("username").as_string(), "quro");
    std::string token(v.at("data").at("token").as_string());
    ASSERT_EQ(token.rfind("Bearer ", 0), 0u);
    auto claims = jwt::Verify(token.substr(7), "test-secret");
    ASSERT_TRUE(claims.ok());
    // The real user id travels in the token, not in the id field of the answer.
    EXPECT_EQ(claims->at("userId").as_int64(), 1);
    // Tokens must not end up in the log, where anyone reading it could use them.
    EXPECT_FALSE(Contains(Logs(), token.substr(7)));
}

// Five wrong passwords within a minute lock out that name from that address
// for the rest of the minute; the right password from another address, and
// another name from the same address, still log in; a correct login clears
// the count.
TEST_F(Pipeline, RepeatedFailedLoginsAreThrottled) {
    AddUser("alice", "pw");
    // The port differs between calls on purpose: failures are counted by address, so a new
    // connection does not start a new count.
    auto attempt = [&](const std::string& user, const std::string& pw, const std::string& addr) {
        Request req =
            MakeReq("POST", "/api/v2/login", {}, json::serialize(json::object{{"username", user}, {"password", pw}}));
        req.remoteAddr = addr;
        return server_.Handle(req);
    };
    // Four failures are one short of the limit, so the correct login behind them still goes
    // through.
    for (int i = 0; i < 4; ++i) ExpectEnvelope(attempt("quro", "guess", "10.0.0.1:1"), 401, 3, "用户名密码错误");
    ExpectEnvelope(attempt("quro", "wexhalm", "10.0.0.1:2"), 200, 0, "成功");  // clears the count
    // If the login above had not cleared the count, the first of these would be the fifth failure
    // and the second would get 429. The failure that reaches the limit is itself still answered
    // with 401.
    for (int i = 0; i < 5; ++i) ExpectEnvelope(attempt("quro", "guess", "10.0.0.1:1"), 401, 3, "用户名密码错误");

    // The password is right and is refused all the same, so the answer does not tell whether it
    // was.
    Response res = attempt("quro", "wexhalm", "10.0.0.1:3");
    ExpectEnvelope(res, 429, 5, "登录失败次数过多，请稍后再试");
    // A range instead of one value, since this test runs on the real clock.
    const int retry = std::stoi(res.GetHeader("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    ExpectEnvelope(attempt("quro", "wexhalm", "10.0.0.9:1"), 200, 0, "成功");  // nobody locks the name out
    ExpectEnvelope(attempt("alice", "pw", "10.0.0.1:7"), 200, 0, "成功");
    EXPECT_EQ(Count(Logs(), "登录失败次数过多, 拒绝登录"), 1u);  // once per block
}

// A logout gives back the token used, and only that one; a password change
// (one's own, with the current password, or the administrator's reset)
// ends every earlier token of that user, for the API and as an MQTT
// password alike. Empty passwords are refused.
TEST_F(Pipeline, TokensAreRevokedByLogoutAndPasswordChanges) {
    AddUser("alice", "pw");
    // Two logins of one user give two different tokens, so ending t1 can be told apart from ending
    // all of them.
    const std::string t1 = Login("alice", "pw"), t2 = Login("alice", "pw");
    ExpectEnvelope(Authed("POST", "/api/v2/logout", t1), 200, 0, "成功");
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", t1), 401, 2, "Token验证错误");
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", t2), 200, 0, "成功");
    EXPECT_FALSE(TokenOfUser(t1, "alice", "test-secret"));
    EXPECT_TRUE(TokenOfUser(t2, "alice", "test-secret"));

    // Each refusal has status 200, with the reason in the code: 4 for a missing or wrong old
    // password, 3 for an empty new one. The last row has the right old password, so the emptiness
    // is what refuses it.
    struct {
        std::string body;
        int64_t code;
        std::string data;
    } const own[] = {
        {R"({"username":"alice","password":"new"})", 4, "原密码错误"},
        {R"({"username":"alice","password":"new","oldPassword":"nope"})", 4, "原密码错误"},
        {R"({"username":"alice","password":"","oldPassword":"pw"})", 3, "密码不能为空"},
    };
    for (const auto& c : own) {
        Response res = Authed("POST", "/api/v2/users", t2, c.body);
        ExpectEnvelope(res, 200, c.code, "失败");
        EXPECT_EQ(Body(res).at("data").as_string(), c.data) << c.body;
    }
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", t2), 200, 0, "成功");  // nothing changed yet
    Response res = Authed("POST", "/api/v2/users", t2, R"({"username":"alice","password":"new","oldPassword":"pw"})");
    ExpectEnvelope(res, 200, 0, "成功");
    EXPECT_EQ(Body(res).at("data").as_int64(), 1);
    // The change ends the very token that made the request, so the user has to log in again.
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", t2), 401, 2, "Token验证错误");
    EXPECT_FALSE(TokenOfUser(t2, "alice", "test-secret"));
    const std::string t3 = Login("alice", "new");
    EXPECT_TRUE(TokenOfUser(t3, "alice", "test-secret"));

    // The administrator's reset needs no old password and ends t3 too.
    const std::string admin = Login("quro", "wexhalm");
    ExpectEnvelope(Authed("POST", "/api/v2/users", admin, R"({"username":"alice","password":"reset"})"), 200, 0,
                   "成功");
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", t3), 401, 2, "Token验证错误");
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", Login("alice", "reset")), 200, 0, "成功");
    // The reset was made with this token and concerns alice; the administrator's own tokens stay
    // valid.
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", admin), 200, 0, "成功");

    // The first entry is good and the second is not. The batch is refused as a whole, which the
    // failed login of "b" confirms.
    res = Authed("PUT", "/api/v2/users", admin, R"([{"username":"b","password":"x"},{"username":"c","password":""}])");
    ExpectEnvelope(res, 200, 2, "失败");
    EXPECT_EQ(Body(res).at("data").as_string(), "密码不能为空");
    // A missing password is refused with the same code as an empty one.
    ExpectEnvelope(Authed("PUT", "/api/v2/users", admin, R"([{"username":"d"}])"), 200, 2, "失败");
    res = Call("POST", "/api/v2/login", {}, R"({"username":"b","password":"x"})");
    EXPECT_EQ(res.status, 401);  // nothing of the refused batch was created
}

// A database that cannot be reached is a database error, never a bad
// token: the caller stays logged in.
TEST_F(Pipeline, DatabaseOutageIsNotABadToken) {
    const std::string token = Login("quro", "wexhalm");
    // The directory "gone" is not created anywhere, so SQLite cannot open a file in it.
    quro::util::SetDataSourceForTest((dir_ / "gone" / "quro.db").string());
    // Each route has its own number for a database error, while the data text is the same. The
    // requests carry no body, so the database error also comes before any complaint about that.
    struct {
        std::string method, target;
        int64_t code;
    } const cases[] = {
        {"GET", "/api/v2/broker/connections", 1},
        {"GET", "/api/v2/topics", 1},
        {"PUT", "/api/v2/users", 3},
        {"DELETE", "/api/v2/messages/5", 2},
        {"POST", "/api/v2/messages/getMsgByTopic", 4},
    };
    for (const auto& c : cases) {
        Response res = Authed(c.method, c.target, token);
        ExpectEnvelope(res, 200, c.code, "失败");
        EXPECT_EQ(Body(res).at("data").as_string(), "数据库错误") << c.target;
    }
    ExpectEnvelope(Call("POST", "/api/v2/login", {}, R"({"username":"quro","password":"wexhalm"})"), 200, 1, "失败");
    quro::util::SetDataSourceForTest((dir_ / "data" / "quro.db").string());
    // Same token, database back: the outage did not revoke anything.
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", token), 200, 0, "成功");
}

TEST_F(Pipeline, TokensCarryTheirLifetime) {
    // A second server on the same database and secret, differing in the token lifetime.
    HttpServer s;
    s.Secret = "test-secret";
    s.StaticDir = dir_ / "static";
    s.TokenLifetime = 3600;
    s.Build();
    Request req = MakeReq("POST", "/api/v2/login", {}, R"({"username":"quro","password":"wexhalm"})");
    Response res = s.Handle(req);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string token(Body(res).at("data").at("token").as_string());
    auto claims = jwt::Verify(token.substr(7), "test-secret");
    ASSERT_TRUE(claims.ok());
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Five seconds of tolerance, because the clock is read once by the login and once here.
    EXPECT_NEAR(static_cast<double>(claims->at("exp").as_int64()), static_cast<double>(now + 3600), 5.0);

    // Without a lifetime there is no "exp"; an expired token is refused like
    // any token that fails verification.
    EXPECT_FALSE(jwt::Verify(Login("quro", "wexhalm").substr(7), "test-secret")->contains("exp"));
    // Ten seconds in the past, correctly signed and for an existing user, so the expiry is the one
    // reason to refuse it.
    std::string old = R"({"userId":1,"username":"quro","exp":)" + std::to_string(now - 10) + "}";
    auto signedOld = jwt::Sign("HS256", R"({"alg":"HS256","typ":"JWT"})", old, "test-secret");
    ASSERT_TRUE(signedOld.ok());
    ExpectEnvelope(Authed("GET", "/api/v2/users/me", "Bearer " + signedOld.value()), 401, 2, "Token验证错误");
}

TEST_F(Pipeline, TokenCheck) {
    std::string token = Login("quro", "wexhalm");
    Response res = Authed("GET", "/api/v2/users/me", token);
    ExpectEnvelope(res, 200, 0, "成功");

    // The first 7 bytes are not looked at.
    res = Authed("GET", "/api/v2/users/me", "Token x" + token.substr(7));
    EXPECT_EQ(res.status, 200);
    // A token without its prefix loses its first bytes.
    res = Authed("GET", "/api/v2/users/me", token.substr(7));
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    res = Authed("GET", "/api/v2/users/me", "abc");
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    res = Authed("GET", "/api/v2/users/me", "Bearer ");
    ExpectEnvelope(res, 401, 2, "Token验证错误");

    const std::string claims = R"({"userId":1,"username":"quro"})";
    // Any HMAC method of the family is accepted under the right key, although the server itself
    // signs with HS256.
    res = Authed("GET", "/api/v2/users/me", "Bearer " + Signed("HS512", claims, "test-secret"));
    EXPECT_EQ(res.status, 200);
    res = Authed("GET", "/api/v2/users/me", "Bearer " + Signed("HS256", claims, "other-secret"));
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    // Only the lines written from here on concern the request below.
    size_t mark = Logs().size();
    std::string none = Unsigned(R"({"alg":"none","typ":"JWT"})", claims);
    res = Authed("GET", "/api/v2/users/me", "Bearer " + none);
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    std::string logs = Logs().substr(mark);
    EXPECT_TRUE(Contains(logs, "jwt验证错误"));
    EXPECT_TRUE(Contains(logs, "意外的签名方法: none"));
    // The token ends in a dot because its signature is empty. Leaving that dot out also finds a
    // log line that prints just the header and claims.
    EXPECT_FALSE(Contains(logs, none.substr(0, none.size() - 1)));
    EXPECT_FALSE(Contains(logs, "test-secret"));

    res = Authed("GET", "/api/v2/users/me",
                 "Bearer " + Signed("HS256", R"({"userId":1,"username":"quro","exp":1000})", "test-secret"));
    ExpectEnvelope(res, 401, 2, "Token验证错误");

    // Valid signatures over claims of the wrong shape.
    for (const char* c : {R"({"userId":"1","username":"quro"})", R"({"userId":1})", R"({"username":"quro"})",
                          R"({"userId":1,"username":7})"}) {
        SCOPED_TRACE(c);
        res = Authed("GET", "/api/v2/users/me", "Bearer " + Signed("HS256", c, "test-secret"));
        ExpectEnvelope(res, 401, 1, "没有权限");
    }

    // "userId" 7.9 is the user with id 7.
    Sql("insert into user (id, username, password) values (7, 'seven', 'x')");
    res = Authed("GET", "/api/v2/users/me",
                 "Bearer " + Signed("HS256", R"({"userId":7.9,"username":"seven"})", "test-secret"));
    ExpectEnvelope(res, 200, 0, "成功");
    // The fraction is cut off, not rounded, or this would be user 8.
    EXPECT_EQ(Body(res).at("data").at("id").as_int64(), 7);
    // "userId" 0e400 (NaN to the JSON reader) is the user with id 0.
    Sql("insert into user (id, username, password) values (0, 'zero', 'x')");
    res = Authed("GET", "/api/v2/users/me",
                 "Bearer " + Signed("HS256", R"({"userId":0e400,"username":"zero"})", "test-secret"));
    ExpectEnvelope(res, 200, 0, "成功");
    EXPECT_EQ(Body(res).at("data").at("id").as_int64(), 0);

    // Paths outside /api/v2/ never ask for a token.
    res = Call("GET", "/api/v2");
    EXPECT_EQ(res.status, 404);
}

// A valid signature is not enough: the user row is looked up on each request, so deleting the row
// takes effect at once.
TEST_F(Pipeline, DeletedUserTokenRefused) {
    int64_t id = AddUser("alice", "pw");
    std::string token = Login("alice", "pw");
    EXPECT_EQ(Authed("GET", "/api/v2/users/me", token).status, 200);

    Sql("delete from user where username = 'alice'");
    size_t mark = Logs().size();
    Response res = Authed("GET", "/api/v2/users/me", token);
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    EXPECT_TRUE(Contains(Logs().substr(mark), "jwt验证错误"));
    EXPECT_FALSE(Contains(Logs(), token.substr(7)));

    // A new user of the same name has another id: the old token stays refused.
    int64_t again = AddUser("alice", "pw2");
    // The rule rests on ids not being used again. A plain SQLite rowid table would hand out the
    // highest id plus one, and so give the new alice the old id.
    EXPECT_NE(again, id);
    res = Authed("GET", "/api/v2/users/me", token);
    ExpectEnvelope(res, 401, 2, "Token验证错误");
    EXPECT_EQ(Authed("GET", "/api/v2/users/me", Login("alice", "pw2")).status, 200);
}

TEST_F(Pipeline, Disconnect) {
    std::string admin = Login("quro", "wexhalm");
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");

    Response res = Authed("DELETE", "/api/v2/broker/connections/dev1", bob);
    ExpectEnvelope(res, 401, 1, "没有权限");
    // The right is checked before the broker is asked; a refused request must not reach the
    // callback.
    EXPECT_TRUE(disconnected_.empty());

    res = Authed("DELETE", "/api/v2/broker/connections/dev1", admin);
    ExpectEnvelope(res, 200, 0, "成功");
    EXPECT_EQ(Body(res).at("data").as_string(), "");

    // The escaped slash stays within one path segment and is decoded for the handler, so client
    // ids with slashes can be addressed. The id is unknown, which gives code 1 under status 200.
    res = Authed("DELETE", "/api/v2/broker/connections/dev%2F2", admin);
    ExpectEnvelope(res, 200, 1, "失败");
    EXPECT_EQ(Body(res).at("data").as_string(), "clientID 不存在");
    EXPECT_EQ(disconnected_, (std::vector<std::string>{"dev1", "dev/2"}));
}

TEST_F(Pipeline, ConnectionsListedForTheAdministratorOnly) {
    std::string admin = Login("quro", "wexhalm");
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");

    // Code 1 is a logged-in user without the right; code 3 further down is a request without a
    // token.
    Response res = Authed("GET", "/api/v2/broker/connections", bob);
    ExpectEnvelope(res, 401, 1, "没有权限");
    EXPECT_TRUE(Body(res).at("data").is_null());
    res = Call("GET", "/api/v2/broker/connections");
    ExpectEnvelope(res, 401, 3, "没有权限");

    res = Authed("GET", "/api/v2/broker/connections", admin);
    ExpectEnvelope(res, 200, 0, "成功");
    // Compared as parsed values, so the order of fields is free but the order of the array is not:
    // alpha has to come before zeta.
    EXPECT_EQ(Body(res).at("data"), json::parse(R"({"connections":[
        {"clientID":"alpha","username":"","address":"[::1]:6000","connectedAt":1700000100,"transport":"websocket"},
        {"clientID":"zeta","username":"bob","address":"127.0.0.1:5000","connectedAt":1700000000,"transport":"tcp"}],
        "total":2})"));
}

TEST_F(Pipeline, WebSocketListenerAnnouncedToLoggedInUsers) {
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");
    Response res = Call("GET", "/api/v2/broker/websocket");
    ExpectEnvelope(res, 401, 3, "没有权限");
    res = Authed("GET", "/api/v2/broker/websocket", bob);
    ExpectEnvelope(res, 200, 0, "成功");
    EXPECT_EQ(Body(res).at("data"), json::parse(R"({"enabled":false,"port":"","path":"","tls":false})"));

    // The listener counts as enabled when both port and path are set. Otherwise all fields are
    // blank, and even a configured TLS setting is reported as false.
    struct {
        const char *port, *path;
        bool tls;
        const char* want;
    } const cases[] = {
        {"8083", "/mqtt", true, R"({"enabled":true,"port":"8083","path":"/mqtt","tls":true})"},
        {"8083", "", true, R"({"enabled":false,"port":"","path":"","tls":false})"},
        {"", "/mqtt", false, R"({"enabled":false,"port":"","path":"","tls":false})"},
    };
    for (const auto& c : cases) {
        // It has the same secret and database as the fixture's server, so the token bob got there
        // is accepted here.
        HttpServer s;
        s.Secret = "test-secret";
        s.WsPort = c.port;
        s.WsPath = c.path;
        s.WsTLS = c.tls;
        s.Build();
        Request req = MakeReq("GET", "/api/v2/broker/websocket", {{"Authorization", bob}}, "");
        Response r = s.Handle(req);
        EXPECT_EQ(Body(r).at("data"), json::parse(c.want)) << c.port << " " << c.path;
    }
}

TEST_F(Pipeline, TokenOfUserChecksSignatureNameExpiryAndTheUserRow) {
    int64_t id = AddUser("alice", "pw");
    AddUser("bob", "pw");
    std::string token = Login("alice", "pw");  // "Bearer ..."
    const std::string compact = token.substr(7);
    // The closing brace is left off, so a case can append an exp before it closes the object.
    const std::string claims = R"({"userId":)" + std::to_string(id) + R"(,"username":"alice")";
    // The token is accepted with or without the "Bearer " prefix. The name must match exactly, in
    // case and without a trailing blank, and a correctly signed token for an id without a row, or
    // without an id, is refused.
    struct {
        std::string token, user;
        bool want;
    } const cases[] = {
        {compact, "alice", true},
        {token, "alice", true},
        {compact, "bob", false},
        {compact, "Alice", false},
        {compact, "alice ", false},
        {Signed("HS256", claims + "}", "other-secret"), "alice", false},
        {Signed("HS256", claims + R"(,"exp":1000})", "test-secret"), "alice", false},
        {Signed("HS256", claims + R"(,"exp":99999999999})", "test-secret"), "alice", true},
        {Signed("HS256", R"({"userId":999,"username":"alice"})", "test-secret"), "alice", false},
        {Signed("HS256", R"({"username":"alice"})", "test-secret"), "alice", false},
        {Unsigned(R"({"alg":"none","typ":"JWT"})", claims + "}"), "alice", false},
        {"", "alice", false},
        {"Bearer ", "alice", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TokenOfUser(c.token, c.user, "test-secret"), c.want) << c.token;
    EXPECT_FALSE(TokenOfUser(compact, "alice", ""));

    // A deleted user's token no longer logs in.
    Sql("delete from user where username = 'alice'");
    EXPECT_FALSE(TokenOfUser(compact, "alice", "test-secret"));
    EXPECT_FALSE(Contains(Logs(), compact));
}

TEST_F(Pipeline, Publish) {
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");
    std::string admin = Login("quro", "wexhalm");
    // Publishing requires a topic row owned by the user, so the topic is registered under bob.
    Sql("insert into topic (name, username, description) values ('bob/led', 'bob', '')");

    auto publish = [&](const std::string& token, const std::string& body) {
        return Authed("POST", "/api/v2/broker/publish", token, body);
    };
    // The fraction of the QoS is cut off, so 1.7 becomes 1.
    Response res = publish(bob, R"({"topic":"bob/led","payload":"on","qos":1.7})");
    ExpectEnvelope(res, 200, 0, "成功");
    EXPECT_EQ(Body(res).at("data").as_string(), "");
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].first, "bob");
    // Refers to the message and not to the list entry, so it stays valid while published_ grows.
    const auto& p = *published_[0].second;
    EXPECT_EQ(p.topic, "bob/led");
    EXPECT_EQ(p.payload, "on");
    EXPECT_EQ(p.qos, 1);
    EXPECT_FALSE(p.dup);
    EXPECT_FALSE(p.retain);

    res = publish(bob, R"({"topic":"bob/led","payload":"","qos":0})");
    ExpectEnvelope(res, 200, 0, "成功");
    ASSERT_EQ(published_.size(), 2u);
    EXPECT_EQ(published_[1].second->messageId, 0);
    EXPECT_EQ(published_[1].second->payload, "");
    // A zero with a huge exponent (which the JSON reader turns into NaN) is QoS 0.
    res = publish(bob, R"({"topic":"bob/led","payload":"z","qos":0e400})");
    ExpectEnvelope(res, 200, 0, "成功");
    ASSERT_EQ(published_.size(), 3u);
    EXPECT_EQ(published_[2].second->qos, 0);
    // Takes the extra message off again, so the count at the end of the test compares with 2.
    published_.pop_back();

    // Code 2 means that the body is no JSON object, including text behind one, which the login
    // would accept. Code 3 means fields that are missing or of the wrong type; "null" counts as an
    // object without fields. A topic of someone else gives 401.
    struct Case {
        std::string body;
        int status;
        int64_t code;
        std::string data;
    } cases[] = {
        {"not json", 200, 2, "数据错误"},
        {"[1]", 200, 2, "数据错误"},
        {R"({"topic":"bob/led"} x)", 200, 2, "数据错误"},
        {"null", 200, 3, "数据错误"},
        {R"({"topic":"bob/led","payload":"x"})", 200, 3, "数据错误"},
        {R"({"topic":1,"payload":"x","qos":0})", 200, 3, "数据错误"},
        {R"({"topic":"bob/led","payload":"x","qos":"1"})", 200, 3, "数据错误"},
        {R"({"topic":"bob/led","payload":5,"qos":1})", 200, 3, "数据错误"},
        {R"({"topic":"quro/other","payload":"x","qos":1})", 401, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        res = publish(bob, c.body);
        EXPECT_EQ(res.status, c.status);
        json::value v = Body(res);
        EXPECT_EQ(v.at("code").as_int64(), c.code);
        // The 401 answer has no text in data, so its message is checked instead.
        if (c.status == 401) {
            EXPECT_EQ(v.at("msg").as_string(), "没有权限");
        } else {
            EXPECT_EQ(v.at("data").as_string(), c.data);
        }
    }
    // The administrator owns only its own topics here too.
    res = publish(admin, R"({"topic":"bob/led","payload":"x","qos":0})");
    ExpectEnvelope(res, 401, 1, "没有权限");
    // None of the refused requests got as far as the broker.
    EXPECT_EQ(published_.size(), 2u);
}

TEST_F(Pipeline, PublishRefusesTopicNamesNoPublishMayCarryEvenWhenRegistered) {
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");
    // Rows as an older registration could have left them.
    for (const char* name : {"bob/+", "bob/#", "bob/a+b/#", "", "bob/nul"})
        Sql(std::string("insert into topic (name, username, description) values ('") + name + "', 'bob', '')");
    // SQLite stops reading a statement at a NUL byte, so the name is first stored under a
    // placeholder and then rebuilt with char(0).
    Sql("update topic set name = 'bob/' || char(0) || 'x' where name = 'bob/nul'");
    for (const char* topic : {R"("bob/+")", R"("bob/#")", R"("bob/a+b/#")", R"("")", R"("bob/\u0000x")"}) {
        SCOPED_TRACE(topic);
        Response res = Authed("POST", "/api/v2/broker/publish", bob,
                              std::string(R"({"topic":)") + topic + R"(,"payload":"x","qos":1})");
        // The rows exist and belong to bob, so ownership would allow the publish; the name itself
        // is what gets it refused. Wildcards belong to subscriptions, and a message carrying one
        // in its topic breaks the MQTT rules.
        ExpectEnvelope(res, 200, 3, "失败");
        EXPECT_EQ(Body(res).at("data").as_string(), "数据错误");
    }
    EXPECT_TRUE(published_.empty());
}

TEST_F(Pipeline, PublishHoldsNoDatabaseLockWhileTheBrokerStoresTheMessage) {
    AddUser("bob", "pw");
    std::string bob = Login("bob", "pw");
    Sql("insert into topic (name, username, description) values ('bob/led', 'bob', '')");
    // The store writes on a handle of its own; without waiting for locks,
    // its insert fails at once if the route still reads the database.
    std::vector<int> codes;
    // Runs inside the publish callback while the route is still on the stack. A statement the
    // route had left open would hold a read lock, and the insert would return SQLITE_BUSY instead
    // of SQLITE_OK.
    onPublish_ = [&](const std::string&, const quro::mqtt::PublishPtr& p) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(quro::util::DataSource().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            std::string sql = "insert into message(username,device_id,topic_name,content,timestamp) values('bob','','" +
                              p->topic + "','" + p->payload + "',1)";
            rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        // Called after a failed open too, since SQLite may hand back a handle even then; closing a
        // null one does nothing.
        sqlite3_close_v2(db);
        codes.push_back(rc);
    };
    for (const char* qos : {"0", "1", "2"}) {
        Response res = Authed("POST", "/api/v2/broker/publish", bob,
                              std::string(R"({"topic":"bob/led","payload":"on","qos":)") + qos + "}");
        ExpectEnvelope(res, 200, 0, "成功");
    }
    // The results are compared after the loop: three entries also prove that the callback ran once
    // for each QoS.
    EXPECT_EQ(codes, (std::vector<int>{SQLITE_OK, SQLITE_OK, SQLITE_OK}));
}

TEST(ServerKey, RandomWhenSecretEmpty) {
    // The key is settled by Build. Two servers without a configured secret each get 32 random
    // bytes, so a token signed by one does not verify on the other, nor after a restart. A
    // configured secret is used as it is.
    HttpServer a, b, c;
    a.Build();
    b.Build();
    c.Secret = "given";
    c.Build();
    EXPECT_EQ(a.Key().size(), 32u);
    EXPECT_EQ(b.Key().size(), 32u);
    EXPECT_NE(a.Key(), b.Key());
    EXPECT_EQ(c.Key(), "given");
}
