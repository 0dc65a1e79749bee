// Stored password digests: a salted key derivation for every digest written,
// and the older salted MD5 digests still read.
#pragma once

#include <string>
#include <string_view>

namespace quro::util {

// A new digest of the password: PBKDF2-HMAC-SHA256 with a random salt of its
// own, written as "pbkdf2-sha256$<iterations>$<salt>$<key>" (salt and key in
// unpadded base64).
std::string HashPassword(std::string_view password);

enum class PasswordMatch {
    No,
    Yes,
    // It matches an older digest (salted MD5, see Pwd): the caller should
    // store HashPassword's digest in its place.
    YesOld,
};

// Whether password is the one the stored digest was made of. An empty
// password never matches: accounts without one cannot log in.
PasswordMatch VerifyPassword(std::string_view password, std::string_view stored);

// VerifyPassword, remembering the last success per user name: the same
// password against the same stored digest is then confirmed without the
// key derivation (devices reconnect often). What is remembered is a keyed
// hash of the password under a key drawn at start, never the password; a
// changed digest is derived again. Bounded; safe for concurrent use.
PasswordMatch VerifyPasswordCached(std::string_view username, std::string_view password, std::string_view stored);

// Test seam: fewer iterations for digests written from then on (0: the
// default). Digests keep their own count, so older ones still verify.
void SetPasswordIterationsForTest(int iterations);

}  // namespace quro::util
