// quro: MQTT broker with a built-in message store and an HTTP management API.
//
// The entry point composes the process from its configuration: the broker,
// the plug-ins it is handed and the HTTP server. The libraries report what
// stops the start; only this file ends the process.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "broker/broker.hpp"
#include "cluster/backplane.hpp"
#include "config/config.hpp"
#include "httpsvr/login.hpp"
#include "httpsvr/server.hpp"
#include "logger/logger.hpp"
#include "plugin/auth/authlocal/auth_local.hpp"
#include "plugin/plugins.hpp"
#include "util/ip.hpp"
#include "util/local_data.hpp"
#include "util/message_table.hpp"
#include "util/start_failure.hpp"
#include "util/stdout.hpp"

namespace {

namespace lg = quro::logger;

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "quro";
    return buf;
}

// Blocks until SIGINT arrives; other signals keep their default action.
int waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

void writeAll(std::FILE* f, std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// Writes a fatal entry and ends the process with status 1.
[[noreturn]] void die(const lg::Logger& log, lg::Message m, lg::Fields f = {}) {
    log.Fatal(m, f);
    std::fflush(nullptr);
    _exit(1);
}

[[noreturn]] void die(const quro::util::StartFailure& f) {
    if (f.plainLine) {
        std::fflush(stdout);
        writeAll(stderr, f.err + "\n");
        std::exit(1);
    }
    die(lg::Get().Named(f.logger), f.msg, {lg::Err(f.err)});
}

// The HTTP server over the broker, built before any MQTT listener opens:
// the local authenticator then takes a user's valid API token as its
// password (the web console's own MQTT connection logs in that way).
std::shared_ptr<quro::httpsvr::HttpServer> makeHttpServer(quro::broker::Broker& b, const quro::config::Config& cfg,
                                                          const quro::plugin::Plugins& plugins) {
    auto s = std::make_shared<quro::httpsvr::HttpServer>();
    s->HttpPort = cfg.HttpPort;
    s->HttpHost = cfg.HttpHost;
    s->TokenLifetime = cfg.TokenLifetime;
    s->MaxConnections = static_cast<size_t>(cfg.HttpMaxConnections);
    s->Secret = cfg.JwtSecret;
    if (s->Secret.empty())
        lg::Get().Warn("jwtSecret is empty: tokens are signed with a key drawn at start and end with the process");
    s->DisConnClient = [&b](const std::string& clientId) { return b.DisConnClientByClientId(clientId); };
    s->PublishMessage = [&b](const std::string& userName, const quro::mqtt::PublishPtr& packet) {
        b.PublishMsgByUserName(userName, packet);
    };
    s->ListConnections = [&b] { return b.Connections(); };
    s->WsPort = cfg.WsPort;
    s->WsPath = cfg.WsPath;
    s->WsTLS = cfg.WsTLS;
    if (!s->Build()) die(lg::Get().Named("httpserver"), "生成签名密钥错误");
    if (auto local = std::dynamic_pointer_cast<quro::plugin::auth::authLocal>(plugins.Auth)) {
        local->AcceptTokens([key = s->Key()](std::string_view username, std::string_view token) {
            return quro::httpsvr::TokenOfUser(token, username, key);
        });
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quro;
    using util::PrintLine;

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
    if (!ip.ok()) die(log, "网络错误", {lg::Err(ip.error().text())});
    PrintLine("|==========|==========|==========|");
    PrintLine("本机IP： " + ip.value());
    PrintLine("|==========|==========|==========|");
    PrintLine("");

    // The database file, its tables and the administrator row.
    if (auto failed = util::initLocalData()) die(*failed);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto cmd = config::ConfigureConfig(args);
    if (!cmd.ok()) die(log, "配置服务器错误", {lg::Err(cmd.error().text())});
    if (cmd->help) {
        if (!cmd->usageError.empty()) writeAll(stderr, cmd->usageError + "\n");
        writeAll(stdout, config::HelpText() + "\n");
        std::exit(0);
    }
    const config::Config& cfg = cmd->cfg;
    if (!cfg.Database.empty()) {
        // Users, topics, messages and projects from the database every node
        // shares, from here on.
        util::UseSharedDatabase(cfg.Database);
        if (auto failed = util::initLocalData()) die(*failed);
    }

    auto plugins = plugin::MakePlugins(cfg.Plugins.Auth, cfg.Plugins.Bridge);
    if (!plugins.ok()) die(*plugins.failure);

    // Rows of table message older than storeRetentionDays go in the background.
    util::RetentionOptions retention;
    retention.days = cfg.StoreRetentionDays;
    auto retainer = util::StartRetention(std::move(retention));
    if (!retainer.ok()) die(log, "message表初始化错误", {lg::Err(retainer.error().text())});

    auto b = broker::Broker::NewBroker(&cfg, plugins.value);
    if (!b.ok()) die(log, "新建代理错误", {lg::Err(b.error().text())});
    broker::Broker& brk = *b.value();

    // The HTTP server's task is queued on the broker's first context before
    // the listeners' are, and lives until the process ends; failing to
    // listen ends the process.
    std::shared_ptr<httpsvr::HttpServer> http;
    if (!cfg.HttpPort.empty()) {
        http = makeHttpServer(brk, cfg, plugins.value);
        // The outcome is dealt with inside the task (a completion handler
        // taking the server's result trips a false mismatched-delete
        // warning of GCC inside Asio in sanitizer builds).
        boost::asio::co_spawn(
            brk.io(),
            [http]() -> boost::asio::awaitable<void> {
                Error err = co_await http->Run();
                if (!err) co_return;
                std::fprintf(stderr, "%s\n", err.text().c_str());
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(1);
            },
            boost::asio::detached);
    }
    // Several nodes: routes, retained messages and presence over NATS.
    std::unique_ptr<cluster::Backplane> backplane;
    if (!cfg.Cluster.Nats.empty()) {
        cluster::BackplaneOptions bo;
        bo.servers = cfg.Cluster.Nats;
        bo.node = cfg.Cluster.Node.empty() ? hostName() + ":" + cfg.Port : cfg.Cluster.Node;
        // Heard five times in the time after which a node counts as gone.
        bo.expiry = std::chrono::milliseconds(cfg.Cluster.NodeTimeoutMs);
        bo.heartbeat = bo.expiry / 5;
        bo.user = cfg.Cluster.User;
        bo.password = cfg.Cluster.Password;
        bo.token = cfg.Cluster.Token;
        bo.credentials = cfg.Cluster.Credentials;
        bo.tls = cfg.Cluster.Tls.On();
        bo.tlsCa = cfg.Cluster.Tls.CaFile;
        bo.tlsCert = cfg.Cluster.Tls.CertFile;
        bo.tlsKey = cfg.Cluster.Tls.KeyFile;
        auto started = cluster::Backplane::Start(brk, std::move(bo));
        if (!started.ok()) die(lg::Get().Named("cluster"), "cluster start failed", {lg::Err(started.error().text())});
        backplane = std::move(started).value();
    }

    brk.Start();
    PrintLine("工作线程数:full");

    waitForSignal();
    log.Last("收到信号，服务关闭.", {lg::String("signal", "interrupt")});
    // No orderly shutdown: the process ends here, without closing listeners
    // or clients.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}
