// The built-in message store: table message of the local SQLite file.
#pragma once

#include <iterator>
#include <optional>

#include "plugin/bridge/store_writer.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::bridge {

// Keeps one handle and its statements from one batch to the next; after any
// failure they are dropped and made again for the next batch. Row counts are
// added once per user and topic of a batch rather than by the insert trigger
// per row, when nothing else has triggers on the message tables.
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
    Error chooseCounting();

    const int busyTimeoutMs_;
    std::optional<util::Db> db_;
    // Rows per insert statement, smallest first; a batch takes the largest
    // that fits, then the next.
    static constexpr size_t kInsertRows[] = {1, 4, 16, 64};
    // Prepared on db_; they go before it.
    std::optional<util::Stmt> inserts_[std::size(kInsertRows)];
    std::optional<util::Stmt> addCount_;
    std::optional<util::Stmt> schemaVersion_;
    int64_t checkedSchema_ = -1;  // the schema version the choice below was made for
    bool countHere_ = false;      // triggers off; the batch adds its own counts
};

}  // namespace quro::plugin::bridge
