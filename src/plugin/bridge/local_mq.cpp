/*
 * Decides whether a publication's topic is registered and, if it is, queues its row on the store
 * writer. The waiting path does both in one call: PublishAsync looks the topic up, then appends.
 * The path that must not wait is split: StoresNow answers first, and PublishAsyncNow then queues
 * without a second lookup. Both paths go through lookUp and so use the same kind of remembered
 * answers.
 */
#include "plugin/bridge/local_mq.hpp"

#include <future>

#include "logger/logger.hpp"
#include "plugin/bridge/pg_store.hpp"
#include "plugin/bridge/sqlite_store.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::bridge {
namespace {

namespace lg = quro::logger;

const lg::Logger& bridgeLog() {
    static const lg::Logger log = lg::Get().Named("bridge");
    return log;
}

}  // namespace

namespace {

// Remembered per topic: "t" and the topic.
std::string registeredKey(const std::string& topic) {
    std::string key;
    key.reserve(1 + topic.size());
    key.append("t").append(topic);
    return key;
}

// Yes and no are both remembered, so a repeated unregistered topic skips the query too. An error
// returns before Remember and leaves no answer behind.
Result<bool> lookUp(util::DbPool::Lease& db, const std::string& topic) {
    const std::string key = registeredKey(topic);
    if (auto known = db.Remembered(key)) return *known;
    auto st = db.Prepared("select name from topic where name = ? limit 1");
    if (!st.ok()) return st.error();
    if (Error err = st.value()->BindAll(topic)) return err;
    auto row = st.value()->QueryRow();  // reset as it returns: no read transaction is kept
    if (!row.ok()) return row.error();
    // A row whose name is empty counts as not registered, so the empty topic never matches.
    const bool registered = row.value() && !row.value()->Text(0).empty();
    db.Remember(key, registered);
    return registered;
}

}  // namespace

Result<bool> TopicRegistered(const std::string& topic) {
    auto db = util::Handles().Get();
    if (!db.ok()) {
        bridgeLog().Error("SQLite连接错误", {lg::Err(db.error().text())});
        return db.error();
    }
    auto registered = lookUp(db.value(), topic);
    // A failed handle is closed and the next call opens a fresh one.
    if (!registered.ok()) db->Discard();
    return registered;
}

std::optional<bool> TopicRegisteredNow(const std::string& topic) {
    return util::AnswerNow([&](util::DbPool::Lease& db) { return lookUp(db, topic); });
}

util::Started<std::shared_ptr<LocalMQ>> InitLocal() {
    util::Started<std::shared_ptr<LocalMQ>> out;
    {
        // Opened only to see that it can be; the handle is gone at the end of this block, before
        // the store is made.
        auto db = util::OpenDB();
        if (!db.ok()) {
            out.failure = util::StartFailure{"bridge", "SQLite连接错误", db.error().text()};
            return out;
        }
    }
    out.value = std::make_shared<LocalMQ>();
    return out;
}

util::Started<std::shared_ptr<MQ>> NewBridgeMQ(std::string_view name) {
    util::Started<std::shared_ptr<MQ>> out;
    // Neither value nor failure is set here, which lets the caller tell an unknown name from a
    // store that failed to start.
    if (name != "local") return out;
    auto made = InitLocal();
    out.value = std::move(made.value);
    out.failure = std::move(made.failure);
    return out;
}

namespace {

// The shared database's store when one is in use, the file's otherwise.
std::unique_ptr<MessageStore> defaultStore() {
    if (util::SharedDatabase()) return std::make_unique<PgMessageStore>(util::SharedDatabaseConninfo());
    return std::make_unique<SqliteMessageStore>();
}

}  // namespace

LocalMQ::LocalMQ() : writer_(std::make_shared<StoreWriter>(defaultStore())) {}

LocalMQ::LocalMQ(std::shared_ptr<StoreWriter> writer) : writer_(std::move(writer)) {}

PublishResult LocalMQ::PublishAsync(const Element& e, Committed committed) {
    if (e.Action != kPublish) return {false, {}};
    auto registered = TopicRegistered(e.Topic);
    if (!registered.ok()) return {false, registered.error()};
    if (!registered.value()) return {false, {}};
    // The row owns its strings, so e need not outlive the call although the commit comes later.
    if (!writer_->Append(StoredRow{e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp}, std::move(committed)))
        return {false, MakeError("store writer stopped")};
    return {true, {}, true};
}

// No means nothing to store, even when the queue is full; none means the caller has to take the
// waiting path.
std::optional<bool> LocalMQ::StoresNow(const std::string& topic) {
    auto registered = TopicRegisteredNow(topic);
    if (!registered || !*registered) return registered;
    if (!writer_->HasRoom()) return std::nullopt;
    return true;
}

// Checks neither the action nor the topic, so call it only for a publish element whose topic
// StoresNow has just answered with true.
PublishResult LocalMQ::PublishAsyncNow(const Element& e, Committed committed) {
    if (!writer_->AppendNow(StoredRow{e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp}, std::move(committed)))
        return {false, MakeError("store writer stopped")};
    return {true, {}, true};
}

PublishResult LocalMQ::Publish(const Element& e) {
    std::promise<void> done;
    auto r = PublishAsync(e, [&done] { done.set_value(); });
    // Without pending no completion was queued, and waiting would never end. For the same reason a
    // completion must not call Publish: it would block the one thread that runs completions.
    if (r.pending) done.get_future().wait();
    r.pending = false;
    return r;
}

}  // namespace quro::plugin::bridge
