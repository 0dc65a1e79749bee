// The local message store: keeps every publication whose topic is
// registered in table topic as a row of table message.
#pragma once

#include <memory>
#include <string_view>

#include "plugin/bridge/bridge.hpp"

namespace quro::plugin::bridge {

// Holds nothing: every call runs on a pooled handle of util::Handles(), so a
// topic registered by anyone counts from the next call. Safe for concurrent
// calls.
class local : public MQ {
public:
    // Stores a "publish" element whose topic equals a registered name
    // (exactly, case-sensitively): (true, no error). Other elements and
    // unregistered topics: (false, no error). A database failure: (false,
    // the error).
    PublishResult Publish(const Element& e) override;
};

// Makes the store after checking that the database opens; ends the process
// when it does not.
std::shared_ptr<local> InitLocal();

// The bridge for a configured name: InitLocal() for exactly "local", none for
// every other name.
std::shared_ptr<MQ> NewBridgeMQ(std::string_view name);

}  // namespace quro::plugin::bridge
