#include "plugin/bridge/bridge.hpp"

namespace quro::plugin::bridge {

std::shared_ptr<MQ> NewBridge(std::string_view name) {
    // "local" selects the database store once it exists.
    (void)name;
    return nullptr;
}

}  // namespace quro::plugin::bridge
