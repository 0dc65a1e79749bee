/*
 * Turns the program's arguments into a finished configuration. ParseFlags fills a record preset
 * with defaults, a configuration file named among the flags then replaces that record whole, and
 * check() fills the gaps and refuses contradictory TLS settings. A request for help or a flag
 * error returns before check() has run.
 */
#include "config/config.hpp"

#include <optional>
#include <utility>

#include "config/flags.hpp"
#include "logger/logger.hpp"

namespace quro::config {

Error Config::check() {
    // 0 is what a file without workerNum leaves, as ParseConfig starts from a fresh Config.
    if (Worker == 0) Worker = 1024;
    if (!Port.empty() && Host.empty()) Host = "0.0.0.0";
    if (!TlsPort.empty()) {
        if (TlsInfo.CertFile.empty() || TlsInfo.KeyFile.empty()) {
            static constexpr std::string_view kMsg = "tls配置错误，没有证书或密钥文件";
            logger::Get().Error(kMsg);
            return MakeError(std::string(kMsg));
        }
        if (TlsHost.empty()) TlsHost = "0.0.0.0";
    }
    if (Cluster.Tls.CertFile.empty() != Cluster.Tls.KeyFile.empty()) {
        static constexpr std::string_view kMsg = "cluster.tls: certFile and keyFile are named together or not at all";
        logger::Get().Error(kMsg);
        return MakeError(std::string(kMsg));
    }
    // Only logged: check() still succeeds without a listener.
    if (Port.empty() && TlsPort.empty() && WsPort.empty())
        logger::Get().Error("no MQTT listener is configured (no port, tlsPort or wsPort): no client can connect");
    return {};
}

Config DefaultConfig() {
    Config c;
    c.Worker = 4096;
    c.Host = "0.0.0.0";
    c.Port = "1883";
    return c;
}

Result<Command> ConfigureConfig(const std::vector<std::string>& args) {
    FlagValues st;
    st.cfg.Worker = 1024;
    st.cfg.HttpPort = "8080";
    st.cfg.Port = "1883";
    st.cfg.Host = "0.0.0.0";
    Command out;
    // A flag error travels in a successful Result, as a Command with usageError set; an Error is
    // kept for the file and for check().
    if (std::optional<std::string> err = ParseFlags(args, st)) {
        out.help = true;
        out.usageError = std::move(*err);
        return out;
    }
    out.cfg = std::move(st.cfg);
    // Nothing is merged: with "-p 1884 -c f" and no port in f, Port ends up empty, not 1884 or
    // 1883.
    if (!st.configFile.empty()) {
        Result<Config> loaded = LoadConfig(st.configFile);
        if (!loaded.ok()) return loaded.error();
        out.cfg = std::move(loaded).value();
    }
    if (st.help) {
        out.help = true;
        return out;
    }
    // dSeen lies outside cfg, so -D still counts after a file has replaced the record, while
    // --debug is lost with the other flags.
    if (st.dSeen) out.cfg.Debug = true;
    if (out.cfg.Debug) logger::SetDebug();
    if (Error e = out.cfg.check()) return e;
    return out;
}

std::string HelpText() {
    return "\n"
           "使用: quro [options]\n"
           "服务选项:\n"
           "    -w,  --worker <number>            处理消息的工作节点数, 推荐:客户端数量的十分之一(客户端数量/10). "
           "(默认: 1024)\n"
           "    \t --host <host>                tcp侦听地址. (默认: \"0.0.0.0\")\n"
           "    -p,  --port <port>                tcp侦听端口. (默认: 1883)\n"
           "    -wsp,--wspath <path>              Websocket 侦听路径\n"
           "    -ws, --wsport <port>              Websocket 侦听端口\n"
           "    -c,  --config <file>              配置文件\n"
           "日志选项:\n"
           "    -d, --debug <bool>                开启调试日志输出 (默认: false)\n"
           "    -D                                启用调试\n"
           "通用选项:\n"
           "    -h, --help                        显示帮助信息\n";
}

}  // namespace quro::config
