#pragma once
// Catalog scope bindings: which tenant, catalog group and Raft group a catalog belongs to.
#include <string>

namespace duckdb {

// Empty when the catalog id is a canonical UUID and the tenant a canonical decimal in
// 1..4294967295; otherwise the refusal, before anything is written.
std::string MurreCatalogScopeBindingArgumentRefusal(const std::string& catalog_id, const std::string& tenant_id);
// Empty, "invalid_catalog_group" or "invalid_catalog_group,catalog_group_too_long".
std::string MurreCatalogGroupNameRefusal(const std::string& catalog_group);
// "catalog_scope_binding:" + role + ":" + the hex of catalog, tenant and catalog group joined
// by 0x1F.
std::string MurreCatalogScopeBindingRequestId(const std::string& role, const std::string& catalog_id,
                                              const std::string& tenant_id, const std::string& catalog_group);

}  // namespace duckdb
