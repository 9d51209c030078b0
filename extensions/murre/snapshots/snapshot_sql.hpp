#pragma once
// SQL helpers of the snapshot paths: labelled statements, scalar and text-row queries, quoting,
// the pinned Parquet load, the catalog read lease binding, and the target checks of an install
// (freshness, group scope, scoped metadata).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "duckdb/common/types/value.hpp"

namespace duckdb {

class AttachedDatabase;
class CatalogEntry;
class Connection;
class DatabaseInstance;
class QueryResult;

// Runs one statement with its `?` values bound (none: a plain query); errors stay in the result.
std::unique_ptr<QueryResult> MurreRunSnapshotQuery(Connection& connection, const std::string& sql,
                                                   const std::vector<Value>& values);
// Failure: IOException "%s failed: %s" with the label and the engine's error ("no result").
void MurreExecuteOrThrow(Connection& connection, const std::string& sql, const std::string& label);
// The UBIGINT at row 0, column 0; "%s failed: %s" or "%s returned no row".
std::uint64_t MurreQueryScalarUBigint(Connection& connection, const std::string& sql, const std::string& label);
// The same with bound values (one to four).
std::uint64_t MurreQuerySnapshotCount(Connection& connection, const std::string& sql, const std::string& label,
                                      const std::vector<Value>& values);
// Every row as texts; NULL becomes "".
std::vector<std::vector<std::string>> MurreQuerySnapshotTextRows(Connection& connection, const std::string& sql,
                                                                 const std::string& label, std::size_t columns,
                                                                 const std::vector<Value>& values = {});
// Always quoted, inner double quotes doubled.
std::string MurreQuoteSqlIdentifier(const std::string& name);

// "LOAD parquet", or the file under MURRE_DUCKDB_EXTENSION_DIRECTORY when that is set.
void MurreLoadPinnedParquetExtension(Connection& connection);
// Binds the connection to the attached catalog of exactly that alias (empty: the default
// database) with the internal catalog access scope; the handle keeps it attached.
shared_ptr<AttachedDatabase> MurreBindSnapshotCatalogReadLease(Connection& connection, const std::string& alias);

// "__murre_group_scope__".
const std::string& MurreGroupScopeName();
bool MurreIsGroupSnapshotScope(const std::string& catalog_id, const std::string& tenant_id);
bool MurreIsGroupScopedSnapshotIdentity(const std::string& catalog_id, const std::string& tenant_id);

// Whether `schema` of the connection's current database holds a table (or, with views_count, a
// view) of that name: a catalog lookup inside the connection's transaction, which sees what
// duckdb_tables() / information_schema.tables would. Failure: IOException "%s failed: %s".
bool MurreSnapshotCatalogEntryExists(Connection& connection, const std::string& schema, const std::string& name,
                                     bool views_count, const std::string& label);
// Counts the relations information_schema.tables lists for the connection's current database
// (base tables and views that are not internal) which `keep` accepts, read from the catalog
// inside the connection's transaction. False, with nothing counted, while a tenant is active: its
// listings show renamed schemas, so the caller runs its query instead. Failure: IOException with
// `failure` (one %s, the cause).
bool MurreSnapshotCountCatalogRelations(Connection& connection,
                                        const std::function<bool(const std::string& schema, CatalogEntry& entry)>& keep,
                                        std::uint64_t& count, const std::string& failure);
// Base tables only / tables and views.
bool MurreSnapshotInternalTableExists(Connection& connection, const std::string& table);
bool MurreSnapshotInternalRelationExists(Connection& connection, const std::string& table);

// No user table, no group-map row, no row in an internal snapshot table.
bool MurreIsFreshSnapshotInstallTarget(Connection& connection);
bool MurreSnapshotTargetIsFresh(Connection& connection);
// IOException "DuckDB snapshot install target is not fresh".
void MurreRequireFreshInstallTarget(Connection& connection);

// Throws when the murre_internal table holds rows outside (group, catalog, tenant).
void MurreRequireSnapshotTableScopeIsolation(Connection& connection, const std::string& table,
                                             const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id);
void MurreCheckSnapshotExportScopeMetadata(Connection& connection, const std::string& table,
                                           const std::string& group_id, const std::string& catalog_id,
                                           const std::string& tenant_id);
// Fails unless the request has exactly `expected` distinct tenants in result_cache.
void MurreCountTenantScopedRequestMetadata(DatabaseInstance& db, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& request_id,
                                           std::uint64_t expected);

// Lines split at "\n"; a trailing line feed adds no empty element.
std::vector<std::string> MurreSplitSnapshotSqlLines(const std::string& text);

}  // namespace duckdb
