// libFuzzer target for the token check (jwt::Verify) against a fixed key.
// The first input byte chooses what the rest is:
//   - even: a token as a client sends it. Whatever it is, Verify must never
//     accept it unless its third segment is an HMAC-SHA2 of the first two
//     under the key, computed here with OpenSSL directly.
//   - odd: a header and a claims text (split at the first line feed), signed
//     here with the key (method from the byte) and with a wrong key. The
//     token of the wrong key, and the right one with a changed signature,
//     must be refused; an accepted token gives back its claims, and its time
//     claims hold at the time of the check.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "httpsvr/jwt.hpp"

namespace jwt = quro::httpsvr::jwt;
namespace json = boost::json;

namespace {

constexpr std::string_view kKey = "fuzz-secret";
constexpr int64_t kNow = 1700000000;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
               data.size(), out, &len) != nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The token's signature is an HMAC-SHA2 of its first two segments under key.
bool signedWith(std::string_view token, std::string_view key) {
    size_t last = token.rfind('.');
    if (last == std::string_view::npos) return false;
    auto sig = jwt::Base64UrlDecode(token.substr(last + 1));
    if (!sig) return false;
    std::string_view signing = token.substr(0, last);
    for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()})
        if (*sig == mac(md, key, signing)) return true;
    return false;
}

// A time claim in whole seconds; nullopt when absent, 0 (which counts as
// absent) or not a number.
std::optional<double> number(const json::object& claims, std::string_view name) {
    auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    double d = 0;
    if (it->value().is_int64())
        d = static_cast<double>(it->value().get_int64());
    else if (it->value().is_uint64())
        d = static_cast<double>(it->value().get_uint64());
    else if (it->value().is_double())
        d = it->value().get_double();
    if (d == 0 || std::isnan(d)) return std::nullopt;  // "0e400" reads as NaN
    return std::floor(d);
}

void signedCase(uint8_t mode, std::string_view rest) {
    static constexpr std::string_view kAlgs[] = {"HS256", "HS384", "HS512"};
    std::string_view alg = kAlgs[(mode >> 1) % 3];
    size_t nl = rest.find('\n');
    std::string_view header = rest.substr(0, nl);
    std::string_view claims = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    auto good = jwt::Sign(alg, header, claims, kKey);
    check(good.ok());
    auto accepted = jwt::Verify(good.value(), kKey, kNow);
    if (accepted.ok()) {
        json::error_code ec;
        json::parse_options opts;
        opts.allow_invalid_utf8 = true;
        json::value parsed = json::parse(claims, ec, {}, opts);
        // Compared as text: a NaN the reader made is not equal to itself.
        check(!ec && parsed.is_object() && json::serialize(parsed) == json::serialize(accepted.value()));
        if (auto exp = number(accepted.value(), "exp")) check(*exp > kNow);
        if (auto nbf = number(accepted.value(), "nbf")) check(*nbf <= kNow);
        if (auto iat = number(accepted.value(), "iat")) check(*iat <= kNow);
    }

    // Signed with other keys: a prefix, one byte changed, a byte more, no key.
    // (Not the key with NUL bytes appended: HMAC pads short keys with zeros,
    // so that is the same key.)
    for (std::string_view other : {kKey.substr(0, kKey.size() - 1), std::string_view("fuzz-secreT"),
                                   std::string_view("fuzz-secrets"), std::string_view()}) {
        auto forged = jwt::Sign(alg, header, claims, other);
        check(forged.ok());
        check(!jwt::Verify(forged.value(), kKey, kNow).ok());
    }
    // The right signature with one character changed.
    std::string changed = good.value();
    if (!rest.empty()) {
        size_t at = changed.rfind('.') + 1 + static_cast<size_t>(rest[0]) % (changed.size() - changed.rfind('.') - 1);
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        if (!signedWith(changed, kKey)) check(!jwt::Verify(changed, kKey, kNow).ok());
    }
    // Without the signature, or the method "none".
    check(!jwt::Verify(good.value().substr(0, good.value().rfind('.') + 1), kKey, kNow).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        auto r = jwt::Verify(rest, kKey, kNow);
        if (r.ok()) check(signedWith(rest, kKey));
        // The same bytes under an empty key, and round trips of base64url.
        (void)jwt::Verify(rest, "", kNow);
        if (auto decoded = jwt::Base64UrlDecode(rest)) check(jwt::Base64UrlEncode(*decoded) == rest);
    } else {
        signedCase(data[0], rest);
    }
    return 0;
}
