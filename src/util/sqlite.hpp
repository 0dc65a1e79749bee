// The local database file and a thin RAII layer over SQLite.
//
// An operation either opens its own handle with OpenDB, or, on the paths run
// for every packet (the local authenticator, the bridge's topic lookup),
// borrows a long-lived handle with its prepared statements from Handles().
// Either way it binds values to positional ? parameters and reads its rows;
// handles, statements and transactions release themselves on every path.
//
// A query is run to its end in one call and its rows come back as copies, so
// no statement is ever left part-way through its rows. A statement stopped
// mid-result keeps its read lock on the file, and a writer on another handle
// (the message store, an account change) then waits out the busy timeout and
// fails; with whole-result queries a caller cannot hold that lock across
// anything it calls next, and a change made by anyone else is seen by the
// next statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/thread_annotations.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace quro::util {

// The driver the database is reached through and the file, relative to the
// working directory. The directory "data" is never created here.
inline constexpr std::string_view driverName = "sqlite3";
inline constexpr std::string_view dataSourceName = "data/quro.db";

// A PostgreSQL database shared by several broker nodes (a libpq connection
// string): from now on OpenDB and Handles() reach it instead of the file,
// with the same statements (see pg.hpp). Empty: the file again. Set once at
// start-up, before any handle is opened.
void UseSharedDatabase(std::string conninfo);
// Whether the shared database is in use.
bool SharedDatabase();
// Its connection string (empty when none).
std::string SharedDatabaseConninfo();
// Test seam: at most `maxOpen` connections to the shared database, and an
// OpenDB waits `wait` for one when all are lent out; 0 restores the defaults
// (24, 5 s).
void SetSharedLimitsForTest(size_t maxOpen, std::chrono::milliseconds wait);

// Test seam: opens `path` instead of dataSourceName; empty restores it.
// Closes the idle handles of Handles(); handles lent out are closed when
// given back.
void SetDataSourceForTest(std::string path);
// The file OpenDB opens.
std::string DataSource();

// Bytes bound as a blob rather than as text.
struct Blob {
    std::string_view bytes;
};

// Outcome of a statement that changes rows.
struct ExecResult {
    int64_t rowsAffected = 0;
    int64_t lastInsertId = 0;
};

// One row of a query's result, copied out of the statement: it stays valid
// after the statement and its handle are gone.
namespace pg {
class Conn;
class Stmt;
}  // namespace pg

class Row {
public:
    // Column accessors (0-based) with SQLite's conversions. Text keeps its
    // exact bytes; NULL, and a column past the last, read as "" or 0.
    std::string Text(int col) const;
    int64_t Int64(int col) const;
    bool IsNull(int col) const;
    int Size() const { return static_cast<int>(texts_.empty() ? cols_.size() : texts_.size()); }

private:
    friend class Stmt;
    friend class pg::Stmt;
    struct ValueFree {
        void operator()(sqlite3_value* v) const;
    };
    sqlite3_value* at(int col) const;
    // A row from SQLite keeps its values; one from PostgreSQL their text
    // (bytea already decoded to its bytes), none for NULL.
    std::vector<std::unique_ptr<sqlite3_value, ValueFree>> cols_;
    std::vector<std::optional<std::string>> texts_;
};

using Rows = std::vector<Row>;

enum class OpenMode { kPlain, kBatchWriter };

// BindAll for a statement type (this one, or PostgreSQL's in pg.hpp) that
// has Bind(int, int64_t), Bind(int, std::string_view), Bind(int, Blob) and
// BindNull(int).
template <class Self>
class BindsAll {
public:
    // Binds the arguments to parameters 1..n in order.
    template <class... A>
    Error BindAll(const A&... args) {
        Error err;
        [[maybe_unused]] int idx = 0;
        ((err = err ? err : bindOne(++idx, args)), ...);
        return err;
    }

private:
    template <class T>
    Error bindOne(int idx, const T& v) {
        Self& self = static_cast<Self&>(*this);
        if constexpr (std::is_same_v<T, bool>)
            return self.Bind(idx, static_cast<int64_t>(v ? 1 : 0));
        else if constexpr (std::is_integral_v<T>)
            return self.Bind(idx, static_cast<int64_t>(v));
        else if constexpr (std::is_same_v<T, Blob>)
            return self.Bind(idx, v);
        else if constexpr (std::is_same_v<T, std::nullptr_t>)
            return self.BindNull(idx);
        else
            return self.Bind(idx, std::string_view(v));
    }
};

// Exec, Query and QueryRow in one call for a handle type whose Prepare
// gives a statement with BindAll.
template <class Self>
class RunsStatements {
public:
    // Prepares, binds the arguments to ? in order and runs to completion.
    template <class... A>
    Result<ExecResult> Exec(std::string_view sql, const A&... args) {
        return run<ExecResult>(
            sql, [](auto& st) { return st.Exec(); }, args...);
    }

