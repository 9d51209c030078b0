// The catalog, binder, search-path and database-manager additions: tenant name mapping,
// refusals of other tenants' names, and the catalog access scope of serving connections.
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

// Rewrites and checks the schema and database names through which a connection reaches the
// catalog, under two independent regimes. A tenant's names are mapped to prefixed stored names,
// and names holding the reserved prefix are refused; a catalog access scope, kept in the client's
// configuration, instead limits a connection to one catalog and, in USER mode, to one schema
// prefix. Lookups map first and then test the scope against the mapped name. Listings,
// suggestions, search paths and writes have hooks of their own, which must agree with the lookups
// on who owns a name.
const CatalogAccessScope& ScopeOf(ClientContext& context) {
    return ClientConfig::GetConfig(context).catalog_access_scope;
}

// These names pass a USER scope whatever its prefix is, so a scoped connection can still reach the
// metadata schemas.
bool IsSpecialSchemaName(const string& schema) {
    return StringUtil::CIEquals(schema, "information_schema") || StringUtil::CIEquals(schema, "pg_catalog") ||
           StringUtil::CIEquals(schema, "temp") || StringUtil::CIEquals(schema, "system");
}

// A tenant's own attached database: its schemas are the tenant's as they are named.
bool IsOwnDatabase(const TenantContext& tenant, const string& catalog) {
    return tenant.HasTenantPrefix(catalog);
}

// In every other database a tenant reaches only schemas under its prefix: the name it wrote is
// mapped there, and a name that holds the reserved prefix is refused, so the stored schema that a
// lookup reaches is always the tenant's, whatever the default database or search path.
string MapTenantSchema(ClientContext& context, const TenantContext& tenant, const string& schema) {
    if (WritesReservedPrefix(tenant, schema)) {
        // Not named: the prefixes it holds are cut from a tenant's error texts.
        throw BinderException("The schema name uses reserved prefix '__QM_'");
    }
    return TenantIsolation::TransformSchemaName(context, schema);
}

// Returns true only if the stored name differs from the written one. The early exits leave mapped
// untouched, so a caller must go on using schema after a false result. A transaction without a
// client context has no connection to take a tenant from and is never mapped.
bool MapLookup(Catalog& catalog, CatalogTransaction& transaction, const string& schema, string& mapped) {
    if (!transaction.context || catalog.IsSystemCatalog() || catalog.IsTemporaryCatalog()) return false;
    auto& context = *transaction.context;
    auto tenant = ActiveTenant(context);
    if (!tenant || IsOwnDatabase(*tenant, catalog.GetName())) return false;
    mapped = MapTenantSchema(context, *tenant, schema);
    return mapped != schema;
}

}  // namespace

// Both parts are required: every string starts with the empty string, so an empty prefix would let
// all schemas through.
CatalogAccessScope CatalogAccessScope::User(const string& catalog, const string& schema_prefix) {
    if (catalog.empty() || schema_prefix.empty()) {
        throw InvalidInputException("A user catalog access scope requires a catalog and schema prefix");
    }
    return CatalogAccessScope{catalog, schema_prefix, USER};
}

// Has no schema prefix because SchemaInCatalogAccessScope passes every schema in this mode; only
// the checks on the database name bind.
CatalogAccessScope CatalogAccessScope::Internal(const string& catalog) {
    if (catalog.empty()) throw InvalidInputException("An internal catalog access scope requires a catalog");
    return CatalogAccessScope{catalog, string(), INTERNAL};
}

// Both sides are lowered before comparing: with the prefix "t1_", the schema "T1_main" is inside
// and "main" is outside. Connections that are not in USER mode pass at once.
bool SchemaInCatalogAccessScope(ClientContext& context, const string& schema) {
    auto& scope = ScopeOf(context);
    if (scope.mode != CatalogAccessScope::USER) return true;
    if (IsSpecialSchemaName(schema)) return true;
    return StringUtil::StartsWith(StringUtil::Lower(schema), StringUtil::Lower(scope.schema_prefix));
}

void VerifySchemaInCatalogAccessScope(ClientContext& context, const string& schema) {
    if (!SchemaInCatalogAccessScope(context, schema)) {
        throw BinderException("Schema \"%s\" is outside the scoped schema prefix \"%s\"", schema,
                              ScopeOf(context).schema_prefix);
    }
}

