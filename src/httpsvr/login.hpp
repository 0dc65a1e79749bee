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

// POST /api/v2/logout: the token of the request is revoked.
void logout(Routes& r);

// The global token check: every request whose path begins with "/api/v2/"
// needs "Authorization: Bearer <token>" with a valid token of a user that
// still exists, whose password did not change since and that was not given
// back at a logout; the caller goes to req.user. A check that cannot reach
// the database answers "数据库错误" with the route's code, never 401.
Handler checkToken(const HttpServer& s);

// The token of a user: HS256 over {"alg":"HS256","typ":"JWT"} and
// {"userId":<id>,"username":<name>}, compact JSON in that member order, then
// "gen" (below), "jti" (16 random hex digits: no two tokens are the same)
// and "exp" = now + lifetime when lifetime (seconds) is positive.
// A user's tokens carry "gen", the user's password generation, when it is
// not 0: changing the password moves it on, and the earlier tokens fail.
Result<std::string> NewToken(int64_t userId, std::string_view username, std::string_view key, int64_t lifetime = 0,
                             int64_t generation = 0);

// Whether `token` (compact, or with "Bearer " in front) is a valid token
// of the user named `username`: signed with key, its time claims (when it
// has any) holding now, its "username" claim exactly that name, and that
// user still there under the token's "userId". Opens its own database
// handle; never logs, so the token cannot reach a log.
bool TokenOfUser(std::string_view token, std::string_view username, std::string_view key);

}  // namespace quro::httpsvr
