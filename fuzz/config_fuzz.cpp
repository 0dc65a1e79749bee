// libFuzzer target for the configuration file reader: the input is the text
// of a configuration file, decoded as LoadConfig decodes what it reads. A
// decoded configuration, written back as JSON, decodes to the same values,
// and completing it (check) never fails on anything but missing TLS files.
// The plug-ins are not made here: the configuration only names them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"

using quro::config::Config;
namespace json = boost::json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

auto fields(const Config& c) {
    return std::tie(c.Worker, c.HttpPort, c.Host, c.Port, c.TlsHost, c.TlsPort, c.WsPath, c.WsPort, c.WsTLS,
                    c.TlsInfo.Verify, c.TlsInfo.CaFile, c.TlsInfo.CertFile, c.TlsInfo.KeyFile, c.Debug, c.JwtSecret,
                    c.HttpHost, c.TokenLifetime, c.StoreRetentionDays);
}

std::string written(const Config& c) {
    json::object o{{"workerNum", c.Worker},
                   {"httpPort", c.HttpPort},
                   {"host", c.Host},
                   {"port", c.Port},
                   {"tlsHost", c.TlsHost},
                   {"tlsPort", c.TlsPort},
                   {"wsPath", c.WsPath},
                   {"wsPort", c.WsPort},
                   {"wsTLS", c.WsTLS},
                   {"tlsInfo",
                    {{"verify", c.TlsInfo.Verify},
                     {"caFile", c.TlsInfo.CaFile},
                     {"certFile", c.TlsInfo.CertFile},
                     {"keyFile", c.TlsInfo.KeyFile}}},
                   {"debug", c.Debug},
                   {"jwtSecret", c.JwtSecret},
                   {"httpHost", c.HttpHost},
                   {"tokenLifetime", c.TokenLifetime},
                   {"storeRetentionDays", c.StoreRetentionDays}};
    return json::serialize(o);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quro::logger::SetSinkForTest([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = quro::config::ParseConfig(text);
    if (!cfg.ok()) {
        check(!cfg.error().text().empty());
        return 0;
    }
    const std::string again = written(cfg.value());
    auto back = quro::config::ParseConfig(again);
    check(back.ok() && fields(back.value()) == fields(cfg.value()));

    Config completed = cfg.value();
    quro::Error err = completed.check();
    if (err) check(!completed.TlsPort.empty());
    check(completed.Worker != 0);
    return 0;
}
