/*
 * Decides whether a server URL may be used, in two passes that must both agree. A cheap test on
 * the lower-cased text comes first, then libcurl's parser names the real scheme, host and user
 * info.
 */
#include "src/account/server_url.hpp"

#include <curl/curl.h>

#include <memory>

#include "src/account/account_client.hpp"

namespace commands::account {

namespace {

bool text_accepts(const std::string& lower) {
    if (lower.starts_with("https://")) return true;
    if (!lower.starts_with("http://")) return false;
    std::string_view rest = std::string_view(lower).substr(7);
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!rest.starts_with(host)) continue;
        auto after = rest.substr(host.size());
        if (after.empty() || after.front() == ':' || after.front() == '/') return true;
    }
    return false;
}

// Owns one string handed out by curl_url_get; curl_free accepts null, so an unset part needs no
// check.
struct UrlPart {
    char* text = nullptr;
    ~UrlPart() { curl_free(text); }
};

}  // namespace

std::expected<void, std::string> check_server_url(const std::string& url) {
    if (!text_accepts(ascii_lower(url))) return std::unexpected(std::string(kHttpsOnly));
    // The text test alone is fooled by "http://localhost:1@elsewhere/": ask a real parser
    // which host the request would go to.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string(kHttpsOnly));
    UrlPart user, password, scheme, host;
    // Return codes are ignored because an absent user or password leaves the pointer null, which
    // is what the next test reads.
    curl_url_get(u.get(), CURLUPART_USER, &user.text, 0);
    curl_url_get(u.get(), CURLUPART_PASSWORD, &password.text, 0);
    if (user.text || password.text) return std::unexpected(std::string(kNoUserInfo));
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        return std::unexpected(std::string(kHttpsOnly));
    std::string s = ascii_lower(scheme.text);
    if (s == "https") return {};
    std::string h = ascii_lower(host.text);
    // libcurl keeps the brackets around an IPv6 host, hence "[::1]".
    if (s == "http" && (h == "localhost" || h == "127.0.0.1" || h == "[::1]")) return {};
    return std::unexpected(std::string(kHttpsOnly));
}

}  // namespace commands::account
