#include "plugin/auth/auth.hpp"

namespace quro::plugin::auth {

std::shared_ptr<Auth> NewAuth(std::string_view name) {
    // The file, HTTP and local-database authenticators are selected here by
    // their exact names once they exist; every other name selects none.
    (void)name;
    return nullptr;
}

}  // namespace quro::plugin::auth
