// The authenticator: may this client connect, and may it publish to or
// subscribe to this topic. Holding none means every check passes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/start_failure.hpp"

namespace quro::plugin::auth {

// Action codes passed to CheckACL.
inline constexpr std::string_view kSub = "1";
inline constexpr std::string_view kPub = "2";

// What a connect check found: the client may connect, may not, or the
// check could not be made (its database or service cannot be reached).
enum class ConnectAnswer { Accepted, Refused, Unavailable };

class Auth {
public:
    virtual ~Auth() = default;
    virtual bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                          std::string_view ip, std::string_view topic) = 0;
    virtual bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) = 0;
    // The connect check as the broker asks it, with the client's address
    // ("host:port"): authenticators that throttle guessing or can tell an
    // outage from a refusal override it.
    virtual ConnectAnswer CheckConnectFrom(std::string_view clientID, std::string_view username,
                                           std::string_view password, std::string_view addr) {
        return CheckConnect(clientID, username, password) ? ConnectAnswer::Accepted : ConnectAnswer::Refused;
    }
    // Whether a check may wait on something outside the process (a
    // database, a web service). Checks that never do can run on the
    // thread that read the packet.
    virtual bool MayBlock() const { return true; }
    // CheckACL's answer when it can be had without waiting (so on the
    // thread that read the packet); none otherwise, and the caller then
    // asks CheckACL where waiting is allowed.
    virtual std::optional<bool> CheckACLNow(std::string_view action, std::string_view clientID,
                                            std::string_view username, std::string_view ip, std::string_view topic) {
        if (MayBlock()) return std::nullopt;
        return CheckACL(action, clientID, username, ip, topic);
    }
};

// The authenticator for a configured name ("authfile", "authhttp",
// "authlocal"); none for any other name. A chosen authenticator whose own
// configuration cannot be loaded is a start failure.
util::Started<std::shared_ptr<Auth>> NewAuth(std::string_view name);

}  // namespace quro::plugin::auth