// The target is not looked at, so for a scoped connection even a change to the catalog it already
// uses is refused. The statement argument only fills the error text.
void VerifyDatabaseChangeAllowed(ClientContext& context, const string& statement) {
    auto& scope = ScopeOf(context);
    if (scope.IsScoped()) {
        throw BinderException("%s is not allowed for scoped physical catalog \"%s\"", statement, scope.catalog);
    }
}

// Puts the tenant's prefix before the name behind a known scheme: with prefix P, "ducklake:lake"
// becomes "ducklake:Plake". The scheme is matched without regard to case but written back as the
// user typed it.
void TenantCatalogHooks::BindAttachPath(ClientContext& context, string& path) {
    auto tenant = ActiveTenant(context);
    if (!tenant || path.empty()) return;
    auto colon = path.find(':');
    // Leaves alone a path with no colon, with nothing before it (":lake") or with nothing after it
    // ("ducklake:"), as there is no scheme or no name to prefix.
    if (colon == string::npos || colon == 0 || colon + 1 >= path.size()) return;
    auto scheme = path.substr(0, colon);
    auto rest = path.substr(colon + 1);
    static const char* const kSchemes[] = {"ducklake", "postgres", "mysql", "sqlite"};
    bool known = false;
    for (auto s : kSchemes) known = known || StringUtil::CIEquals(scheme, s);
    // A second colon, as in "ducklake:postgres:db", means the remainder is not a plain name, so it
    // stays as written. A remainder that already carries a prefix stays too, which keeps a
    // repeated call from stacking prefixes.
    if (!known || rest.find(':') != string::npos || tenant->HasTenantPrefix(rest) ||
        TenantContext::LooksLikeTenantPrefix(rest)) {
        return;
    }
    path = scheme + ":" + tenant->GetPrefix() + rest;
}

// Throws when the schema is outside the scope. The test takes the mapped name because the scope's
// prefix describes schemas as they are stored, and falls back to schema since mapped may not have
// been set.
bool TenantCatalogHooks::MapSchemaLookup(Catalog& catalog, CatalogTransaction& transaction, const string& schema,
                                         string& mapped) {
    bool changed = MapLookup(catalog, transaction, schema, mapped);
    if (transaction.context && !catalog.IsSystemCatalog() && !catalog.IsTemporaryCatalog()) {
        VerifySchemaInCatalogAccessScope(*transaction.context, changed ? mapped : schema);
    }
    return changed;
}

// Works like MapSchemaLookup but reports an out-of-scope schema through in_scope and does not
// throw for it. The flag is written only when there is a client context and an ordinary catalog,
// so the caller must give it a starting value.
bool TenantCatalogHooks::MapEntryLookup(Catalog& catalog, CatalogTransaction& transaction, const string& schema,
                                        string& mapped, bool& in_scope) {
    bool changed = MapLookup(catalog, transaction, schema, mapped);
    if (transaction.context && !catalog.IsSystemCatalog() && !catalog.IsTemporaryCatalog()) {
        in_scope = SchemaInCatalogAccessScope(*transaction.context, changed ? mapped : schema);
    }
    return changed;
}

bool TenantCatalogHooks::MapSchemaByName(ClientContext& context, const string& catalog, const string& schema,
                                         string& mapped) {
    // Without a catalog name the lookup by transaction maps, once the database is known.
    if (IsInvalidCatalog(catalog) || catalog == SYSTEM_CATALOG || catalog == TEMP_CATALOG) return false;
    auto tenant = ActiveTenant(context);
    if (!tenant) return false;
    // The name as written may be the tenant's own database under its stored name.
    auto database = DatabaseManager::Get(context).GetDatabase(context, catalog);
    // Ownership is decided on the name the database is stored under, not on the one the user
    // wrote, which may lack the prefix. An unknown database raises no error here; the schema
    // merely stays unmapped.
    if (!database || database->IsSystem() || database->IsTemporary() || IsOwnDatabase(*tenant, database->GetName())) {
        return false;
    }
    mapped = MapTenantSchema(context, *tenant, schema);
    return mapped != schema;
}

// Applies both regimes in turn, so a schema stays listed only if it passes each one that is
// active. The tenant filter leaves the system catalog alone, while the scope filter runs there as
// well.
void TenantCatalogHooks::FilterCatalogSchemas(Catalog& catalog, ClientContext& context,
                                              vector<reference<SchemaCatalogEntry>>& schemas) {
    if (!catalog.IsSystemCatalog() && ActiveTenant(context)) {
        schemas = TenantIsolation::FilterSchemas(context, std::move(schemas));
    }
    if (ScopeOf(context).mode == CatalogAccessScope::USER) {
        vector<reference<SchemaCatalogEntry>> kept;
        for (auto& schema : schemas) {
            if (SchemaInCatalogAccessScope(context, schema.get().name)) kept.push_back(schema);
        }
        schemas = std::move(kept);
    }
}

