/*
 * Turns the engine's secret for an S3 path into settings plus a C record of pointers into those
 * settings' own strings. BuildTantivyS3Settings looks the secret up and, on a confined connection,
 * checks the credentials and endpoint before handing the settings out. Whenever the strings
 * change, the record has to be derived again, which both the constructor and the assignment do.
 */
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace duckdb {

TantivyS3Settings::TantivyS3Settings(string key_id_p, string secret_p, string session_token_p, string region_p,
                                     string endpoint_p, string url_style_p, int32_t use_ssl_p)
    : key_id(std::move(key_id_p)),
      secret(std::move(secret_p)),
      session_token(std::move(session_token_p)),
      region(std::move(region_p)),
      endpoint(std::move(endpoint_p)),
      url_style(std::move(url_style_p)),
      use_ssl(use_ssl_p) {
    Derive();
}

// A memberwise copy would leave the record pointing into the strings of `o`, dangling once it is
// gone. The strings are copied first and the record rebuilt from them; the copy constructor relies
// on this too.
TantivyS3Settings& TantivyS3Settings::operator=(const TantivyS3Settings& o) {
    if (this != &o) {
        key_id = o.key_id;
        secret = o.secret;
        session_token = o.session_token;
        region = o.region;
        endpoint = o.endpoint;
        url_style = o.url_style;
        use_ssl = o.use_ssl;
        Derive();
    }
    return *this;
}

void TantivyS3Settings::Derive() {
    // An empty setting becomes a null pointer in the record.
    auto ptr = [](const string& s) { return s.empty() ? nullptr : s.c_str(); };
    // Both halves of the credentials are needed: with a key id but no secret, GetRecord() returns
    // null and even a configured region or endpoint is withheld.
    present = !key_id.empty() && !secret.empty();
    record = TantivyS3Config{ptr(key_id),    ptr(secret), ptr(session_token), ptr(region), ptr(endpoint),
                             ptr(url_style), use_ssl};
}

namespace {

// A tenant reads object storage with its own secret only, never with the host's environment or
// profile credentials, and only at an endpoint the host allows; a remote session not at all.
void VerifyConfinedRead(ClientContext& context, const string& path, const TantivyS3Settings& settings) {
    auto config = tantivy_client::exports::s3_config_from_record(settings.GetRecord());
    if (!config) throw InvalidInputException("tantivy: %s", config.error());
    auto options = tantivy_client::s3_source::client_options(*config ? &**config : nullptr);
    // The address comes from the client options built for these settings, so the check covers a
    // default endpoint as well as a configured one.
    auto address = qm::s3::endpoint_address(options);
    if (!address) throw InvalidInputException("tantivy: %s", address.error());
    // Checked ahead of the credentials, so a remote session refused here is not told to add a
    // secret instead.
    if (IsRemoteSession(context)) VerifyOutgoingConnection(context, "tantivy", address->host, address->port);
    if (!settings.Present()) {
        throw PermissionException(
            "tantivy: \"%s\" needs an S3 secret of this connection's own: tenant connections read object "
            "storage with no credentials of the host",
            path);
    }
    VerifyOutgoingConnection(context, "tantivy", address->host, address->port);
}

TantivyS3Settings FromSecret(ClientContext& context, const string& path) {
    auto& manager = SecretManager::Get(context);
    auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
    SecretMatch match;
    // The first type with a match wins, whatever its scope: a broad s3 secret is taken over an r2
    // secret scoped to this very path.
    for (const char* type : {"s3", "r2", "gcs"}) {
        match = manager.LookupSecret(transaction, path, type);
        if (match.HasMatch()) break;
    }
    if (!match.HasMatch()) return TantivyS3Settings();
    // Borrowed from `match`, which has to outlive `found` and `kv`.
    const auto& found = match.GetSecret();
    const auto* kv = dynamic_cast<const KeyValueSecret*>(&found);
    if (!kv) {
        // A bad cast here would be an internal error, which invalidates the database.
        throw InvalidInputException("tantivy: secret \"%s\" of type \"%s\" holds no key-value settings for \"%s\"",
                                    found.GetName(), found.GetType(), path);
    }
    // A missing key and a NULL value both read as empty, which Derive() then passes on as null.
    auto text = [&](const char* key) {
        Value v;
        return kv->TryGetValue(key, v) && !v.IsNull() ? v.ToString() : string();
    };
    // Stays -1 when the secret does not say, apart from an explicit 0 or 1. The cast also accepts
    // a value held as text, so 'false' gives 0.
    int32_t use_ssl = -1;
    Value ssl;
    if (kv->TryGetValue("use_ssl", ssl) && !ssl.IsNull())
        use_ssl = BooleanValue::Get(ssl.DefaultCastAs(LogicalType::BOOLEAN)) ? 1 : 0;
    return TantivyS3Settings(text("key_id"), text("secret"), text("session_token"), text("region"), text("endpoint"),
                             text("url_style"), use_ssl);
}

}  // namespace

TantivyS3Settings BuildTantivyS3Settings(ClientContext& context, const string& path) {
    // Other paths return before any secret lookup or confinement check.
    if (!StringUtil::StartsWith(path, "s3://")) return TantivyS3Settings();
    auto settings = FromSecret(context, path);
    if (IsConfined(context)) VerifyConfinedRead(context, path, settings);
    return settings;
}

}  // namespace duckdb
