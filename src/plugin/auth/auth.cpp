#include "plugin/auth/auth.hpp"

#include "plugin/auth/authfile/acl.hpp"
#include "plugin/auth/authhttp/authhttp.hpp"
#include "plugin/auth/authlocal/auth_local.hpp"

namespace quro::plugin::auth {

std::shared_ptr<Auth> NewAuth(std::string_view name) {
    // Names are exact and case-sensitive; any other name selects none, and
    // then every check passes.
    if (name == "authfile") return authfile::NewAclAuthOrExit();
    if (name == "authhttp") return authhttp::NewAuthHTTP();
    if (name == "authlocal") return std::make_shared<authLocal>();
    return nullptr;
}

}  // namespace quro::plugin::auth
