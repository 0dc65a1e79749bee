// The broker's configuration record, filled from the command line or from a
// JSON configuration file, then completed by check().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/auth/auth.hpp"
#include "plugin/bridge/bridge.hpp"
#include "util/result.hpp"

namespace quro::broker {

struct TLSInfo {
    bool Verify = false;   // "verify"
    std::string CaFile;    // "caFile"
    std::string CertFile;  // "certFile"
    std::string KeyFile;   // "keyFile"
};

struct NamedPlugins {
    std::string Auth;
    std::string Bridge;
};

struct Plugins {
    std::shared_ptr<plugin::auth::Auth> Auth;
    std::shared_ptr<plugin::bridge::MQ> Bridge;
};

struct Config {
    int64_t Worker = 0;     // "workerNum"
    std::string HttpPort;   // "httpPort"
    std::string Host;       // "host"
    std::string Port;       // "port"
    std::string TlsHost;    // "tlsHost"
    std::string TlsPort;    // "tlsPort"
    std::string WsPath;     // "wsPath"
    std::string WsPort;     // "wsPort"
    bool WsTLS = false;     // "wsTLS"
    ::quro::broker::TLSInfo TlsInfo;  // "tlsInfo"
    bool Debug = false;     // "debug"
    ::quro::broker::Plugins Plugins;  // "plugins"
    std::string JwtSecret;  // "jwtSecret"
    std::string HttpHost;   // "httpHost": address of the HTTP server; empty: every address
    int64_t TokenLifetime = 604800;  // "tokenLifetime": seconds a token stays valid; 0: no expiry
    int64_t StoreRetentionDays = 0;  // "storeRetentionDays": rows of table message kept (days); 0 keeps all

    // Completes defaults in place; fails when TLS is asked for without its files.
    Error check();
};

// The built-in configuration used when the broker is built without one.
Config DefaultConfig();

// args: the command-line arguments after the program name.
Result<Config> ConfigureConfig(const std::vector<std::string>& args);
Result<Config> LoadConfig(const std::string& filename);
// Decodes a configuration file's text (LoadConfig without the file read).
Result<Config> ParseConfig(std::string_view text);
[[noreturn]] void showHelp();
// The help text exactly as printed by showHelp (without the extra final line break).
std::string HelpText();

}  // namespace quro::broker
