/*
 * Registers three settings of the server client, guards who may change them and at which scope,
 * and turns the timeout into a deadline for requests. A setting's callback refuses tenants first,
 * then checks the value where needed, and only then may write to the database configuration.
 * RequestDeadline reads the timeout once, when built, and from then on works with that fixed end.
 */
#include "extensions/quillmarsh/client_settings.hpp"

#include "common/http_client.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "engine/http/curl_http_util.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"

namespace duckdb {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 30;

// Tenants take the server, the deadline and the resumption file from the administrator.
void RefuseTenants(ClientContext& context, const char* name) {
    if (IsQuillmarshTenant(context)) {
        throw PermissionException("Setting '%s' cannot be modified by tenant connections", name);
    }
}

// These two are settings of the database, read by every connection's requests: a session of its
// own would only seem to take. A plain RESET, which the engine keeps in the connection, resets
// the database's value.
void DatabaseOnly(ClientContext& context, SetScope scope, const char* name, const Value& value) {
    if (scope == SetScope::SESSION || scope == SetScope::LOCAL) {
        throw InvalidInputException("%s is a setting of the database: set it without SESSION", name);
    }
    // AUTOMATIC is a SET that names no scope, so the value is written to the database here. GLOBAL
    // needs no write of its own, as it already targets the database.
    if (scope == SetScope::AUTOMATIC) DBConfig::GetConfig(context).SetOption(name, value);
}

void OnServerUrl(ClientContext& context, SetScope scope, Value& value) {
    RefuseTenants(context, kServerUrlSetting);
    DatabaseOnly(context, scope, kServerUrlSetting, value);
}

void OnRequestTimeout(ClientContext& context, SetScope scope, Value& value) {
    RefuseTenants(context, kRequestTimeoutSetting);
    // Has to precede DatabaseOnly, which may store the value at once. Null passes, and
    // QuillmarshRequestTimeout reads it as the default; 0 and -5 are refused.
    if (!value.IsNull() && value.GetValue<int64_t>() <= 0) {
        throw InvalidInputException("%s must be a positive number of seconds", kRequestTimeoutSetting);
    }
    DatabaseOnly(context, scope, kRequestTimeoutSetting, value);
}

void OnRefreshTokenFile(ClientContext& context, SetScope, Value&) {
    RefuseTenants(context, kRefreshTokenFileSetting);
}

std::string TextSetting(ClientContext& context, const char* name) {
    Value value;
    if (!context.TryGetCurrentSetting(name, value) || value.IsNull()) return {};
    return value.ToString();
}

}  // namespace

void RegisterQuillmarshSettings(DBConfig& config) {
    // One key stands for all three, since they are added together; a second call changes nothing.
    if (config.extension_parameters.count(kServerUrlSetting)) return;
    config.AddExtensionOption(kServerUrlSetting,
                              "URL of the Quillmarsh server that tenant connections sign in to: they may name only its "
                              "origin, and paths under its path",
                              LogicalType::VARCHAR, Value(""), OnServerUrl, SetScope::GLOBAL);
    config.AddExtensionOption(
        kRequestTimeoutSetting, "Seconds one request to the Quillmarsh server may take, all its attempts included",
        LogicalType::BIGINT, Value::BIGINT(kDefaultTimeoutSeconds), OnRequestTimeout, SetScope::GLOBAL);
    config.AddExtensionOption(kRefreshTokenFileSetting,
                              "Refresh-token file this connection resumes its Quillmarsh session from",
                              LogicalType::VARCHAR, Value(""), OnRefreshTokenFile, SetScope::SESSION);
}

std::chrono::milliseconds QuillmarshRequestTimeout(DatabaseInstance& db) {
    Value value;
    int64_t seconds = kDefaultTimeoutSeconds;
    if (db.TryGetCurrentSetting(kRequestTimeoutSetting, value) && !value.IsNull()) {
        seconds = value.GetValue<int64_t>();
    }
    // Zero or less would give a deadline that has already passed when it is built.
    if (seconds <= 0) seconds = kDefaultTimeoutSeconds;
    return std::chrono::seconds(seconds);
}

// The clock starts here, so one object has to serve all attempts of an operation. budget_ is
// declared before at_, which needs it initialised first.
RequestDeadline::RequestDeadline(DatabaseInstance& db)
    : budget_(QuillmarshRequestTimeout(db)), at_(std::chrono::steady_clock::now() + budget_) {}

void RequestDeadline::Apply(HTTPParams& params, idx_t max_body) const {
    // The HTTP layer makes one plain attempt; repeating is left to the caller, which can ask
    // Allows and IsFinal.
    params.retries = 0;
    params.follow_location = false;
    if (auto* curl = dynamic_cast<CurlHttpParams*>(&params)) {
        curl->deadline = at_;
        curl->max_body_bytes = max_body;
    }
}

bool RequestDeadline::Passed() const {
    return std::chrono::steady_clock::now() >= at_;
}

bool RequestDeadline::Allows(std::chrono::milliseconds pause) const {
    // The comparison is strict: with 2 s left, a pause of 2 s is refused because nothing would
    // remain for the attempt.
    return std::chrono::steady_clock::now() + pause < at_;
}

std::string RequestDeadline::TimedOut() const {
    auto ms = budget_.count();
    // 30000 ms reads as 30 s, while 1500 ms stays in milliseconds.
    auto amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "timed out after " + amount + " (" + kRequestTimeoutSetting + ")";
}

std::string RequestDeadline::FailureOf(const HTTPResponse& response) const {
    auto error = response.GetError();
    // The text match catches a timeout reported while the clock is still short of the deadline.
    // The original error is kept at the end.
    if (Passed() || error.find("timed out") != std::string::npos) return TimedOut() + ": " + error;
    return error;
}

bool RequestDeadline::IsFinal(const HTTPResponse& response) const {
    // An oversized reply is known only by how its error text begins, so that prefix has to stay
    // first.
    return Passed() || StringUtil::StartsWith(response.GetError(), std::string(qm::http::kReplyTooLarge));
}

std::string ConfiguredServerUrl(ClientContext& context) {
    Value value;
    // Asks the database, not the connection, in line with DatabaseOnly.
    if (!context.db->TryGetCurrentSetting(kServerUrlSetting, value) || value.IsNull()) return {};
    return value.ToString();
}

std::string RequestedRefreshTokenFile(ClientContext& context) {
    return TextSetting(context, kRefreshTokenFileSetting);
}

bool IsQuillmarshTenant(ClientContext& context) {
    return RestApiSecretStorage::IsMultiTenantMode(context) || RestApiSecretStorage::IsTenantConnection(context);
}

}  // namespace duckdb
