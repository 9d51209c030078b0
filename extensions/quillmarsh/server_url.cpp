/*
 * Turns server URLs into ServerEndpoint values and refuses those the sign-in rules do not allow.
 * ParseBootstrapUrl cuts the token off as plain text, then hands the rest to ParseServerEndpoint,
 * which lets libcurl split it and builds an origin that can be compared as a string.
 * RequireConfiguredServer runs the configured URL through the same parser, so both sides of its
 * comparison have the same form. Refused input leaves through Refuse, which throws, so the code
 * after a check can rely on it.
 */
#include "extensions/quillmarsh/server_url.hpp"

#include <curl/curl.h>

#include <memory>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"

namespace duckdb {

namespace {

[[noreturn]] void Refuse(const std::string& prefix, const std::string& text) {
    throw InvalidInputException("%s: %s", prefix, text);
}

// An absent part and a failed lookup both come back as an empty string, so callers test with
// empty(). The text is copied before curl_free releases libcurl's buffer.
std::string Part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

ServerEndpoint ParseServerEndpoint(const std::string& endpoint, const std::string& prefix) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) throw IOException("%s: cannot parse URL", prefix);
    if (curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) {
        Refuse(prefix, "URL is not valid");
    }
    if (!Part(url.get(), CURLUPART_USER).empty() || !Part(url.get(), CURLUPART_PASSWORD).empty() ||
        !Part(url.get(), CURLUPART_OPTIONS).empty()) {
        Refuse(prefix, "URL must not contain user information");
    }
    auto scheme = StringUtil::Lower(Part(url.get(), CURLUPART_SCHEME));
    auto host = Part(url.get(), CURLUPART_HOST);
    bool local = host == "localhost" || host == "127.0.0.1";
    if (scheme != "https" && !(scheme == "http" && local)) {
        Refuse(prefix, "URL must use HTTPS (or localhost for testing)");
    }
    char* port_text = nullptr;
    std::string port;
    // The scheme's default port is written out, so that "https://h" and "https://h:443" are one origin.
    if (curl_url_get(url.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK && port_text) {
        port = port_text;
        curl_free(port_text);
    }
    ServerEndpoint out;
    out.path = Part(url.get(), CURLUPART_PATH);
    if (out.path.empty()) out.path = "/";
    out.query = Part(url.get(), CURLUPART_QUERY);
    out.endpoint = endpoint;
    out.host = host;
    out.origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    return out;
}

void RequireConfiguredServer(const ServerEndpoint& asked, const std::string& configured, const std::string& prefix) {
    const std::string refusal = "tenant connections sign in only to the server set in quillmarsh_server_url";
    if (configured.empty()) Refuse(prefix, refusal + ", and none is set");
    auto server = ParseServerEndpoint(configured, prefix);
    auto base = server.path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Under the base path by whole segments: "/api" admits "/api/x", not "/apix".
    bool under = asked.path == base || asked.path.rfind(base + "/", 0) == 0;
    if (asked.origin != server.origin || !under || !asked.query.empty()) {
        Refuse(prefix, refusal + " (" + server.origin + (base.empty() ? "/" : base) + ")");
    }
}

BootstrapUrl ParseBootstrapUrl(const std::string& url, const std::string& prefix) {
    if (url.empty()) Refuse(prefix, "URL cannot be empty");
    if (!StringUtil::StartsWith(url, "http://") && !StringUtil::StartsWith(url, "https://")) {
        Refuse(prefix, "URL must start with http:// or https://");
    }
    auto authority = url.find("://") + 3;
    auto path_start = url.find('/', authority);
    if (path_start == std::string::npos) {
        Refuse(prefix, "URL must contain a path (e.g., https://host:port/secrets/:TOKEN)");
    }
    auto separator = url.find(':', path_start);
    if (separator == std::string::npos) {
        Refuse(prefix, "URL must include token after ':' (e.g., https://host:port/path/:TOKEN)");
    }
    std::string endpoint = url.substr(0, separator);
    if (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    BootstrapUrl out;
    out.token = url.substr(separator + 1);
    if (out.token.empty()) Refuse(prefix, "Bootstrap token cannot be empty");
    out.server = ParseServerEndpoint(endpoint, prefix);
    return out;
}

}  // namespace duckdb
