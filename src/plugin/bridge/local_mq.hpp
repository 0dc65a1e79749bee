// The local message store: keeps every publication whose topic is
// registered in table topic as a row of table message.
#pragma once

#include <memory>
#include <string_view>

#include "plugin/bridge/bridge.hpp"
#include "plugin/bridge/store_writer.hpp"

namespace quro::plugin::bridge {

// Whether `topic` equals a registered name (exactly, case-sensitively,
// whoever registered it), looked up on a pooled handle of util::Handles(), so
// a topic registered by anyone counts from the next call. A database failure
// gives the error; a failure to open the database is logged here as well.
Result<bool> TopicRegistered(const std::string& topic);
// The same without waiting: on an idle pooled handle, giving up at the first
// lock another connection holds; none when it could not answer.
std::optional<bool> TopicRegisteredNow(const std::string& topic);

// Looks each topic up and hands the rows of registered ones to one store
// writer, which commits them in batches. Safe for concurrent calls.
class LocalMQ : public MQ {
public:
    // Rows go to the table message of the local database file.
    LocalMQ();
    // Rows go to `writer` (tests: a store of their own).
    explicit LocalMQ(std::shared_ptr<StoreWriter> writer);

    // Stores a "publish" element whose topic is registered and returns once
    // its row is committed: (true, no error). Other elements and
    // unregistered topics: (false, no error). A failed lookup: (false, the
    // error). A failed commit is retried until it succeeds.
    PublishResult Publish(const Element& e) override;
    // The same without waiting: a registered topic's row is queued (waiting
    // while the writer's queue is full) and the answer is (true, pending).
    PublishResult PublishAsync(const Element& e, Committed committed) override;
    // From a remembered answer or a lookup that meets no lock, while the
    // writer's queue has room.
    std::optional<bool> StoresNow(const std::string& topic) override;
    PublishResult PublishAsyncNow(const Element& e, Committed committed) override;

    StoreWriter& writer() { return *writer_; }

private:
    std::shared_ptr<StoreWriter> writer_;
};

// Makes the store after checking that the database opens; a database that
// does not open is a start failure.
util::Started<std::shared_ptr<LocalMQ>> InitLocal();

// The bridge for a configured name: InitLocal() for exactly "local", none for
// every other name.
util::Started<std::shared_ptr<MQ>> NewBridgeMQ(std::string_view name);

}  // namespace quro::plugin::bridge
