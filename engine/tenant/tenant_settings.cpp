// The two connection settings and five PRAGMAs through which a connection becomes a tenant
// connection, and the creation of a tenant's main schema.
#include <chrono>
#include <thread>

#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/function/built_in_functions.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/main/tenant/tenant_metrics.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

constexpr const char* kTenantSetting = "quillmarsh.tenant_id";
constexpr const char* kBasePathSetting = "quillmarsh.base_path";

void ResetSearchPath(ClientContext& context) {
    ClientData::Get(context).catalog_search_path->Reset();
}

// The id comes first because the later steps read it from the tenant: the metrics link looks up
// the counters by it and the schema name is built from it. The search path is reset last, once the
// schema has been dealt with.
void SetTenantIdCallback(ClientContext& context, SetScope, Value& parameter) {
    auto& tenant = TenantIsolation::GetTenant(context);
    if (parameter.IsNull()) {
        tenant.SetTenantId("");
    } else {
        tenant.SetTenantId(parameter.ToString());
    }
    RecordTenantBasePath(context, tenant);
    LinkTenantMetrics(context, tenant);
    EnsureTenantMainSchema(context, tenant);
    ResetSearchPath(context);
}

void SetBasePathCallback(ClientContext& context, SetScope, Value& parameter) {
    auto& tenant = TenantIsolation::GetTenant(context);
    if (tenant.IsActive()) throw PermissionException("Cannot modify quillmarsh.base_path after tenant_id is set");
    tenant.SetBasePath(parameter.IsNull() ? string() : parameter.ToString());
}

string TextArgument(const FunctionParameters& parameters) {
    auto& value = parameters.values[0];
    return value.IsNull() ? string() : value.ToString();
}

void PragmaBasePath(ClientContext& context, const FunctionParameters& parameters) {
    auto& tenant = TenantIsolation::GetTenant(context);
    if (tenant.IsActive()) throw PermissionException("Cannot modify base_path after tenant_id is set");
    tenant.SetBasePath(TextArgument(parameters));
}

// Stricter than the setting: NULL is refused, and the id is locked at once instead of at the next
// statement. The checks stand before the first change, so a refused call leaves the tenant as it
// was.
void PragmaTenantId(ClientContext& context, const FunctionParameters& parameters) {
    auto& tenant = TenantIsolation::GetTenant(context);
    if (tenant.locked) {
        throw PermissionException("Cannot modify tenant_id - it has already been set and locked for this connection");
    }
    if (parameters.values[0].IsNull()) throw InvalidInputException("quillmarsh_tenant_id requires a tenant id");
    auto id = parameters.values[0].ToString();
    tenant.SetTenantId(id);
    tenant.Lock();
    RecordTenantBasePath(context, tenant);
    auto& config = DBConfig::GetConfig(context);
    if (config.extension_parameters.find(kTenantSetting) != config.extension_parameters.end()) {
        ClientConfig::GetConfig(context).set_variables[kTenantSetting] = Value(id);
    }
    LinkTenantMetrics(context, tenant);
    EnsureTenantMainSchema(context, tenant);
    ResetSearchPath(context);
}

string PragmaGetTenantId(ClientContext& context, const FunctionParameters&) {
    auto& tenant = TenantIsolation::GetTenant(context);
    if (!tenant.IsActive()) return "SELECT NULL::VARCHAR AS tenant_id;";
    // The id's character rule keeps quotes out of it.
    return "SELECT '" + tenant.tenant_id + "' AS tenant_id;";
}

// The flag is database-wide, so a tenant may not switch it.
void SetContinuousStreaming(ClientContext& context, const char* pragma, bool on) {
    if (TenantIsolation::GetTenant(context).IsActive()) ThrowProtectedSetting(pragma);
    DBConfig::GetConfig(context).options.continuous_streaming = on;
}

void PragmaEnableStreaming(ClientContext& context, const FunctionParameters&) {
    SetContinuousStreaming(context, "enable_continuous_streaming", true);
}

void PragmaDisableStreaming(ClientContext& context, const FunctionParameters&) {
    SetContinuousStreaming(context, "disable_continuous_streaming", false);
}

}  // namespace

