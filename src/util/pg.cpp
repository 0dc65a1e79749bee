/*
 * Runs SQL written for SQLite on a PostgreSQL server through libpq. Conn::Prepare passes the text
 * through Translate, prepares it under a name of its own and asks the server for the parameter
 * types; the Bind calls use these to choose how a value is sent, and Stmt::run sends the bindings
 * and copies the result into rows. A Stmt borrows the connection's raw pointer, so it must be
 * destroyed before the connection closes. Script bypasses translation and preparation; InitTables
 * uses it to create the schema in one transaction.
 */
#include "util/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

namespace quro::util::pg {
namespace {

// The server's type id for bytea. It is compared in both directions: with the parameter types when
// binding, and with the column types when reading a result.
constexpr Oid kByteaOid = 17;

// The tables whose inserts give back their new ids (not message: the store
// writer inserts many rows at once and needs none of theirs).
constexpr std::array<std::string_view, 3> kIdTables = {"user", "topic", "project"};

// The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can be.
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Compares without regard to ASCII case. The sizes are compared first because this form of
// std::equal reads as many characters from b as a has.
bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The error text of a result, or of the connection when there is none,
// without libpq's trailing newline.
Error errorOf(PGconn* c, const PGresult* r) {
    // A null result means libpq could not produce one at all; the reason is then on the
    // connection.
    std::string text = r ? PQresultErrorMessage(r) : "";
    if (text.empty() && c) text = PQerrorMessage(c);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // An Error's text ends up in logs and answers, so it is not left empty.
    if (text.empty()) text = "database error";
    // A connection that broke is the server out of reach, not a bad statement.
    if (c && PQstatus(c) == CONNECTION_BAD) return MakeError(Errc::Unavailable, std::move(text));
    // Without a code this becomes Errc::Failed: the statement went wrong while the connection
    // still stands.
    return MakeError(std::move(text));
}

// Lets a unique_ptr free a result with PQclear, so that each early return below releases it.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// The value of one hex digit in either case, or -1 for another character, which the caller must
// check before combining digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bytea value in the server's text output ("\x" and hex digits).
std::optional<std::string> decodeBytea(std::string_view t) {
    // The prefix takes two characters and each byte two more, so a well-formed value has an even
    // length. "\x" alone passes and gives an empty string, which differs from the nullopt of
    // malformed text.
    if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve((t.size() - 2) / 2);
    for (size_t i = 2; i < t.size(); i += 2) {
        const int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "\x4869" gives 4<<4|8 = 0x48 and 6<<4|9 = 0x69, the
        // text "Hi".
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

}  // namespace

// Works in one pass that copies quoted parts, symbols and words to the output and remembers the
// last two words for context. Clauses that belong at the end are noted as flags and appended last.
// For example "insert or ignore into topic(name) values(?);" becomes "insert into topic(name)
// values($1) on conflict do nothing returning id".
std::string Translate(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 32);
    int param = 0;
    bool ignore = false;           // "insert or ignore": conflicts do nothing
    bool idInsert = false;         // an insert into a table with an id column
    std::string_view prev, prev2;  // the last two words
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // A quoted text or name, as it is ('' and "" inside are doubled quotes).
            size_t j = i + 1;
            for (; j < sql.size(); ++j) {
                if (sql[j] != c) continue;
                // A doubled quote stays inside the text: in 'it''s' the scan steps over both
                // middle quotes and stops at the last one.
                if (j + 1 < sql.size() && sql[j + 1] == c) {
                    ++j;
                    continue;
                }
                break;
            }
            // Takes in the closing quote. Without one, j is already at the end, and the min keeps
            // it from going past.
            j = std::min(j + 1, sql.size());
            out.append(sql.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '?') {
            out += '$';
            // Counted up before use, so the first parameter is $1, matching the 1-based index of
            // Bind. A question mark within quotes never gets here and is not counted.
            out += std::to_string(++param);
            ++i;
            continue;
        }
        // Symbols and spaces do not touch prev and prev2, so the words around them still count as
        // neighbours.
        if (!wordChar(c)) {
            out += c;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < sql.size() && wordChar(sql[j])) ++j;
        // A view into sql, not a copy; prev and prev2 stay valid for the whole loop because sql
        // does not change.
        const std::string_view word = sql.substr(i, j - i);
        i = j;
        if (sameWord(prev, "insert") && sameWord(word, "or")) {
            // "insert or ignore into": the conflict clause goes at the end.
            size_t k = i;
            while (k < sql.size() && sql[k] == ' ') ++k;
            size_t e = k;
            while (e < sql.size() && wordChar(sql[e])) ++e;
            // Any other word after "or" falls through, and "or" is then copied like an ordinary
            // word.
            if (sameWord(sql.substr(k, e - k), "ignore")) {
                ignore = true;
                i = e;
                while (i < sql.size() && sql[i] == ' ') ++i;
                // Leaves prev at "insert", as if "or ignore" had not been there. The following
                // "into" then makes the pair "insert", "into" that the check for id tables looks
                // for.
                continue;
            }
        }
        if (sameWord(word, "immediate") && sameWord(prev, "begin")) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            // Drops the word together with the spaces already written before it, so "begin
            // immediate" becomes "begin".
            continue;
        }
        if (sameWord(prev, "into") && sameWord(prev2, "insert"))
            idInsert =
                std::any_of(kIdTables.begin(), kIdTables.end(), [&](std::string_view t) { return sameWord(word, t); });
        // Whole words are compared, so "username" is not affected by the rule for "user".
        if (sameWord(word, "user"))
            out += "\"user\"";
        else if (sameWord(word, "ifnull"))
            out += "coalesce";
        else if (sameWord(word, "like"))
            out += "ilike";
        else
            out.append(word);
        // The words are remembered as they stood in the input, not as rewritten, since the checks
        // above look for the SQLite spelling.
        prev2 = prev;
        prev = word;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    // The order is fixed by PostgreSQL's grammar: the conflict clause comes before returning.
    // Trailing semicolons were removed above because either clause would otherwise fall outside
    // the statement.
    if (ignore) out += " on conflict do nothing";
    if (idInsert) out += " returning id";
    return out;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      name_(std::move(o.name_)),
      returnsIds_(o.returnsIds_),
      types_(std::move(o.types_)),
      params_(std::move(o.params_)) {}

// The old statement moves into a local whose destructor deallocates it on the server at the end of
// the block. Without the self check, assigning a statement to itself would deallocate it and leave
// it empty.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        Stmt gone(std::move(*this));  // deallocated when it goes
        conn_ = std::exchange(o.conn_, nullptr);
        name_ = std::move(o.name_);
        returnsIds_ = o.returnsIds_;
        types_ = std::move(o.types_);
        params_ = std::move(o.params_);
    }
    return *this;
}

