#include "plugin/bridge/local_mq.hpp"

#include <future>

#include "logger/logger.hpp"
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

Result<bool> TopicRegistered(const std::string& topic) {
    auto db = util::OpenDB();
    if (!db.ok()) {
        bridgeLog().Error("SQLite连接错误", {lg::Err(db.error().text())});
        return db.error();
    }
    auto row = db->QueryRow("select name from topic where name = ? limit 1", topic);
    if (!row.ok()) return row.error();
    return row.value() && !row.value()->Text(0).empty();
}

std::shared_ptr<local> InitLocal() {
    {
        auto db = util::OpenDB();
        if (!db.ok()) bridgeLog().Fatal("SQLite连接错误", {lg::Err(db.error().text())});
    }
    return std::make_shared<local>();
}

std::shared_ptr<MQ> NewBridgeMQ(std::string_view name) {
    if (name == "local") return InitLocal();
    return nullptr;
}

local::local() : writer_(std::make_shared<StoreWriter>(std::make_unique<SqliteMessageStore>())) {}

local::local(std::shared_ptr<StoreWriter> writer) : writer_(std::move(writer)) {}

PublishResult local::PublishAsync(const Element& e, Committed committed) {
    if (e.Action != kPublish) return {false, {}};
    auto registered = TopicRegistered(e.Topic);
    if (!registered.ok()) return {false, registered.error()};
    if (!registered.value()) return {false, {}};
    if (!writer_->Append(StoredRow{e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp}, std::move(committed)))
        return {false, MakeError("store writer stopped")};
    return {true, {}, true};
}

PublishResult local::Publish(const Element& e) {
    std::promise<void> done;
    auto r = PublishAsync(e, [&done] { done.set_value(); });
    if (r.pending) done.get_future().wait();
    r.pending = false;
    return r;
}

}  // namespace quro::plugin::bridge
