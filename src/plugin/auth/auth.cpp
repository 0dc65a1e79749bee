#include "plugin/auth/auth.hpp"

#include "plugin/auth/authfile/acl.hpp"
#include "plugin/auth/authhttp/authhttp.hpp"
#include "plugin/auth/authlocal/auth_local.hpp"

namespace quro::plugin::auth {

util::Started<std::shared_ptr<Auth>> NewAuth(std::string_view name) {
    // Names are exact and case-sensitive; any other name selects none, and
    // then every check passes.
    util::Started<std::shared_ptr<Auth>> out;
    if (name == "authfile") {
        // The rule file is required once "authfile" is chosen; its error is
        // shown as it is.
        auto made = authfile::NewAclAuth();
        if (!made.ok()) {
            util::StartFailure f;
            f.err = made.error().text();
            f.plainLine = true;
            out.failure = std::move(f);
        } else {
            out.value = std::move(made).value();
        }
    } else if (name == "authhttp") {
        auto made = authhttp::Init();
        out.value = std::move(made.value);
        out.failure = std::move(made.failure);
    } else if (name == "authlocal") {
        out.value = std::make_shared<authLocal>();
    }
    return out;
}

}  // namespace quro::plugin::auth
