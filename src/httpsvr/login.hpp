// Login and the token check of the API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpsvr/context.hpp"
#include "util/result.hpp"

namespace quro::httpsvr {

struct HttpServer;

// POST /api/v2/login: user name and password for a bearer token.
void login(Routes& r, const HttpServer& s);

// The global token check: every request whose path begins with "/api/v2/"
// needs "Authorization: Bearer <token>" with a valid token of a user that
// still exists; the caller goes to req.user.
Handler checkToken(const HttpServer& s);

// The token of a user: HS256 over {"alg":"HS256","typ":"JWT"} and
// {"userId":<id>,"username":<name>}, compact JSON in that member order, with
// "exp" = now + lifetime appended when lifetime (seconds) is positive.
Result<std::string> NewToken(int64_t userId, std::string_view username, std::string_view key, int64_t lifetime = 0);

// Whether `token` (compact, or with "Bearer " in front) is a valid token
// of the user named `username`: signed with key, its time claims (when it
// has any) holding now, its "username" claim exactly that name, and that
// user still there under the token's "userId". Opens its own database
// handle; never logs, so the token cannot reach a log.
bool TokenOfUser(std::string_view token, std::string_view username, std::string_view key);

}  // namespace quro::httpsvr
