#include "extensions/quillmarsh/quillmarsh_extension.hpp"

#include <ctime>

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/extension/generated_extension_loader.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "extensions/quillmarsh/client_settings.hpp"
#include "extensions/quillmarsh/murre_bridge.hpp"
#include "extensions/quillmarsh/quillmarsh_qr.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/server_listings.hpp"
#include "extensions/quillmarsh/server_url.hpp"
#include "extensions/quillmarsh/web_account.hpp"

namespace duckdb {

namespace {

constexpr const char* kVersion = "fd9937a";

// Makes a SQL string literal by doubling single quotes: o'neil becomes 'o''neil'. Text from
// outside this file must pass through here before it joins a query.
std::string Quoted(const std::string& text) {
    return "'" + StringUtil::Replace(text, "'", "''") + "'";
}

string HelpPragma(ClientContext&, const FunctionParameters&) {
    return QuillmarshHelpQuery();
}

string BootstrapPragma(ClientContext& context, const FunctionParameters& parameters) {
    if (parameters.values.empty()) throw InvalidInputException("rest_set_endpoint requires a URL parameter");
    auto& value = parameters.values[0];
    // A NULL argument becomes empty text, since ToString would yield the word NULL and the parser
    // would take that for a URL.
    return QuillmarshBootstrapSessionQuery(context, value.IsNull() ? std::string() : value.ToString());
}

}  // namespace

// Builds one SELECT that unnests a list of strings, so each entry becomes a row of the help
// column. An empty entry is a blank row, and the list order is the display order.
std::string QuillmarshHelpQuery() {
    std::string rule;
    for (int i = 0; i < 67; ++i) rule += "\u2550";
    const std::string url = "https://localhost:8443/user@example.com";
    const std::vector<std::string> rows = {
        rule,
        std::string("Quillmarsh Extension v") + kVersion,
        rule,
        "",
        "SECURITY WARNING: Passwords in CLI commands are saved to shell history!",
        "For production: Use Web Auth GUI or clear history: rm ~/.duckdb_history",
        "",
        "NOTE: Each DuckDB connection has its own independent session state.",
        "Sessions expire after ~24h. Run SELECT * FROM duckdb_secrets() to refresh.",
        rule,
        "",
        "PRAGMA quillmarsh_register_user(url_with_email, password)",
        "  - Register new user with email/password. Returns TOTP secret and QR code.",
        "  - TIP: Use .maxrows 50 or .mode csv to see the full QR code.",
        "  - NOTE: Does not work if server uses SAML SSO (centralized user management).",
        "  - SECURE ALTERNATIVE: Use Web Auth GUI for registration instead.",
        "  .maxrows 50",
        "  PRAGMA quillmarsh_register_user('" + url + "', 'glimmerz907');",
        "",
        "PRAGMA quillmarsh_verify_mfa(totp_code)",
        "  - Verify TOTP code after registration. Returns backup codes.",
        "  PRAGMA quillmarsh_verify_mfa('804917');",
        "",
        "PRAGMA quillmarsh_login(url_with_email, password, mfa_code)",
        "  - Login with email/password/MFA. Establishes OPAQUE session.",
        "  - Auto-fetches all secrets and ATTACHes all ducklakes.",
        "  - SECURE ALTERNATIVE: Use Web Auth GUI for login instead.",
        "  PRAGMA quillmarsh_login('" + url + "', 'glimmerz907', '804917');",
        "",
        "PRAGMA quillmarsh_bootstrap_session(url_with_token)",
        "  - Login with bootstrap token. Establishes OPAQUE session.",
        "  - Auto-fetches all secrets and ATTACHes all ducklakes.",
        "  PRAGMA quillmarsh_bootstrap_session('https://localhost:8443/secrets/:token');",
        "",
        "PRAGMA quillmarsh_create_ducklake(name, [description], [s3_bucket_name])",
        "  - Create a new ducklake. Requires active session.",
        "  - s3_bucket_name: Optional bucket from quillmarsh_buckets() for multi-bucket users.",
        "  PRAGMA quillmarsh_create_ducklake('my_lake', 'Optional description');",
        "  PRAGMA quillmarsh_create_ducklake('my_lake', '', 'my-bucket-name');",
        "",
        "SELECT * FROM quillmarsh_ducklakes()",
        "  - List all ducklakes. Requires active session.",
        "",
        "SELECT * FROM quillmarsh_buckets()",
        "  - List available S3 buckets with access permissions.",
        "  - can_create_ducklake: true if you can create ducklakes in this bucket.",
        "",
        "SELECT * FROM quillmarsh_secrets()",
        "  - List all secrets. Requires active session.",
        "  - Also triggers credential refresh if session is still valid.",
    };
    std::string sql = "SELECT unnest([\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        // Quoting matters here too: the example commands contain single quotes that would
        // otherwise end the literal.
        sql += "  " + Quoted(rows[i]) + (i + 1 < rows.size() ? ",\n" : "\n");
    }
    return sql + "]) as help;";
}

