/*
 * Builds the authenticator, then the bridge, and stops at the first one that fails to start, so a
 * bridge is not made after an authenticator failure.
 */
#include "plugin/plugins.hpp"

#include "logger/logger.hpp"

namespace quro::plugin {

util::Started<Plugins> MakePlugins(std::string_view authName, std::string_view bridgeName) {
    util::Started<Plugins> out;
    auto auth = auth::NewAuth(authName);
    if (!auth.ok()) {
        out.failure = std::move(auth.failure);
        return out;
    }
    auto bridge = bridge::NewBridge(bridgeName);
    if (!bridge.ok()) {
        out.failure = std::move(bridge.failure);
        return out;
    }
    // Filled in only once both have succeeded, so a failure never comes with half a set of
    // plug-ins.
    out.value.Auth = std::move(auth.value);
    out.value.Bridge = std::move(bridge.value);
    if (!authName.empty() && !out.value.Auth)
        logger::Get().Error("unknown authenticator name: every client is allowed", {logger::String("auth", authName)});
    if (!bridgeName.empty() && !out.value.Bridge)
        logger::Get().Error("unknown bridge name: no message is stored", {logger::String("bridge", bridgeName)});
    return out;
}

}  // namespace quro::plugin
