#include "plugin/bridge/sqlite_store.hpp"

#include <sqlite3.h>

namespace quro::plugin::bridge {
namespace {

constexpr std::string_view kInsertSQL =
    "insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)";

}  // namespace

SqliteMessageStore::~SqliteMessageStore() { drop(); }

void SqliteMessageStore::drop() {
    insert_.reset();
    db_.reset();
}

Error SqliteMessageStore::open() {
    auto db = util::OpenDB();
    if (!db.ok()) return db.error();
    sqlite3_busy_timeout(db->Raw(), busyTimeoutMs_);
    db_ = std::move(db).value();
    auto st = db_->Prepare(kInsertSQL);
    if (!st.ok()) {
        Error err = st.error();
        drop();
        return err;
    }
    insert_ = std::move(st).value();
    return {};
}

Error SqliteMessageStore::Append(std::span<const StoredRow> rows) {
    if (rows.empty()) return {};
    if (!db_) {
        if (Error err = open()) return err;
    }
    // The write lock is taken up front, so the batch fails (and is retried)
    // as a whole rather than between two of its rows.
    Error err;
    if (auto r = db_->Exec("BEGIN IMMEDIATE"); !r.ok()) err = r.error();
    for (size_t i = 0; !err && i < rows.size(); ++i) {
        const StoredRow& row = rows[i];
        insert_->Reset();
        err = insert_->BindAll(row.Username, row.ClientID, row.Topic, row.Payload, row.Timestamp);
        if (!err) {
            if (auto r = insert_->Exec(); !r.ok()) err = r.error();
        }
    }
    if (!err) {
        if (auto r = db_->Exec("COMMIT"); !r.ok()) err = r.error();
    }
    if (err) {
        // Whatever state the handle is in, the next attempt starts afresh.
        if (!sqlite3_get_autocommit(db_->Raw())) sqlite3_exec(db_->Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        drop();
    }
    return err;
}

}  // namespace quro::plugin::bridge
