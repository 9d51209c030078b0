#pragma once
// Helpers shared by the tenant hook implementations; not part of the engine's headers.
#include "duckdb/common/common.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

namespace duckdb {

class ClientContext;
class DatabaseInstance;

// The tenant of a connection whose client data exists and has a tenant id.
optional_ptr<TenantContext> ActiveTenant(ClientContext& context);
// The connection's default database, or empty while none exists yet.
string DefaultDatabaseName(ClientContext& context);
// The default database or a system database: shared by every tenant.
bool IsSharedTarget(ClientContext& context, const TenantContext& tenant, const string& catalog);
// Links the connection to the metrics record of its tenant id: a change of record closes the
// old one and opens the new one; an empty id links to none.
void LinkTenantMetrics(ClientContext& context, TenantContext& tenant);
// A name a tenant wrote that holds the reserved prefix anywhere past its own leading prefix: such a
// name could be read as another tenant's.
bool WritesReservedPrefix(const TenantContext& tenant, const string& name);
// Remembers the base path of a tenant connection for the tenant's stored SQL that other
// connections bind (engine/tenant/stored_sql_scope.cpp).
void RecordTenantBasePath(ClientContext& context, const TenantContext& tenant);

// Publishes `tenant` as the running thread's tenant of `db` while it lives, and what was published
// before once it ends.
class TenantPublicationOverride {
   public:
    TenantPublicationOverride(DatabaseInstance& db, const TenantContext& tenant);
    ~TenantPublicationOverride();
    TenantPublicationOverride(const TenantPublicationOverride&) = delete;
    TenantPublicationOverride& operator=(const TenantPublicationOverride&) = delete;
    // Whether one is in force on the running thread for `db`.
    static bool Active(const DatabaseInstance& db);

   private:
    const DatabaseInstance* saved_db_;
    const TenantContext* saved_tenant_;
    bool saved_override_;
};

// The refusal of a tenant connection's change of a protected setting.
[[noreturn]] void ThrowProtectedSetting(const string& name);

}  // namespace duckdb
