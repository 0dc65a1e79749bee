#include "plugin/bridge/sqlite_store.hpp"

#include <sqlite3.h>

#include <map>
#include <string_view>
#include <utility>

#include "util/message_table.hpp"

namespace quro::plugin::bridge {
SqliteMessageStore::~SqliteMessageStore() { drop(); }

void SqliteMessageStore::drop() {
    for (auto& st : inserts_) st.reset();
    addCount_.reset();
    schemaVersion_.reset();
    db_.reset();
    checkedSchema_ = -1;
    countHere_ = false;
}

Error SqliteMessageStore::open() {
    auto db = util::OpenDB(util::OpenMode::kBatchWriter);
    if (!db.ok()) return db.error();
    sqlite3_busy_timeout(db->Raw(), busyTimeoutMs_);
    db_ = std::move(db).value();
    auto prepare = [&](std::string_view sql, std::optional<util::Stmt>& into) -> Error {
        auto st = db_->Prepare(sql);
        if (!st.ok()) return st.error();
        into = std::move(st).value();
        return {};
    };
    Error err;
    for (size_t i = 0; !err && i < std::size(kInsertRows); ++i)
        err = prepare(MessageInsertSQL(kInsertRows[i]), inserts_[i]);
    if (!err) err = prepare(util::kAddMessageCount, addCount_);
    if (!err) err = prepare("PRAGMA schema_version", schemaVersion_);
    if (err) drop();
    return err;
}

// Called inside the write transaction, so the schema cannot change before
// the commit. Counting here turns this handle's triggers off: the insert
// trigger's work, one upsert per row, becomes one per user and topic of the
// batch. Only when the count triggers are the only ones on these tables,
// so that no trigger of anyone else's is skipped.
Error SqliteMessageStore::chooseCounting() {
    auto v = schemaVersion_->QueryRow();
    if (!v.ok()) return v.error();
    const int64_t version = v.value() ? v.value()->Int64(0) : -1;
    if (version == checkedSchema_) return {};
    auto only = util::onlyCountTriggers(*db_);
    if (!only.ok()) return only.error();
    int on = 0;
    if (sqlite3_db_config(db_->Raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, only.value() ? 0 : 1, &on) != SQLITE_OK)
        return MakeError(sqlite3_errmsg(db_->Raw()));
    countHere_ = on == 0;
    checkedSchema_ = version;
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
    if (!err) err = chooseCounting();
    // The rows in order, in as few statements as the sizes at hand allow.
    if (!err) err = InsertRows(rows, kInsertRows, inserts_);
    if (!err && countHere_) {
        // Bound user names are never NULL, so every row counts, as the
        // trigger would count it.
        std::map<std::pair<std::string_view, std::string_view>, int64_t> added;
        for (const StoredRow& row : rows) ++added[{row.Username, row.Topic}];
        for (auto it = added.begin(); !err && it != added.end(); ++it) {
            addCount_->Reset();
            err = addCount_->BindAll(it->first.first, it->first.second, it->second);
            if (!err) {
                if (auto r = addCount_->Exec(); !r.ok()) err = r.error();
            }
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
