// The caller of the HTTP API: the login answer and, with Token empty, what
// the token check hands to the route handlers.
#pragma once

#include <cstdint>
#include <string>

namespace quro::domain::dto {

struct UserInfoDTO {
    int64_t Id = 0;        // "id"
    std::string Username;  // "username"
    std::string Token;     // "token", left out of JSON when empty
};

}  // namespace quro::domain::dto
