// JSON Web Tokens (RFC 7519) in JWS compact form, signed with HMAC-SHA2
// (HS256, HS384, HS512): header and claims are base64url without padding,
// the signature an HMAC over "header.claims".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "util/result.hpp"

namespace quro::httpsvr::jwt {

std::string Base64UrlEncode(std::string_view bytes);
// Unpadded base64url; nothing on padding, any byte outside the alphabet or
// non-zero leftover bits in the last character.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The compact token for the given header and claims JSON texts (taken as
// they are), signed with alg ("HS256", "HS384" or "HS512") and key.
Result<std::string> Sign(std::string_view alg, std::string_view headerJson, std::string_view claimsJson,
                         std::string_view key);

// Parses a compact token and verifies it: its "alg" must name an HMAC-SHA2
// method (any other is refused), the signature must match under key
// (compared in constant time), and the time claims "exp", "nbf" and "iat",
// when present, must hold at `now` (Unix seconds). Gives the claims object.
// The error texts never contain the token or the key.
Result<boost::json::object> Verify(std::string_view token, std::string_view key, int64_t now);
Result<boost::json::object> Verify(std::string_view token, std::string_view key);

}  // namespace quro::httpsvr::jwt
