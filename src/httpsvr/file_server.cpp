/*
 * Answers requests for static files and directories below a root. ServeStatic maps the request
 * path to an existing file or directory through ResolveStatic, then redirects, lists or hands over
 * to ServeFile, which applies the conditional and range headers. File contents are not copied into
 * the response: it receives a FileSlice with the open descriptor, an offset and a length, and the
 * descriptor closes with the slice. When a serving function returns false, nothing was answered
 * and the response is as it was, so the caller can go on.
 */
#include "httpsvr/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "httpsvr/util.hpp"

namespace quro::httpsvr {

namespace fs = std::filesystem;

// Runs when the last shared_ptr to the slice goes, so the descriptor lives as long as a response
// refers to it. A negative fd means there is nothing to close.
FileSlice::~FileSlice() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Whether `p` is `root` or lies below it; both are canonical.
bool within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), re = root.end();
    auto i = p.begin(), ie = p.end();
    for (; r != re; ++r, ++i) {
        if (r->empty()) continue;  // a trailing separator of root
        if (i == ie || *i != *r) return false;
    }
    return true;
}

void plainAnswer(Response& res, int status, std::string body) {
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = std::move(body);
    res.file.reset();
    res.written = true;
}

void redirect(const Request& req, Response& res, std::string location) {
    res.status = 301;
    // The header takes the location as it is; only the copy inside the HTML body is escaped.
    res.SetHeader("Location", location);
    res.file.reset();
    if (req.method == "GET" || req.method == "HEAD") {
        res.contentType = "text/html; charset=utf-8";
        std::string esc;
        for (char c : location) {
            switch (c) {
                case '<':
                    esc += "&lt;";
                    break;
                case '>':
                    esc += "&gt;";
                    break;
                case '&':
                    esc += "&amp;";
                    break;
                case '"':
                    esc += "&#34;";
                    break;
                case '\'':
                    esc += "&#39;";
                    break;
                default:
                    esc += c;
            }
        }
        res.body = "<a href=\"" + esc + "\">Moved Permanently</a>.\n\n";
    }
    res.written = true;
}

// Escapes both kinds of quotes as well, because serveListing puts the result inside a
// double-quoted attribute.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// Ok with no ranges at all is possible, as for "bytes=,"; ServeFile then sends the whole file.
enum class RangeResult { Ok, Invalid, NoOverlap };

