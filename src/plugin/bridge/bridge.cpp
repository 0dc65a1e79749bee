/*
 * Forwards to NewBridgeMQ, so callers need not include the local store's header.
 */
#include "plugin/bridge/bridge.hpp"

#include "plugin/bridge/local_mq.hpp"

namespace quro::plugin::bridge {

util::Started<std::shared_ptr<MQ>> NewBridge(std::string_view name) { return NewBridgeMQ(name); }

}  // namespace quro::plugin::bridge
