// The global stages of the request pipeline: static files, the index
// fallback of the front end, and cross-origin headers.
#pragma once

#include <filesystem>

#include "httpsvr/context.hpp"
#include "logger/logger.hpp"

namespace quro::httpsvr {

// The logger of the HTTP side ("httpserver").
const logger::Logger& Log();

// Serves a file or directory of `root` named by the request path, and then
// ends the chain; passes anything else on.
Handler staticStage(std::filesystem::path root);

// For a raw request URI that does not begin with "/api": answers with the
// front end's index page and lets the chain go on (the answer stays as
// written whatever later stages do).
Handler indexFallback(std::filesystem::path indexFile);

// Sets the cross-origin headers; answers a preflight (OPTIONS) with 204.
Handler cors();

}  // namespace quro::httpsvr
