// What a session can reach on the server: its ducklakes, buckets and secrets as table functions,
// and the PRAGMA that creates a ducklake.
#include "extensions/quillmarsh/server_listings.hpp"

#include <nlohmann/json.hpp>

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"

namespace duckdb {

namespace {

using json = nlohmann::ordered_json;

struct QuillmarshListingBindData : public TableFunctionData {};

struct QuillmarshListingGlobalState : public GlobalTableFunctionState {
    std::vector<std::vector<Value>> rows;
    idx_t position = 0;
};

using RowsFetcher = std::vector<std::vector<Value>> (*)(ClientContext& context);

Value TextMember(const json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return Value(LogicalType::VARCHAR);
    return Value(member->get<std::string>());
}

}  // namespace

Value QuillmarshTimestampValue(const nlohmann::ordered_json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return Value(LogicalType::TIMESTAMP);
    auto& text = member->get_ref<const std::string&>();
    if (text.empty()) return Value(LogicalType::TIMESTAMP);
    timestamp_t result;
    bool has_offset = false;
    string_t tz("");
    // Bad text gives NULL rather than failing the whole listing.
    if (Timestamp::TryConvertTimestampTZ(text.c_str(), text.size(), result, true, has_offset, tz) !=
            TimestampCastResult::SUCCESS ||
        tz.GetSize() != 0) {
        return Value(LogicalType::TIMESTAMP);
    }
    return Value::TIMESTAMP(result);
}

namespace {

struct ListingTexts {
    const char* what;  // "ducklakes" or "buckets"
    const char* empty_body;
};

// Fetches and parses one listing; returns its array of elements.
json FetchListing(ClientContext& context, const ListingTexts& texts, const std::string& suffix, bool tenant_flag) {
    auto* storage = RestApiSecretStorage::Lookup(context);
    std::string name = std::string("quillmarsh_") + texts.what;
    if (!storage) {
        throw InvalidInputException("%s: No active session. Call PRAGMA quillmarsh_bootstrap_session first.", name);
    }
    auto endpoint = storage->GetEndpointUrl();
    auto* session = storage->GetSessionForConnection(context.GetConnectionId());
    if (session) {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (!session->endpoint_url.empty()) endpoint = session->endpoint_url;
    }
    if (endpoint.empty()) {
        throw InvalidInputException("%s: No endpoint configured. Call PRAGMA quillmarsh_bootstrap_session first.",
                                    name);
    }
    auto url = endpoint + suffix;
    if (tenant_flag) url = RestApiSecretStorage::AppendMultiTenantParam(url, context);
    if (!session) throw IOException("No active session. Call PRAGMA quillmarsh_bootstrap_session first.");
    std::string body;
    try {
        body = storage->HttpGetWithState(url, *session);
    } catch (std::exception& e) {
        throw IOException("Failed to fetch %s from quillmarsh server: %s", texts.what, ErrorData(e).RawMessage());
    }
    if (body.empty()) throw IOException(texts.empty_body);
    auto parsed = ParseReplyJson(body);
    if (!parsed) throw IOException("Failed to parse %s JSON response", texts.what);
    auto doc = std::move(*parsed);
    if (doc.is_null()) throw IOException("Invalid %s response: empty JSON", texts.what);
    return doc;
}

std::vector<std::vector<Value>> DucklakeRows(ClientContext& context) {
    auto doc = FetchListing(context,
                            {"ducklakes",
                             "Failed to fetch ducklakes: Server returned an error (possibly authentication issue). "
                             "Check your token permissions or try refreshing the session with: SELECT * FROM "
                             "duckdb_secrets() LIMIT 1;"},
                            "/ducklakes", true);
    json list;
    if (doc.is_array()) {
        list = doc;
    } else if (doc.is_object()) {
        auto catalogs = doc.find("catalogs");
        if (catalogs == doc.end() || !catalogs->is_array()) {
            throw IOException("Invalid ducklakes response: 'catalogs' field is missing or not an array");
        }
        list = *catalogs;
    } else {
        throw IOException("Invalid ducklakes response: expected array or object");
    }
    std::vector<std::vector<Value>> rows;
    for (auto& element : list) {
        if (!element.is_object()) continue;
        auto name = TextMember(element, "catalog_name");
        if (!name.IsNull()) name = Value(RestApiSecretStorage::StripTenantPrefix(name.ToString(), context));
        rows.push_back({TextMember(element, "catalog_id"), name, TextMember(element, "description"),
                        TextMember(element, "access_mode"), TextMember(element, "ownership"),
                        TextMember(element, "granted_by"), QuillmarshTimestampValue(element, "granted_at"),
                        QuillmarshTimestampValue(element, "created_at")});
    }
    return rows;
}

std::vector<std::vector<Value>> BucketRows(ClientContext& context) {
    auto doc = FetchListing(context,
                            {"buckets",
                             "Failed to fetch buckets: Server returned an error (possibly authentication issue). Check "
                             "your token permissions or try refreshing the session."},
                            "/buckets", false);
    if (!doc.is_array()) throw IOException("Invalid buckets response: expected array");
    std::vector<std::vector<Value>> rows;
    for (auto& element : doc) {
        if (!element.is_object()) continue;
        auto can = element.find("can_create_ducklake");
        bool can_create = can != element.end() && can->is_boolean() && can->get<bool>();
        rows.push_back({TextMember(element, "bucket_id"), TextMember(element, "bucket_name"),
                        TextMember(element, "region"), TextMember(element, "cloud_provider"),
                        TextMember(element, "access_mode"), Value::BOOLEAN(can_create)});
    }
    return rows;
}

std::vector<std::vector<Value>> SecretRows(ClientContext& context) {
    auto* storage = RestApiSecretStorage::Lookup(context);
    if (!storage) {
        throw InvalidInputException(
            "quillmarsh_secrets: No active session. Call PRAGMA quillmarsh_bootstrap_session first.");
    }
    if (storage->GetEndpointUrl().empty() && !storage->GetSessionForConnection(context.GetConnectionId())) {
        throw InvalidInputException(
            "quillmarsh_secrets: No endpoint configured. Call PRAGMA quillmarsh_bootstrap_session first.");
    }
    auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
    vector<SecretEntry> entries;
    try {
        entries = storage->AllSecrets(&transaction);
    } catch (std::exception& e) {
        throw IOException("Failed to fetch secrets from quillmarsh storage: %s", ErrorData(e).RawMessage());
    }
    std::vector<std::vector<Value>> rows;
    auto tenant = TenantSecretHooks::CallTenant(&transaction, nullptr);
    for (auto& entry : entries) {
        if (!entry.secret) continue;
        auto& name = entry.secret->GetName();
        // The cache is shared by the database: another tenant's entries are not listed.
        if (!TenantSecretHooks::Visible(tenant, name)) continue;
        vector<Value> scope;
        for (auto& prefix : entry.secret->GetScope()) scope.emplace_back(prefix);
        auto expiry = storage->GetSecretExpiration(name, &transaction);
        Value expires_at(LogicalType::TIMESTAMP);
        if (expiry != 0 && expiry != kNoExpiry) {
            expires_at = Value::TIMESTAMP(timestamp_t(expiry / 1'000'000 * 1'000'000));
        }
        rows.push_back({Value(RestApiSecretStorage::StripTenantPrefix(name, context)), Value(entry.secret->GetType()),
                        Value(entry.secret->GetProvider()), Value::LIST(LogicalType::VARCHAR, std::move(scope)),
                        expires_at});
    }
    return rows;
}

template <RowsFetcher Fetch>
unique_ptr<GlobalTableFunctionState> InitListing(ClientContext& context, TableFunctionInitInput&) {
    auto state = make_uniq<QuillmarshListingGlobalState>();
    state->rows = Fetch(context);
    return state;
}

void ScanListing(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<QuillmarshListingGlobalState>();
    idx_t count = 0;
    while (state.position < state.rows.size() && count < STANDARD_VECTOR_SIZE) {
        auto& row = state.rows[state.position++];
        for (idx_t column = 0; column < row.size(); ++column) output.SetValue(column, count, row[column]);
        ++count;
    }
    output.SetCardinality(count);
}

struct ListingColumns {
    vector<string> names;
    vector<LogicalType> types;
};

template <const ListingColumns& Columns>
unique_ptr<FunctionData> BindListing(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                     vector<string>& names) {
    types = Columns.types;
    names = Columns.names;
    return make_uniq<QuillmarshListingBindData>();
}

const ListingColumns kDucklakeColumns{
    {"catalog_id", "catalog_name", "description", "access_mode", "ownership", "granted_by", "granted_at", "created_at"},
    {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
     LogicalType::VARCHAR, LogicalType::TIMESTAMP, LogicalType::TIMESTAMP}};
const ListingColumns kBucketColumns{
    {"bucket_id", "bucket_name", "region", "cloud_provider", "access_mode", "can_create_ducklake"},
    {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
     LogicalType::BOOLEAN}};
const ListingColumns kSecretColumns{{"name", "type", "provider", "scope", "expires_at"},
                                    {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
                                     LogicalType::LIST(LogicalType::VARCHAR), LogicalType::TIMESTAMP}};

std::string Argument(const FunctionParameters& parameters, size_t index) {
    if (parameters.values.size() <= index || parameters.values[index].IsNull()) return {};
    return parameters.values[index].ToString();
}

string CreateDucklakePragma(ClientContext& context, const FunctionParameters& parameters) {
    if (parameters.values.empty()) {
        throw InvalidInputException("quillmarsh_create_ducklake requires a catalog_name parameter");
    }
    auto name = Argument(parameters, 0);
    auto description = Argument(parameters, 1);
    auto bucket = Argument(parameters, 2);
    if (name.empty()) throw InvalidInputException("catalog_name cannot be empty");
    auto* storage = RestApiSecretStorage::Lookup(context);
    if (!storage) {
        throw InvalidInputException(
            "quillmarsh_create_ducklake: No active session. Call PRAGMA quillmarsh_bootstrap_session first.");
    }
    auto* session = storage->GetSessionForConnection(context.GetConnectionId());
    auto endpoint = storage->GetEndpointUrl();
    if (session) {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (!session->endpoint_url.empty()) endpoint = session->endpoint_url;
    }
    if (endpoint.empty()) {
        throw InvalidInputException(
            "quillmarsh_create_ducklake: No endpoint configured. Call PRAGMA quillmarsh_bootstrap_session first.");
    }
    auto url = RestApiSecretStorage::AppendMultiTenantParam(endpoint + "/ducklakes", context);
    json body = json::object();
    body["catalog_name"] = name;
    if (!description.empty()) body["description"] = description;
    if (!bucket.empty()) body["s3_bucket_name"] = bucket;
    std::string text;
    try {
        text = body.dump();
    } catch (std::exception&) {
        throw IOException("Failed to serialize JSON document");
    }
    if (!session) throw IOException("No active session. Call PRAGMA quillmarsh_bootstrap_session first.");
    try {
        storage->HttpPostWithState(url, text, *session);
    } catch (std::exception& e) {
        throw IOException("Failed to create ducklake: %s", ErrorData(e).RawMessage());
    }
    try {
        auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
        storage->FetchAllSecretsFromServer(&transaction, session);
    } catch (std::exception&) {
    }
    return "SELECT 'Ducklake created successfully' as status, '" + StringUtil::Replace(name, "'", "''") +
           "' as catalog_name;";
}

TableFunction Listing(const char* name, table_function_bind_t bind, table_function_init_global_t init) {
    TableFunction function(name, {}, ScanListing, bind, init);
    return function;
}

}  // namespace

void RegisterQuillmarshCreateDucklake(ExtensionLoader& loader) {
    auto pragma = PragmaFunction::PragmaCall("quillmarsh_create_ducklake", CreateDucklakePragma, {LogicalType::VARCHAR},
                                             LogicalType::VARCHAR);
    loader.RegisterFunction(pragma);
}

void RegisterQuillmarshListings(ExtensionLoader& loader) {
    loader.RegisterFunction(Listing("quillmarsh_ducklakes", BindListing<kDucklakeColumns>, InitListing<DucklakeRows>));
    loader.RegisterFunction(Listing("quillmarsh_buckets", BindListing<kBucketColumns>, InitListing<BucketRows>));
    loader.RegisterFunction(Listing("quillmarsh_secrets", BindListing<kSecretColumns>, InitListing<SecretRows>));
}

}  // namespace duckdb
