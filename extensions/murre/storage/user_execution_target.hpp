#pragma once
// Points a user's connection at the database its statement must run in (the tenant's lake catalog
// or the catalog's Arrow Flight catalog) after checking that the alias is the canonical one for the
// catalog and tenant, allowed for the operation class, and attached with the right catalog type.
#include <cstdint>
#include <string>

#include "duckdb/common/shared_ptr.hpp"

namespace duckdb {

class AttachedDatabase;
class Connection;
class DatabaseInstance;

// "__QM_u<tenant>__".
std::string MurreUserTenantPrefix(uint32_t tenant);
// "__qm_airport_" and the UUID's 32 hex digits.
std::string MurreAirportAlias(const std::string& catalog_uuid);

// Refusals are invalid-input errors, raised before the connection changes.
shared_ptr<AttachedDatabase> MurreBindUserExecutionTarget(DatabaseInstance& db, Connection& connection,
                                                          uint32_t operation_class, const std::string& catalog_uuid,
                                                          uint32_t storage_owner_tenant,
                                                          const std::string& physical_group,
                                                          const std::string& execution_alias);

}  // namespace duckdb
