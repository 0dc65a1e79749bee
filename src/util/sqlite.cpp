#include "util/sqlite.hpp"

#include "util/pg.hpp"
#include "util/wal_batch_vfs.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

namespace quro::util {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Idle handles Handles() keeps: enough for the threads that check at once.
constexpr size_t kSharedPoolIdle = 16;

// Changes with the data source: a handle opened under an older value is
// closed instead of being lent again.
std::atomic<uint64_t> sourceGeneration{0};

// The data source set by a test, if any.
struct Source {
    Mutex mu;
    std::string path GUARDED_BY(mu);
};
Source& source() {
    static Source s;
    return s;
}

// Connections one process keeps open to the shared database at most (lent
// out or idle, the store writer's own aside), and how long an OpenDB waits
// for one when all are lent out: the server's max_connections is shared by
// every node.
constexpr size_t kSharedMaxOpen = 24;
constexpr std::chrono::milliseconds kSharedWait{5000};

// The shared database, when one is in use, and its connections.
struct Shared {
    Mutex mu;
    std::condition_variable freed;  // a connection went idle or was closed
    std::string conninfo GUARDED_BY(mu);
    std::vector<std::unique_ptr<pg::Conn>> idle GUARDED_BY(mu);
    size_t open GUARDED_BY(mu) = 0;  // lent out or idle
    size_t maxOpen GUARDED_BY(mu) = kSharedMaxOpen;
    std::chrono::milliseconds wait GUARDED_BY(mu) = kSharedWait;
};
Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: handles may be given back until the process ends
    return *s;
}
std::atomic<bool> sharedOn{false};
// Idle connections kept for the next OpenDB.
constexpr size_t kSharedIdle = 16;

// The busy handler: a statement that meets another handle's lock tries again
// every kBusyPoll until kBusyTimeoutMs have passed since its first try.
// SQLite's own timeout handler backs off to 100 ms between tries; among many
// writers whose commits take a few milliseconds each, that lets a waiter
// miss one free moment after another, so short, even polls keep the wait of
// each writer close to the time the writers ahead of it need.
constexpr auto kBusyPoll = std::chrono::milliseconds(2);
thread_local bool noLockWait = false;  // set by NoLockWait
int waitForLock(void*, int tries) {
    if (noLockWait) return 0;
    // One busy wait runs inside one call into SQLite, on one thread.
    thread_local std::chrono::steady_clock::time_point since;
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) since = now;
    if (now - since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;  // "database is locked"
    std::this_thread::sleep_for(kBusyPoll);
    return 1;
}

// A text's bytes for binding: never a null pointer, which SQLite would take
// as NULL instead of ''.
const char* bytesOf(std::string_view v) { return v.data() ? v.data() : ""; }

// Runs one statement without parameters or rows (transaction control).
Error execPlain(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return MakeError(sqlite3_errmsg(db));
    return {};
}

// ---- what remembered answers are confirmed against ----

// clang-format off
constexpr const char* kChangeTable = "create table if not exists local_change(id integer primary key, n integer not null)";
constexpr const char* kChangeRow = "insert or ignore into local_change(id,n) values(1,0)";
struct changeTrigger {
    const char* name;
    const char* sql;
};
constexpr changeTrigger kChangeTriggers[] = {
    {"local_change_user_insert", "create trigger if not exists local_change_user_insert after insert on user begin update local_change set n=n+1 where id=1; end"},
    {"local_change_user_update", "create trigger if not exists local_change_user_update after update on user begin update local_change set n=n+1 where id=1; end"},
    {"local_change_user_delete", "create trigger if not exists local_change_user_delete after delete on user begin update local_change set n=n+1 where id=1; end"},
    {"local_change_topic_insert", "create trigger if not exists local_change_topic_insert after insert on topic begin update local_change set n=n+1 where id=1; end"},
    {"local_change_topic_update", "create trigger if not exists local_change_topic_update after update on topic begin update local_change set n=n+1 where id=1; end"},
    {"local_change_topic_delete", "create trigger if not exists local_change_topic_delete after delete on topic begin update local_change set n=n+1 where id=1; end"},
};
// The change count and the schema version, read in one statement.
constexpr const char* kChangeCountSQL =
    "select (select n from local_change where id=1), (select schema_version from pragma_schema_version)";
