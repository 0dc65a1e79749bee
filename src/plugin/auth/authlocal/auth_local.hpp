// The authenticator over the local database: a client connects with a user
// row's name and password, and a user may publish or subscribe to a topic
// when one of the topics it registered begins with it. The administrator may
// use every topic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/auth/auth.hpp"
#include "util/thread_annotations.hpp"

namespace quro::plugin::auth {

// Holds nothing but the optional token check: every call queries the
// database (on a pooled handle, in a read transaction of its own), so changes
// to users and topics take effect at once, whoever makes them. Safe for
// concurrent calls.
class authLocal : public Auth {
public:
    // Whether token is a valid API token of the user named username.
    using TokenCheck = std::function<bool(std::string_view username, std::string_view token)>;
    // clientID and ip are not used. Publish and subscribe get the same
    // answer, except that a user may also subscribe to a filter with
    // wildcards inside the user's own namespace (FilterInOwnNamespace).
    bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username, std::string_view ip,
                  std::string_view topic) override;
    // From a remembered answer or a query that meets no lock.
    std::optional<bool> CheckACLNow(std::string_view action, std::string_view clientID, std::string_view username,
                                    std::string_view ip, std::string_view topic) override;
    // clientID is not used.
    // A password that has the shape of a token ("Bearer " optional, then
    // three dot-separated parts) is first offered to the token check, when
    // one is set; the stored password is tried after that.
    bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;
    // As CheckConnect, and failures count against the process's login
    // throttle (util::Logins(), shared with the HTTP login) by user name and
    // address: while a key is blocked the answer is Refused without a check.
    // An empty password never connects. A check that cannot reach the
    // database answers Unavailable. A match against an older digest stores
    // a new one.
    ConnectAnswer CheckConnectFrom(std::string_view clientID, std::string_view username, std::string_view password,
                                   std::string_view addr) override;

    // From then on, CheckConnect also admits a user whose password is a
    // valid token of that user (the HTTP server sets this once its signing
    // key is settled). Callable while checks run.
    void AcceptTokens(TokenCheck check);

private:
    std::shared_ptr<const TokenCheck> tokenCheck() const;

    mutable util::Mutex mu_;
    std::shared_ptr<const TokenCheck> tokenCheck_ GUARDED_BY(mu_);
};

// Whether a subscription filter with a wildcard lies inside the user's own
// namespace: its part before the first wildcard begins with the user name
// and "/" (where only that user's registered topics, and the
// administrator, publish).
bool FilterInOwnNamespace(std::string_view action, std::string_view username, std::string_view filter);

// Whether a password looks like a compact token, optionally after
// "Bearer ": three non-empty base64url parts joined by two dots.
bool LooksLikeToken(std::string_view password);

// The LIKE pattern for "registered names that begin with topic": the
// topic's own characters match literally ("%", "_" and "\" escaped with
// "\"), followed by "%".
std::string topicPrefixPattern(std::string_view topic);

}  // namespace quro::plugin::auth
