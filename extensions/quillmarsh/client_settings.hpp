#pragma once
// The settings of the server client: the server tenants sign in to, the deadline of every
// request, and the refresh-token file a connection resumes from.
#include <chrono>
#include <string>

#include "duckdb.hpp"
#include "duckdb/common/http_util.hpp"

namespace duckdb {

class DBConfig;

constexpr const char* kServerUrlSetting = "quillmarsh_server_url";
constexpr const char* kRequestTimeoutSetting = "quillmarsh_request_timeout";
constexpr const char* kRefreshTokenFileSetting = "quillmarsh_refresh_token_file";

void RegisterQuillmarshSettings(DBConfig& config);

// The whole time one request may take, its attempts and pauses included.
std::chrono::milliseconds QuillmarshRequestTimeout(DatabaseInstance& db);

// The administrator's server base URL; empty when none is set.
std::string ConfiguredServerUrl(ClientContext& context);

// The refresh-token file this connection named; empty when it named none.
std::string RequestedRefreshTokenFile(ClientContext& context);

// The one deadline of a request operation: all its attempts and pauses end by then.
class RequestDeadline {
   public:
    explicit RequestDeadline(DatabaseInstance& db);
    // Makes every exchange with these parameters end by the deadline, its reply bounded to
    // `max_body` bytes (0: no bound).
    void Apply(HTTPParams& params, idx_t max_body) const;
    bool Passed() const;
    // Whether a pause of that long still leaves time for another attempt.
    bool Allows(std::chrono::milliseconds pause) const;
    // "timed out after N s (quillmarsh_request_timeout)"
    std::string TimedOut() const;
    // Why an exchange ended without a whole reply.
    std::string FailureOf(const HTTPResponse& response) const;
    // A failure that another attempt would only repeat.
    bool IsFinal(const HTTPResponse& response) const;

   private:
    std::chrono::milliseconds budget_;
    std::chrono::steady_clock::time_point at_;
};

// Whether the connection belongs to a tenant, by either way of becoming one.
bool IsQuillmarshTenant(ClientContext& context);

}  // namespace duckdb
