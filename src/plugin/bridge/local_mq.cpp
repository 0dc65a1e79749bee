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
    auto db = util::Handles().Get();
    if (!db.ok()) {
        bridgeLog().Error("SQLite连接错误", {lg::Err(db.error().text())});
        return {false, db.error()};
    }
    if (e.Action != kPublish) return {false, {}};
    // A failed handle is closed and the next call opens a fresh one.
    auto fail = [&db](Error err) -> PublishResult {
        db->Discard();
        return {false, std::move(err)};
    };

    // Is the topic registered (by anyone)? The statement is reset before the
    // insert so that no read transaction is held while waiting to write.
    {
        auto st = db->Prepared("select name from topic where name = ? limit 1");
        if (!st.ok()) return fail(st.error());
        if (Error err = st.value()->BindAll(e.Topic)) return fail(err);
        auto row = st.value()->Step();
        if (!row.ok()) return fail(row.error());
        const bool registered = row.value() && !st.value()->ColumnText(0).empty();
        st.value()->Reset();
        if (!registered) return {false, {}};
    }

    auto st = db->Prepared("insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)");
    if (!st.ok()) return fail(st.error());
    if (Error err = st.value()->BindAll(e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp)) return fail(err);
    auto r = st.value()->Exec();
    if (!r.ok()) return fail(r.error());
    return {true, {}};
}

}  // namespace quro::plugin::bridge
