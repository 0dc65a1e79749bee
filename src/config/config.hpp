// The broker's configuration record, filled from the command line or from a
// JSON configuration file, then completed by check(). It names the plug-ins;
// making them is the caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quro::config {

struct TLSInfo {
    bool Verify = false;   // "verify"
    std::string CaFile;    // "caFile"
    std::string CertFile;  // "certFile"
    std::string KeyFile;   // "keyFile"
};

// TLS to the NATS servers: on when any file is named.
struct NatsTLS {
    std::string CaFile;    // "caFile": the CA the servers' certificates are checked against
    std::string CertFile;  // "certFile": this node's certificate, for servers that ask for one
    std::string KeyFile;   // "keyFile": its key
    bool On() const { return !CaFile.empty() || !CertFile.empty() || !KeyFile.empty(); }
};

// Several broker nodes sharing routes over NATS; empty: a single node.
struct ClusterSettings {
    std::vector<std::string> Nats;  // "nats": server URLs, comma-separated
    std::string Node;               // "node": this node's name, unique in the cluster (default: host:port)
    int64_t NodeTimeoutMs = 5000;   // "nodeTimeout": a node silent this long (ms) is gone, its clients offline
    // How the node proves itself to NATS, for servers whose URL carries none.
    std::string User;         // "user"
    std::string Password;     // "password"
    std::string Token;        // "token"
    std::string Credentials;  // "credentials": a NATS credentials file (user JWT and nkey seed)
    NatsTLS Tls;              // "tls"
};

// What one MQTT client may hold of the broker's memory. 0 lifts a limit.
struct ClientLimits {
    // "maxPacketSize": bytes of one packet from a client, fixed header
    // included; a larger one closes its connection before its body is read.
    int64_t MaxPacketSize = 1 << 20;
    // "maxRetainedSize": payload bytes of one retained message; a larger one
    // is delivered but not retained.
    int64_t MaxRetainedSize = 1 << 20;
    // "maxRetainedBytes": what every retained message together may hold
    // (topics, payloads and the tree's own bookkeeping, see Router::Retain).
    int64_t MaxRetainedBytes = int64_t{256} << 20;
    // "maxAwaitingRel": inbound QoS 2 messages of a client awaiting PUBREL;
    // one more closes the connection.
    int64_t MaxAwaitingRel = 1000;
    // "maxSubscriptions": topic filters a client holds; one more is refused
    // in its SUBACK (0x80).
    int64_t MaxSubscriptions = 30000;
};

// The configured plug-in names, as written (an unknown name selects none).
struct PluginNames {
    std::string Auth;    // "auth"
    std::string Bridge;  // "bridge"
};

struct Config {
    int64_t Worker = 0;                 // "workerNum"
    std::string HttpPort;               // "httpPort"
    std::string Host;                   // "host"
    std::string Port;                   // "port"
    std::string TlsHost;                // "tlsHost"
    std::string TlsPort;                // "tlsPort"
    std::string WsPath;                 // "wsPath"
    std::string WsPort;                 // "wsPort"
    std::string WsHost;                 // "wsHost": address of the WebSocket listener; empty: every address
    bool WsTLS = false;                 // "wsTLS"
    ::quro::config::TLSInfo TlsInfo;    // "tlsInfo"
    bool Debug = false;                 // "debug"
    PluginNames Plugins;                // "plugins"
    std::string JwtSecret;              // "jwtSecret"
    std::string HttpHost;               // "httpHost": address of the HTTP server; empty: every address
    int64_t TokenLifetime = 604800;     // "tokenLifetime": seconds a token stays valid; 0: no expiry
    int64_t HttpMaxConnections = 1024;  // "httpMaxConnections": HTTP connections served at once
    int64_t StoreRetentionDays = 0;     // "storeRetentionDays": rows of table message kept (days); 0 keeps all
    ClusterSettings Cluster;            // "cluster"
    ClientLimits Limits;                // "maxPacketSize", "maxRetainedSize", ... (top-level keys)
    std::string Database;  // "database": a PostgreSQL connection string shared by several nodes; empty: data/quro.db

    // Completes defaults in place; fails when TLS is asked for without its files.
    Error check();
};

// The built-in configuration used when the broker is built without one.
Config DefaultConfig();

// What the command line asks for.
struct Command {
    Config cfg;
    // Print the help (HelpText and one more line break) to standard output
    // and end with status 0; the configuration is not complete then.
    bool help = false;
    // A flag that does not parse: print this line to standard error first.
    std::string usageError;
};

// args: the command-line arguments after the program name. A configuration
// file named there is read and replaces the flags; a file that cannot be
// read or decoded is an error even when the help is asked for.
Result<Command> ConfigureConfig(const std::vector<std::string>& args);
Result<Config> LoadConfig(const std::string& filename);
// Decodes a configuration file's text (LoadConfig without the file read).
Result<Config> ParseConfig(std::string_view text);
// The help text (without the extra final line break it is printed with).
std::string HelpText();

}  // namespace quro::config
