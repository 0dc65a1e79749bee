/*
 * Turns a request's method and path into the list of handlers to run. Registration stores each
 * pattern with a copy of the global stages, so the order of Use and Add calls decides which stages
 * a route gets. A lookup compares decoded segments with the stored ones, then tries the path with
 * its trailing slash toggled, then falls back to the global stages alone. Its result points into
 * the router, which must outlive it and take no registrations meanwhile.
 */
#include "httpsvr/router.hpp"

#include <stdexcept>

#include "httpsvr/util.hpp"

namespace quro::httpsvr {

namespace {

// Expects a path that begins with "/". Empty pieces count as segments: "/a/" gives "a" and "", "/"
// gives a single "", so a trailing slash changes the segment count.
std::vector<std::string_view> splitPath(std::string_view p) {
    std::vector<std::string_view> out;
    p.remove_prefix(1);  // the leading "/"
    for (;;) {
        size_t slash = p.find('/');
        out.push_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

void Router::Use(Handler stage) { globals_.push_back(std::move(stage)); }

void Router::Add(std::string method, std::string pattern, Handler h) {
    if (pattern.empty() || pattern[0] != '/') throw std::logic_error("route pattern must begin with '/': " + pattern);
    for (const auto& r : routes_)
        if (r.method == method && r.pattern == pattern)
            throw std::logic_error("route registered twice: " + method + " " + pattern);
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    // Split from r.pattern, because pattern has been moved from by now.
    for (auto s : splitPath(r.pattern)) {
        if (s.size() == 1 && s[0] == ':') throw std::logic_error("path parameter without a name: " + r.pattern);
        r.segs.emplace_back(s);
    }
    r.chain = globals_;
    r.chain.push_back(std::move(h));
    routes_.push_back(std::move(r));
}

const Router::Route* Router::match(std::string_view method, std::string_view rawPath,
                                   std::map<std::string, std::string>* params) const {
    if (rawPath.empty() || rawPath[0] != '/') return nullptr;
    auto segs = splitPath(rawPath);
    std::vector<std::string> decoded;
    decoded.reserve(segs.size());
    for (auto s : segs) {
        auto d = PercentDecode(s);
        if (!d) return nullptr;
        decoded.push_back(std::move(*d));
    }
    const Route* best = nullptr;
    std::vector<bool> bestKinds;  // true = parameter, per segment
    for (const auto& r : routes_) {
        if (r.method != method || r.segs.size() != decoded.size()) continue;
        std::vector<bool> kinds(decoded.size());
        bool ok = true;
        for (size_t i = 0; i < decoded.size() && ok; ++i) {
            const std::string& ps = r.segs[i];
            if (!ps.empty() && ps[0] == ':') {
                kinds[i] = true;
                // A parameter does not capture an empty segment: "/a/" does not match "/a/:x".
                ok = !decoded[i].empty();
            } else {
                ok = ps == decoded[i];
            }
        }
        if (!ok) continue;
        // Compared from the left with false before true, so the first differing segment decides:
        // for "/a/b", the pattern "/a/:x" {false, true} beats "/:y/b" {true, false}. Equal kinds
        // keep the route registered earlier.
        if (!best || kinds < bestKinds) {
            best = &r;
            bestKinds = std::move(kinds);
        }
    }
    if (best && params) {
        for (size_t i = 0; i < decoded.size(); ++i)
            if (bestKinds[i]) (*params)[best->segs[i].substr(1)] = decoded[i];
    }
    return best;
}

Router::Lookup Router::Find(std::string_view method, std::string_view rawPath) const {
    Lookup lk;
    if (const Route* r = match(method, rawPath, &lk.params)) {
        lk.kind = Lookup::Kind::Found;
        lk.chain = &r->chain;
        lk.pattern = r->pattern;
        return lk;
    }
    lk.params.clear();
    if (!rawPath.empty() && rawPath[0] == '/' && rawPath != "/") {
        std::string alt(rawPath);
        if (alt.back() == '/')
            alt.pop_back();
        else
            alt.push_back('/');
        if (match(method, alt, nullptr)) {
            lk.kind = Lookup::Kind::Redirect;
            lk.location = std::move(alt);
            lk.status = method == "GET" ? 301 : 307;
            return lk;
        }
    }
    lk.kind = Lookup::Kind::NotFound;
    lk.chain = &globals_;
    return lk;
}

}  // namespace quro::httpsvr
