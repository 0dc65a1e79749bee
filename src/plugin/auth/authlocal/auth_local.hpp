// The authenticator over the local database: a client connects with a user
// row's name and password, and a user may publish or subscribe to a topic
// when one of the topics it registered begins with it. The administrator may
// use every topic.
#pragma once

#include <string>
#include <string_view>

#include "plugin/auth/auth.hpp"

namespace quro::plugin::auth {

// Holds nothing: every call queries the database (on a pooled handle, in a
// read transaction of its own), so changes to users and topics take effect
// at once, whoever makes them. Safe for concurrent calls.
class authLocal : public Auth {
public:
    // action, clientID and ip are not used: publish and subscribe get the
    // same answer.
    bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                  std::string_view ip, std::string_view topic) override;
    // clientID is not used.
    bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;
};

// The LIKE pattern for "registered names that begin with topic": the
// topic's own characters match literally ("%", "_" and "\" escaped with
// "\"), followed by "%".
std::string topicPrefixPattern(std::string_view topic);

}  // namespace quro::plugin::auth
