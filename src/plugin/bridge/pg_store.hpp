// The message store on a PostgreSQL database shared by several broker nodes:
// the same table message as on SQLite, its rows inserted many to a statement.
#pragma once

#include <iterator>
#include <optional>
#include <string>

#include "plugin/bridge/store_writer.hpp"
#include "util/pg.hpp"

namespace quro::plugin::bridge {

// Keeps one connection and its statements from one batch to the next; after
// any failure they are dropped and made again for the next batch (a server
// that went away is connected to again). The row counts are kept by the
// server's statement triggers, once per user and topic of a batch.
// Used by the writer's thread only.
class PgMessageStore final : public MessageStore {
public:
    explicit PgMessageStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
    ~PgMessageStore() override;
    Error Append(std::span<const StoredRow> rows) override;

private:
    Error open();
    void drop();

    const std::string conninfo_;
    std::optional<util::pg::Conn> db_;
    // Rows per insert statement, smallest first; a batch takes the largest
    // that fits, then the next.
    static constexpr size_t kInsertRows[] = {1, 8, 64, 512};
    // Prepared on db_; they go before it.
    std::optional<util::pg::Stmt> inserts_[std::size(kInsertRows)];
};

}  // namespace quro::plugin::bridge
