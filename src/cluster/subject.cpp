#include "cluster/subject.hpp"

namespace quro::cluster {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool mustEscape(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '.' || c == '*' || c == '>' || c == '%'; }

void appendLevel(std::string& out, std::string_view level) {
    out.push_back('.');
    if (level.empty()) {
        out.push_back('%');
        return;
    }
    for (unsigned char c : level) {
        if (mustEscape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls f(level) for every '/'-separated level, the empty ones included,
// as the topic tree splits them: one '/' at the very end adds no level.
template <class F>
void forEachLevel(std::string_view topic, F&& f) {
    for (;;) {
        const size_t slash = topic.find('/');
        f(topic.substr(0, slash));
        if (slash == std::string_view::npos || slash + 1 == topic.size()) return;
        topic.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string TopicSubject(std::string_view topic) {
    std::string out(kTopicRoot);
    out.reserve(kTopicRoot.size() + topic.size() + 8);
    forEachLevel(topic, [&](std::string_view level) { appendLevel(out, level); });
    return out;
}

std::optional<std::string> SubjectTopic(std::string_view subject) {
    if (!subject.starts_with(kTopicRoot) || subject.size() <= kTopicRoot.size() + 1 ||
        subject[kTopicRoot.size()] != '.')
        return std::nullopt;
    subject.remove_prefix(kTopicRoot.size() + 1);
    std::string topic;
    topic.reserve(subject.size());
    for (bool first = true;; first = false) {
        const size_t dot = subject.find('.');
        const std::string_view token = subject.substr(0, dot);
        if (!first) topic.push_back('/');
        if (token.empty()) return std::nullopt;
        const bool emptyLevel = token == "%";
        for (size_t i = 0; !emptyLevel && i < token.size(); ++i) {
            const auto c = static_cast<unsigned char>(token[i]);
            if (c == '%') {
                if (i + 2 >= token.size()) return std::nullopt;
                const int hi = hexValue(token[i + 1]), lo = hexValue(token[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                const auto b = static_cast<unsigned char>(hi << 4 | lo);
                // Only bytes that must be escaped are, and no topic holds NUL:
                // one spelling per topic.
                if (!mustEscape(b) || b == 0) return std::nullopt;
                topic.push_back(static_cast<char>(b));
                i += 2;
            } else if (mustEscape(c) || c == '/' || c == '+' || c == '#') {
                return std::nullopt;  // a wildcard, or a byte no topic level holds
            } else {
                topic.push_back(static_cast<char>(c));
            }
        }
        if (dot == std::string_view::npos) {
            // An empty last level needs one more '/': the tree drops one at the end.
            if (emptyLevel) topic.push_back('/');
            return topic;
        }
        subject.remove_prefix(dot + 1);
    }
}

std::vector<std::string> FilterSubjects(std::string_view filter) {
    if (filter == "#") return {std::string(kTopicRoot) + ".>"};
    std::string base(kTopicRoot);
    bool multi = false;
    forEachLevel(filter, [&](std::string_view level) {
        if (level == "#") {
            multi = true;  // the last level of a valid filter
        } else if (level == "+") {
            base += ".*";
        } else {
            appendLevel(base, level);
        }
    });
    if (!multi) return {std::move(base)};
    std::string tail = base + ".>";
    return {std::move(base), std::move(tail)};
}

}  // namespace quro::cluster