// The triggers that keep the count, on the tables they belong to.
constexpr const char* kChangeTriggersSQL =
    "select count(*) from sqlite_master where type='trigger' and ("
    "(tbl_name='user' and name in ('local_change_user_insert','local_change_user_update','local_change_user_delete')) or "
    "(tbl_name='topic' and name in ('local_change_topic_insert','local_change_topic_update','local_change_topic_delete')))";
// clang-format on

// The WAL index header: the first bytes of the shared memory ("-shm") of a
// file in WAL mode, in two copies. A commit, by any connection of any
// process, changes it (its change counter, frame count, salts) before the
// commit returns; the second copy is written first, so two equal copies are
// a consistent header.
constexpr size_t kWalHeaderSize = 48;
constexpr uint32_t kWalIndexVersion = 3007000;
using WalHeader = std::array<unsigned char, kWalHeaderSize>;

bool readWalHeader(const volatile unsigned char* shm, WalHeader& out) {
    WalHeader second;
    for (size_t i = 0; i < kWalHeaderSize; ++i) out[i] = shm[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < kWalHeaderSize; ++i) second[i] = shm[kWalHeaderSize + i];
    if (out != second) return false;  // being written now
    uint32_t version = 0;
    std::memcpy(&version, out.data(), sizeof version);
    return version == kWalIndexVersion && out[12] != 0;  // isInit
}

// The WAL index of a handle whose file is in WAL mode, as mapped by SQLite
// for the handle's own reads; null when there is none. The handle has run a
// statement, so its WAL is open; it stays open and mapped until the handle
// closes (leaving WAL mode needs every other connection closed).
const volatile unsigned char* mapWalIndex(sqlite3* db) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
        return nullptr;
    if (f->pMethods->iVersion < 2 || !f->pMethods->xShmMap) return nullptr;
    volatile void* p = nullptr;
    if (f->pMethods->xShmMap(f, 0, 32768, 0, &p) != SQLITE_OK || !p) return nullptr;
    return static_cast<const volatile unsigned char*>(p);
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

Error initChangeCount(Db& db) {
    for (const char* sql : {kChangeTable, kChangeRow}) {
        auto r = db.Exec(sql);
        if (!r.ok()) return r.error();
    }
    for (const changeTrigger& t : kChangeTriggers) {
        auto r = db.Exec(t.sql);
        if (!r.ok()) return r.error();
    }
    return {};
}

void SetDataSourceForTest(std::string path) {
    {
        Source& s = source();
        LockGuard lk(s.mu);
        s.path = std::move(path);
        sourceGeneration.fetch_add(1);
    }
    Handles().Clear();
}

std::string DataSource() {
    Source& s = source();
    LockGuard lk(s.mu);
    if (!s.path.empty()) return s.path;
    return std::string(dataSourceName);
}

// ---- Stmt ----

void Stmt::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Stmt::Stmt() = default;
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;
Stmt::Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
Stmt::Stmt(std::unique_ptr<pg::Stmt> st) : pg_(std::move(st)) {}

namespace {

// A file that cannot be opened or read is the database out of reach, not a
// bad statement.
Error errorOf(sqlite3* db) {
    const int rc = sqlite3_errcode(db) & 0xFF;
    const bool unreachable = rc == SQLITE_CANTOPEN || rc == SQLITE_IOERR || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
    return MakeError(unreachable ? Errc::Unavailable : Errc::Failed, sqlite3_errmsg(db));
}

}  // namespace

Error Stmt::lastError() const {
    if (db_) return errorOf(db_);
    return MakeError("database statement used after it was closed");
}

Error Stmt::Bind(int idx, int64_t v) {
    if (pg_) return pg_->Bind(idx, v);
    if (!stmt_) return lastError();
    if (sqlite3_bind_int64(stmt_.get(), idx, v) != SQLITE_OK) return lastError();
    return {};
}

