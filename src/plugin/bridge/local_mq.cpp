#include "plugin/bridge/local_mq.hpp"

#include "logger/logger.hpp"
#include "util/sqlite.hpp"

namespace quro::plugin::bridge {
namespace {

namespace lg = quro::logger;

const lg::Logger& bridgeLog() {
    static const lg::Logger log = lg::Get().Named("bridge");
    return log;
}

}  // namespace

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

PublishResult local::Publish(const Element& e) {
    auto db = util::OpenDB();
    if (!db.ok()) {
        bridgeLog().Error("SQLite连接错误", {lg::Err(db.error().text())});
        return {false, db.error()};
    }
    if (e.Action != kPublish) return {false, {}};

    // Is the topic registered (by anyone)? The query has ended, and its read
    // lock is gone, before the insert asks for the write lock.
    {
        auto row = db->QueryRow("select name from topic where name = ? limit 1", e.Topic);
        if (!row.ok()) return {false, row.error()};
        if (!row.value() || row.value()->Text(0).empty()) return {false, {}};
    }

    auto st = db->Prepare("insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)");
    if (!st.ok()) return {false, st.error()};
    if (Error err = st->BindAll(e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp)) return {false, err};
    auto r = st->Exec();
    if (!r.ok()) return {false, r.error()};
    return {true, {}};
}

}  // namespace quro::plugin::bridge
