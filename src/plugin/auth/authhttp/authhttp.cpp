#include "plugin/auth/authhttp/authhttp.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>

#include "util/json_kind.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

#include <cstring>
#include <optional>
#include <utility>

namespace quro::plugin::auth::authhttp {

namespace {

namespace json = boost::json;

constexpr std::string_view kConnect = "connect";

// ---- HTTP exchange ----------------------------------------------------------

struct curlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using curlPtr = std::unique_ptr<CURL, curlCleanup>;

struct urlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlPtr = std::unique_ptr<CURLU, urlCleanup>;

struct slistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slistPtr = std::unique_ptr<curl_slist, slistFree>;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why an address cannot be made into a request, or nothing when it can. An
// empty address passes: it fails when sent, like any address without a
// scheme the client supports.
Error checkURL(const std::string& url) {
    if (url.empty()) return {};
    urlPtr u(curl_url());
    if (!u) return MakeError("parse \"" + url + "\": out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return MakeError("parse \"" + url + "\": " + curl_url_strerror(rc));
    return {};
}

// The address as written into error texts: any password in it masked.
std::string redacted(const std::string& url) {
    urlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
    char* pw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK) return url;
    curl_free(pw);
    if (curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return url;
    std::string s(out);
    curl_free(out);
    return s;
}

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

// The client every check goes through. Requests run on the calling thread,
// each on an easy handle of its own; finished handles are kept in a small
// idle list so that their open connections serve later requests.
class httpClient {
public:
    explicit httpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

