// The store writer: one thread that commits the rows of table message in
// batches (group commit), and the database seam it commits through.
//
// Rows are queued by many threads and committed in arrival order, every row
// waiting at the moment of a commit in the same transaction: one transaction
// and one sync per batch. Each row carries a completion that runs after the
// commit that holds the row, in row order, on the writer's second thread
// (so that the next commit need not wait for them); a publication is
// acknowledged from there, so acknowledged means on disk.
//
// A failed commit (database locked, disk full, I/O error) is logged with its
// cause and retried with back-off; its rows stay queued, in order, and are
// never dropped. The queue is bounded: Append waits while it is full, which
// holds the publishers back instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace quro::plugin::bridge {

// One row of table message.
struct StoredRow {
    std::string Username;
    std::string ClientID;
    std::string Topic;
    std::string Payload;
    int64_t Timestamp = 0;
};

// The insert of `rows` rows of table message in one statement: one pass
// through the table's and the indexes' cursors for all of them.
std::string MessageInsertSQL(size_t rows);

// Runs `rows` through inserts of the sizes in `sizes` (ascending, the first
// 1; statement i inserts sizes[i] rows): the largest that fits, then the
// next, binding each row's five columns in order. `Stmt` is a statement type
// of util (SQLite or PostgreSQL).
template <class Stmt, size_t N>
Error InsertRows(std::span<const StoredRow> rows, const size_t (&sizes)[N], std::optional<Stmt> (&inserts)[N]) {
    Error err;
    for (size_t at = 0; !err && at < rows.size();) {
        size_t k = N - 1;
        while (sizes[k] > rows.size() - at) --k;
        Stmt& st = *inserts[k];
        st.Reset();
        for (size_t i = 0; !err && i < sizes[k]; ++i) {
            const StoredRow& row = rows[at + i];
            const int col = static_cast<int>(i) * 5;
            err = st.BindView(col + 1, row.Username);
            if (!err) err = st.BindView(col + 2, row.ClientID);
            if (!err) err = st.BindView(col + 3, row.Topic);
            if (!err) err = st.BindView(col + 4, row.Payload);
            if (!err) err = st.Bind(col + 5, row.Timestamp);
        }
        if (!err) {
            if (auto r = st.Exec(); !r.ok()) err = r.error();
        }
        at += sizes[k];
    }
    return err;
}

// Where the writer commits: the local SQLite file by default; a database
// shared by several broker nodes implements the same.
class MessageStore {
public:
    virtual ~MessageStore() = default;
    // Commits the rows, in order, in one transaction: all of them or none.
    // Called from the writer's thread only.
    virtual Error Append(std::span<const StoredRow> rows) = 0;
};

struct StoreWriterOptions {
    // Rows queued or in the batch being committed; Append waits beyond it.
    size_t maxQueued = 16384;
    // Back-off after a failed commit: doubles from first to max.
    std::chrono::milliseconds firstRetry{10};
    std::chrono::milliseconds maxRetry{1000};
    // When fewer rows wait than the last batch held, the writer waits at most
    // this long for as many before committing, so that one sync covers them.
    // Zero (the default) commits at once: measured on the fan-in benchmark,
    // committing what is there while the rest arrives gives more rows per
    // second (78k against 50k with 1 ms) and lower latency, since the
    // rows that come in during one commit make up the next batch anyway.
    std::chrono::microseconds gather{0};
};

class StoreWriter {
public:
    // Runs on the writer's completion thread after the commit that holds
    // the row.
    using Committed = std::function<void()>;

    explicit StoreWriter(std::unique_ptr<MessageStore> store, StoreWriterOptions opts = {});
    // Stops after the commit in progress, whose completions still run; rows
    // still queued are not committed and their completions never run.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Queues a row; waits while the queue is full. Safe from any thread but
    // the writer's own (a completion must not append). False, with nothing
    // queued, once the writer is stopping.
    bool Append(StoredRow row, Committed done);
    // Whether the queue has room now.
    bool HasRoom() const;
    // Append without waiting: for a caller that has just seen HasRoom, so
    // the queue goes past its bound by at most one row per such caller.
    bool AppendNow(StoredRow row, Committed done);

    // Waits until every row queued before the call is committed and its
    // completion has run, at most `timeout`; true when they are.
    bool Drain(std::chrono::milliseconds timeout);

    // Rows queued or being committed.
    size_t Pending() const;

private:
    struct Entry {
        StoredRow row;
        Committed done;
    };
    void run();
    void complete();
    bool full() const REQUIRES(mu_);
    bool append(StoredRow&& row, Committed&& done, bool wait);

    std::unique_ptr<MessageStore> store_;
    const StoreWriterOptions opts_;
    mutable util::Mutex mu_;
    std::condition_variable work_;             // rows queued, or stop
    std::condition_variable room_;             // the queue has room again
    std::condition_variable committed_;        // a batch was committed
    std::deque<Entry> queue_ GUARDED_BY(mu_);  // waiting, oldest first
    size_t inBatch_ GUARDED_BY(mu_) = 0;       // rows taken for the commit in progress
    size_t gatherFor_ GUARDED_BY(mu_) = 0;     // queue length the writer waits for, or 0
    uint64_t appended_ GUARDED_BY(mu_) = 0;
    uint64_t done_ GUARDED_BY(mu_) = 0;  // rows committed and completed
    bool stop_ GUARDED_BY(mu_) = false;
    // Completions of committed batches, oldest first, for the second thread.
    std::condition_variable toComplete_;
    std::deque<std::vector<Committed>> completions_ GUARDED_BY(mu_);
    bool writerDone_ GUARDED_BY(mu_) = false;
    std::thread thread_;
    std::thread completer_;
};

}  // namespace quro::plugin::bridge
