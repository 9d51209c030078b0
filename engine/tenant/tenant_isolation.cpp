// The name mapping used at the hook points: a tenant's names in, stored names out, and back.
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

// Maps the schema and catalog names a tenant writes to stored names, filters schema listings down
// to what the tenant may see, and cuts prefixes and base paths from what is shown. Names that are
// shared, special or already prefixed pass through unchanged, so mapping a name twice gives the
// same result as once. ActiveTenant copes with a connection that has no client data; the other
// functions read it directly and need it to exist.
optional_ptr<TenantContext> ActiveTenant(ClientContext& context) {
    if (!context.client_data) return nullptr;
    auto& tenant = context.client_data->tenant;
    return tenant.IsActive() ? &tenant : nullptr;
}

string DefaultDatabaseName(ClientContext& context) {
    auto& data = *context.client_data;
    // The connection's own search path wins; the instance's default database is asked only when
    // that path names no valid catalog.
    if (data.catalog_search_path) {
        auto& entry = data.catalog_search_path->GetDefault();
        if (!IsInvalidCatalog(entry.catalog)) return entry.catalog;
    }
    auto& manager = DatabaseManager::Get(context);
    return manager.HasDefaultDatabase() ? manager.GetDefaultDatabase(context) : string();
}

bool IsSharedTarget(ClientContext& context, const TenantContext& tenant, const string& catalog) {
    return StringUtil::CIEquals(catalog, DefaultDatabaseName(context)) || tenant.IsSystemDatabase(catalog);
}

TenantContext& TenantIsolation::GetTenant(ClientContext& context) {
    return context.client_data->tenant;
}

// For tenant "acme", "sales" becomes "__QM_uacme__sales". This does not refuse reserved prefixes
// further inside the name; ValidateSchemaName is the separate check for that.
string TenantIsolation::TransformSchemaName(ClientContext& context, const string& schema) {
    auto& tenant = GetTenant(context);
    if (!tenant.IsActive() || schema.empty() || tenant.IsSpecialSchema(schema) || tenant.HasTenantPrefix(schema)) {
        return schema;
    }
    return tenant.PrefixName(schema);
}

void TenantIsolation::ValidateSchemaName(ClientContext& context, const string& schema) {
    // With no active tenant the test is false, so other connections may use such names.
    if (WritesReservedPrefix(GetTenant(context), schema)) {
        // Not named: the prefixes it holds are cut from a tenant's error texts.
        throw BinderException("The schema name uses reserved prefix '__QM_'");
    }
}

string TenantIsolation::TransformCatalogName(ClientContext& context, const string& catalog) {
    auto& tenant = GetTenant(context);
    if (!tenant.IsActive() || catalog.empty()) return catalog;
    if (StringUtil::CIEquals(catalog, "memory")) return catalog;
    // Shared databases must be tested before any prefix is added, or a tenant's reference to the
    // default database would point to a prefixed name instead.
    if (IsSharedTarget(context, tenant, catalog) || tenant.HasTenantPrefix(catalog)) return catalog;
    if (TenantContext::LooksLikeTenantPrefix(catalog)) {
        // Another tenant's database gets the answer for a missing one, so the error does not
        // reveal whether it exists.
        throw BinderException("Catalog \"%s\" does not exist!", catalog);
    }
    return tenant.PrefixName(catalog);
}

vector<reference<SchemaCatalogEntry>> TenantIsolation::FilterSchemas(ClientContext& context,
                                                                     vector<reference<SchemaCatalogEntry>> schemas) {
    auto& tenant = GetTenant(context);
    if (!tenant.IsActive()) return schemas;
    vector<reference<SchemaCatalogEntry>> kept;
    for (auto& ref : schemas) {
        auto& schema = ref.get();
        auto& catalog_name = schema.catalog.GetName();
        bool keep;
        // The order of these tests decides the result: system databases are dropped before special
        // schemas are kept, so even an information_schema inside "metadata" stays hidden.
        if (StringUtil::CIEquals(catalog_name, TEMP_CATALOG)) {
            keep = true;
        } else if (tenant.IsSystemDatabase(catalog_name)) {
            keep = false;
        } else if (tenant.IsSpecialSchema(schema.name) || tenant.HasTenantPrefix(catalog_name)) {
            keep = true;
        } else {
            // In a shared database only schemas under the tenant's prefix remain, so its "main" is
            // not listed. In the tenant's own attached databases the branch above keeps all
            // schemas.
            keep = StringUtil::StartsWith(schema.name, tenant.GetPrefix());
        }
        if (keep) kept.push_back(ref);
    }
    return kept;
}

string TenantIsolation::StripPrefixForDisplay(ClientContext& context, const string& name) {
    return GetTenant(context).StripPrefix(name);
}

string TenantIsolation::StripBasePathForDisplay(ClientContext& context, const string& path) {
    auto& tenant = GetTenant(context);
    if (!tenant.IsActive() || tenant.base_path.empty()) return path;
    // The closing slash keeps a sibling folder from matching: with base "/data/t1",
    // "/data/t1/a.csv" is shown as "/a.csv" while "/data/t10/a.csv" stays as it is.
    auto base = tenant.base_path.back() == '/' ? tenant.base_path : tenant.base_path + "/";
    if (StringUtil::StartsWith(path, base)) return "/" + path.substr(base.size());
    if (path == tenant.base_path) return "/";
    return path;
}

}  // namespace duckdb