bool parseU64(std::string_view s, uint64_t& out) {
    int64_t v = 0;
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    if (ParseInt64(s, v) != IntParse::Ok || v < 0) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

// The ranges of a Range header for a file of `size` bytes, as RFC 9110 has
// them; ranges that start past the end are dropped.
RangeResult parseRanges(std::string_view h, uint64_t size, std::vector<ByteRange>& out) {
    constexpr std::string_view kPrefix = "bytes=";
    if (h.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
    h.remove_prefix(kPrefix.size());
    bool noOverlap = false;
    while (true) {
        size_t comma = h.find(',');
        // Without a comma, find gives npos and substr takes the rest. Empty list elements, as in
        // "0-1,,4-5", are skipped.
        std::string part = trim(h.substr(0, comma));
        if (!part.empty()) {
            size_t dash = part.find('-');
            if (dash == std::string::npos) return RangeResult::Invalid;
            std::string start = trim(std::string_view(part).substr(0, dash));
            std::string end = trim(std::string_view(part).substr(dash + 1));
            ByteRange r;
            if (start.empty()) {
                // The last n bytes.
                uint64_t n = 0;
                if (end.empty() || !parseU64(end, n)) return RangeResult::Invalid;
                // For 100 bytes, "-20" gives start 80 and length 20, and "-500" is cut to the
                // whole file.
                if (n > size) n = size;
                r.start = size - n;
                r.length = size - r.start;
            } else {
                uint64_t s = 0;
                if (!parseU64(start, s)) return RangeResult::Invalid;
                // The range is dropped without looking at its end, but this is no error yet:
                // others in the list may still fit. In an empty file every start lands here.
                if (s >= size) {
                    noOverlap = true;
                    goto next;
                }
                r.start = s;
                if (end.empty()) {
                    r.length = size - s;
                } else {
                    uint64_t e = 0;
                    if (!parseU64(end, e) || s > e) return RangeResult::Invalid;
                    // The end is inclusive: "90-200" of 100 bytes becomes 90 to 99, length 10.
                    // Since s < size, size - 1 cannot wrap.
                    if (e >= size) e = size - 1;
                    r.length = e - s + 1;
                }
            }
            out.push_back(r);
        }
    next:
        if (comma == std::string_view::npos) break;
        h.remove_prefix(comma + 1);
    }
    // "bytes=0-4,500-" for 100 bytes still gives Ok with the first range; NoOverlap needs the list
    // to end up empty.
    if (noOverlap && out.empty()) return RangeResult::NoOverlap;
    return RangeResult::Ok;
}

// A content type from the first bytes of a file of unknown kind.
std::string sniff(int fd, uint64_t size) {
    char buf[512];
    // pread leaves the descriptor's position alone. An empty file or a failed read counts as text.
    ssize_t n = ::pread(fd, buf, std::min<uint64_t>(sizeof buf, size), 0);
    if (n <= 0) return "text/plain; charset=utf-8";
    std::string_view head(buf, static_cast<size_t>(n));
    // One control character outside this short list marks binary data; bytes from 0x80 up pass, so
    // UTF-8 text stays text.
    for (unsigned char c : head)
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

bool serveListing(const Request& req, Response& res, const fs::path& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms are used because the plain ones throw. An error at any step ends the
    // loop and is seen right after it, before res is touched.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Kept apart from ec, so that one entry that cannot be examined does not spoil the
        // listing.
        std::error_code sec;
        if (it->is_directory(sec)) name += '/';
        names.push_back(std::move(name));
    }
    if (ec) return false;
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
        std::string href = PathEscape(n);
        // A name with a colon must not read as a URL scheme.
        if (n.find(':') != std::string::npos) href = "./" + href;
        body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    res.status = 200;
    res.contentType = "text/html; charset=utf-8";
    res.body = std::move(body);
    res.file.reset();
    res.written = true;
    return true;
}

// Where a directory named without its trailing slash is sent: its last path
// segment with a slash added, relative to the request, plus the query. Being
// relative to the last segment it stays on this server, below the request's
// own directory, whatever the path holds: it never starts with "/" (so never
// with "//"); a byte outside the segment characters of RFC 3986 is escaped
// (browsers read "\" as "/"); and a segment with a colon gets "./" in front
// so that it cannot read as a URL scheme. The raw segment keeps its escapes,
// which the request's decoding has already found well formed.
std::string slashRedirect(const Request& req) {
    // For "/docs/v1?x=1" the result is "v1/?x=1", which a browser resolves against /docs/ to
    // /docs/v1/?x=1.
    TargetParts parts = SplitTarget(req.rawTarget);
    // When the raw target does not split, the decoded path stands in; a '%' in it is then a plain
    // character and gets escaped.
    std::string_view path = parts.ok ? parts.path : std::string_view(req.path);
    std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
    std::string loc;
    for (unsigned char c : last) {
        // strchr also finds the terminating zero of its string, hence the test for c != 0.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr) || (c == '%' && parts.ok);
        if (keep) {
            loc += static_cast<char>(c);
        } else {
            loc += '%';
            loc += "0123456789ABCDEF"[c >> 4];
            loc += "0123456789ABCDEF"[c & 0xF];
        }
    }
    if (loc.empty() || loc.find(':') != std::string::npos) loc.insert(0, "./");
    loc += '/';
    if (parts.ok && !parts.query.empty()) loc += "?" + std::string(parts.query);
    return loc;
}

}  // namespace

// Builds a relative path segment by segment, joins it to the root, resolves links and only then
// compares with the root, so a link inside the root that leads outside is refused. nullopt covers
// a malformed path, a missing root and a missing target alike.
std::optional<fs::path> ResolveStatic(const fs::path& root, std::string_view decodedPath) {
    if (decodedPath.empty() || decodedPath[0] != '/') return std::nullopt;
    // The system calls end a path at the first zero byte, so the file opened would differ from the
    // one named here.
    if (decodedPath.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path rel;
    std::string_view rest = decodedPath.substr(1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        // Refused outright, even where it would stay below the root, as in "/a/../b".
        if (seg == "..") return std::nullopt;
        // A segment holds no '/', so the append cannot replace what is already there.
        rel /= fs::path(std::string(seg));
    }
    std::error_code ec;
    fs::path rootCanon = fs::weakly_canonical(root, ec);
    if (ec || !fs::is_directory(rootCanon, ec)) return std::nullopt;
    // weakly_canonical accepts a path that does not exist, so existence needs its own test below.
    fs::path target = fs::weakly_canonical(rootCanon / rel, ec);
    if (ec) return std::nullopt;
    if (!within(rootCanon, target)) return std::nullopt;
    if (!fs::exists(target, ec) || ec) return std::nullopt;
    return target;
}

std::string ContentTypeByExt(std::string_view name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    std::string ext = ToLower(name.substr(dot));
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
    };
    for (const auto& [e, t] : kTypes)
        if (ext == e) return std::string(t);
    return {};
}

// An early 304, 412 or 416 carries no file, because the slice is attached to the response only at
// the very end.
bool ServeFile(const Request& req, Response& res, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    // The path comes resolved: a last component swapped for a symbolic link
    // meanwhile is not followed, and one swapped for a FIFO cannot hang the
    // open.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    // Takes ownership of fd at once, so that each early return below closes it.
    auto slice = std::make_shared<FileSlice>(fd, 0, 0);
    struct stat st {};
    // Asked of the open descriptor, so size and time belong to the file that will be sent even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Whole seconds, as HTTP dates have no fractions: a file changed at 10.5 must not count as
    // newer than a date of 10.
    const std::time_t mtime = st.st_mtim.tv_sec;
    const bool getOrHead = req.method == "GET" || req.method == "HEAD";

    res.body.clear();
    res.file.reset();
    if (mtime > 0) res.SetHeader("Last-Modified", HttpDate(mtime));

    // Preconditions, in the order of RFC 9110 section 13.2.2 (there are no
    // entity tags: only "*" can match).
    std::string ius = req.Header("if-unmodified-since");
    // If-Unmodified-Since counts only without an If-Match header; a date that does not parse is
    // ignored.
    if (req.Header("if-match").empty() && !ius.empty() && mtime > 0) {
        if (auto t = ParseHttpDate(ius); t && mtime > *t) {
            res.status = 412;
            res.contentType.clear();
            res.written = true;
            return true;
        }
    }
    std::string inm = trim(req.Header("if-none-match"));
    bool notModified = false;
    // A non-blank If-None-Match switches If-Modified-Since off, even when it leads to no 304
    // itself.
    if (!inm.empty()) {
        if (inm == "*") {
            if (!getOrHead) {
                res.status = 412;
                res.contentType.clear();
                res.written = true;
                return true;
            }
            notModified = true;
        }
    } else if (getOrHead && mtime > 0) {
        std::string ims = req.Header("if-modified-since");
        if (!ims.empty())
            if (auto t = ParseHttpDate(ims); t && mtime <= *t) notModified = true;
    }
    if (notModified) {
        res.status = 304;
        res.contentType.clear();
        res.written = true;
        return true;
    }

    std::string ctype = ContentTypeByExt(file.filename().string());
    if (ctype.empty()) ctype = sniff(fd, size);
    res.contentType = ctype;
    res.SetHeader("Accept-Ranges", "bytes");

    ByteRange range{0, size};
    int status = 200;
    std::string rangeHeader = req.Header("range");
    if (!rangeHeader.empty()) {
        // If-Range with a date other than the file's time means the whole file.
        std::string ifRange = trim(req.Header("if-range"));
        bool useRange = true;
        if (!ifRange.empty()) {
            auto t = ParseHttpDate(ifRange);
            // Equality, not "no newer": with another time the part the client holds may come from
            // different contents. A value that does not parse as a date gives the whole file as
            // well.
            useRange = t && mtime > 0 && *t == mtime;
        }
        if (useRange) {
            std::vector<ByteRange> ranges;
            RangeResult rr = parseRanges(rangeHeader, size, ranges);
            if (rr != RangeResult::Ok) {
                if (rr == RangeResult::NoOverlap) res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
                plainAnswer(res, 416,
                            rr == RangeResult::NoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n");
                return true;
            }
            if (ranges.size() == 1) {
                range = ranges[0];
                status = 206;
                // Both positions are inclusive: start 80 and length 20 of 100 bytes read "bytes
                // 80-99/100".
                res.SetHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                   std::to_string(range.start + range.length - 1) + "/" +
                                                   std::to_string(size));
            }
            // Several ranges: the whole file, which a client must accept.
        }
    }
    slice->offset = range.start;
    slice->length = range.length;
    res.status = status;
    res.file = std::move(slice);
    res.written = true;
    return true;
}

bool ServeStatic(const Request& req, Response& res, const fs::path& root) {
    auto target = ResolveStatic(root, req.path);
    if (!target) return false;
    std::error_code ec;
    if (fs::is_directory(*target, ec)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent directory.
        if (req.path.empty() || req.path.back() != '/') {
            redirect(req, res, slashRedirect(req));
            return true;
        }
        // Resolved anew, so an index.html that links outside the root is refused and the listing
        // is shown instead.
        if (auto index = ResolveStatic(root, req.path + "index.html")) {
            if (ServeFile(req, res, *index)) return true;
        }
        return serveListing(req, res, *target);
    }
    return ServeFile(req, res, *target);
}

}  // namespace quro::httpsvr
