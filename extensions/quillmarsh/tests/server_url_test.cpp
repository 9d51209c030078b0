/*
 * Checks how ParseBootstrapUrl takes a sign-in URL apart and which URLs it refuses. One table
 * lists accepted URLs with the endpoint, origin and token expected from them; the other pairs
 * refused URLs with the exact text of the refusal. Both loops label a failure with the URL, so a
 * new case needs just a table row.
 */
#include <gtest/gtest.h>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/quillmarsh/server_url.hpp"

namespace {

using duckdb::ParseBootstrapUrl;

TEST(QuillmarshServerUrl, SplitsEndpointTokenAndOrigin) {
    struct Case {
        const char* url;
        const char* endpoint;
        const char* origin;
        const char* token;
    } cases[] = {
        {"https://host.example:8443/secrets/:abc", "https://host.example:8443/secrets", "https://host.example:8443",
         "abc"},
        {"http://localhost/secrets/:t", "http://localhost/secrets", "http://localhost:80", "t"},
        {"http://127.0.0.1:9/secrets:t", "http://127.0.0.1:9/secrets", "http://127.0.0.1:9", "t"},
        {"https://[::1]:8443/secrets/:a:b/c", "https://[::1]:8443/secrets", "https://[::1]:8443", "a:b/c"},
    };
    for (auto& c : cases) {
        auto parsed = ParseBootstrapUrl(c.url);
        EXPECT_EQ(parsed.server.endpoint, c.endpoint) << c.url;
        EXPECT_EQ(parsed.server.origin, c.origin) << c.url;
        EXPECT_EQ(parsed.token, c.token) << c.url;
    }
}

TEST(QuillmarshServerUrl, RefusalsCarryTheirTexts) {
    struct Case {
        const char* url;
        const char* message;
    } cases[] = {
        {"", "rest_set_endpoint: URL cannot be empty"},
        {"ftp://host/secrets/:t", "rest_set_endpoint: URL must start with http:// or https://"},
        {"https://host:8443", "rest_set_endpoint: URL must contain a path (e.g., https://host:port/secrets/:TOKEN)"},
        {"https://host:8443/secrets",
         "rest_set_endpoint: URL must include token after ':' (e.g., https://host:port/path/:TOKEN)"},
        {"https://host/secrets/:", "rest_set_endpoint: Bootstrap token cannot be empty"},
        {"http://evil.example/secrets/:t", "rest_set_endpoint: URL must use HTTPS (or localhost for testing)"},
        {"http://[::1]/secrets/:t", "rest_set_endpoint: URL must use HTTPS (or localhost for testing)"},
        {"http://localhost.evil.example/secrets/:t",
         "rest_set_endpoint: URL must use HTTPS (or localhost for testing)"},
        // Looks local by its first characters, but connects to evil.example as user "localhost".
        {"http://localhost:1@evil.example/secrets/:t", "rest_set_endpoint: URL must not contain user information"},
        {"https://user@host.example/secrets/:t", "rest_set_endpoint: URL must not contain user information"},
    };
    for (auto& c : cases) {
        try {
            ParseBootstrapUrl(c.url);
            // Recorded without leaving the loop, so the remaining URLs are still tried.
            ADD_FAILURE() << "accepted " << c.url;
        } catch (const duckdb::InvalidInputException& e) {
            // RawMessage is the text without the exception type DuckDB puts in front for display,
            // which lets the whole message be compared.
            EXPECT_EQ(duckdb::ErrorData(e).RawMessage(), c.message) << c.url;
        }
    }
}

}  // namespace
