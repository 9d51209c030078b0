#pragma once
// Where a product catalog lives: the canonical identity texts, the durable scope binding of a
// catalog to its owner and groups, the physical schema names of a scope inside a group's
// database, the catalog-group identity rows, and the narrowing of a connection's catalog scan.
#include <cstdint>
#include <string>

#include "extensions/murre/wire/catalog_scope_identity.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

void MurreRequireTopicFrontierIdentity(const MurreReplicatedEntry& entry);
// True when an identical binding is stored; a conflicting one is refused alike on every replica.
bool MurreValidateCatalogScopeBindingPreProposal(Connection& connection, const MurreReplicatedEntry& entry);
// Never throws for a missing or mismatching binding: false with the reason in `error`.
bool MurreCatalogScopeBindingMatches(Connection& connection, const std::string& group_id, const std::string& catalog_id,
                                     const std::string& tenant_id, const std::string& catalog_group,
                                     std::string& error);

std::string MurreReplicatedPhysicalSchemaPrefixForScope(const std::string& catalog_id, const std::string& tenant_id);
// The prefix followed by the logical schema; the system schemas keep their names.
std::string MurreReplicatedPhysicalSchemaNameForScope(const std::string& catalog_id, const std::string& tenant_id,
                                                      const std::string& logical_schema);

// Keeps one row per (group, catalog, tenant): the earliest index ever recorded and this one.
void MurreRecordCatalogGroupIdentity(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index);

// The connection then lists only the system, temporary and its default database.
void MurreRestrictConnectionCatalogScan(Connection& connection);

}  // namespace duckdb
