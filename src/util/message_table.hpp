// What keeps the message table usable at millions of rows: the indexes behind
// the messages API, the per-user and per-topic row counts it reports as
// "total", and the optional removal of old rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace quro::util {

// The number of a user's rows, and of a user's rows on one topic, in table
// message: the same answers as "select count(*) from message where username
// = ?" and "... and topic_name = ?" for every text, number or NULL bound,
// without reading the user's rows. They read table message_count, which
// triggers on table message keep current for every writer of the file (this
// process, the sqlite3 command line, ...).
inline constexpr std::string_view kCountMessagesOfUser =
    "select ifnull(sum(n),0) as nums from message_count where username = ?";
inline constexpr std::string_view kCountMessagesOfUserTopic =
    "select ifnull(sum(n),0) as nums from message_count where username = ? and topic_name = ?";

// What the insert trigger adds to the counts, for a writer that inserts many
// rows with triggers off and counts them itself, in the same transaction:
// parameters user name, topic and the number of rows. The same conflict
// target and NULL rule as the trigger.
inline constexpr std::string_view kAddMessageCount =
    "insert into message_count(username,topic_name,n) values(?,ifnull(?,x''),?) "
    "on conflict(username,topic_name) do update set n=n+excluded.n";

// Whether the triggers on tables message and message_count are exactly the
// three that keep the counts: then a writer may turn triggers off for its
// inserts and add kAddMessageCount itself. Any other trigger there (one of a
// user's own) or a missing one: false.
Result<bool> onlyCountTriggers(Db& db);

// Creates what is missing: the indexes (username,id,timestamp) and
// (username,topic_name,id,timestamp) of table message, table message_count
// and its triggers. When the triggers are not all there, the counts are rebuilt from
// table message in the same transaction that creates them.
Error initMessageTable(Db& db);

// Deletes the rows of table message whose timestamp is below `before`, at
// most `batch` rows per transaction, pausing `pause` between transactions so
// that other writers get their turn; stops early when `stop` says so. Gives
// the number of rows deleted, or the first error.
Result<int64_t> deleteMessagesBefore(int64_t before, int64_t batch, std::chrono::milliseconds pause,
                                     const std::function<bool()>& stop = {});

// The background removal of rows older than `days` days (storeRetentionDays).
struct RetentionOptions {
    int64_t days = 0;
    int64_t batch = 500;
    std::chrono::milliseconds pause{20};
    std::chrono::milliseconds interval{std::chrono::minutes(10)};  // between passes
    std::function<int64_t()> now;                                  // Unix seconds; the system clock when empty
};

class Retention;

// With days > 0: creates the index on message(timestamp) that finds old rows
// (an error if that fails) and starts a thread that runs
// deleteMessagesBefore(now - days x 86400) at once and then every
// `interval`, logging what it deleted. With days <= 0 it does nothing and
// gives none. The thread ends when the returned object is destroyed.
Result<std::unique_ptr<Retention>> StartRetention(RetentionOptions opts);

class Retention {
public:
    explicit Retention(RetentionOptions opts);
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;
    // Passes completed so far.
    uint64_t passes() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace quro::util
