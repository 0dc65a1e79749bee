// PostgreSQL through libpq, with the statements, bindings and rows of the
// SQLite layer (sqlite.hpp), for a database shared by several broker nodes.
//
// Statements are written once, in the SQL this program runs on SQLite, and
// Translate gives PostgreSQL's form of them. Each statement is prepared on
// the server once per handle; the server's inferred parameter types decide
// how a value is sent (bytes to a bytea parameter as they are, everything
// else as text), and rows come back as text, bytea decoded to its bytes.
// As on SQLite, a query is run to its end in one call and its rows are
// copies, so no statement is left part-way through its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"
#include "util/sqlite.hpp"

struct pg_conn;

namespace quro::util::pg {

// PostgreSQL's form of a statement written for SQLite: parameters ? numbered
// $1..$n in order; the table user quoted (a reserved word there); ifnull as
// coalesce; LIKE as ILIKE (SQLite's LIKE ignores the case of ASCII letters);
// "insert or ignore" as "insert ... on conflict do nothing"; BEGIN IMMEDIATE
// as BEGIN; an insert into user, topic or project returns the ids, which
// give the last inserted id. Text in quotes is left as it is.
std::string Translate(std::string_view sql);

class Conn;

class Stmt : public BindsAll<Stmt> {
public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // As util::Stmt: values for the 1-based parameter `idx`. Text is sent
    // with its exact bytes, to a bytea parameter too; an empty text is ''
    // and never NULL.
    Error Bind(int idx, int64_t v);
    Error Bind(int idx, std::string_view v);
    Error Bind(int idx, Blob v);
    Error BindNull(int idx);
    Error BindView(int idx, std::string_view v) { return Bind(idx, v); }

    Result<Rows> Query();
    Result<std::optional<Row>> QueryRow();
    Result<ExecResult> Exec();
    // Clears the bindings (every parameter NULL again).
    void Reset();

    explicit operator bool() const { return conn_ != nullptr; }

private:
    friend class Conn;
    struct Param {
        std::optional<std::string> value;  // none: NULL
        bool binary = false;
    };
    // The parameter at `idx`, made NULL; none past the last.
    Param* slot(int idx);
    Error slotError() const;
    // Runs with the bindings; the result's rows, or its error.
    Result<Rows> run(ExecResult* exec);

    pg_conn* conn_ = nullptr;  // owned by the Conn the statement came from
    std::string name_;
    bool returnsIds_ = false;
    std::vector<unsigned> types_;  // the server's parameter types
    std::vector<Param> params_;
};

// One open connection, closed when it goes out of scope. Statements must
// not outlive it.
class Conn : public RunsStatements<Conn> {
public:
    Conn() = default;
    Conn(Conn&&) noexcept = default;
    Conn& operator=(Conn&&) noexcept = default;

    // Connects with a libpq connection string ("host=... dbname=..." or a
    // postgresql:// URI).
    static Result<Conn> Open(const std::string& conninfo);

    // Translates and prepares `sql`.
    Result<Stmt> Prepare(std::string_view sql);

    // Runs statements without parameters or rows, as they are (no
    // translation): schema and transaction control.
    Error Script(const std::string& sql);

    // Whether the connection still works (false after the server went away:
    // the caller opens a new one).
    bool Ok() const;
    // For an idle connection: Ok, and nothing has come from the server
    // meanwhile. False for one the server has closed (a restart), which a
    // pool then drops instead of lending.
    bool StillOpen();
    // Whether a transaction is open (or failed and not yet rolled back).
    bool InTransaction() const;

    explicit operator bool() const { return conn_ != nullptr; }

private:
    struct Closer {
        void operator()(pg_conn* c) const;
    };
    std::unique_ptr<pg_conn, Closer> conn_;
    uint64_t nextStmt_ = 0;
};

// Creates, when missing, the tables (user, topic, message, project), the
// message indexes the API's queries use and table message_count with the
// triggers that keep it, as on SQLite: payloads are bytea, ids identity
// columns, and the counts are kept per statement (a batch of rows adds once
// per user and topic).
Error InitTables(Conn& db);

}  // namespace quro::util::pg