Stmt::~Stmt() {
    // A moved-from statement has a null conn_, so a server statement is deallocated by just one
    // owner.
    if (!conn_ || name_.empty()) return;
    // The server keeps a prepared statement until the session ends.
    const std::string sql = "DEALLOCATE " + name_;
    // The outcome is not examined, since a destructor has nobody to report it to; the result must
    // still be freed.
    PQclear(PQexec(conn_, sql.c_str()));
}

// The shared first step of the binding calls. It gives null for an empty statement or an index
// outside 1..n, and slotError then tells the two apart.
Stmt::Param* Stmt::slot(int idx) {
    if (!conn_ || idx < 1 || static_cast<size_t>(idx) > params_.size()) return nullptr;
    Param& p = params_[static_cast<size_t>(idx - 1)];
    // Clearing first removes the earlier value and its binary flag, so a Bind that then fails
    // leaves the parameter NULL rather than holding the previous value.
    p = {};
    return &p;
}

Error Stmt::slotError() const {
    return MakeError(conn_ ? "column index out of range" : "database statement used after it was closed");
}

Error Stmt::Bind(int idx, int64_t v) {
    Param* p = slot(idx);
    if (!p) return slotError();
    // Sent as decimal text, which the server reads as the type it inferred for the parameter.
    p->value = std::to_string(v);
    return {};
}

