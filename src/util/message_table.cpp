/*
 * Prepares table message for fast listing and counting, and removes its old rows in small steps.
 * Triggers carry each insert, delete and change of owner or topic over to message_count, so a
 * total is read from there instead of from the messages. initMessageTable must have run before the
 * counts mean anything; it rebuilds them whenever a trigger is missing. Retention owns a thread
 * that calls deleteMessagesBefore pass after pass, and those deletes go through the delete trigger
 * like any other.
 */
#include "util/message_table.hpp"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "logger/logger.hpp"

namespace quro::util {
namespace {

namespace lg = quro::logger;

// clang-format off
// A user's rows newest first, all or on one topic. The timestamp at the end
// lets a time window be checked in the index, before any row is read.
constexpr const char* kIndexes[] = {
    "create index if not exists message_username_id_timestamp on message(username,id,timestamp)",
    "create index if not exists message_username_topic_id_timestamp on message(username,topic_name,id,timestamp)",
};

// One row per (username, topic_name) of table message with the number of
// such rows. Rows without a user name are never counted (no user name
// equals NULL); a NULL topic is kept as the empty blob, which no bound text,
// number or NULL equals, so it counts for its user only. Columns have the
// affinity of table message's, so a bound value compares the same in both.
constexpr const char* kCountTable =
    "create table if not exists message_count(username text not null,topic_name text not null,n integer not null,"
    "primary key(username,topic_name)) without rowid";

struct trigger {
    const char* name;
    const char* sql;
};
// The update trigger takes the row out of its old group and then adds it to the new one. Moving a
// user's only row from topic a to topic b brings a to 0, which deletes that count row, and then
// inserts b with 1 or raises it by 1. The ifnull to x'' has to be the same in all three triggers
// and in kRebuildCounts, or rows with a NULL topic would land in different groups.
constexpr trigger kTriggers[] = {
    {"message_count_insert",
     "create trigger message_count_insert after insert on message when new.username is not null begin "
     "insert into message_count(username,topic_name,n) values(new.username,ifnull(new.topic_name,x''),1) "
     "on conflict(username,topic_name) do update set n=n+1; end"},
    {"message_count_delete",
     "create trigger message_count_delete after delete on message when old.username is not null begin "
     "update message_count set n=n-1 where username=old.username and topic_name=ifnull(old.topic_name,x''); "
     "delete from message_count where username=old.username and topic_name=ifnull(old.topic_name,x'') and n<=0; end"},
    {"message_count_update",
     "create trigger message_count_update after update of username,topic_name on message begin "
     "update message_count set n=n-1 where old.username is not null and username=old.username "
     "and topic_name=ifnull(old.topic_name,x''); "
     "delete from message_count where old.username is not null and username=old.username "
     "and topic_name=ifnull(old.topic_name,x'') and n<=0; "
     "insert into message_count(username,topic_name,n) select new.username,ifnull(new.topic_name,x''),1 "
     "where new.username is not null on conflict(username,topic_name) do update set n=n+1; end"},
};

constexpr const char* kRebuildCounts =
    "insert into message_count(username,topic_name,n) "
    "select username,ifnull(topic_name,x''),count(*) from message where username is not null "
    "group by username,ifnull(topic_name,x'')";

constexpr const char* kTimestampIndex = "create index if not exists message_timestamp on message(timestamp)";
// The limit sits in a subquery because SQLite accepts it directly on a delete only when built with
// a special option. Rows exactly at the bound, or with a NULL timestamp, stay.
constexpr const char* kDeleteOldBatch =
    "delete from message where id in (select id from message where timestamp < ? limit ?)";
// clang-format on

Error exec(Db& db, std::string_view sql) {
    auto r = db.Exec(sql);
    return r.ok() ? Error{} : r.error();
}

Result<int64_t> countTriggers(Db& db) {
    auto st = db.Prepare(
        "select count(*) from sqlite_master where type='trigger' and tbl_name='message' and name in "
        "('message_count_insert','message_count_delete','message_count_update')");
    if (!st.ok()) return st.error();
    auto row = st->QueryRow();
    if (!row.ok()) return row.error();
    return row.value() ? row.value()->Int64(0) : 0;
}

}  // namespace

Result<bool> onlyCountTriggers(Db& db) {
    auto st = db.Prepare(
        "select count(*),ifnull(sum(lower(tbl_name)='message' and name in "
        "('message_count_insert','message_count_delete','message_count_update')),0) "
        "from sqlite_master where type='trigger' and lower(tbl_name) in ('message','message_count')");
    if (!st.ok()) return st.error();
    auto row = st->QueryRow();
    if (!row.ok()) return row.error();
    if (!row.value()) return false;
    // One trigger of a user's own beside the three gives all = 4 and ours = 3, so false; one of
    // the three missing gives 2 and 2, which fails the second test.
    const int64_t all = row.value()->Int64(0), ours = row.value()->Int64(1);
    return all == ours && ours == static_cast<int64_t>(std::size(kTriggers));
}

Error initMessageTable(Db& db) {
    for (const char* sql : kIndexes)
        if (Error err = exec(db, sql)) return err;
    if (Error err = exec(db, kCountTable)) return err;

    auto have = countTriggers(db);
    if (!have.ok()) return have.error();
    // Only the names were counted: a file that already has all three triggers keeps their present
    // SQL, so an edit to kTriggers under the same names does not reach it.
    if (have.value() == static_cast<int64_t>(std::size(kTriggers))) return {};

    // Counts and triggers appear together, so no row is counted twice or
    // missed, whoever writes meanwhile.
    auto tx = db.Begin();
    if (!tx.ok()) return tx.error();
    // One or two of the triggers may exist, and the create statements have no "if not exists", so
    // all are dropped first.
    for (const trigger& t : kTriggers)
        if (Error err = exec(db, std::string("drop trigger if exists ") + t.name)) return err;
    if (Error err = exec(db, "delete from message_count")) return err;
    if (Error err = exec(db, kRebuildCounts)) return err;
    for (const trigger& t : kTriggers)
        if (Error err = exec(db, t.sql)) return err;
    return tx->Commit();
}

Result<int64_t> deleteMessagesBefore(int64_t before, int64_t batch, std::chrono::milliseconds pause,
                                     const std::function<bool()>& stop) {
    // A batch of 0 would never end the loop, since 0 deleted rows is not less than 0, and SQLite
    // reads a negative limit as no limit.
    if (batch < 1) batch = 1;
    int64_t deleted = 0;
    for (;;) {
        if (stop && stop()) return deleted;
        int64_t n = 0;
        {
            // A handle per batch: nothing is held open while pausing.
            auto db = OpenDB();
            if (!db.ok()) return db.error();
            auto r = db->Exec(kDeleteOldBatch, before, batch);
            if (!r.ok()) return r.error();
            n = r->rowsAffected;
        }
        deleted += n;
        // A short batch means nothing old was left: 1200 rows with batch 500 go as 500, 500 and
        // 200. With exactly 1000, a third round deletes 0 and ends it.
        if (n < batch) return deleted;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

// Lives on the heap so that the thread's pointer to it stays valid. opts is written before the
// thread starts and only read afterwards, so it needs no lock; stop is shared under mu.
struct Retention::State {
    RetentionOptions opts;
    Mutex mu;
    std::condition_variable cv;
    bool stop GUARDED_BY(mu) = false;
    std::atomic<uint64_t> passes{0};
    std::thread thread;

    bool stopping() {
        LockGuard lk(mu);
        return stop;
    }

    void run() {
        const lg::Logger& log = lg::Get();
        for (;;) {
            const int64_t now = opts.now ? opts.now() : static_cast<int64_t>(std::time(nullptr));
            // With days = 7 and now = 1000000 the bound is 1000000 - 604800 = 395200.
            const int64_t before = now - opts.days * 86400;
            auto r = deleteMessagesBefore(before, opts.batch, opts.pause, [this] { return stopping(); });
            if (!r.ok())
                log.Error("删除过期消息错误", {lg::Err(r.error().text())});
            else if (r.value() > 0)
                log.Info("删除过期消息", {lg::Int("deleted", r.value()), lg::Int("before", before)});
            // A pass that failed counts too; the next one tries again after the interval.
            passes.fetch_add(1);
            UniqueLock lk(mu);
            // The interval runs from the end of a pass. The wait gives true only when stop is set,
            // which wakes it early.
            if (cv.wait_for(lk.native(), opts.interval, [this]() REQUIRES(mu) { return stop; })) return;
        }
    }
};

Retention::Retention(RetentionOptions opts) : s_(std::make_unique<State>()) {
    s_->opts = std::move(opts);
    s_->thread = std::thread([s = s_.get()] { s->run(); });
}

Retention::~Retention() {
    {
        // Setting stop under the lock keeps the thread from missing it between testing the
        // condition and going to sleep. The join must come before s_ is freed, because run still
        // uses it.
        LockGuard lk(s_->mu);
        s_->stop = true;
    }
    s_->cv.notify_all();
    s_->thread.join();
}

uint64_t Retention::passes() const { return s_->passes.load(); }

Result<std::unique_ptr<Retention>> StartRetention(RetentionOptions opts) {
    // A successful result can therefore hold a null pointer.
    if (opts.days <= 0) return std::unique_ptr<Retention>();
    {
        auto db = OpenDB();
        if (!db.ok()) return db.error();
        if (Error err = exec(db.value(), kTimestampIndex)) return err;
    }
    return std::make_unique<Retention>(std::move(opts));
}

}  // namespace quro::util
