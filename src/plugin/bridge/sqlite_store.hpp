// The built-in message store: table message of the local SQLite file.
#pragma once

#include <optional>

#include "plugin/bridge/store_writer.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::bridge {

// Keeps one handle and its insert statement from one batch to the next;
// after any failure both are dropped and made again for the next batch.
// Used by the writer's thread only.
class SqliteMessageStore final : public MessageStore {
public:
    // busyTimeoutMs: how long one attempt waits for a lock another
    // connection holds before it fails and the writer backs off.
    explicit SqliteMessageStore(int busyTimeoutMs = 1000) : busyTimeoutMs_(busyTimeoutMs) {}
    ~SqliteMessageStore() override;
    Error Append(std::span<const StoredRow> rows) override;

private:
    Error open();
    void drop();

    const int busyTimeoutMs_;
    std::optional<util::Db> db_;
    std::optional<util::Stmt> insert_;  // prepared on db_; goes before it
};

}  // namespace quro::plugin::bridge