    // The status of the final answer (its body read and dropped), or why no
    // answer came: unsupported scheme, unreachable service, time limit
    // passed, connection dropped.
    Result<long> Do(std::string_view method, const std::string& url, std::string_view body) {
        auto fail = [&](std::string_view why) {
            std::string t(method);
            t += " \"";
            t += redacted(url);
            t += "\": ";
            t += why;
            return MakeError(std::move(t));
        };
        if (url.empty() || url.front() == '?') return fail("no service address is configured");

        curlPtr h = take();
        if (!h) return fail("cannot make a transfer handle");
        CURL* c = h.get();
        char errbuf[CURL_ERROR_SIZE];
        errbuf[0] = '\0';
        slistPtr headers;
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
        if (method == "POST") {
            // Content-Length comes from the field size; "Expect:" keeps the
            // body from waiting for a 100 Continue.
            curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
            if (l != nullptr) headers.reset(l);
            if (l == nullptr || (l = curl_slist_append(l, "Expect:")) == nullptr) {
                return fail("out of memory");
            }
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }

        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        std::string why = rc == CURLE_OK ? "" : (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        give(std::move(h));
        if (rc != CURLE_OK) return fail(why);
        return status;
    }

private:
    static constexpr size_t kMaxIdle = 16;

    curlPtr take() {
        {
            util::LockGuard lk(mu_);
            if (!idle_.empty()) {
                curlPtr h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return curlPtr(curl_easy_init());
    }

    // Clears every option (the error buffer and header list die with the
    // request) but keeps the handle's connections for the next request.
    void give(curlPtr h) {
        curl_easy_reset(h.get());
        util::LockGuard lk(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    }

    const std::chrono::milliseconds timeout_;
    util::Mutex mu_;
    std::vector<curlPtr> idle_ GUARDED_BY(mu_);
};

// ---- configuration ------------------------------------------------------------

Result<Config> ParseConfig(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) {
        if (ec == json::error::incomplete || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return MakeError("not valid JSON: the text ends before the value is complete");
        }
        return MakeError("not valid JSON: " + ec.message());
    }
    Config cfg;
    if (v.is_null()) return cfg;
    if (!v.is_object()) {
        return MakeError("expected an object, found " + std::string(util::KindWords(util::KindOf(v, false))));
    }
    Error firstErr;
    for (const auto& [key, val] : v.get_object()) {
        std::string k = util::FoldKey(key);
        std::string* dst = nullptr;
        std::string_view field;
        if (k == "auth") {
            dst = &cfg.AuthURL;
            field = "auth";
        } else if (k == "acl") {
            dst = &cfg.ACLURL;
            field = "acl";
        } else if (k == "super") {
            dst = &cfg.SuperURL;
            field = "super";
        } else {
            continue;
        }
        if (val.is_null()) continue;
        if (!val.is_string()) {
            if (!firstErr) {
                firstErr = MakeError("key \"" + std::string(field) + "\": expected a string, found " +
                                     std::string(util::KindWords(util::KindOf(val, false))));
            }
            continue;
        }
        *dst = std::string(val.get_string());
    }
    if (firstErr) return firstErr;
    return cfg;
}

// ---- form encoding ---------------------------------------------------------------

std::string QueryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string EncodeForm(const Values& v) {
    std::string out;
    for (const auto& [name, values] : v) {
        std::string k = QueryEscape(name);
        for (const auto& val : values) {
            if (!out.empty()) out += '&';
            out += k;
            out += '=';
            out += QueryEscape(val);
        }
    }
    return out;
}

Values ParseQuery(std::string_view q) {
    Values out;
    util::ForEachQueryPair(q,
                           [&out](std::string key, std::string val) { out[std::move(key)].push_back(std::move(val)); });
    return out;
}

// ---- the authenticator -------------------------------------------------------------

authHTTP::authHTTP(Config cfg, Options opts)
    : cfg_(std::move(cfg)),
      cache_(opts.cache ? std::move(opts.cache) : DefaultCache()),
      client_(std::make_unique<httpClient>(opts.timeout)),
      log_(logger::Get().Named("authhttp")) {}

authHTTP::~authHTTP() = default;

bool authHTTP::CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) {
    if (auto e = cache_->Get(username);
        e && e->password == password && e->username == username && e->action == kConnect) {
        return true;
    }

    if (Error e = checkURL(cfg_.AuthURL)) {
        log_.Error("NewRequest 错误: ", {logger::Err(e.text())});
        return false;
    }
    Values form;
    form["clientid"].emplace_back(clientID);
    form["password"].emplace_back(password);
    form["username"].emplace_back(username);
    Result<long> status = client_->Do("POST", cfg_.AuthURL, EncodeForm(form));
    if (!status.ok()) {
        log_.Error("request super: ", {logger::Err(status.error().text())});
        return false;
    }
    if (status.value() != 200) return false;

    cache_->Set(
        authCache{std::string(kConnect), std::string(username), std::string(clientID), std::string(password), ""});
    return true;
}

bool authHTTP::CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                        std::string_view ip, std::string_view topic) {
    if (auto e = cache_->Get(username); e && e->topic == topic && e->action == action) return true;

    if (Error e = checkURL(cfg_.ACLURL)) {
        log_.Error("NewRequest错误: ", {logger::Err(e.text())});
        return false;
    }
    // The configured address keeps its own query members; ours are added
    // after them and the whole query is encoded afresh. A fragment is never
    // sent.
    std::string_view base = cfg_.ACLURL;
    base = base.substr(0, base.find('#'));
    size_t qm = base.find('?');
    Values query = ParseQuery(qm == std::string_view::npos ? std::string_view{} : base.substr(qm + 1));
    if (qm != std::string_view::npos) base = base.substr(0, qm);
    query["username"].emplace_back(username);
    query["topic"].emplace_back(topic);
    query["access"].emplace_back(action);
    std::string url(base);
    url += '?';
    url += EncodeForm(query);

    Result<long> status = client_->Do("GET", url, {});
    if (!status.ok()) {
        log_.Error("请求acl错误: ", {logger::Err(status.error().text())});
        return false;
    }
    if (status.value() != 200) return false;

    cache_->Set(authCache{std::string(action), std::string(username), "", "", std::string(topic)});
    return true;
}

util::Started<std::shared_ptr<authHTTP>> Init(const std::string& path) {
    util::Started<std::shared_ptr<authHTTP>> out;
    Result<std::string> text = util::ReadFile(path);
    if (!text.ok()) {
        out.failure = util::StartFailure{"authhttp", "读取配置文件错误: ", text.error().text()};
        return out;
    }
    Result<Config> cfg = ParseConfig(text.value());
    if (!cfg.ok()) {
        out.failure = util::StartFailure{"authhttp", "拆箱配置文件错误: ", path + ": " + cfg.error().text()};
        return out;
    }
    out.value = std::make_shared<authHTTP>(std::move(cfg).value());
    return out;
}

}  // namespace quro::plugin::auth::authhttp
