// Secrets for S3-compatible object stores under httpfs's type names, key names and scopes,
// so that secrets written for httpfs work here unchanged.
#include "engine/http/http_extension.hpp"

#include "engine/http/curl_http_util.hpp"

#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/secret/secret.hpp"

namespace duckdb {

namespace {

// Keeps one table of object stores and uses it twice. At load time each row becomes a secret type
// plus a config function that accepts its options; when a secret is later created, the row is
// found again by type name and fills in whatever the statement left out. The HTTP client is
// installed before the secret types are registered.
struct StoreType {
    const char* name;
    vector<string> scope;
    // Defaults that the store itself implies.
    const char* endpoint;
    const char* url_style;
};

const StoreType kStores[] = {
    {"s3", {"s3://", "s3n://", "s3a://"}, nullptr, nullptr},
    {"r2", {"r2://"}, nullptr, "path"},
    {"gcs", {"gcs://", "gs://"}, "storage.googleapis.com", "path"},
};

// Matches without regard to case. Config functions are registered for the rows of kStores, so a
// miss points to a programming error, hence the internal exception.
const StoreType& StoreOf(const string& type) {
    for (auto& store : kStores) {
        if (StringUtil::CIEquals(store.name, type)) return store;
    }
    throw InternalException("unknown object store secret type '%s'", type);
}

unique_ptr<BaseSecret> CreateConfigSecret(ClientContext&, CreateSecretInput& input) {
    auto& store = StoreOf(input.type);
    auto scope = input.scope.empty() ? store.scope : input.scope;
    auto secret = make_uniq<KeyValueSecret>(scope, input.type, input.provider, input.name);
    // The user's options go in first because set_default fills absent keys only: a gcs secret
    // written with its own endpoint keeps it, and one without gets storage.googleapis.com.
    for (auto& option : input.options) secret->secret_map[StringUtil::Lower(option.first)] = option.second;
    auto set_default = [&](const char* key, const Value& value) {
        if (secret->secret_map.find(key) == secret->secret_map.end()) secret->secret_map[key] = value;
    };
    if (store.url_style) set_default("url_style", Value(store.url_style));
    if (store.endpoint) set_default("endpoint", Value(store.endpoint));
    auto account = secret->secret_map.find("account_id");
    // An account_id of "abc" gives the endpoint "abc.r2.cloudflarestorage.com", unless an endpoint
    // was written. The r2 row has no endpoint of its own, which would otherwise take this place
    // first.
    if (account != secret->secret_map.end() && !account->second.IsNull()) {
        set_default("endpoint", Value(account->second.ToString() + ".r2.cloudflarestorage.com"));
    }
    secret->redact_keys = {"secret", "session_token"};
    return secret;
}

CreateSecretFunction ConfigFunction(const StoreType& store) {
    CreateSecretFunction function{store.name, "config", CreateConfigSecret, {}};
    auto& params = function.named_parameters;
    for (auto key : {"key_id", "secret", "region", "session_token", "endpoint", "url_style", "kms_key_id"}) {
        params[key] = LogicalType::VARCHAR;
    }
    for (auto key : {"use_ssl", "url_compatibility_mode", "requester_pays"}) params[key] = LogicalType::BOOLEAN;
    if (string(store.name) == "r2") params["account_id"] = LogicalType::VARCHAR;
    return function;
}

}  // namespace

void QuillmarshHttpExtension::Load(ExtensionLoader& loader) {
    CurlHttpUtil::Install(loader.GetDatabaseInstance());
    for (auto& store : kStores) {
        // Provider name and default provider must stay the same word, "config": that is how CREATE
        // SECRET without a PROVIDER clause finds the function registered below.
        SecretType type;
        type.name = store.name;
        type.deserializer = KeyValueSecret::Deserialize<KeyValueSecret>;
        type.default_provider = "config";
        type.extension = Name();
        loader.RegisterSecretType(type);
        loader.RegisterFunction(ConfigFunction(store));
    }
}

std::string QuillmarshHttpExtension::Name() {
    return "quillmarsh_http";
}

std::string QuillmarshHttpExtension::Version() const {
    return "";
}

}  // namespace duckdb
