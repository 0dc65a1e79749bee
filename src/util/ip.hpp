// The host's address as shown at start-up.
#pragma once

#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "util/result.hpp"

namespace quro::util {

// The first IPv4 address of an interface that is up and not loopback, in the
// order the system lists them; "connected to the network" when none.
Result<std::string> ExternalIP();

// The IPv4 address held by one interface address, or nothing: loopback and
// IPv6 addresses (other than the IPv4-mapped form) give nothing.
std::optional<std::string> getIpFromAddr(const sockaddr* addr);

}  // namespace quro::util
