// The authenticator that asks an outside HTTP service: a connection is
// allowed when the service answers a form POST to the "auth" address with
// status 200, a publish or subscribe when it answers a GET to the "acl"
// address with status 200. Positive answers are remembered per user name in
// the answer cache.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "plugin/auth/auth.hpp"
#include "plugin/auth/authhttp/cache.hpp"
#include "util/result.hpp"
#include "util/start_failure.hpp"

namespace quro::plugin::auth::authhttp {

// Where the configuration is read from, relative to the working directory.
inline constexpr std::string_view kConfigPath = "./plugin/auth/authhttp/http.json";

// The service addresses, from the members "auth", "acl" and "super" of the
// configuration file.
struct Config {
    std::string AuthURL;   // connection check (POST)
    std::string ACLURL;    // topic check (GET); may carry a query of its own
    std::string SuperURL;  // kept, not used by any check
};

// Decodes the configuration: members matched without regard to case, unknown
// ones ignored, missing or null ones left empty.
Result<Config> ParseConfig(std::string_view text);

// Form and query encoding. Names sort ascending; the values of one name keep
// the order they were added in.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;
// Letters, digits and "-_.~" as they are, space as "+", every other byte as
// %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);
std::string EncodeForm(const Values& v);
// The members of a raw query text; malformed pairs are skipped.
Values ParseQuery(std::string_view rawQuery);

struct Options {
    // Total time for one request: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // Where answers are remembered; none means the process-wide cache.
    std::shared_ptr<Cache> cache;
};

class httpClient;

class authHTTP : public Auth {
public:
    explicit authHTTP(Config cfg, Options opts = {});
    ~authHTTP() override;

    bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username, std::string_view ip,
                  std::string_view topic) override;
    bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;

    const Config& config() const { return cfg_; }

private:
    const Config cfg_;
    std::shared_ptr<Cache> cache_;
    std::unique_ptr<httpClient> client_;
    logger::Logger log_;
};

// Reads and decodes the configuration at `path` and returns the
// authenticator over the process-wide cache. A file that cannot be read or
// decoded is a start failure: the process cannot run with it.
util::Started<std::shared_ptr<authHTTP>> Init(const std::string& path = std::string(kConfigPath));

}  // namespace quro::plugin::auth::authhttp
