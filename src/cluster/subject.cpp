/*
 * Turns topics, filters, client ids and node names into subjects, reads topics and client ids
 * back, and matches subjects token by token. appendLevel writes the escaped tokens and
 * appendUnescaped takes back only what it could have written; both rely on mustEscape, so a change
 * there alters the two directions together. Topics and filters are both cut by forEachLevel, which
 * keeps their levels in step. Nothing is kept between calls.
 */
#include "cluster/subject.hpp"

namespace quro::cluster {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The parameter is unsigned so that UTF-8 bytes from 0x80 up stay above 0x20; as negative chars
// they would be escaped.
bool mustEscape(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '.' || c == '*' || c == '>' || c == '%'; }

void appendLevel(std::string& out, std::string_view level) {
    // The dot comes first, so callers pass a root without a trailing one.
    out.push_back('.');
    if (level.empty()) {
        out.push_back('%');
        return;
    }
    for (unsigned char c : level) {
        if (mustEscape(c)) {
            out.push_back('%');
            // High half first: '.' is 0x2E, so the level "a.b" is written as "a%2Eb".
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
    // Lower-case digits are refused too, or "%2e" would be a second spelling of "%2E".
    return -1;
}

// Calls f(level) for every '/'-separated level, the empty ones included,
// as the topic tree splits them: one '/' at the very end adds no level.
template <class F>
void forEachLevel(std::string_view topic, F&& f) {
    for (;;) {
        const size_t slash = topic.find('/');
        f(topic.substr(0, slash));
        // "a//b" gives "a", "" and "b"; "a//" gives "a" and ""; both "" and "/" give a single
        // empty level.
        if (slash == std::string_view::npos || slash + 1 == topic.size()) return;
        topic.remove_prefix(slash + 1);
    }
}

}  // namespace

void TopicSubjectInto(std::string& out, std::string_view topic) {
    out.assign(kTopicRoot);
    out.reserve(kTopicRoot.size() + topic.size() + 8);
    forEachLevel(topic, [&](std::string_view level) { appendLevel(out, level); });
}

std::string TopicSubject(std::string_view topic) {
    std::string out;
    TopicSubjectInto(out, topic);
    return out;
}

namespace {

// Appends the bytes one escaped token stands for; false for a token
// appendLevel does not make. `slashes` when '/' may appear as itself (a
// client id), not when it separates levels (a topic, which also holds no
// wildcard and no NUL).
bool appendUnescaped(std::string& out, std::string_view token, bool slashes) {
    if (token.empty()) return false;
    if (token == "%") return true;
    for (size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c == '%') {
            // Both digits must lie inside the token: "%2E" passes with i = 0 and size 3, "%2" does
            // not.
            if (i + 2 >= token.size()) return false;
            const int hi = hexValue(token[i + 1]), lo = hexValue(token[i + 2]);
            if (hi < 0 || lo < 0) return false;
            const auto b = static_cast<unsigned char>(hi << 4 | lo);
            // Only bytes that must be escaped are: one spelling each.
            if (!mustEscape(b) || (b == 0 && !slashes)) return false;
            out.push_back(static_cast<char>(b));
            i += 2;
        } else if (mustEscape(c) || (!slashes && (c == '/' || c == '+' || c == '#'))) {
            return false;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return true;
}

constexpr std::string_view kIdRoot = "quro.id.";

}  // namespace

std::string ClientIdSubject(std::string_view clientID) {
    // Leaves out the root's final dot, since appendLevel writes its own.
    std::string out(kIdRoot.substr(0, kIdRoot.size() - 1));
    appendLevel(out, clientID);
    return out;
}

namespace {

// The next token of a subject, taken off the front.
std::string_view takeToken(std::string_view& s) {
    const size_t dot = s.find('.');
    std::string_view t = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return t;
}

}  // namespace

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
    while (!pattern.empty()) {
        const std::string_view p = takeToken(pattern);
        // Needs at least one token left: "a.>" matches "a.b.c" but not "a".
        if (p == ">") return !subject.empty();
        if (subject.empty()) return false;
        const std::string_view t = takeToken(subject);
        if (p != "*" && p != t) return false;
    }
    // Tokens left over mean no match: "a.*" against "a.b.c" ends here with "c" remaining.
    return subject.empty();
}

bool SubjectMatchesSomeBelow(std::string_view pattern, std::string_view prefix) {
    while (!prefix.empty()) {
        if (pattern.empty()) return false;
        const std::string_view p = takeToken(pattern);
        if (p == ">") return true;
        const std::string_view t = takeToken(prefix);
        if (p != "*" && p != t) return false;
    }
    // The pattern must have a token left for the one beyond the prefix: below "a", "a.*" can match
    // and "a" cannot.
    return !pattern.empty();
}

std::string NodeSubject(std::string_view node) {
    std::string out("quro.n");
    appendLevel(out, node);
    return out;
}

std::string PresenceSubject(std::string_view node) {
    std::string out("quro.p");
    appendLevel(out, node);
    return out;
}

std::string ShareSubject(std::string_view node) {
    std::string out("quro.s");
    appendLevel(out, node);
    return out;
}

std::optional<std::string> ClientIdOfSubject(std::string_view subject) {
    if (!subject.starts_with(kIdRoot)) return std::nullopt;
    subject.remove_prefix(kIdRoot.size());
    std::string id;
    // An id is a single token, so a bare dot rules the subject out; a dot inside the id would have
    // come as "%2E".
    if (subject.find('.') != std::string_view::npos || !appendUnescaped(id, subject, true)) return std::nullopt;
    return id;
}

std::optional<std::string> SubjectTopic(std::string_view subject) {
    // The size test comes before the index, so the byte after the root is there to be read, with
    // at least one more behind it.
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
        // Noted from the token, because "%" adds no bytes to topic. The tokens "a" and "%" end as
        // "a//", which forEachLevel cuts into "a" and "" again.
        const bool emptyLevel = token == "%";
        if (!appendUnescaped(topic, token, false)) return std::nullopt;
        if (dot == std::string_view::npos) {
            // An empty last level needs one more '/': the tree drops one at the end.
            if (emptyLevel) topic.push_back('/');
            return topic;
        }
        subject.remove_prefix(dot + 1);
    }
}

std::vector<std::string> FilterSubjects(std::string_view filter) {
    // The path below would also return the bare root, which is no topic's subject because every
    // topic has at least one level.
    if (filter == "#") return {std::string(kTopicRoot) + ".>"};
    std::string base(kTopicRoot);
    bool multi = false;
    // "a/+/#" leaves base as "quro.t.a.*" and sets multi, so the result is that subject and
    // "quro.t.a.*.>".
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
    // Built before base is given away in the return below.
    std::string tail = base + ".>";
    return {std::move(base), std::move(tail)};
}

}  // namespace quro::cluster
