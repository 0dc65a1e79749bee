#include "plugin/auth/authfile/aclconfig.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace quro::plugin::auth::authfile {

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white-space character that starts at s[i], 0 when there is
// none. Besides ASCII these are U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000 in their UTF-8 form. None of them
// starts with a continuation byte, so a left-to-right scan that steps one
// byte past anything else never starts inside a valid character.
size_t spaceAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (asciiSpace(c)) return 1;
    size_t rest = s.size() - i;
    if (c == 0xC2 && rest >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (rest < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Length of the white-space character that ends just before s[end].
size_t spaceBefore(std::string_view s, size_t end) {
    if (asciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
    if (end >= 2 && spaceAt(s, end - 2) == 2) return 2;
    if (end >= 3 && spaceAt(s, end - 3) == 3) return 3;
    return 0;
}

std::string formatError(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 18);
    text.append("\"").append(line).append("\" format is error");
    return text;
}

std::string inFile(std::string_view file) { return file.empty() ? std::string() : std::string(file) + ": "; }

std::string osError(std::string_view op, std::string_view file, int err) {
    return std::string(op) + " " + std::string(file) + ": " + std::system_category().message(err);
}

// Turns a rule line (trimmed, not a comment, not empty) into a rule.
Result<AuthInfo> parseRule(std::string_view line) {
    auto fields = splitFields(line);
    if (fields.size() != 5) return Error(formatError(line));
    const auto& perm = fields[0];
    const auto& typ = fields[1];
    const auto& access = fields[3];
    if (perm != kAllow && perm != kDeny) return Error(formatError(line));
    if (typ != kTypClientID && typ != kTypUsername && typ != kTypIP) return Error(formatError(line));
    if (access != kAccessSub && access != kAccessPub && access != kAccessPubSub) return Error(formatError(line));

    AuthInfo info{std::string(perm), std::string(typ), std::string(fields[2]), std::string(access), {}};
    std::string_view topics = fields[4];
    size_t start = 0;
    for (;;) {  // one round per ","
        size_t comma = topics.find(',', start);
        if (comma == std::string_view::npos) {
            info.Topics.emplace_back(topics.substr(start));
            break;
        }
        info.Topics.emplace_back(topics.substr(start, comma - start));
        start = comma + 1;
    }
    return info;
}

// Cuts fed bytes into lines and turns them into rules until the input ends,
// an empty line is met or a line fails. Only an unfinished line is copied.
class ruleReader {
public:
    ruleReader(std::string_view file, const ParseLimits& limits) : file_(file), limits_(limits) {}

    // False once reading should stop.
    bool Feed(std::string_view chunk) {
        while (!stopped_ && !chunk.empty()) {  // one round per line feed
            size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (partial_.size() + piece.size() > limits_.maxLineBytes) {
                return fail(inFile(file_) + "line " + std::to_string(lineNo_ + 1) + " is longer than " +
                            std::to_string(limits_.maxLineBytes) + " bytes");
            }
            consumed_ += piece.size() + (nl == std::string_view::npos ? 0 : 1);
            if (consumed_ > limits_.maxFileBytes) {
                return fail(inFile(file_) + "larger than " + std::to_string(limits_.maxFileBytes) + " bytes");
            }
            if (nl == std::string_view::npos) {
                partial_.append(piece);
                break;
            }
            chunk.remove_prefix(nl + 1);
            if (partial_.empty()) {
                line(piece);
            } else {
                partial_.append(piece);
                line(partial_);
                partial_.clear();
            }
        }
        return !stopped_;
    }

    // The input has ended: the last line needs no line feed.
    void Finish() {
        if (!stopped_ && !partial_.empty()) line(partial_);
        stopped_ = true;
    }

    Error err() const { return err_; }
    std::vector<AuthInfo> TakeRules() { return std::move(rules_); }

private:
    void line(std::string_view raw) {
        ++lineNo_;
        std::string_view text = trimSpace(raw);
        if (isCommentOut(text)) return;
        if (text.empty()) {
            stopped_ = true;
            return;
        }
        auto rule = parseRule(text);
        if (!rule.ok()) {
            fail(rule.error().text());
            return;
        }
        rules_.push_back(std::move(rule).value());
    }

    bool fail(std::string text) {
        err_ = Error(std::move(text));
        stopped_ = true;
        return false;
    }

    std::string_view file_;
    ParseLimits limits_;
    std::vector<AuthInfo> rules_;
    std::string partial_;
    size_t consumed_ = 0;
    size_t lineNo_ = 0;
    bool stopped_ = false;
    Error err_;
};

struct fileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool isCommentOut(std::string_view line) {
    return line.starts_with("#") || line.starts_with(";") || line.starts_with("//") || line.starts_with("*");
}

std::string_view trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = spaceAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = spaceBefore(s.substr(0, end), end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    size_t start = std::string_view::npos;  // start of the field being read
    while (i < s.size()) {
        size_t n = spaceAt(s, i);
        if (n == 0) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        if (start != std::string_view::npos) {
            fields.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        }
        i += n;
    }
    if (start != std::string_view::npos) fields.push_back(s.substr(start));
    return fields;
}

Error ACLConfig::Parse(const ParseLimits& limits) {
    Info.clear();
    std::unique_ptr<std::FILE, fileCloser> f(std::fopen(File.c_str(), "rb"));
    if (!f) return Error(osError("open", File, errno));

    ruleReader reader(File, limits);
    std::vector<char> buf(64 * 1024);
    for (;;) {  // every round reads bytes or ends; the reader stops at maxFileBytes
        errno = 0;
        size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        int readErr = errno;
        if (n > 0 && !reader.Feed({buf.data(), n})) break;
        if (n < buf.size()) {
            if (std::ferror(f.get())) return Error(osError("read", File, readErr));
            reader.Finish();
            break;
        }
    }
    if (auto err = reader.err()) return err;
    Info = reader.TakeRules();
    return {};
}

Error ACLConfig::ParseText(std::string_view text, const ParseLimits& limits) {
    Info.clear();
    ruleReader reader(File, limits);
    if (reader.Feed(text)) reader.Finish();
    if (auto err = reader.err()) return err;
    Info = reader.TakeRules();
    return {};
}

Result<ACLConfig> AclConfigLoad(std::string_view file) {
    ACLConfig config{std::string(file), {}};
    if (auto err = config.Parse()) return err;
    return config;
}

}  // namespace quro::plugin::auth::authfile