// Throws on every call, so a caller needs no return after it.
void ThrowProtectedSetting(const string& name) {
    throw PermissionException("Setting '%s' cannot be modified by tenant connections", name);
}

// Moves this connection's place from one tenant's counters to another's. Going from a to b lowers
// the active connections of a by one and raises the active and total connections of b by one.
void LinkTenantMetrics(ClientContext& context, TenantContext& tenant) {
    TenantResourceMetrics* next = nullptr;
    if (tenant.IsActive()) next = &TenantResourceRegistry::Get(context).GetOrCreate(tenant.tenant_id);
    // Setting the same tenant again must not count the connection twice.
    if (next == tenant.metrics) return;
    if (tenant.metrics) tenant.metrics->OnConnectionClose();
    if (next) next->OnConnectionOpen();
    // A borrowed pointer, null without a tenant; the registry owns the object. BeginQuery,
    // EndQuery and ConnectionClosed all count through it.
    tenant.metrics = next;
}

void EnsureTenantMainSchema(ClientContext& context, TenantContext& tenant) {
    if (!tenant.IsActive()) return;
    auto database = DefaultDatabaseName(context);
    if (database.empty()) return;
    auto attached = DatabaseManager::Get(context).GetDatabase(database);
    if (!attached || attached->IsReadOnly()) return;
    // An ordinary transaction of its own, committed before the caller goes on, so that the
    // schema reaches the write-ahead log before any of the tenant's tables in it do.
    Connection internal(*context.db);
    // The internal connection is given no tenant id here, so the prefixed schema name is spelled
    // out in full. Quoting both parts lets names with unusual characters through as identifiers.
    auto sql = "CREATE SCHEMA IF NOT EXISTS " + KeywordHelper::WriteQuoted(database, '"') + "." +
               KeywordHelper::WriteQuoted(tenant.PrefixName("main"), '"');
    // Another connection of the same tenant may be creating it right now: its commit makes
    // ours find the schema, so a conflict is retried rather than reported.
    for (int attempt = 0;; ++attempt) {
        auto result = internal.Query(sql);
        if (!result->HasError()) return;
        // Only transaction conflicts are retried. Attempts 0 to 99 each sleep a millisecond after
        // a conflict, and a conflict at attempt 100, the 101st try, is thrown like any other
        // error.
        if (result->GetErrorType() != ExceptionType::TRANSACTION || attempt >= 100) result->ThrowError();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void RegisterTenantSettings(DBConfig& config) {
    config.AddExtensionOption(kTenantSetting,
                              "Tenant identifier for multi-tenancy isolation. Once set and a query is executed, it "
                              "cannot be changed for this connection.",
                              LogicalType::VARCHAR, Value(), SetTenantIdCallback, SetScope::SESSION);
    config.AddExtensionOption(kBasePathSetting,
                              "Base directory for tenant file access. Tenant file paths are prepended with this path "
                              "(chroot-like behavior). Must be set before tenant_id. If not set, tenants cannot access "
                              "files.",
                              LogicalType::VARCHAR, Value(), SetBasePathCallback, SetScope::SESSION);
    RegisterConfinementSettings(config);
}

void RegisterTenantPragmas(BuiltinFunctions& set) {
    set.AddFunction(PragmaFunction::PragmaStatement("enable_continuous_streaming", PragmaEnableStreaming));
    set.AddFunction(PragmaFunction::PragmaStatement("disable_continuous_streaming", PragmaDisableStreaming));
    // ANY, so that a NULL argument reaches the PRAGMA and is refused there.
    set.AddFunction(PragmaFunction::PragmaCall("quillmarsh_base_path", PragmaBasePath, {LogicalType::ANY}));
    set.AddFunction(PragmaFunction::PragmaCall("quillmarsh_tenant_id", PragmaTenantId, {LogicalType::ANY}));
    set.AddFunction(PragmaFunction::PragmaStatement("get_quillmarsh_tenant_id", PragmaGetTenantId));
    RegisterConfinementPragmas(set);
}

}  // namespace duckdb
