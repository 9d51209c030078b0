// What keeps a tenant connection from changing the instance that every connection shares:
// settings other than the few of its own connection, checkpoints and vacuums of shared
// databases, and the PRAGMAs that change the instance's configuration.
#include "duckdb/main/tenant/tenant_guards.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

void TenantGuards::VerifySettingChange(ClientContext& context, const string& name, SetScope scope) {
    if (!ActiveTenant(context)) return;
    if (ConfinedSettingVerdict(context, Confinement::TENANT, name, scope) != SettingVerdict::ALLOWED) {
        ThrowProtectedSetting(name);
    }
}

void TenantGuards::VerifyInstanceChange(ClientContext& context, const string& pragma) {
    if (ActiveTenant(context)) ThrowProtectedSetting(pragma);
}

void TenantGuards::VerifyCheckpoint(ClientContext& context, AttachedDatabase& database) {
    auto tenant = ActiveTenant(context);
    if (!tenant || database.IsTemporary() || tenant->HasTenantPrefix(database.GetName())) return;
    throw PermissionException("CHECKPOINT of the shared database \"%s\" is not allowed for tenant connections",
                              database.GetName());
}

void TenantGuards::VerifyVacuum(ClientContext& context, bool has_table) {
    if (ActiveTenant(context) && !has_table) {
        throw PermissionException("VACUUM of a whole database is not allowed for tenant connections");
    }
}

}  // namespace duckdb
