// The row test of duckdb_databases.
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

bool TenantViewHooks::ListDatabase(ClientContext& context, const string& name) {
    auto& tenant = context.client_data->tenant;
    if (!tenant.IsActive()) return true;
    if (tenant.IsSystemDatabase(name)) return false;
    // Hides names that carry another tenant's prefix; a name with no tenant prefix stays visible,
    // as does the tenant's own.
    return !(TenantContext::LooksLikeTenantPrefix(name) && !tenant.HasTenantPrefix(name));
}

// Lower-casing first makes the prefix match in any case.
bool TenantViewHooks::IsLakeMetadataDatabase(const string& name) {
    return StringUtil::StartsWith(StringUtil::Lower(name), "__ducklake_metadata_");
}

}  // namespace duckdb
