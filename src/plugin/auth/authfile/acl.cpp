/*
 * Binds the parsed ACL rules to the Auth interface, leaving parsing to AclConfigLoad and topic
 * decisions to checkTopicAuth.
 */
#include "plugin/auth/authfile/acl.hpp"

#include "plugin/auth/authfile/aclcheck.hpp"

namespace quro::plugin::auth::authfile {

bool aclAuth::CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                       std::string_view ip, std::string_view topic) {
    return checkTopicAuth(config, action, clientID, username, ip, topic);
}

// The password is never looked at; client ID and username first matter in CheckACL.
bool aclAuth::CheckConnect(std::string_view, std::string_view, std::string_view) { return true; }

Result<std::shared_ptr<Auth>> NewAclAuth(std::string_view file) {
    auto config = AclConfigLoad(file);
    // Without this return, an empty rule list would refuse every publish and subscribe.
    if (!config.ok()) return config.error();
    return std::shared_ptr<Auth>(std::make_shared<aclAuth>(std::move(config).value()));
}

}  // namespace quro::plugin::auth::authfile
