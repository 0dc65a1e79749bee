// The login throttle of the HTTP side is the process's one (util), shared
// with the MQTT logins of the local authenticator.
#pragma once

#include "util/login_throttle.hpp"

namespace quro::httpsvr {

using util::AddressOnly;
using util::LoginThrottle;

}  // namespace quro::httpsvr