// True keeps a database out of a listing over all catalogs. Everything short of a clear yes means
// false: a setting that is unregistered, null, not readable as a boolean, or off leaves the
// database listed.
bool TenantCatalogHooks::SkipInAllSchemas(ClientContext& context, AttachedDatabase& database) {
    if (database.IsSystem() || database.IsTemporary()) return false;
    // The setting exists only once the clustered-server extension has registered it.
    auto& parameters = DBConfig::GetConfig(context).extension_parameters;
    if (parameters.find("murre_server_catalog_scan") == parameters.end()) return false;
    Value scan;
    if (!context.TryGetCurrentSetting("murre_server_catalog_scan", scan) || scan.IsNull()) return false;
    Value as_bool;
    if (!scan.DefaultTryCastAs(LogicalType::BOOLEAN, as_bool, nullptr) || as_bool.IsNull() ||
        !BooleanValue::Get(as_bool)) {
        return false;
    }
    // A group's connection lists its own database only: every other attached catalog stays out.
    return database.GetName() != DefaultDatabaseName(context);
}

void TenantCatalogHooks::FilterAllSchemas(ClientContext& context, vector<reference<SchemaCatalogEntry>>& schemas) {
    if (ActiveTenant(context)) schemas = TenantIsolation::FilterSchemas(context, std::move(schemas));
}

void TenantCatalogHooks::AddImplicitSearchPath(ClientContext& context, vector<CatalogSearchEntry>& paths) {
    // The search path is first built while the connection's client data is still being made.
    if (auto tenant = ActiveTenant(context)) {
        // Order matters, since the search path is tried from front to back: the tenant's prefixed
        // default schema comes before the plain one.
        paths.emplace_back(INVALID_CATALOG, tenant->PrefixName(DEFAULT_SCHEMA));
        paths.emplace_back(INVALID_CATALOG, DEFAULT_SCHEMA);
        return;
    }
    // A USER scope gets no implicit entry, as the plain default schema name would not normally
    // carry the scope's prefix.
    if (ScopeOf(context).mode == CatalogAccessScope::USER) return;
    paths.emplace_back(INVALID_CATALOG, DEFAULT_SCHEMA);
}

// Lets a tenant put a bare database name in its search path. A one-part entry arrives as a schema,
// so "sales" is first tried as a database under its mapped name; if one exists, the entry becomes
// that database with its default schema. Otherwise the entry is unchanged and "sales" remains a
// schema.
bool TenantCatalogHooks::ResolveSearchPathCatalog(ClientContext& context, CatalogSearchEntry& entry) {
    if (!entry.catalog.empty() || !ActiveTenant(context)) return false;
    auto name = TenantIsolation::TransformCatalogName(context, entry.schema);
    auto database = DatabaseManager::Get(context).GetDatabase(name);
    if (!database) return false;
    entry.catalog = name;
    entry.schema = database->GetCatalog().GetDefaultSchema();
    return true;
}

// Supplies the tenant for Suggestable and SuggestedName, which shape the "did you mean" names in
// error texts; null means there is no tenant to shape them for.
optional_ptr<const TenantContext> TenantCatalogHooks::SuggestionTenant(CatalogTransaction& transaction) {
    if (!transaction.context) return nullptr;
    return ActiveTenant(*transaction.context).get();
}

// Unprefixed names may be suggested to anyone, prefixed ones only to the tenant whose exact prefix
// they start with.
bool TenantCatalogHooks::Suggestable(const TenantContext& tenant, const string& name) {
    return !TenantContext::LooksLikeTenantPrefix(name) || StringUtil::StartsWith(name, tenant.GetPrefix());
}

// Shows the name as the tenant would write it: with prefix P, the stored "Porders" is suggested as
// "orders".
string TenantCatalogHooks::SuggestedName(const TenantContext& tenant, const string& name) {
    return StringUtil::StartsWith(name, tenant.GetPrefix()) ? name.substr(tenant.GetPrefix().size()) : name;
}