Error Stmt::Bind(int idx, std::string_view v) {
    Param* p = slot(idx);
    if (!p) return slotError();
    // Bytes for a bytea parameter go as they are (binary format). Text goes
    // as a C string, which would end at a NUL: refused here rather than cut
    // short (the server takes no NUL in text either).
    p->binary = types_[static_cast<size_t>(idx - 1)] == kByteaOid;
    if (!p->binary && v.find('\0') != std::string_view::npos)
        return MakeError("text with a NUL byte cannot be stored in a text column");
    p->value = std::string(v);
    return {};
}

// The parameter's type decides the format, not this overload: a Blob bound to a text parameter
// goes as text and is refused if it holds a NUL.
Error Stmt::Bind(int idx, Blob v) { return Bind(idx, v.bytes); }

// Needs no further step, since slot has already made the parameter NULL.
Error Stmt::BindNull(int idx) { return slot(idx) ? Error{} : slotError(); }

void Stmt::Reset() {
    // Keeps the number of parameters and the prepared statement, so it can be bound and run again.
    for (Param& p : params_) p = {};
}

// Serves both kinds of call: a null exec asks for the rows, otherwise the counts are written to it
// and rows are copied just when they carry new ids.
Result<Rows> Stmt::run(ExecResult* exec) {
    if (!conn_) return MakeError("database statement used after it was closed");
    std::vector<const char*> values(params_.size());
    std::vector<int> lengths(params_.size()), formats(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        // The pointers refer to the strings in params_, which must stay unchanged until the call
        // returns. A null pointer means NULL to libpq, while an empty string still has a non-null
        // pointer and arrives as ''.
        values[i] = p.value ? p.value->data() : nullptr;
        // libpq uses the length for binary values and ignores it for text, which ends at its NUL.
        lengths[i] = p.value ? static_cast<int>(p.value->size()) : 0;
        formats[i] = p.binary ? 1 : 0;
    }
    // The final 0 asks for results in text format, which the bytea decoding below relies on.
    ResultPtr r(PQexecPrepared(conn_, name_.c_str(), static_cast<int>(params_.size()), values.data(), lengths.data(),
                               formats.data(), 0));
    // No result at all counts as a fatal error, so errorOf falls back to the connection's message.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return errorOf(conn_, r.get());
    Rows rows;
    const int n = PQntuples(r.get()), cols = PQnfields(r.get());
    if (!exec || returnsIds_) rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n && (!exec || returnsIds_); ++i) {
        Row& row = rows.emplace_back();
        row.texts_.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(r.get(), i, c)) {
                // An empty optional keeps NULL distinct from an empty text.
                row.texts_.emplace_back();
                continue;
            }
            std::string_view t(PQgetvalue(r.get(), i, c), static_cast<size_t>(PQgetlength(r.get(), i, c)));
            if (PQftype(r.get(), c) == kByteaOid) {
                auto bytes = decodeBytea(t);
                if (!bytes) return MakeError("unexpected bytea text from the database");
                row.texts_.emplace_back(std::move(*bytes));
            } else {
                row.texts_.emplace_back(std::string(t));
            }
        }
    }
    if (exec) {
        const char* affected = PQcmdTuples(r.get());
        // PQcmdTuples gives an empty string for commands that have no row count, which stoll would
        // throw on.
        exec->rowsAffected = affected && *affected ? std::stoll(affected) : 0;
        // The id is the first column, and the last row holds the last one returned. An insert
        // skipped by "on conflict do nothing" returns no row, so lastInsertId is left as it was.
        if (returnsIds_ && !rows.empty()) exec->lastInsertId = rows.back().Int64(0);
    }
    return rows;
}

Result<Rows> Stmt::Query() { return run(nullptr); }

// The whole result is fetched and all but the first row dropped, so a query that matches many rows
// should carry its own limit. No row gives an empty optional, not an error.
Result<std::optional<Row>> Stmt::QueryRow() {
    auto rows = Query();
    if (!rows.ok()) return rows.error();
    std::optional<Row> out;
    if (!rows->empty()) out = std::move(rows->front());
    return out;
}

