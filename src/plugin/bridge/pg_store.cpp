/*
 * Commits each batch to PostgreSQL in one transaction, on a connection kept between batches.
 * Append connects on demand, so the first batch and the first one after a failure also pay for
 * preparing the inserts.
 */
#include "plugin/bridge/pg_store.hpp"

namespace quro::plugin::bridge {
PgMessageStore::~PgMessageStore() { drop(); }

void PgMessageStore::drop() {
    for (auto& st : inserts_) st.reset();
    db_.reset();
}

Error PgMessageStore::open() {
    auto db = util::pg::Conn::Open(conninfo_);
    if (!db.ok()) return db.error();
    db_ = std::move(db).value();
    for (size_t i = 0; i < std::size(kInsertRows); ++i) {
        auto st = db_->Prepare(MessageInsertSQL(kInsertRows[i]));
        if (!st.ok()) {
            drop();
            return st.error();
        }
        inserts_[i] = std::move(st).value();
    }
    return {};
}

Error PgMessageStore::Append(std::span<const StoredRow> rows) {
    if (rows.empty()) return {};
    if (!db_) {
        if (Error err = open()) return err;
    }
    Error err = db_->Script("BEGIN");
    // A batch of 600 rows runs as 512, 64, 8, 8 and 8: five statements.
    if (!err) err = InsertRows(rows, kInsertRows, inserts_);
    if (!err) err = db_->Script("COMMIT");
    if (err) {
        // Whatever state the connection is in, the next attempt starts afresh.
        (void)db_->Script("ROLLBACK");
        drop();
    }
    return err;
}

}  // namespace quro::plugin::bridge
