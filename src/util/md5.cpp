#include "util/md5.hpp"

#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

namespace quro::util {
namespace {

// The built-in salt: two lines of 66 characters, with a line feed before,
// between and after them. Never logged.
constexpr std::string_view kDefaultTokenSecret =
    "\n"
    "Quro#1883://"
    "消息穿过网关抵达每一台设备，主题树记下了订阅者的名字，保留消息在漫长的夜里静静等候新的连接到来，心跳从不停止\n"
    "broker@v2.0;"
    "消息队列把每一次发布都写进本地的数据库，管理员在浏览器里慢慢翻阅那些历史记录，令牌签名始终守护着接口的大门。\n";

std::string loadTokenSecret() {
    const char* env = std::getenv("QURO_TOKEN_SECRET");
    if (env && *env) return env;
    return std::string(kDefaultTokenSecret);
}

std::once_flag secretOnce;
std::string tokenSecret;

const std::string& secret() {
    std::call_once(secretOnce, [] { tokenSecret = loadTokenSecret(); });
    return tokenSecret;
}

}  // namespace

std::string Pwd(std::string_view password) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string& salt = secret();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || n != 16) std::abort();  // MD5 is always available in OpenSSL's default provider

    std::string out(32, '0');
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

void ReloadTokenSecretForTest() {
    secret();  // make sure the one-time load does not run later and undo this
    tokenSecret = loadTokenSecret();
}

}  // namespace quro::util
