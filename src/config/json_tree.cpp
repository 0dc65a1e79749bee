/*
 * Turns the configuration text into a JNode tree in a single pass. ParseTree hands the text to
 * Boost.JSON's basic_parser, which calls back into TreeBuilder as it meets values. Containers
 * still open sit on a stack; a finished value is moved into the container around it, dropped when
 * it lies too deep, or becomes the root. Strings, keys and number literals share one buffer, which
 * has to be empty again before the next token starts. When parsing fails, SyntaxErrorText words
 * the error from the point where it stopped.
 */
#include "config/json_tree.hpp"

#include <algorithm>

#include <boost/json/basic_parser_impl.hpp>

#include "config/quote.hpp"

namespace quro::config {

namespace {

class TreeBuilder {
public:
    // basic_parser requires these limits of its handler; the largest size_t leaves the sizes
    // unbounded here.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    JNode root;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) {
        stack_.push_back(JNode{JNode::Kind::List});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return Close(); }
    bool on_object_begin(error_code&) {
        stack_.push_back(JNode{JNode::Kind::Object});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return Close(); }
    // The parser may deliver a string in pieces; they gather in buf_ until on_string brings the
    // last one.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        JNode n{JNode::Kind::String};
        buf_.append(s.data(), s.size());
        n.text = std::move(buf_);
        buf_.clear();
        return Emit(std::move(n));
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        // The key waits on its object because the value may itself be a container, whose own keys
        // land on its own stack entry meanwhile.
        stack_.back().pendingKey = std::move(buf_);
        buf_.clear();
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t, string_view s, error_code&) { return Number(s); }
    bool on_uint64(uint64_t, string_view s, error_code&) { return Number(s); }
    bool on_double(double, string_view s, error_code&) { return Number(s); }
    bool on_bool(bool b, error_code&) {
        JNode n{JNode::Kind::Bool};
        n.b = b;
        return Emit(std::move(n));
    }
    bool on_null(error_code&) { return Emit(JNode{JNode::Kind::Null}); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool Number(string_view s) {
        JNode n{JNode::Kind::Number};
        buf_.append(s.data(), s.size());
        n.text = std::move(buf_);
        buf_.clear();
        return Emit(std::move(n));
    }
    bool Close() {
        JNode n = std::move(stack_.back());
        stack_.pop_back();
        // A container below the kept depth still holds its last key, since Emit clears a key only
        // when it stores the member.
        n.pendingKey.clear();
        return Emit(std::move(n));
    }
    bool Emit(JNode&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            return true;
        }
        JNode& parent = stack_.back();
        // Array elements and anything below the third object level ("cluster"
        // then "tls") are never looked at; only their kind matters, and that
        // is kept by the parent.
        if (parent.kind == JNode::Kind::Object && stack_.size() <= 3) {
            // For {"cluster":{"tls":{"a":1}}} the stack holds three objects when 1 arrives, so it
            // is stored; a member one object deeper sees four and is dropped.
            parent.members.emplace_back(std::move(parent.pendingKey), std::move(n));
            parent.pendingKey.clear();
        }
        return true;
    }

    std::vector<JNode> stack_;
    std::string buf_;
};

std::string SyntaxErrorText(std::string_view text, size_t offset, const boost::json::error_code& ec) {
    if (ec == boost::json::error::incomplete || offset >= text.size()) {
        return "configuration is not valid JSON: the text ends before the value is complete";
    }
    std::string_view c = text.substr(offset, std::max<size_t>(1, util::Utf8SeqLen(text, offset)));
    // Quote escapes for double quotes, and its outer quotes are then swapped for single ones. The
    // two quote characters are spelled out because between single quotes only ' needs the
    // backslash.
    std::string ch = c == "\"" ? "'\"'" : c == "'" ? "'\\''" : Quote(c);
    ch.front() = '\'';
    ch.back() = '\'';
    return "configuration is not valid JSON: unexpected character " + ch + " at offset " + std::to_string(offset) +
           " (" + ec.message() + ")";
}

}  // namespace

Result<JNode> ParseTree(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;
    boost::json::basic_parser<TreeBuilder> p(opt);
    boost::json::error_code ec;
    // The false says that no more input follows, so a truncated text fails as incomplete. Parsing
    // stops after one whole value, and what is left over is reported below as extra_data.
    size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return MakeError(SyntaxErrorText(text, n, ec));
    if (n < text.size()) {
        return MakeError(SyntaxErrorText(text, n, boost::json::make_error_code(boost::json::error::extra_data)));
    }
    return std::move(p.handler().root);
}

}  // namespace quro::config
