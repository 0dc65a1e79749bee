/*
 * Turns a password into a salted PBKDF2 text and checks passwords against such a text or against
 * the digest made by Pwd. HashPassword writes scheme$iterations$salt$key and VerifyPassword takes
 * the same parts apart, so the two must change together. As the iteration count and salt are read
 * from the stored text, raising kIterations leaves existing rows valid. VerifyPasswordCached
 * stands in front with a process-wide cache that answers a repeated correct login without the slow
 * derivation.
 */
#include "util/password.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "util/md5.hpp"

namespace quro::util {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// About 10 ms on one core of a small server: slow for a guesser holding a
// copy of the table, cheap enough for devices that reconnect in numbers.
constexpr int kIterations = 25000;
constexpr int kMaxIterations = 10'000'000;  // a stored count beyond it is not trusted
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

std::atomic<int> testIterations{0};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding: the 16 salt bytes become 22 characters and the 32 key bytes 43. Bits
// pushed out of the top of acc have already been written, since at most 13 are pending at a time.
std::string b64(const unsigned char* p, size_t n) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kB64[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kB64[(acc << (6 - bits)) & 0x3F];
    return out;
}

bool unb64(std::string_view s, std::vector<unsigned char>& out) {
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        // The length 64 leaves out the terminating NUL of kB64, so a NUL byte is refused like any
        // other foreign character, '=' included. Up to 7 bits left at the end are dropped.
        const char* at = std::char_traits<char>::find(kB64, 64, c);
        if (!at) return false;
        acc = (acc << 6) | static_cast<uint32_t>(at - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

bool derive(std::string_view password, const unsigned char* salt, size_t saltLen, int iterations, unsigned char* key,
            size_t keyLen) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                             iterations, EVP_sha256(), static_cast<int>(keyLen), key) == 1;
}

}  // namespace

std::string HashPassword(std::string_view password) {
    const int t = testIterations.load(std::memory_order_relaxed);
    const int iterations = t > 0 ? t : kIterations;
    unsigned char salt[kSaltBytes];
    unsigned char key[kKeyBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !derive(password, salt, sizeof salt, iterations, key, sizeof key))
        return "!";  // matches nothing: the account cannot log in until its password is set again
    std::string out(kScheme);
    out += '$';
    out += std::to_string(iterations);
    out += '$';
    out += b64(salt, sizeof salt);
    out += '$';
    out += b64(key, sizeof key);
    return out;
}

PasswordMatch VerifyPassword(std::string_view password, std::string_view stored) {
    if (password.empty()) return PasswordMatch::No;
    if (!stored.starts_with(kScheme) || stored.size() == kScheme.size() || stored[kScheme.size()] != '$') {
        const std::string old = Pwd(password);
        // Pwd gives 32 characters, so the "!" of a failed HashPassword is turned down here by its
        // size. The size test also keeps CRYPTO_memcmp within both texts.
        return old.size() == stored.size() && CRYPTO_memcmp(old.data(), stored.data(), old.size()) == 0
                   ? PasswordMatch::YesOld
                   : PasswordMatch::No;
    }
    std::string_view rest = stored.substr(kScheme.size() + 1);
    const size_t d1 = rest.find('$');
    if (d1 == std::string_view::npos) return PasswordMatch::No;
    const size_t d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return PasswordMatch::No;
    int iterations = 0;
    const std::string_view count = rest.substr(0, d1);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
    // The whole field has to be a number: "25000x" stops before the end and is refused, as is a
    // count that overflows int.
    if (ec != std::errc() || end != count.data() + count.size() || iterations < 1 || iterations > kMaxIterations)
        return PasswordMatch::No;
    std::vector<unsigned char> salt, want;
    if (!unb64(rest.substr(d1 + 1, d2 - d1 - 1), salt) || !unb64(rest.substr(d2 + 1), want) || want.empty() ||
        want.size() > 64)
        return PasswordMatch::No;
    // Derives as many bytes as the stored key has, so a row with another key length still
    // verifies.
    std::vector<unsigned char> got(want.size());
    if (!derive(password, salt.data(), salt.size(), iterations, got.data(), got.size())) return PasswordMatch::No;
    return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0 ? PasswordMatch::Yes : PasswordMatch::No;
}

namespace {

using Mac = std::array<unsigned char, 32>;

struct verified {
    std::string stored;
    Mac mac;
};

// Remembers, per user name, the stored text and a keyed hash of the password that last matched it.
// The password itself is not kept.
class verifiedCache {
public:
    verifiedCache() {
        // The key is random for each process. Without one the cache stays off and every check
        // takes the full derivation.
        if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) usable_ = false;
    }

    bool mac(std::string_view password, Mac& out) const {
        unsigned int len = 0;
        return usable_ && HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                               reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(),
                               &len) != nullptr;
    }

    bool known(std::string_view username, std::string_view stored, const Mac& m) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(std::string(username));
        // Comparing the stored text as well makes an entry useless as soon as the user's row holds
        // a new hash, so nobody has to clear it on a password change.
        return it != entries_.end() && it->second.stored == stored &&
               CRYPTO_memcmp(it->second.mac.data(), m.data(), m.size()) == 0;
    }

    void keep(std::string_view username, std::string_view stored, const Mac& m) {
        std::lock_guard lk(mu_);
        // A full cache is emptied at once rather than entry by entry; the cost is one slow check
        // for each user afterwards.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_.insert_or_assign(std::string(username), verified{std::string(stored), m});
    }

private:
    static constexpr size_t kMaxEntries = 65536;
    std::array<unsigned char, 32> key_{};
    bool usable_ = true;
    std::mutex mu_;
    std::unordered_map<std::string, verified> entries_;
};

verifiedCache& cache() {
    static verifiedCache c;
    return c;
}

}  // namespace

PasswordMatch VerifyPasswordCached(std::string_view username, std::string_view password, std::string_view stored) {
    if (password.empty()) return PasswordMatch::No;
    const bool current = stored.starts_with(kScheme);
    Mac m;
    // m is filled only when macOk is true, so each later use tests macOk first. Texts of the Pwd
    // kind skip the cache and keep reporting YesOld.
    const bool macOk = current && cache().mac(password, m);
    if (macOk && cache().known(username, stored, m)) return PasswordMatch::Yes;
    PasswordMatch got = VerifyPassword(password, stored);
    // Only matches are kept, so a wrong password pays for the full derivation each time.
    if (got == PasswordMatch::Yes && macOk) cache().keep(username, stored, m);
    return got;
}

// Affects new hashes only; zero or less brings back kIterations.
void SetPasswordIterationsForTest(int iterations) { testIterations.store(iterations, std::memory_order_relaxed); }

}  // namespace quro::util
