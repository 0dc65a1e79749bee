// The plug-ins the configuration names, made at start.
#pragma once

#include <memory>
#include <string_view>

#include "plugin/auth/auth.hpp"
#include "plugin/bridge/bridge.hpp"
#include "util/start_failure.hpp"

namespace quro::plugin {

struct Plugins {
    std::shared_ptr<auth::Auth> Auth;
    std::shared_ptr<bridge::MQ> Bridge;
};

// The authenticator and the bridge of these names. A name that selects none
// is logged at error level, since a typo otherwise lets every client in (or
// stores nothing) without a word; a plug-in that cannot load its own
// configuration is a start failure.
util::Started<Plugins> MakePlugins(std::string_view authName, std::string_view bridgeName);

}  // namespace quro::plugin
