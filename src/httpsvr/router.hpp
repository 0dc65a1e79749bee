// The request router: routes by method and a pattern of path segments
// (":name" captures one segment), global stages that apply to the routes
// registered after them and to requests that match no route.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpsvr/context.hpp"

namespace quro::httpsvr {

class Router : public Routes {
public:
    // Adds a global stage: every route registered from now on runs it before
    // its handler, and so does every request that matches no route.
    void Use(Handler stage);
    // Registers a route. The pattern begins with "/"; a second route with the
    // same method and pattern is a programming error (std::logic_error).
    void Add(std::string method, std::string pattern, Handler h) override;

    struct Lookup {
        enum class Kind { Found, Redirect, NotFound };
        Kind kind = Kind::NotFound;
        // Found: the route's stages and handler; NotFound: the global stages.
        const std::vector<Handler>* chain = nullptr;
        std::map<std::string, std::string> params;  // percent-decoded
        std::string pattern;                        // Found: the route's pattern
        std::string location;                       // Redirect: the path to go to (escaped as received)
        int status = 0;                             // Redirect: 301 for GET, 307 otherwise
    };

    // The route for a request. rawPath is the path of the request target
    // with its escapes as received; each segment is decoded before it is
    // compared, so an escaped "/" stays inside its segment. Segments compare
    // case-sensitively; at each level a literal segment wins over a
    // parameter. A path that matches nothing but differs from a route of the
    // same method by one trailing slash gets a redirect to that route.
    Lookup Find(std::string_view method, std::string_view rawPath) const;

    const std::vector<Handler>& Globals() const { return globals_; }

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segs;
        std::vector<Handler> chain;
    };
    const Route* match(std::string_view method, std::string_view rawPath,
                       std::map<std::string, std::string>* params) const;

    std::vector<Route> routes_;
    std::vector<Handler> globals_;
};

}  // namespace quro::httpsvr