    // Prepares, binds the arguments to ? in order and gives every row.
    template <class... A>
    Result<Rows> Query(std::string_view sql, const A&... args) {
        return run<Rows>(
            sql, [](auto& st) { return st.Query(); }, args...);
    }

    // As Query, the first row only.
    template <class... A>
    Result<std::optional<Row>> QueryRow(std::string_view sql, const A&... args) {
        return run<std::optional<Row>>(
            sql, [](auto& st) { return st.QueryRow(); }, args...);
    }

private:
    // Prepares and binds, then runs `step` on the statement.
    template <class R, class F, class... A>
    Result<R> run(std::string_view sql, F&& step, const A&... args) {
        auto st = static_cast<Self&>(*this).Prepare(sql);
        if (!st.ok()) return st.error();
        if (Error err = st->BindAll(args...)) return err;
        return step(st.value());
    }
};

class Stmt : public BindsAll<Stmt> {
public:
    Stmt();
    Stmt(Stmt&&) noexcept;
    Stmt& operator=(Stmt&&) noexcept;
    ~Stmt();

    // Binding to the 1-based parameter `idx`. Text is bound with its exact
    // length, so any bytes (NUL, invalid UTF-8) are kept; an empty text is
    // bound as '' and never as NULL.
    Error Bind(int idx, int64_t v);
    Error Bind(int idx, std::string_view v);
    Error Bind(int idx, Blob v);
    Error BindNull(int idx);
    // Text bound without a copy: the bytes must stay as they are until the
    // statement has run and been reset (the store writer's rows do).
    Error BindView(int idx, std::string_view v);

    // Runs to completion and gives every row. The statement is reset before
    // it returns, on every path, and holds no lock afterwards.
    Result<Rows> Query();
    // Runs until the first row and gives it (none when there is none); the
    // statement is reset before it returns, as with Query.
    Result<std::optional<Row>> QueryRow();
    // Runs to completion; for statements that change rows. Reset as above.
    Result<ExecResult> Exec();
    // Clears the bindings, for running again with new ones.
    void Reset();

    explicit operator bool() const { return stmt_ != nullptr || pg_ != nullptr; }

private:
    friend class Db;
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const;
    };
    Stmt(sqlite3* db, sqlite3_stmt* s);
    explicit Stmt(std::unique_ptr<pg::Stmt> st);

    Error lastError() const;
    // One step: true with a row, false when done. Private so that no caller
    // can stop between rows; a failed step resets the statement.
    Result<bool> step();
    // Copies the current row's columns into `row`.
    Error copyRow(Row& row) const;

    sqlite3* db_ = nullptr;  // owned by the Db the statement came from
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    std::unique_ptr<pg::Stmt> pg_;  // or a statement on the shared database
};

// A transaction on one handle; rolled back when it goes out of scope without
// Commit. It must not outlive the handle it was begun on, and nothing outside
// the database work is called while it is open: it holds its locks until it
// ends, and a writer on another handle waits for them.
class Tx {
public:
    Tx() = default;
    Tx(Tx&& o) noexcept : db_(o.db_), pg_(o.pg_) { o.db_ = nullptr, o.pg_ = nullptr; }
    Tx& operator=(Tx&& o) noexcept;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();

    Error Commit();
    Error Rollback();

private:
    friend class Db;
    explicit Tx(sqlite3* db) : db_(db) {}
    explicit Tx(pg::Conn* db) : pg_(db) {}
    sqlite3* db_ = nullptr;   // null once finished
    pg::Conn* pg_ = nullptr;  // or the shared database's connection
};

// One open database handle, closed when it goes out of scope.
class Db : public RunsStatements<Db> {
public:
    Db();
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    // A connection to the shared database goes back to its pool when it is
    // still sound and idle.
    ~Db();

    // Statements must not outlive the handle they were prepared on.
    Result<Stmt> Prepare(std::string_view sql);

    // BEGIN; the returned transaction must not outlive the handle.
    Result<Tx> Begin();

    // The SQLite handle; none on the shared database.
    sqlite3* Raw() const { return db_.get(); }
    bool IsShared() const { return pg_ != nullptr; }
    // The connection to the shared database; none on the file.
    pg::Conn* SharedConn() const { return pg_.get(); }
    explicit operator bool() const { return db_ != nullptr || pg_ != nullptr; }

private:
    friend Result<Db> OpenDB(OpenMode);
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit Db(sqlite3* db);
    explicit Db(std::unique_ptr<pg::Conn> db);
    std::unique_ptr<sqlite3, Closer> db_;
    std::unique_ptr<pg::Conn> pg_;  // or a connection to the shared database
};