Error Stmt::Bind(int idx, std::string_view v) {
    if (pg_) return pg_->Bind(idx, v);
    if (!stmt_) return lastError();
    if (sqlite3_bind_text64(stmt_.get(), idx, bytesOf(v), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return lastError();
    return {};
}

Error Stmt::BindView(int idx, std::string_view v) {
    if (pg_) return pg_->Bind(idx, v);
    if (!stmt_) return lastError();
    if (sqlite3_bind_text64(stmt_.get(), idx, bytesOf(v), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        return lastError();
    return {};
}

Error Stmt::Bind(int idx, Blob v) {
    if (pg_) return pg_->Bind(idx, v);
    if (!stmt_) return lastError();
    if (sqlite3_bind_blob64(stmt_.get(), idx, bytesOf(v.bytes), v.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return lastError();
    return {};
}

Error Stmt::BindNull(int idx) {
    if (pg_) return pg_->BindNull(idx);
    if (!stmt_) return lastError();
    if (sqlite3_bind_null(stmt_.get(), idx) != SQLITE_OK) return lastError();
    return {};
}

Result<bool> Stmt::step() {
    if (!stmt_) return lastError();
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error err = lastError();
    sqlite3_reset(stmt_.get());  // release any lock the failed step holds
    return err;
}

Error Stmt::copyRow(Row& row) const {
    const int n = sqlite3_column_count(stmt_.get());
    row.cols_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        row.cols_.emplace_back(sqlite3_value_dup(sqlite3_column_value(stmt_.get(), i)));
        if (!row.cols_.back()) return MakeError("out of memory");
    }
    return {};
}

Result<Rows> Stmt::Query() {
    if (pg_) return pg_->Query();
    Rows rows;
    for (;;) {
        auto r = step();  // a failed step has reset the statement
        if (!r.ok()) return r.error();
        if (!r.value()) break;
        if (Error err = copyRow(rows.emplace_back())) {
            sqlite3_reset(stmt_.get());
            return err;
        }
    }
    sqlite3_reset(stmt_.get());
    return rows;
}

Result<std::optional<Row>> Stmt::QueryRow() {
    if (pg_) return pg_->QueryRow();
    auto r = step();
    if (!r.ok()) return r.error();
    std::optional<Row> out;
    Error err = r.value() ? copyRow(out.emplace()) : Error{};
    sqlite3_reset(stmt_.get());  // ends the read at once, rows left or not
    if (err) return err;
    return out;
}

Result<ExecResult> Stmt::Exec() {
    if (pg_) return pg_->Exec();
    for (;;) {
        auto r = step();
        if (!r.ok()) return r.error();
        if (!r.value()) break;
    }
    ExecResult out;
    out.rowsAffected = sqlite3_changes64(db_);
    out.lastInsertId = sqlite3_last_insert_rowid(db_);
    sqlite3_reset(stmt_.get());
    return out;
}

void Stmt::Reset() {
    if (pg_) pg_->Reset();
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

// ---- Row ----

void Row::ValueFree::operator()(sqlite3_value* v) const { sqlite3_value_free(v); }

sqlite3_value* Row::at(int col) const {
    return col >= 0 && col < Size() ? cols_[static_cast<size_t>(col)].get() : nullptr;
}

namespace {

// SQLite's reading of a text as an integer: the number its longest leading
// integer prefix spells (after spaces), 0 when there is none; a value past
// the range gives the nearest bound. PostgreSQL's booleans read as 1 and 0.
int64_t integerPrefix(const std::string& t) {
    if (t == "t") return 1;
    size_t i = t.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string::npos) return 0;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        const uint64_t d = static_cast<uint64_t>(t[i] - '0');
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string Row::Text(int col) const {
    if (!texts_.empty()) {
        if (col < 0 || col >= Size() || !texts_[static_cast<size_t>(col)]) return {};
        return *texts_[static_cast<size_t>(col)];
    }
    sqlite3_value* v = at(col);
    if (!v) return {};
    // Text first, then its length: the length refers to the form just read.
    const unsigned char* p = sqlite3_value_text(v);
    int n = sqlite3_value_bytes(v);
    if (!p || n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Row::Int64(int col) const {
    if (!texts_.empty()) {
        if (col < 0 || col >= Size() || !texts_[static_cast<size_t>(col)]) return 0;
        return integerPrefix(*texts_[static_cast<size_t>(col)]);
    }
    sqlite3_value* v = at(col);
    return v ? sqlite3_value_int64(v) : 0;
}

bool Row::IsNull(int col) const {
    if (!texts_.empty()) return col < 0 || col >= Size() || !texts_[static_cast<size_t>(col)];
    sqlite3_value* v = at(col);
    return !v || sqlite3_value_type(v) == SQLITE_NULL;
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        (void)Rollback();
        db_ = std::exchange(o.db_, nullptr);
        pg_ = std::exchange(o.pg_, nullptr);
    }
    return *this;
}

Tx::~Tx() { (void)Rollback(); }

Error Tx::Commit() {
    if (pg_) {
        if (Error err = pg_->Script("COMMIT")) return err;  // still open: the destructor rolls back
        pg_ = nullptr;
        return {};
    }
    if (!db_) return MakeError("database transaction used after it ended");
    if (Error err = execPlain(db_, "COMMIT")) return err;  // still open: the destructor rolls back
    db_ = nullptr;
    return {};
}

Error Tx::Rollback() {
    if (pg::Conn* c = std::exchange(pg_, nullptr)) return c->InTransaction() ? c->Script("ROLLBACK") : Error{};
    if (!db_) return {};
    sqlite3* db = db_;
    db_ = nullptr;
    // After a failed COMMIT SQLite may already have ended the transaction.
    if (sqlite3_get_autocommit(db)) return {};
    return execPlain(db, "ROLLBACK");
}

// ---- Db ----

void Db::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Db::Db() = default;
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        Db gone(std::move(*this));
        db_ = std::move(o.db_);
        pg_ = std::move(o.pg_);
    }
    return *this;
}
Db::Db(sqlite3* db) : db_(db) {}
Db::Db(std::unique_ptr<pg::Conn> db) : pg_(std::move(db)) {}

Db::~Db() {
    if (!pg_) return;
    Shared& sh = shared();
    const bool keep = pg_->Ok() && !pg_->InTransaction() && sharedOn.load();
    std::unique_ptr<pg::Conn> closing;  // closed outside the lock
    {
        LockGuard lk(sh.mu);
        if (keep && sh.idle.size() < kSharedIdle) {
            sh.idle.push_back(std::move(pg_));
        } else {
            closing = std::move(pg_);
            if (sh.open > 0) --sh.open;
        }
    }
    sh.freed.notify_one();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
    if (pg_) {
        auto st = pg_->Prepare(sql);
        if (!st.ok()) return st.error();
        return Stmt(std::make_unique<pg::Stmt>(std::move(st).value()));
    }
    if (!db_) return MakeError("database handle used after it was closed");
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return errorOf(db_.get());
    }
    if (!s) return MakeError("empty SQL statement");
    return Stmt(db_.get(), s);
}

Result<Tx> Db::Begin() {
    if (pg_) {
        if (Error err = pg_->Script("BEGIN")) return err;
        return Tx(pg_.get());
    }
    if (!db_) return MakeError("database handle used after it was closed");
    if (Error err = execPlain(db_.get(), "BEGIN")) return err;
    return Tx(db_.get());
}

void UseSharedDatabase(std::string conninfo) {
    std::vector<std::unique_ptr<pg::Conn>> old;  // closed outside the lock
    {
        Shared& sh = shared();
        LockGuard lk(sh.mu);
        sharedOn.store(!conninfo.empty());
        sh.conninfo = std::move(conninfo);
        old.swap(sh.idle);
        sh.open -= std::min(sh.open, old.size());
    }
    sourceGeneration.fetch_add(1);
    Handles().Clear();
}

bool SharedDatabase() { return sharedOn.load(std::memory_order_relaxed); }

void SetSharedLimitsForTest(size_t maxOpen, std::chrono::milliseconds wait) {
    Shared& sh = shared();
    LockGuard lk(sh.mu);
    sh.maxOpen = maxOpen ? maxOpen : kSharedMaxOpen;
    sh.wait = maxOpen ? wait : kSharedWait;
}

std::string SharedDatabaseConninfo() {
    Shared& sh = shared();
    LockGuard lk(sh.mu);
    return sh.conninfo;
}

Result<Db> OpenDB(OpenMode mode) {
    if (SharedDatabase()) {
        // An idle connection the server has not closed, or a new one while
        // fewer than the most are open, or wait for one of those.
        Shared& sh = shared();
        std::string conninfo;
        {
            UniqueLock lk(sh.mu);
            const auto deadline = std::chrono::steady_clock::now() + sh.wait;
            for (;;) {
                while (!sh.idle.empty()) {
                    std::unique_ptr<pg::Conn> c = std::move(sh.idle.back());
                    sh.idle.pop_back();
                    lk.unlock();
                    if (c->StillOpen()) return Db(std::move(c));
                    c.reset();
                    lk.lock();
                    --sh.open;
                }
                if (sh.open < sh.maxOpen) {
                    ++sh.open;
                    conninfo = sh.conninfo;
                    break;
                }
                if (sh.freed.wait_until(lk.native(), deadline) == std::cv_status::timeout && sh.idle.empty() &&
                    sh.open >= sh.maxOpen)
                    return MakeError("no free connection to the shared database: all " + std::to_string(sh.maxOpen) +
                                     " are in use");
            }
        }
        auto c = pg::Conn::Open(conninfo);
        if (!c.ok()) {
            {
                LockGuard lk(sh.mu);
                --sh.open;
            }
            sh.freed.notify_one();
            return c.error();
        }
        return Db(std::make_unique<pg::Conn>(std::move(c).value()));
    }
    // SQLite's allocation statistics take one process-wide lock on every
    // allocation, which every thread holding a handle then contends for;
    // nothing reads them. Only possible before SQLite starts up.
    static const bool noMemStats = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)noMemStats;
    const std::string path = DataSource();
    sqlite3* raw = nullptr;
    // Without the batching layer the writer is still correct, only slower.
    const char* vfs = mode == OpenMode::kBatchWriter ? WalBatchVfs() : nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs);
    Db db(raw);  // closed on every path from here, even when the open failed
    if (rc != SQLITE_OK) return MakeError(Errc::Unavailable, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (sqlite3_busy_handler(raw, waitForLock, nullptr) != SQLITE_OK) return MakeError(sqlite3_errmsg(raw));
    if (mode == OpenMode::kBatchWriter) {
        if (Error err = execPlain(raw, "PRAGMA synchronous=FULL")) return err;
    }
    return db;
}

NoLockWait::NoLockWait() : prev_(noLockWait) { noLockWait = true; }

NoLockWait::~NoLockWait() { noLockWait = prev_; }

// ---- DbPool ----

struct DbPool::Handle {
    Db db;
    uint64_t generation = 0;
    // Few statements per handle: a short list searched by text.
    std::vector<std::pair<std::string, Stmt>> stmts;
    bool failed = false;

    // Remembered answers and what confirms them.
    std::unordered_map<std::string, bool, StringHash, std::equal_to<>> answers;
    bool walProbed = false;  // walIndex looked for
    const volatile unsigned char* walIndex = nullptr;
    WalHeader seen{};  // header when answers were last confirmed
    bool seenValid = false;
    int64_t changes = -1;    // local_change's count then
    int64_t schema = -1;     // the schema version then
    bool watched = false;    // the triggers were all there at that schema
    bool confirmed = false;  // answers confirmed during this lease

    void forget() {
        answers.clear();
        seenValid = false;
    }
};

DbPool::DbPool(size_t maxIdle) : maxIdle_(maxIdle) {}

DbPool::~DbPool() { Clear(); }

DbPool::Lease::Lease() = default;

DbPool::Lease::Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), h_(std::move(o.h_)) {}

DbPool::Lease::Lease(DbPool* pool, std::unique_ptr<Handle> h) : pool_(pool), h_(std::move(h)) {}

DbPool::Lease& DbPool::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::exchange(o.pool_, nullptr);
        h_ = std::move(o.h_);
    }
    return *this;
}

DbPool::Lease::~Lease() { release(); }

void DbPool::Lease::release() {
    if (!h_) return;
    // Nothing stays stepped or bound: no read transaction outlives the lease.
    for (auto& [sql, st] : h_->stmts) st.Reset();
    h_->confirmed = false;
    DbPool* pool = std::exchange(pool_, nullptr);
    if (pool) pool->giveBack(std::move(h_));
    h_.reset();
}

Result<Stmt*> DbPool::Lease::Prepared(std::string_view sql) {
    if (!h_) return MakeError("database handle used after it was closed");
    for (auto& [text, st] : h_->stmts) {
        if (text == sql) {
            st.Reset();
            return &st;
        }
    }
    auto st = h_->db.Prepare(sql);
    if (!st.ok()) return st.error();
    h_->stmts.emplace_back(std::string(sql), std::move(st.value()));
    return &h_->stmts.back().second;
}

void DbPool::Lease::Discard() {
    if (!h_) return;
    h_->failed = true;
    h_->confirmed = false;
    h_->forget();
}

bool DbPool::Lease::confirm() {
    Handle& h = *h_;
    // Nothing tells cheaply what another node changed: every lookup queries.
    if (h.db.IsShared()) return false;
    if (!h.walProbed) {
        h.walProbed = true;
        auto st = Prepared("PRAGMA journal_mode");
        if (!st.ok()) return false;
        auto row = st.value()->QueryRow();
        if (row.ok() && row.value() && row.value()->Text(0) == "wal") h.walIndex = mapWalIndex(h.db.Raw());
    }
    if (!h.walIndex) return false;
    WalHeader now;
    if (!readWalHeader(h.walIndex, now)) return false;  // a commit is under way: query this time
    if (h.seenValid && now == h.seen) return true;      // nothing committed since
    // Something was committed (perhaps only stored messages): read what
    // tells whether it touched user, topic or the schema. It runs after
    // `now` was read, so it sees at least that much.
    h.seenValid = false;
    auto st = Prepared(kChangeCountSQL);
    if (!st.ok()) {
        h.forget();
        return false;
    }
    auto row = st.value()->QueryRow();
    if (!row.ok() || !row.value() || row.value()->IsNull(0)) {
        h.forget();
        return false;
    }
    const int64_t changes = row.value()->Int64(0);
    const int64_t schema = row.value()->Int64(1);
    if (schema != h.schema) {
        h.forget();
        auto tr = Prepared(kChangeTriggersSQL);
        if (!tr.ok()) return false;
        auto n = tr.value()->QueryRow();
        if (!n.ok()) return false;
        h.schema = schema;
        h.watched = n.value() && n.value()->Int64(0) == static_cast<int64_t>(std::size(kChangeTriggers));
        h.changes = -1;
    }
    if (!h.watched) return false;
    if (changes != h.changes) {
        h.forget();
        h.changes = changes;
    }
    h.seen = now;
    h.seenValid = true;
    return true;
}

std::optional<bool> DbPool::Lease::Remembered(std::string_view key) {
    if (!h_ || h_->failed) return std::nullopt;
    if (!h_->confirmed) {
        if (!confirm()) return std::nullopt;
        h_->confirmed = true;
    }
    auto it = h_->answers.find(key);
    if (it == h_->answers.end()) return std::nullopt;
    return it->second;
}

void DbPool::Lease::Remember(std::string_view key, bool answer) {
    if (!h_ || h_->failed || !h_->confirmed) return;
    if (h_->answers.size() >= kMaxRemembered) h_->answers.clear();
    h_->answers.emplace(std::string(key), answer);
}

Result<DbPool::Lease> DbPool::Get() {
    const uint64_t gen = sourceGeneration.load();
    while (auto idle = TryGet()) {
        // A connection to the shared database that its server closed (a
        // restart) is closed here rather than failing the caller's query.
        pg::Conn* c = idle->h_->db.SharedConn();
        if (!c || c->StillOpen()) return std::move(*idle);
        idle->Discard();
    }
    auto db = OpenDB();
    if (!db.ok()) return db.error();
    auto h = std::make_unique<Handle>();
    h->db = std::move(db.value());
    h->generation = gen;
    {
        LockGuard lk(mu_);
        ++opened_;
    }
    return Lease(this, std::move(h));
}

std::optional<DbPool::Lease> DbPool::TryGet() {
    const uint64_t gen = sourceGeneration.load();
    std::unique_ptr<Handle> h;
    std::vector<std::unique_ptr<Handle>> stale;  // closed outside the lock
    {
        LockGuard lk(mu_);
        while (!idle_.empty() && !h) {
            h = std::move(idle_.back());
            idle_.pop_back();
            if (h->generation != gen) stale.push_back(std::move(h));
        }
    }
    if (!h) return std::nullopt;
    return Lease(this, std::move(h));
}

void DbPool::giveBack(std::unique_ptr<Handle> h) {
    if (!h->failed && h->generation == sourceGeneration.load()) {
        LockGuard lk(mu_);
        if (idle_.size() < maxIdle_) {
            idle_.push_back(std::move(h));
            return;
        }
    }
    // Closed here, outside the lock.
}

void DbPool::Clear() {
    std::vector<std::unique_ptr<Handle>> old;
    {
        LockGuard lk(mu_);
        old.swap(idle_);
    }
}

DbPool::Stats DbPool::stats() const {
    LockGuard lk(mu_);
    Stats s{opened_, idle_.size(), 0};
    for (const auto& h : idle_) s.remembered = std::max(s.remembered, h->answers.size());
    return s;
}

DbPool& Handles() {
    static DbPool* pool = new DbPool(kSharedPoolIdle);  // never destroyed: used until the process ends
    return *pool;
}

}  // namespace quro::util
