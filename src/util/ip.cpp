/*
 * Finds an IPv4 address of the host by walking the system's interface list until one entry yields
 * an address. Interface flags are checked first, then the address itself, so loopback is ruled out
 * on both levels.
 */
#include "util/ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <cerrno>
#include <cstring>

namespace quro::util {
namespace {

std::optional<std::string> fromV4Bytes(const unsigned char* b) {
    // The first byte decides, so the whole loopback block is refused.
    if (b[0] == 127) return std::nullopt;  // loopback
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    // Copied as it stands: the bytes are already in network order, which inet_ntop expects.
    std::memcpy(&a, b, 4);
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::optional<std::string> getIpFromAddr(const sockaddr* addr) {
    // An interface may be listed without an address.
    if (!addr) return std::nullopt;
    if (addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return fromV4Bytes(reinterpret_cast<const unsigned char*>(&in->sin_addr));
    }
    if (addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(b, loop6, 16) == 0) return std::nullopt;
        // The IPv4-mapped form is ten zero bytes, two of 0xFF, then the four IPv4 bytes.
        for (int i = 0; i < 10; ++i)
            if (b[i] != 0) return std::nullopt;
        if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
        return fromV4Bytes(b + 12);
    }
    return std::nullopt;
}

Result<std::string> ExternalIP() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return MakeError(std::string("route ip+net: ") + std::strerror(errno));
    std::optional<std::string> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        found = getIpFromAddr(it->ifa_addr);
    }
    // Freed before either return; found holds its own copy of the text.
    freeifaddrs(list);
    if (!found) return MakeError("connected to the network");
    return *found;
}

}  // namespace quro::util
