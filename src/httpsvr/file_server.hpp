// Files of the web front end: the directory confinement, content types,
// conditional requests, single byte ranges and directory listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "httpsvr/context.hpp"

namespace quro::httpsvr {

// An open file, or a part of it, to send as the body of an answer. The
// descriptor is closed when the last reference goes.
struct FileSlice {
    FileSlice(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileSlice();
    FileSlice(const FileSlice&) = delete;
    FileSlice& operator=(const FileSlice&) = delete;

    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// What a decoded URL path names under root: the path with every symbolic
// link resolved, provided it exists and is root itself or lies inside it.
// Nothing for a path that does not begin with "/", holds a NUL byte or a
// ".." segment, escapes root in any way, or names nothing.
std::optional<std::filesystem::path> ResolveStatic(const std::filesystem::path& root, std::string_view decodedPath);

// The content type for a file name by its extension (case-insensitive), or
// "" when the extension is not known.
std::string ContentTypeByExt(std::string_view name);

// Serves the regular file at `file` (a resolved path: a symbolic link as
// its last component is not followed): content type, Last-Modified,
// If-Modified-Since / If-Unmodified-Since, and a single byte range (several
// ranges are answered with the whole file). False, with nothing written,
// when it is not a regular file that can be opened.
bool ServeFile(const Request& req, Response& res, const std::filesystem::path& file);

// The static stage's file server: serves what req.path names under root (a
// directory by its "index.html", else a listing, after a redirect to the
// path with a trailing slash). False, with nothing written, when the path
// names nothing that may be served.
bool ServeStatic(const Request& req, Response& res, const std::filesystem::path& root);

}  // namespace quro::httpsvr
