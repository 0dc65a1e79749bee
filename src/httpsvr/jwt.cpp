/*
 * Builds signed compact tokens and checks them, passing text through base64url, JSON and an HMAC.
 * Sign encodes the header and claims texts and appends a signature over the joined result. Verify
 * goes the other way: it splits the token, decodes both objects, lets the header's "alg" choose
 * the digest, compares signatures and then tests the time claims. The claims reach the caller only
 * once all of those steps have passed. Failures come back as error results or an empty optional,
 * and no state is kept between calls.
 */
#include "httpsvr/jwt.hpp"

#include <chrono>
#include <cmath>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>

namespace quro::httpsvr::jwt {

namespace json = boost::json;

namespace {

// A character's position is its 6-bit value, so this order and the ranges in decodeChar have to
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The digest of an HMAC method, or null for any other name.
const EVP_MD* hmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

// Signing methods the token format knows besides HMAC; a token naming one
// of them is refused as an unexpected method, any other name as unknown.
bool knownOtherMethod(std::string_view alg) {
    static constexpr std::string_view kOthers[] = {"none",  "RS256", "RS384", "RS512", "PS256", "PS384",
                                                   "PS512", "ES256", "ES384", "ES512", "EdDSA"};
    for (auto m : kOthers)
        if (alg == m) return true;
    return false;
}

Result<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty view may carry a null pointer, which OpenSSL's HMAC setup can take as "no key
    // given"; a real address with length 0 avoids that.
    static const unsigned char kEmpty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
              out, &len))
        return MakeError("HMAC failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Used for both header and claims. An empty segment decodes to an empty string and then fails as
// incomplete JSON. Strings in the result may hold invalid UTF-8, since the parser is told to let
// it through.
Result<json::object> decodeObject(std::string_view segment) {
    auto raw = Base64UrlDecode(segment);
    if (!raw) return MakeError("illegal base64 data");
    boost::system::error_code ec;
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    json::value v = json::parse(*raw, ec, {}, opts);
    if (ec) return MakeError("invalid JSON: " + ec.message());
    if (!v.is_object()) return MakeError("JSON is not an object");
    return std::move(v.as_object());
}

// A time claim as whole Unix seconds; nothing when absent (a value of 0
// counts as absent); an error when it is not a number.
Result<std::optional<int64_t>> timeClaim(const json::object& claims, std::string_view name) {
    auto it = claims.find(name);
    if (it == claims.end()) return std::optional<int64_t>{};
    const json::value& v = it->value();
    double d = 0;
    if (v.is_int64())
        d = static_cast<double>(v.get_int64());
    else if (v.is_uint64())
        d = static_cast<double>(v.get_uint64());
    else if (v.is_double())
        d = v.get_double();
    else
        return MakeError("invalid type for claim " + std::string(name));
    // The JSON reader gives NaN for a zero with a huge exponent ("0e400"):
    // that number is zero.
    if (d == 0 || std::isnan(d)) return std::optional<int64_t>{};
    // Rounds down: 1700000000.9 becomes 1700000000. The zero test comes earlier, so 0.5 becomes 0
    // here yet still counts as present.
    d = std::floor(d);
    // Casting a double outside the int64 range is undefined, so values near either limit (about
    // 9.22e18) are clamped before the cast.
    if (d >= 9.2e18) return std::optional<int64_t>{INT64_MAX};
    if (d <= -9.2e18) return std::optional<int64_t>{INT64_MIN};
    return std::optional<int64_t>{static_cast<int64_t>(d)};
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the
    // neighbouring bits of n.
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four characters: "Man" is 0x4D616E, split into 19, 22, 5 and 46,
        // giving "TWFu".
        uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    // A short tail is filled with zero bits and gets no padding: "M" gives "TQ" and "Ma" gives
    // "TWE".
    if (rest == 1) {
        uint32_t n = b(i) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    // One character beyond a group of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = decodeChar(c);
        if (v < 0) return std::nullopt;
        // Old bits may fall off the top of acc; only the lowest `bits` bits, at most 12, still
        // matter. After "TR" the four left over are 0001, so it is refused, while "TQ" leaves
        // zeros.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero: every byte string has one encoding only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// The header text is not compared with alg. The caller must keep the two in step, because Verify
// picks its digest from the header.
Result<std::string> Sign(std::string_view alg, std::string_view headerJson, std::string_view claimsJson,
                         std::string_view key) {
    const EVP_MD* md = hmacDigest(alg);
    if (!md) return MakeError("signing method " + std::string(alg) + " is not supported");
    std::string signing = Base64UrlEncode(headerJson) + "." + Base64UrlEncode(claimsJson);
    auto sig = hmac(md, key, signing);
    if (!sig.ok()) return sig.error();
    return signing + "." + Base64UrlEncode(sig.value());
}

Result<json::object> Verify(std::string_view token, std::string_view key, int64_t now) {
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    // Exactly two dots are required; empty segments get past this point and fail in later steps.
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return MakeError("token contains an invalid number of segments");
    std::string_view headerSeg = token.substr(0, d1);
    std::string_view claimsSeg = token.substr(d1 + 1, d2 - d1 - 1);
    std::string_view sigSeg = token.substr(d2 + 1);

    auto header = decodeObject(headerSeg);
    if (!header.ok()) return MakeError("token header: " + header.error().text());
    auto claims = decodeObject(claimsSeg);
    if (!claims.ok()) return MakeError("token claims: " + claims.error().text());

    // A missing or non-string "alg" leaves this empty, which ends in the "unavailable" error. The
    // view points into header, which must outlive it.
    std::string_view alg;
    if (auto it = header->find("alg"); it != header->end() && it->value().is_string()) alg = it->value().get_string();
    const EVP_MD* md = hmacDigest(alg);
    if (!md) {
        if (knownOtherMethod(alg)) return MakeError("意外的签名方法: " + std::string(alg));
        return MakeError("signing method (alg) is unavailable.");
    }

    auto sig = Base64UrlDecode(sigSeg);
    if (!sig) return MakeError("token signature: illegal base64 data");
    // The HMAC covers the received text up to the second dot, not re-encoded JSON, whose spacing
    // or member order could differ.
    auto want = hmac(md, key, token.substr(0, d2));
    if (!want.ok()) return want.error();
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers.
    if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), sig->size()) != 0)
        return MakeError("signature is invalid");

    // The bounds differ: with "exp" 100 a token passes at 99 and fails at 100, while "iat" or
    // "nbf" 100 fails at 99 and passes at 100.
    auto exp = timeClaim(claims.value(), "exp");
    if (!exp.ok()) return exp.error();
    if (exp.value() && now >= *exp.value()) return MakeError("token is expired");
    auto iat = timeClaim(claims.value(), "iat");
    if (!iat.ok()) return iat.error();
    if (iat.value() && now < *iat.value()) return MakeError("token used before issued");
    auto nbf = timeClaim(claims.value(), "nbf");
    if (!nbf.ok()) return nbf.error();
    if (nbf.value() && now < *nbf.value()) return MakeError("token is not valid yet");
    return std::move(claims.value());
}

Result<json::object> Verify(std::string_view token, std::string_view key) {
    // The clock is read once, so the three time claims are judged against the same second.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return Verify(token, key, now);
}

}  // namespace quro::httpsvr::jwt