// A new handle on the database file: read-write, created when missing,
// serialized threading mode, 5000 ms busy timeout; on the shared database,
// a connection from its pool, or a new one. kBatchWriter is for the
// one handle that commits batches of rows: every commit synced
// (synchronous=FULL) and its pages written to the log together (see
// wal_batch_vfs.hpp).
Result<Db> OpenDB(OpenMode mode = OpenMode::kPlain);

// Creates, when missing, what lets pooled handles remember lookups on tables
// user and topic: table local_change, whose single row counts the changes
// made to either table (kept by triggers), and those triggers.
Error initChangeCount(Db& db);

// A small pool of long-lived handles on DataSource(), each keeping the
// statements prepared on it. Every statement runs in a read transaction of
// its own, so it sees every change committed before it, by this process or
// any other.
//
// A handle may also remember answers to lookups on tables user and topic
// (Remembered/Remember). They are confirmed on every use: while the file's
// WAL index header is the one seen when they were last confirmed, nothing
// has been committed since, by any connection; when it differs, the change
// count of table local_change (and the schema version) are read, and any
// change to user or topic, or to the schema, forgets them all. A handle
// that cannot confirm (the file not in WAL mode, the change count or its
// triggers missing) remembers nothing. At most kMaxRemembered answers are
// kept per handle.
//
// A handle is lent to one caller at a time (Lease). When the lease ends its
// statements are reset and their bindings cleared, and the handle goes back
// to the pool; after Discard() (any failure of the handle) it is closed
// instead, so that the next lease opens a fresh one. At most `maxIdle`
// handles are kept while nobody uses them; more are opened when more callers
// run at once and closed when given back. Thread-safe.
class DbPool {
public:
    explicit DbPool(size_t maxIdle);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    struct Handle;  // a handle with its prepared statements

    class Lease {
    public:
        Lease();  // holds no handle
        Lease(Lease&& o) noexcept;
        Lease& operator=(Lease&& o) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        // The statement for `sql` on this handle, prepared on its first use
        // and kept for later leases; ready to bind. Valid while the lease
        // lasts.
        Result<Stmt*> Prepared(std::string_view sql);
        // Closes the handle when the lease ends instead of keeping it.
        void Discard();

        // The answer remembered for `key`, when this handle has one that is
        // still current; none otherwise (the caller then queries).
        std::optional<bool> Remembered(std::string_view key);
        // Keeps `answer` for `key`, when Remembered confirmed this handle's
        // answers earlier in the same lease and nothing failed since.
        void Remember(std::string_view key, bool answer);

    private:
        friend class DbPool;
        bool confirm();
        Lease(DbPool* pool, std::unique_ptr<Handle> h);
        void release();
        DbPool* pool_ = nullptr;
        std::unique_ptr<Handle> h_;
    };

    // An idle handle, or a newly opened one; the error of OpenDB otherwise.
    Result<Lease> Get();
    // An idle handle, or none: never opens one.
    std::optional<Lease> TryGet();

    // Closes every idle handle (those lent out close when given back).
    void Clear();

    // Handles opened so far, handles kept idle now, and the most answers
    // any idle handle remembers.
    struct Stats {
        uint64_t opened = 0;
        size_t idle = 0;
        size_t remembered = 0;
    };

    // Answers one handle remembers at most; one more forgets them all.
    static constexpr size_t kMaxRemembered = 4096;
    Stats stats() const;

private:
    void giveBack(std::unique_ptr<Handle> h);

    const size_t maxIdle_;
    mutable Mutex mu_;
    std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
    uint64_t opened_ GUARDED_BY(mu_) = 0;
};

// The process's pool over the database file, for the checks run per packet.
DbPool& Handles();

// While one is alive, statements run on the calling thread never wait for
// another connection's lock: they fail with "database is locked" at once.
// For callers that must not block and have somewhere else to go.
class NoLockWait {
public:
    NoLockWait();
    ~NoLockWait();
    NoLockWait(const NoLockWait&) = delete;
    NoLockWait& operator=(const NoLockWait&) = delete;

private:
    bool prev_;
};

// A lookup's answer without waiting: `query` (Result<bool>(DbPool::Lease&))
// runs on an idle handle of Handles() under NoLockWait. None when no handle
// is idle or the query failed (a lock met, or anything else, which the
// waiting path then meets and logs).
template <class F>
std::optional<bool> AnswerNow(F&& query) {
    // A query on the shared database is a round trip to its server, which
    // an I/O thread does not wait for.
    if (SharedDatabase()) return std::nullopt;
    auto lease = Handles().TryGet();
    if (!lease) return std::nullopt;
    NoLockWait noWait;
    Result<bool> answer = query(*lease);
    if (!answer.ok()) return std::nullopt;
    return answer.value();
}

}  // namespace quro::util
