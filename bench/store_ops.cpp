// quro-store-ops: what one stored publication costs in the local message
// store, and how much of it is opening the database handle. Runs the store's
// own code against a throwaway database and prints one JSON line:
//   open_close_us     OpenDB and closing the handle, nothing else
//   publish_us        local::Publish as the broker calls it (a handle per call)
//   publish_pooled_us the same statements on one handle kept open
// each as a mean over --ops calls, once with the database on --dir (default
// a temporary directory under /tmp) and once under /dev/shm, where syncing
// costs next to nothing, so the CPU share of opening shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "logger/logger.hpp"
#include "plugin/bridge/local_mq.hpp"
#include "util/local_data.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using quro::plugin::bridge::Element;

constexpr std::string_view kTopic = "bench/store/0";

Element element(int i) {
    Element e;
    e.Action = std::string(quro::plugin::bridge::kPublish);
    e.ClientID = "store-ops";
    e.Username = "bench";
    e.Topic = std::string(kTopic);
    e.Payload = "payload " + std::to_string(i);
    e.MessageID = static_cast<uint16_t>(i % 65535 + 1);
    e.Timestamp = 1;
    return e;
}

// The store's statements on a handle that stays open.
bool pooledPublish(quro::util::Db& db, const Element& e) {
    {
        auto row = db.QueryRow("select name from topic where name = ? limit 1", e.Topic);
        if (!row.ok() || !row.value()) return false;
    }
    auto st = db.Prepare("insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)");
    if (!st.ok() || st->BindAll(e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp)) return false;
    return st->Exec().ok();
}

template <class F>
double meanUs(int ops, double maxSeconds, int& done, F&& f) {
    auto t0 = Clock::now();
    done = 0;
    for (int i = 0; i < ops; ++i) {
        if (!f(i)) {
            std::fprintf(stderr, "store-ops: call %d failed\n", i);
            std::exit(1);
        }
        ++done;
        if (std::chrono::duration<double>(Clock::now() - t0).count() > maxSeconds) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / std::max(done, 1);
}

json::object measure(const fs::path& dir, int ops, double maxSeconds) {
    fs::create_directories(dir / "data");
    quro::util::SetDataSourceForTest((dir / "data" / "quro.db").string());
    if (auto failed = quro::util::initLocalData()) {
        std::fprintf(stderr, "%s: %s\n", failed->msg.c_str(), failed->err.c_str());
        std::exit(1);
    }
    {
        auto db = quro::util::OpenDB();
        auto st = db->Prepare("insert or ignore into topic(name,username,description) values(?,?,?)");
        (void)st->BindAll(kTopic, "bench", "");
        (void)st->Exec();
    }
    json::object o;
    o["dir"] = dir.string();
    int n = 0;
    o["open_close_us"] = meanUs(ops, maxSeconds, n, [](int) { return quro::util::OpenDB().ok(); });
    o["open_close_ops"] = n;
    quro::plugin::bridge::LocalMQ store;
    o["publish_us"] = meanUs(ops, maxSeconds, n, [&](int i) { return store.Publish(element(i)).stored; });
    o["publish_ops"] = n;
    auto db = quro::util::OpenDB();
    o["publish_pooled_us"] = meanUs(ops, maxSeconds, n, [&](int i) { return pooledPublish(db.value(), element(i)); });
    o["publish_pooled_ops"] = n;
    double per = o["publish_us"].as_double(), open = o["open_close_us"].as_double();
    o["open_share"] = per > 0 ? open / per : 0.0;
    quro::util::SetDataSourceForTest("");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    int ops = 2000;
    double maxSeconds = 20;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view k = argv[i];
        if (k == "--ops")
            ops = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--max-seconds")
            maxSeconds = std::atof(argv[i + 1]);
        else if (k == "--dir")
            dir = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: quro-store-ops [--ops N] [--max-seconds S] [--dir D]\n");
            return 2;
        }
    }
    quro::logger::SetSinkForTest([](std::string_view) {});  // stdout carries the result line only
    char tmpl[] = "/tmp/quro-store-ops-XXXXXX";
    fs::path disk = dir.empty() ? fs::path(mkdtemp(tmpl)) : fs::path(dir);
    char shm[] = "/dev/shm/quro-store-ops-XXXXXX";
    json::object out;
    out["disk"] = measure(disk, ops, maxSeconds);
    if (char* m = mkdtemp(shm)) {
        out["shm"] = measure(m, ops, maxSeconds);
        fs::remove_all(m);
    }
    if (dir.empty()) fs::remove_all(disk);
    std::printf("%s\n", json::serialize(out).c_str());
    return 0;
}
