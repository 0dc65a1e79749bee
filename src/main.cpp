// quro: MQTT broker with a built-in message store and an HTTP management API.
#include <csignal>
#include <unistd.h>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "broker/config.hpp"
#include "broker/stdout.hpp"
#include "logger/logger.hpp"
#include "util/ip.hpp"
#include "util/local_data.hpp"
#include "util/message_table.hpp"

namespace {

// Blocks until SIGINT arrives; other signals keep their default action.
int waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quro;
    namespace lg = quro::logger;
    using broker::PrintLine;

    // SIGINT is taken by sigwait only; block it before any thread starts so
    // that every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer gone mid-write is an error to handle, not a reason to end the
    // process (OpenSSL writes to TLS sockets without MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);

    const lg::Logger& log = lg::Get();

    PrintLine("");
    PrintLine(" -----------------------------");
    PrintLine("|           quro              |");
    PrintLine("|        Version: 2.0          |");
    PrintLine(" -----------------------------");
    PrintLine("\t");

    auto ip = util::ExternalIP();
    if (!ip.ok()) log.Fatal("网络错误", {lg::Err(ip.error().text())});
    PrintLine("|==========|==========|==========|");
    PrintLine("本机IP： " + ip.value());
    PrintLine("|==========|==========|==========|");
    PrintLine("");

    // The database file, its tables and the administrator row.
    util::initLocalData();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto cfg = broker::ConfigureConfig(args);
    if (!cfg.ok()) log.Fatal("配置服务器错误", {lg::Err(cfg.error().text())});

    // Rows of table message older than storeRetentionDays go in the background.
    util::RetentionOptions retention;
    retention.days = cfg->StoreRetentionDays;
    auto retainer = util::StartRetention(std::move(retention));
    if (!retainer.ok()) log.Fatal("message表初始化错误", {lg::Err(retainer.error().text())});

    auto b = broker::Broker::NewBroker(&cfg.value());
    if (!b.ok()) log.Fatal("新建代理错误", {lg::Err(b.error().text())});
    b.value()->Start();
    PrintLine("工作线程数:full");

    waitForSignal();
    log.Info("收到信号，服务关闭.", {lg::String("signal", "interrupt")});
    // No orderly shutdown: the process ends here, without closing listeners
    // or clients.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}
