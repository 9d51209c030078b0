#pragma once
// Server URLs as the sign-in PRAGMAs take them: checked, split into endpoint and token, and
// parsed once with libcurl's URL parser, whose answer is also where requests go.
#include <string>

namespace duckdb {

struct ServerEndpoint {
    std::string endpoint;  // the URL before the token separator, one trailing "/" removed
    std::string origin;    // scheme, host and port of the endpoint as parsed
    std::string host;
    std::string path;   // "/" when the URL has none
    std::string query;  // without the "?"
};

struct BootstrapUrl {
    ServerEndpoint server;
    std::string token;
};

// Throws InvalidInputException with "<prefix>: ..." texts.
BootstrapUrl ParseBootstrapUrl(const std::string& url, const std::string& prefix = "rest_set_endpoint");

// Parses an endpoint and applies the plain-http rule: http only to "localhost" or "127.0.0.1".
// User information is refused, so that "http://localhost:1@evil.example" cannot pass as local.
ServerEndpoint ParseServerEndpoint(const std::string& endpoint, const std::string& prefix);

// A tenant signs in only to the administrator's server: `asked` must have the origin of the URL
// `configured` (empty: none configured), a path under its path, and no query. Refused otherwise,
// before any request is made.
void RequireConfiguredServer(const ServerEndpoint& asked, const std::string& configured, const std::string& prefix);

}  // namespace duckdb
