// The rule file of the "authfile" authenticator.
//
// UTF-8 text, one rule per line, each line trimmed of white space first:
//   - a line beginning with "#", ";", "//" or "*" is a comment;
//   - an empty line ends the rules (everything after it is ignored);
//   - any other line is "<allow|deny> <clientid|username|ip> <value> <1|2|3>
//     <topic>[,<topic>...]", fields separated by runs of white space.
// A malformed line fails the whole load with the text
// "\"<trimmed line>\" format is error".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quro::plugin::auth::authfile {

inline constexpr std::string_view kAclFile = "./plugin/auth/authfile/acl.conf";

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kTypClientID = "clientid";
inline constexpr std::string_view kTypUsername = "username";
inline constexpr std::string_view kTypIP = "ip";
inline constexpr std::string_view kAnyClient = "*";
inline constexpr std::string_view kAccessSub = "1";
inline constexpr std::string_view kAccessPub = "2";
inline constexpr std::string_view kAccessPubSub = "3";

// One rule line.
struct AuthInfo {
    std::string Auth;                 // "allow" or "deny"
    std::string Typ;                  // "clientid", "username" or "ip"
    std::string Val;                  // the identity the rule is for; "*" is every client
    std::string PubSub;               // "1" subscribe, "2" publish, "3" both
    std::vector<std::string> Topics;  // in the order written, empty items kept

    bool operator==(const AuthInfo&) const = default;
};

// Guards against files that are not rule files: a longer line or a larger
// file (counted up to where reading stops) fails the load.
struct ParseLimits {
    size_t maxLineBytes = size_t{1} << 20;
    size_t maxFileBytes = size_t{16} << 20;
};

struct ACLConfig {
    std::string File;            // the path the rules come from
    std::vector<AuthInfo> Info;  // the rules in file order

    // Reads File. On error Info is left empty.
    Error Parse(const ParseLimits& limits = {});
    // The same rules read from a text instead of the file.
    Error ParseText(std::string_view text, const ParseLimits& limits = {});
};

// Loads the rules of a file; the error of Parse otherwise.
Result<ACLConfig> AclConfigLoad(std::string_view file);

// A comment line (already trimmed).
bool isCommentOut(std::string_view line);

// White space in the Unicode sense (Latin-1 spaces and the White_Space code
// points), the way the rule file is trimmed and split. Bytes that are not
// valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> splitFields(std::string_view s);

}  // namespace quro::plugin::auth::authfile