Result<ExecResult> Stmt::Exec() {
    ExecResult out;
    auto rows = run(&out);
    if (!rows.ok()) return rows.error();
    return out;
}

// ---- Conn ----

void Conn::Closer::operator()(pg_conn* c) const { PQfinish(c); }

Result<Conn> Conn::Open(const std::string& conninfo) {
    Conn c;
    // Owned at once, because libpq requires a failed connection to be closed too; the error
    // returns below do that through Closer.
    c.conn_.reset(PQconnectdb(conninfo.c_str()));
    if (!c.conn_) return MakeError("out of memory");
    if (PQstatus(c.conn_.get()) != CONNECTION_OK) return errorOf(c.conn_.get(), nullptr);
    // Notices (a table that "does not exist, skipping") are not errors.
    PQsetNoticeProcessor(
        c.conn_.get(), [](void*, const char*) {}, nullptr);
    // Text in and out as UTF-8, whatever the server's default.
    if (PQsetClientEncoding(c.conn_.get(), "UTF8") != 0) return errorOf(c.conn_.get(), nullptr);
    return c;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
    if (!conn_) return MakeError("database handle used after it was closed");
    Stmt st;
    const std::string text = Translate(sql);
    // The counter never goes back, so names stay unique within the connection, even after a failed
    // prepare. The letter is lower case because the destructor's DEALLOCATE leaves the name
    // unquoted, which PostgreSQL folds to lower case.
    st.name_ = "q" + std::to_string(++nextStmt_);
    // No parameter types are given, so the server infers them from the statement; the describe
    // below reads them back.
    ResultPtr r(PQprepare(conn_.get(), st.name_.c_str(), text.c_str(), 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return errorOf(conn_.get(), r.get());
    st.conn_ = conn_.get();  // from here on the destructor deallocates it
    ResultPtr d(PQdescribePrepared(conn_.get(), st.name_.c_str()));
    if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK) return errorOf(conn_.get(), d.get());
    const int n = PQnparams(d.get());
    st.types_.resize(static_cast<size_t>(n));
    // Stored from 0, so the type of parameter idx is at idx - 1, in step with params_.
    for (int i = 0; i < n; ++i) st.types_[static_cast<size_t>(i)] = PQparamtype(d.get(), i);
    st.params_.resize(static_cast<size_t>(n));
    // Read from the translated text, where Translate puts this clause last; run then knows that
    // the rows of an Exec carry ids.
    st.returnsIds_ = text.ends_with(" returning id");
    return st;
}

// PQexec accepts several statements separated by semicolons, stops at the first that fails and
// gives the result of the last one run.
Error Conn::Script(const std::string& sql) {
    if (!conn_) return MakeError("database handle used after it was closed");
    ResultPtr r(PQexec(conn_.get(), sql.c_str()));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return errorOf(conn_.get(), r.get());
    return {};
}

// Reads the state libpq last recorded, without asking the server. A connection closed while idle
// can still pass, which is why StillOpen also looks at the socket.
bool Conn::Ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Conn::StillOpen() {
    if (!Ok()) return false;
    // An idle connection expects nothing from the server: anything there
    // (the message of a server shutting down, or the end of the stream)
    // means it is gone.
    pollfd p{PQsocket(conn_.get()), POLLIN | POLLRDHUP, 0};
    // The zero timeout makes poll return at once, and 0 means that nothing is waiting. The
    // descriptor is checked separately because poll ignores a negative one and would report 0 for
    // it too.
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// Anything but idle counts, including the unknown state of a broken connection, so true does not
// prove that a rollback can still reach the server.
bool Conn::InTransaction() const { return conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE; }

}  // namespace quro::util::pg

namespace quro::util::pg {
namespace {

// clang-format off
constexpr const char* kTables =
    "create table if not exists \"user\"(id bigint generated by default as identity primary key,"
    " username text not null unique, password text);"
    "create table if not exists topic(id bigint generated by default as identity primary key,"
    " name text not null unique, username text, description text);"
    "create table if not exists message(id bigint generated by default as identity primary key,"
    " username text, device_id text, topic_name text, content bytea, timestamp bigint);"
    "create table if not exists project(id bigint generated by default as identity primary key,"
    " name text, username text, description text, cover text, content text, updated bigint, deployment text);"
    "create table if not exists token_generation(username text primary key, generation bigint not null);"
    "create table if not exists token_revoked(id text primary key, expires bigint not null);"
    "create index if not exists message_username_id_timestamp on message(username,id,timestamp);"
    "create index if not exists message_username_topic_id_timestamp on message(username,topic_name,id,timestamp);"
    "create table if not exists message_count(username text not null, topic_name text not null,"
    " n bigint not null, primary key(username,topic_name));";

// Counts kept per statement from its transition tables: one upsert per user
// and topic of the statement's rows, in key order (so that two nodes adding
// to the same keys at once wait for each other instead of deadlocking).
constexpr const char* kCountTriggers =
    "create or replace function message_count_add() returns trigger language plpgsql as $$ begin"
    " insert into message_count(username,topic_name,n)"
    "  select username, coalesce(topic_name,''), count(*) from new_rows where username is not null"
    "  group by 1,2 order by 1,2"
    " on conflict(username,topic_name) do update set n = message_count.n + excluded.n;"
    " return null; end $$;"
    "create or replace function message_count_remove() returns trigger language plpgsql as $$ begin"
    " with gone as (select username, coalesce(topic_name,'') as topic_name, count(*) as k from old_rows"
    "  where username is not null group by 1,2)"
    " update message_count c set n = c.n - gone.k from gone"
    "  where c.username = gone.username and c.topic_name = gone.topic_name;"
    " delete from message_count c using (select distinct username, coalesce(topic_name,'') as topic_name"
    "  from old_rows where username is not null) gone"
    "  where c.username = gone.username and c.topic_name = gone.topic_name and c.n <= 0;"
    " return null; end $$;"
    "create or replace function message_count_move() returns trigger language plpgsql as $$ begin"
    " with gone as (select username, coalesce(topic_name,'') as topic_name, count(*) as k from old_rows"
    "  where username is not null group by 1,2)"
    " update message_count c set n = c.n - gone.k from gone"
    "  where c.username = gone.username and c.topic_name = gone.topic_name;"
    " delete from message_count c where c.n <= 0 and (c.username, c.topic_name) in"
    "  (select username, coalesce(topic_name,'') from old_rows where username is not null);"
    " insert into message_count(username,topic_name,n)"
    "  select username, coalesce(topic_name,''), count(*) from new_rows where username is not null"
    "  group by 1,2 order by 1,2"
    " on conflict(username,topic_name) do update set n = message_count.n + excluded.n;"
    " return null; end $$;"
    "create or replace trigger message_count_insert after insert on message"
    " referencing new table as new_rows for each statement execute function message_count_add();"
    "create or replace trigger message_count_delete after delete on message"
    " referencing old table as old_rows for each statement execute function message_count_remove();"
    "create or replace trigger message_count_update after update on message"
    " referencing old table as old_rows new table as new_rows for each statement execute function message_count_move();";
// clang-format on

}  // namespace

// Can be run at each start, since the statements create what is missing or replace the functions
// and triggers. The advisory lock belongs to the transaction and is released by its commit or
// rollback. With the triggers in place, a statement that inserts three messages of one user and
// topic adds 3 to the count in one upsert.
Error InitTables(Conn& db) {
    // One transaction: a node that starts at the same time as another waits
    // for it instead of meeting half a schema.
    if (Error err = db.Script("begin; select pg_advisory_xact_lock(7305734263);" + std::string(kTables) +
                              kCountTriggers + "commit;")) {
        (void)db.Script("rollback");
        // The first error is returned, not that of the rollback, which is there to leave the
        // connection outside the failed transaction.
        return err;
    }
    return {};
}

}  // namespace quro::util::pg