// Formats microseconds since the epoch as UTC text for a TIMESTAMP literal. Division drops the
// fraction, so 1'500'000 gives 1970-01-01 00:00:01. The kNoExpiry marker is shown as the epoch
// itself.
std::string FormatSessionExpiry(int64_t micros) {
    std::time_t t = static_cast<std::time_t>(micros == kNoExpiry ? 0 : micros / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The format yields 19 characters for a four-digit year, plus the NUL.
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

// The formatted time holds only digits and separators, so it goes into the literal without
// quoting.
std::string SessionAlreadyActiveQuery(int64_t expires_at_us) {
    return "SELECT 'Session already active' as status, TIMESTAMP '" + FormatSessionExpiry(expires_at_us) +
           "' as expires_at;";
}

// Logs in with a token, or reuses the current session if it came from the same token. The storage
// keeps the endpoint and session; the returned struct only carries what the caller displays. A
// failed login throws and leaves no session behind, whereas a failed listing afterwards does not
// undo the login.
EstablishedSession EstablishQuillmarshSession(ClientContext& context, RestApiSecretStorage& storage,
                                              const ServerEndpoint& server, const std::string& token,
                                              LoginFailure failure) {
    EstablishedSession out;
    auto token_hash = Sha256HexOf(token);
    auto recorded = storage.GetBootstrapTokenHash(context);
    // Reuse needs all three: a recorded hash, the same token and a session that is still valid. A
    // different token or an expired session falls through to a new login.
    if (!recorded.empty() && recorded == token_hash && storage.IsSessionTokenValid(context)) {
        out.already_active = true;
        out.expires_at_us = storage.GetTokenExpiresAt(context);
        return out;
    }
    // The old session goes first, so a failed login cannot leave the previous user's session in
    // use.
    storage.ClearSession(context);
    try {
        storage.SetEndpoint(server.endpoint);
        storage.PerformOpaqueLogin(context, token, token_hash, server.endpoint);
        // Recorded only after the login has succeeded; recording it earlier could let a later call
        // mistake a failed attempt for an active session.
        storage.SetBootstrapTokenHash(context, token_hash);
    } catch (std::exception& e) {
        // Undoes the endpoint set above along with any partial session state, so the storage does
        // not keep pointing at a server that refused the login.
        storage.SetEndpoint("");
        storage.ClearSession(context);
        // The raw message leaves out the exception type, which keeps it from appearing inside the
        // new exception's text.
        auto message = ErrorData(e).RawMessage();
        // A password login reports each failure as an IO error. A bootstrap login reports invalid
        // input and separates connection trouble from a refused login by the message text.
        if (failure == LoginFailure::password) throw IOException("OPAQUE login failed: %s", message);
        if (IsConnectionFailure(message)) throw InvalidInputException("Token exchange failed: %s", message);
        throw InvalidInputException("OPAQUE login failed: %s", message);
    }
    out.expires_at_us = storage.GetTokenExpiresAt(context);
    // The listing only fills in the summary. The session is already established, so an error here
    // is swallowed and the caller sees no ducklakes instead of a failed login.
    try {
        auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
        // The token hash is the key under which the session is looked up, so it has to be the hash
        // used for the login above.
        auto* session = storage.GetSessionByKey(token_hash);
        for (auto& entry : storage.FetchAllSecretsFromServer(&transaction, session)) {
            if (!entry.secret || entry.secret->GetType() != "ducklake") continue;
            // Secrets the current tenant may not see are skipped before counting, so neither their
            // names nor their number reach the result.
            if (!TenantSecretHooks::Visible(TenantSecretHooks::CallTenant(&transaction, nullptr),
                                            entry.secret->GetName()))
                continue;
            // The post-increment both counts and picks the separator: the first name sees 0 and
            // gets none, the second sees 1 and gets a comma. Names a and b give "a, b" and a count
            // of 2.
            out.ducklake_names += (out.ducklakes++ ? ", " : "") +
                                  RestApiSecretStorage::StripTenantPrefix(entry.secret->GetName(), context);
        }
    } catch (std::exception&) {
        // An error may strike halfway through the list, so both fields are reset together to avoid
        // reporting a partial result.
        out.ducklakes = 0;
        out.ducklake_names.clear();
    }
    return out;
}

std::string QuillmarshBootstrapSessionQuery(ClientContext& context, const std::string& url) {
    auto parsed = ParseBootstrapUrl(url);
    // A tenant may use only the configured server. The check must stay ahead of the login, so that
    // a URL naming another server is refused before its token is used.
    if (IsQuillmarshTenant(context)) {
        RequireConfiguredServer(parsed.server, ConfiguredServerUrl(context), "rest_set_endpoint");
    }
    auto* storage = RestApiSecretStorage::Lookup(context);
    if (!storage) throw InvalidInputException("rest_set_endpoint: Storage not initialized");
    auto session = EstablishQuillmarshSession(context, *storage, parsed.server, parsed.token, LoginFailure::bootstrap);
    if (session.already_active) return SessionAlreadyActiveQuery(session.expires_at_us);
    // The names come from stored secrets and may contain quotes, hence Quoted; the count and the
    // time cannot.
    return "SELECT 'Session established' as status, TIMESTAMP '" + FormatSessionExpiry(session.expires_at_us) +
           "' as expires_at, " + std::to_string(session.ducklakes) + " as ducklakes_available, " +
           Quoted(session.ducklake_names) + " as available_ducklakes;";
}

void QuillmarshExtension::Load(ExtensionLoader& loader) {
    auto& db = loader.GetDatabaseInstance();
    // Only linked extensions load: the engine's autoload would install from a repository.
    const auto linked_names = LinkedExtensions();
    for (auto name : {"httpfs", "postgres_scanner", "ducklake"}) {
        for (auto& linked : linked_names) {
            if (linked == name) ExtensionHelper::TryAutoLoadExtension(db, name);
        }
    }
    RegisterQuillmarshSettings(DBConfig::GetConfig(db));
    auto storage = make_uniq<RestApiSecretStorage>(db, "");
    // The pointer is taken before the move, which empties the unique_ptr. The secret manager
    // becomes the owner, while the registration keeps a plain pointer for Lookup, so the storage
    // must stay loaded as long as it can be looked up.
    auto* raw = storage.get();
    RestApiSecretStorage::Register(db, raw);
    SecretManager::Get(db).LoadSecretStorage(std::move(storage));
    // Comes after loading, so that the name refers to a storage the manager already has.
    SecretManager::Get(db).SetDefaultStorage("quillmarsh");

    loader.RegisterFunction(
        PragmaFunction::PragmaCall("quillmarsh_bootstrap_session", BootstrapPragma, {LogicalType::VARCHAR}));
    RegisterQuillmarshCreateDucklake(loader);
    loader.RegisterFunction(PragmaFunction::PragmaCall("quillmarsh_help", HelpPragma, {}));
    RegisterQuillmarshListings(loader);
    RegisterMurreBridge(loader);
    RegisterQuillmarshQr(loader);
    RegisterQuillmarshWebAccount(loader);
}

std::string QuillmarshExtension::Name() {
    return "quillmarsh";
}

// The help text prints the same constant, so both show the same version.
std::string QuillmarshExtension::Version() const {
    return kVersion;
}

}  // namespace duckdb