void TenantCatalogHooks::MapCreateSchema(Catalog& catalog, CatalogTransaction& transaction, CreateSchemaInfo& info) {
    if (!transaction.context || info.internal || catalog.IsSystemCatalog() || catalog.IsTemporaryCatalog()) return;
    auto& context = *transaction.context;
    // Runs before the exit for the tenant's own database, so schemas created there are validated
    // too, although their names are then stored as written.
    TenantIsolation::ValidateSchemaName(context, info.schema);
    auto tenant = ActiveTenant(context);
    bool own = tenant && IsOwnDatabase(*tenant, catalog.GetName());
    if (own) return;
    // A special name is never prefixed, so such a schema would be shared by every tenant.
    if (tenant && tenant->IsSpecialSchema(info.schema)) {
        throw BinderException("Schema name \"%s\" is reserved", info.schema);
    }
    info.schema = TenantIsolation::TransformSchemaName(context, info.schema);
}

// Must map just as MapCreateSchema and the lookups do, or a tenant's DROP SCHEMA would miss the
// schema that its CREATE SCHEMA stored under the prefixed name.
void TenantCatalogHooks::MapDropSchema(Catalog& catalog, CatalogTransaction& transaction, DropInfo& info) {
    if (!transaction.context || catalog.IsSystemCatalog() || catalog.IsTemporaryCatalog()) return;
    auto& context = *transaction.context;
    auto tenant = ActiveTenant(context);
    if (!tenant || IsOwnDatabase(*tenant, catalog.GetName())) return;
    info.name = MapTenantSchema(context, *tenant, info.name);
}

// The refusal reads like the error for a missing database, so it does not tell the tenant whether
// another tenant's database of that name exists.
void TenantCatalogHooks::VerifyDatabaseName(ClientContext& context, const string& name) {
    auto tenant = ActiveTenant(context);
    if (tenant && TenantContext::LooksLikeTenantPrefix(name) && !IsOwnDatabase(*tenant, name)) {
        throw BinderException("Catalog \"%s\" does not exist!", name);
    }
}

// Without a tenant mapped is left unset. With one it is always written, and the result says
// whether it differs from name.
bool TenantCatalogHooks::MapDatabaseName(ClientContext& context, const string& name, string& mapped) {
    if (!ActiveTenant(context)) return false;
    mapped = TenantIsolation::TransformCatalogName(context, name);
    return mapped != name;
}

void TenantCatalogHooks::VerifyDatabaseInScope(ClientContext& context, const string& name) {
    auto& scope = ScopeOf(context);
    // DuckDB's system and temporary databases hold the built-in functions and the
    // connection's own temporary objects, so a scope leaves them reachable.
    if (!scope.IsScoped() || StringUtil::CIEquals(name, scope.catalog) || name == SYSTEM_CATALOG ||
        name == TEMP_CATALOG) {
        return;
    }
    throw BinderException("Catalog \"%s\" is outside the scoped physical catalog \"%s\"", name, scope.catalog);
}

// Stricter than VerifyDatabaseInScope: under a scope the system and temporary databases count as
// hidden here, though they stay reachable by name. Without a scope, a tenant still sees shared
// databases that carry no prefix, but neither system databases nor those under another tenant's
// prefix.
bool TenantCatalogHooks::HideDatabase(ClientContext& context, const string& name) {
    auto& scope = ScopeOf(context);
    if (scope.IsScoped() && !StringUtil::CIEquals(name, scope.catalog)) return true;
    auto tenant = ActiveTenant(context);
    if (!tenant) return false;
    return tenant->IsSystemDatabase(name) ||
           (TenantContext::LooksLikeTenantPrefix(name) && !tenant->HasTenantPrefix(name));
}

void TenantCatalogHooks::VerifyModify(ClientContext& context, Catalog& catalog) {
    auto tenant = ActiveTenant(context);
    if (!tenant || catalog.IsTemporaryCatalog() || catalog.IsSystemCatalog()) return;
    auto& name = catalog.GetName();
    // Comes before the exemption for the initial database below, so a database that is both stays
    // closed to writes.
    if (tenant->IsSystemDatabase(name)) {
        throw PermissionException("Cannot modify data in system database \"%s\"", name);
    }
    // The first database holds every tenant's schemas; lookups there reach only the tenant's own.
    if (IsOwnDatabase(*tenant, name) || catalog.GetAttached().IsInitialDatabase()) return;
    throw PermissionException("Cannot modify data in shared database \"%s\"", name);
}

}  // namespace duckdb
