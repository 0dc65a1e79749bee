// The "authfile" authenticator: every client may connect; publish and
// subscribe are decided by the rules of the ACL file, loaded once at
// start-up and only read afterwards (so checks need no lock).
#pragma once

#include <memory>
#include <string_view>

#include "plugin/auth/auth.hpp"
#include "plugin/auth/authfile/aclconfig.hpp"
#include "util/result.hpp"

namespace quro::plugin::auth::authfile {

class aclAuth final : public Auth {
public:
    explicit aclAuth(ACLConfig config) : config(std::move(config)) {}

    bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username, std::string_view ip,
                  std::string_view topic) override;
    bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;
    bool MayBlock() const override { return false; }

    const ACLConfig& Config() const { return config; }

private:
    const ACLConfig config;
};

// The authenticator over the rules of `file`, or the load error (a file that
// cannot be opened or read, or the text of the first malformed line).
Result<std::shared_ptr<Auth>> NewAclAuth(std::string_view file = kAclFile);

}  // namespace quro::plugin::auth::authfile
