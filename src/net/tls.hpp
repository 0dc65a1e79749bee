// Server-side TLS settings of the MQTT-over-TLS listener, from PEM files.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "config/config.hpp"
#include "util/result.hpp"

namespace quro::net {

// The broker's certificate chain and key, TLS 1.2 at least, and, with
// Verify, required client certificates checked against CaFile (or the
// system's roots when there is none).
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSConfig(const config::TLSInfo& tlsInfo);

// Certificate and key only, TLS defaults otherwise (the WebSocket HTTPS
// server); the error is the loading failure's text.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const std::string& certFile,
                                                                    const std::string& keyFile);

}  // namespace quro::net
