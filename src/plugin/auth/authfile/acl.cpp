#include "plugin/auth/authfile/acl.hpp"

#include <cstdio>
#include <cstdlib>

#include "plugin/auth/authfile/aclcheck.hpp"

namespace quro::plugin::auth::authfile {

bool aclAuth::CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                       std::string_view ip, std::string_view topic) {
    return checkTopicAuth(config, action, clientID, username, ip, topic);
}

bool aclAuth::CheckConnect(std::string_view, std::string_view, std::string_view) { return true; }

Result<std::shared_ptr<Auth>> NewAclAuth(std::string_view file) {
    auto config = AclConfigLoad(file);
    if (!config.ok()) return config.error();
    return std::shared_ptr<Auth>(std::make_shared<aclAuth>(std::move(config).value()));
}

std::shared_ptr<Auth> NewAclAuthOrExit(std::string_view file) {
    auto auth = NewAclAuth(file);
    if (!auth.ok()) {
        std::fflush(stdout);
        const std::string& text = auth.error().text();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        std::exit(1);
    }
    return std::move(auth).value();
}

}  // namespace quro::plugin::auth::authfile
