// Topics and filters as NATS subjects, for routing between broker nodes.
//
// A subject is the root followed by one token per topic level. NATS gives
// meaning to '.', '*', '>' and white space and refuses empty tokens, while
// a topic level may hold any of them or be empty; so every level is escaped:
// '%' followed by two upper-case hex digits stands for one byte ('.', '*',
// '>', '%', bytes up to 0x20 and 0x7F), and an empty level is the token "%"
// alone, which no escaped level can be. Every other byte, UTF-8 included,
// stays as it is.
//
// Levels are those of the broker's topic tree, where one '/' at the end of
// a topic or filter adds no level ("a/" is "a"): a subject keeps routing
// exactly as a single node does, and the exact topic name travels with the
// message, not in its subject.
//
// Filters map to subjects that match exactly the topics the broker's own
// topic tree matches: '+' is '*', a trailing '#' is '>' together with the
// level before it ("a/#" matches "a" too), and a filter of "#" alone is
// '>' under the root. Wildcards match topics beginning with '$' as they do
// in the topic tree (a subscriber to "#" gets the presence notices).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::cluster {

// The root of every subject the broker publishes topics under.
inline constexpr std::string_view kTopicRoot = "quro.t";

// The subject of a topic name (no wildcards; checked by the caller).
std::string TopicSubject(std::string_view topic);
// The same into `out`, replacing what it held (a buffer kept between calls).
void TopicSubjectInto(std::string& out, std::string_view topic);

// A topic whose subject is the one given (of "a" and "a/" the former, the
// tree's levels being the same); nothing for a subject TopicSubject does
// not make (another root, a wildcard, a broken or needless escape).
std::optional<std::string> SubjectTopic(std::string_view subject);

// The subjects that together match what a valid filter matches: one, or
// two for a filter ending in "/#". '$share/<group>/' is not part of the
// filter here: a shared subscription maps its inner filter.
std::vector<std::string> FilterSubjects(std::string_view filter);

// Whether a NATS subject matches a subscription's subject, as the server
// matches them ('*' one token, '>' one or more to the end).
bool SubjectMatches(std::string_view pattern, std::string_view subject);
// Whether a subscription's subject matches some subject that begins with
// the tokens of `prefix` and has at least one token more.
bool SubjectMatchesSomeBelow(std::string_view pattern, std::string_view prefix);

// The subject a client id is held on: "quro.id." and the id as one token,
// escaped as a level is ('/' included as it is), so that every id has a
// subject of its own. ClientIdOfSubject reads it back.
std::string ClientIdSubject(std::string_view clientID);
std::optional<std::string> ClientIdOfSubject(std::string_view subject);
// The subject a node answers on while it is connected: "quro.n." and its
// name as one token, escaped as a client id is.
std::string NodeSubject(std::string_view node);
// The subject a node takes the messages of share groups on that another
// node drew it for: "quro.s." and its name, escaped the same way.
std::string ShareSubject(std::string_view node);
// The subject a node takes the lists of other nodes' clients on: "quro.p."
// and its name, escaped the same way.
std::string PresenceSubject(std::string_view node);

}  // namespace quro::cluster
