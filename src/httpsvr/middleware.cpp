/*
 * Builds the handlers of the global stages, each a closure that owns the path it needs and so can
 * outlive the call that made it. A stage acts by changing the Response: the index fallback stores
 * a finished page beside it in committed, while the cross-origin stage writes to it directly.
 */
#include "httpsvr/middleware.hpp"

#include "httpsvr/file_server.hpp"

namespace quro::httpsvr {

namespace fs = std::filesystem;

const logger::Logger& Log() {
    static const logger::Logger log = logger::Get().Named("httpserver");
    return log;
}

Handler staticStage(fs::path root) {
    return [root = std::move(root)](Request& req, Response& res) { ServeStatic(req, res, root); };
}

Handler indexFallback(fs::path indexFile) {
    return [indexFile = std::move(indexFile)](Request& req, Response& res) {
        std::string_view raw = req.rawTarget;
        // The test is on the first four characters only, so "/apix" is left alone as well as
        // "/api/v2/".
        if (raw.size() >= 4 && raw.substr(0, 4) == "/api") return;
        // The page gets a Response of its own, so later stages can go on writing to res without
        // touching it.
        auto page = std::make_shared<Response>();
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(indexFile, ec);
        // If the path cannot be resolved, it is tried as configured; a page that cannot be served
        // becomes a plain 404.
        if (!ServeFile(req, *page, ec ? indexFile : resolved)) {
            page->status = 404;
            page->contentType = "text/plain; charset=utf-8";
            page->body = "404 page not found";
            page->written = true;
        }
        res.committed = std::move(page);
    };
}

Handler cors() {
    return [](Request& req, Response& res) {
        res.SetHeader("Access-Control-Allow-Origin", "*");
        res.SetHeader("Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
        res.SetHeader("Access-Control-Allow-Methods", "POST, GET, PUT, DELETE, OPTIONS");
        res.SetHeader("Access-Control-Expose-Headers",
                      "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
        res.SetHeader("Access-Control-Allow-Credentials", "true");
        // The headers above are set for every method; only a preflight is answered here, with
        // whatever body or file was set before taken away.
        if (req.method == "OPTIONS") {
            res.status = 204;
            res.contentType.clear();
            res.body.clear();
            res.file.reset();
            res.written = true;
        }
    };
}

}  // namespace quro::httpsvr
