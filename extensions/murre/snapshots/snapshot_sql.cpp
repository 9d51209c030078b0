/*
 * Runs the SQL and catalog lookups that snapshot code needs on a DuckDB connection and turns their
 * failures into labelled exceptions. Queries with values go through one binding helper, and the
 * count and text-row readers check its result before fetching. Binding to a catalog changes the
 * connection's default database, and the catalog lookups resolve against that default, so a caller
 * that wants a particular catalog must bind before it looks anything up. The freshness test
 * combines catalog scans with row counts, falling back to SQL while a tenant is active. The scope
 * check counts rows that fall outside one group, catalog and tenant.
 */
#include "extensions/murre/snapshots/snapshot_sql.hpp"

#include <cstdlib>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

// Every failure here is an IOException: an internal error that leaves a query makes the engine
// invalidate the whole database.
namespace duckdb {

namespace {

// Accepts a null result so that callers can test for null and for an error in one condition and
// still build a message.
std::string ErrorOf(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

// The caller must have ruled out an error result first. The first chunk must hold exactly one row,
// so a query that yields two rows is refused with the same message as one that yields none.
std::uint64_t FirstUBigint(QueryResult& result, const std::string& label) {
    auto chunk = result.Fetch();
    if (!chunk || chunk->size() != 1) throw IOException("%s returned no row", label);
    auto value = chunk->GetValue(0, 0);
    // An aggregate such as max() over an empty table gives one NULL row, and that reads as 0
    // rather than as a failure.
    if (value.IsNull()) return 0;
    return value.DefaultCastAs(LogicalType::UBIGINT).GetValue<uint64_t>();
}

// Only tables listed here have their rows counted by the freshness test; a murre_internal table
// left off the list can hold rows and the target still passes. The names are pasted into SQL
// unquoted, so they must stay plain identifiers.
const char* const kInternalSnapshotTables[] = {
    "raft_applied_state",         "result_cache",           "dedup_watermark",
    "catalog_group_identities",   "catalog_group_registry", "cluster_membership_intent",
    "runtime_reconcile_revision", "multiraft_txn",          "topic_frontiers"};

// A count for the freshness test: false when a row of data is there or the count cannot be had.
bool CountIsZero(Connection& connection, const std::string& sql, const char* failure) {
    // A query error throws and does not return false, so a broken lookup is not mistaken for a
    // target that merely holds data. `failure` is a format string with one %s for the cause.
    auto result = connection.Query(sql);
    if (!result || result->HasError()) throw IOException(failure, ErrorOf(result.get()));
    auto chunk = result->Fetch();
    // Without a count, emptiness is unproven, so the answer leans towards "not fresh".
    if (!chunk || chunk->size() == 0) return false;
    return chunk->GetValue(0, 0).DefaultCastAs(LogicalType::UBIGINT).GetValue<uint64_t>() == 0;
}

}  // namespace

std::unique_ptr<QueryResult> MurreRunSnapshotQuery(Connection& connection, const std::string& sql,
                                                   const std::vector<Value>& values) {
    if (values.empty()) return connection.Query(sql);
    // Bound with the values in one pass: a prepared statement whose parameter filters a table scan
    // is bound, planned and optimized again at its execution.
    vector<Value> bound(values.begin(), values.end());
    // The false turns streaming off, so the execution yields a materialized result. The values
    // were copied because the call takes DuckDB's own vector type by reference.
    auto pending = connection.PendingQuery(sql, bound, false);
    if (!pending)
        return std::unique_ptr<QueryResult>(make_uniq<MaterializedQueryResult>(ErrorData("no result")).release());
    // The error is wrapped in a result instead of being thrown, so callers handle a failure to
    // bind and a failure to execute through the same HasError test. The release() calls here hand
    // ownership from DuckDB's unique_ptr to the standard one.
    if (pending->HasError()) {
        return std::unique_ptr<QueryResult>(make_uniq<MaterializedQueryResult>(pending->GetErrorObject()).release());
    }
    return std::unique_ptr<QueryResult>(pending->Execute().release());
}

void MurreExecuteOrThrow(Connection& connection, const std::string& sql, const std::string& label) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) throw IOException("%s failed: %s", label, ErrorOf(result.get()));
}

std::uint64_t MurreQueryScalarUBigint(Connection& connection, const std::string& sql, const std::string& label) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) throw IOException("%s failed: %s", label, ErrorOf(result.get()));
    return FirstUBigint(*result, label);
}

// An empty `values` also works: the helper then runs the text as a plain query.
std::uint64_t MurreQuerySnapshotCount(Connection& connection, const std::string& sql, const std::string& label,
                                      const std::vector<Value>& values) {
    auto result = MurreRunSnapshotQuery(connection, sql, values);
    if (!result || result->HasError()) throw IOException("%s failed: %s", label, ErrorOf(result.get()));
    return FirstUBigint(*result, label);
}

std::vector<std::vector<std::string>> MurreQuerySnapshotTextRows(Connection& connection, const std::string& sql,
                                                                 const std::string& label, std::size_t columns,
                                                                 const std::vector<Value>& values) {
    auto result = MurreRunSnapshotQuery(connection, sql, values);
    if (!result || result->HasError()) throw IOException("%s failed: %s", label, ErrorOf(result.get()));
    std::vector<std::vector<std::string>> rows;
    // Fetch hands out one chunk at a time, and a null or empty chunk marks the end.
    while (true) {
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() == 0) break;
        // Checked per chunk, so a query that returns no rows gives an empty list whatever its
        // column count.
        if (chunk->ColumnCount() != columns) throw IOException("%s returned an unexpected column count", label);
        for (idx_t r = 0; r < chunk->size(); r++) {
            std::vector<std::string> row;
            for (idx_t c = 0; c < columns && c < 4; c++) {
                auto value = chunk->GetValue(c, r);
                row.push_back(value.IsNull() ? std::string() : value.ToString());
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// The name a"b becomes "a""b", which SQL reads back as the original name. An empty name yields a
// pair of quotes.
std::string MurreQuoteSqlIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A non-empty directory variable decides the source alone: if loading that file fails the call
// throws, with no fallback to the plain LOAD. That branch also comes before the already-loaded
// test, so it issues its statement on each call.
void MurreLoadPinnedParquetExtension(Connection& connection) {
    const char* directory = std::getenv("MURRE_DUCKDB_EXTENSION_DIRECTORY");
    if (directory && *directory) {
        auto& fs = FileSystem::GetFileSystem(*connection.context);
        MurreExecuteOrThrow(connection,
                            "LOAD " + MurreSqlStringLiteral(fs.JoinPath(directory, "parquet.duckdb_extension")),
                            "DuckDB snapshot pinned Parquet extension");
        return;
    }
    // A LOAD of a loaded extension does nothing, but still costs a statement.
    if (connection.context->db->ExtensionIsLoaded("parquet")) return;
    auto result = connection.Query("LOAD parquet");
    if (!result || result->HasError()) {
        throw IOException("DuckDB snapshot could not load Parquet extension: %s", ErrorOf(result.get()));
    }
}

// Resolves the name, switches the connection to it, then narrows access to that one catalog.
// Dropping the returned handle undoes neither the USE nor the scope, so the connection stays bound
// for whatever runs on it next.
shared_ptr<AttachedDatabase> MurreBindSnapshotCatalogReadLease(Connection& connection, const std::string& alias) {
    auto& context = *connection.context;
    auto name = alias.empty() ? DatabaseManager::GetDefaultDatabase(context) : alias;
    if (name.empty()) throw IOException("DuckDB snapshot catalog read lease requires an exact catalog alias");
    auto& manager = DatabaseManager::Get(context);
    auto attached = manager.GetDatabase(name);
    // The lookup forgives letter case; the lease does not.
    if (!attached || attached->GetName() != name)
        throw IOException("DuckDB snapshot catalog '%s' is not attached", name);
    // USE first: bound under the scope, it would still resolve the default catalog it leaves.
    MurreExecuteOrThrow(connection, "USE " + MurreQuoteSqlIdentifier(name), "bind DuckDB snapshot catalog read lease");
    MurreInstallCatalogScopeGeneration(connection);
    ClientConfig::GetConfig(context).catalog_access_scope = CatalogAccessScope::Internal(name);
    return attached;
}

// The function-local static is built once and lives until the program ends, so the returned
// reference can be kept.
const std::string& MurreGroupScopeName() {
    static const std::string name = "__murre_group_scope__";
    return name;
}

// Both parts must carry the marker. A marker catalog paired with an ordinary tenant is not a group
// scope.
bool MurreIsGroupSnapshotScope(const std::string& catalog_id, const std::string& tenant_id) {
    return catalog_id == MurreGroupScopeName() && tenant_id == MurreGroupScopeName();
}

bool MurreIsGroupScopedSnapshotIdentity(const std::string& catalog_id, const std::string& tenant_id) {
    return MurreIsGroupSnapshotScope(catalog_id, tenant_id);
}

// Tables and views share one set in a DuckDB schema, so looking up a TABLE_ENTRY can return a
// view. The type test on the found entry is therefore what makes `views_count` matter.
bool MurreSnapshotCatalogEntryExists(Connection& connection, const std::string& schema, const std::string& name,
                                     bool views_count, const std::string& label) {
    bool exists = false;
    try {
        auto& context = *connection.context;
        context.RunFunctionInTransaction([&] {
            auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
            auto schema_entry = catalog.GetSchema(context, schema, OnEntryNotFound::RETURN_NULL);
            // A missing schema is an ordinary "no": the lambda returns early and `exists` keeps
            // its initial false.
            if (!schema_entry) return;
            auto entry = schema_entry->LookupEntry(catalog.GetCatalogTransaction(context),
                                                   EntryLookupInfo(CatalogType::TABLE_ENTRY, name));
            exists = entry && (entry->type == CatalogType::TABLE_ENTRY ||
                               (views_count && entry->type == CatalogType::VIEW_ENTRY));
        });
    } catch (const std::exception& e) {
        // Rethrown as an IOException because, as noted at the top, an internal error that escaped
        // would cost the whole database.
        throw IOException("%s failed: %s", label, ErrorData(e).Message());
    }
    return exists;
}

// The return value tells whether counting took place, not whether anything was found, so callers
// must test it before trusting a `count` of 0. After an exception `count` may hold a partial
// tally, since it grows during the scan.
bool MurreSnapshotCountCatalogRelations(Connection& connection,
                                        const std::function<bool(const std::string& schema, CatalogEntry& entry)>& keep,
                                        std::uint64_t& count, const std::string& failure) {
    count = 0;
    try {
        auto& context = *connection.context;
        if (TenantIsolation::GetTenant(context).IsActive()) return false;
        context.RunFunctionInTransaction([&] {
            auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
            for (auto& schema : catalog.GetSchemas(context)) {
                // This scan visits views along with tables, hence the type test inside. Internal
                // views are dropped before `keep` sees them.
                schema.get().Scan(context, CatalogType::TABLE_ENTRY, [&](CatalogEntry& entry) {
                    const bool listed = entry.type == CatalogType::TABLE_ENTRY ||
                                        (entry.type == CatalogType::VIEW_ENTRY && !entry.internal);
                    if (listed && keep(schema.get().name, entry)) count++;
                });
            }
        });
    } catch (const std::exception& e) {
        throw IOException(failure, ErrorData(e).Message());
    }
    return true;
}

bool MurreSnapshotInternalTableExists(Connection& connection, const std::string& table) {
    return MurreSnapshotCatalogEntryExists(connection, "murre_internal", table, false,
                                           "DuckDB snapshot internal base-table lookup");
}

bool MurreSnapshotInternalRelationExists(Connection& connection, const std::string& table) {
    return MurreSnapshotCatalogEntryExists(connection, "murre_internal", table, true,
                                           "DuckDB snapshot internal-table lookup");
}

// Works through three stages and stops at the first sign of data: user relations, rows in the
// group map, rows in the listed internal tables. User relations count by existing, the others by
// their rows. An empty user table therefore makes the target not fresh, while an empty group map
// and an empty result_cache leave it fresh.
bool MurreSnapshotTargetIsFresh(Connection& connection) {
    const char* user_tables_failed = "snapshot reseed target user-table freshness check failed: %s";
    std::uint64_t user_tables = 0;
    const bool counted = MurreSnapshotCountCatalogRelations(
        connection,
        [](const std::string& schema, CatalogEntry& entry) {
            // These schemas do not count as user data. This filter and the WHERE clause of the
            // fallback query below state the same rule and must change together, or the verdict
            // would depend on whether a tenant is active.
            if (schema == "information_schema" || schema == "pg_catalog" || schema == "murre_internal" ||
                schema == "murre_local") {
                return false;
            }
            // The group map may exist on a fresh target, so it is left out here and judged by its
            // rows further down.
            return !(schema == "main" && entry.name == "__murre_sql_group_map");
        },
        user_tables, user_tables_failed);
    if (counted && user_tables != 0) return false;
    // Reached with counted == false only when the catalog scan declined because of an active
    // tenant; otherwise the query is skipped.
    if (!counted &&
        !CountIsZero(connection,
                     "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema NOT IN "
                     "('information_schema', 'pg_catalog', 'murre_internal', 'murre_local') AND "
                     "table_catalog = system.main.current_database() AND NOT (table_schema = 'main' AND table_name = "
                     "'__murre_sql_group_map')",
                     user_tables_failed)) {
        return false;
    }
    if (MurreSnapshotCatalogEntryExists(connection, "main", "__murre_sql_group_map", true,
                                        "snapshot reseed target SQL-group-map lookup") &&
        !CountIsZero(connection, "SELECT count(*)::UBIGINT FROM __murre_sql_group_map",
                     "snapshot reseed target SQL-group-map freshness check failed: %s")) {
        return false;
    }
    for (auto* table : kInternalSnapshotTables) {
        // The existence test comes first because counting a missing table would raise an error,
        // whereas a missing table simply holds no rows.
        if (!MurreSnapshotCatalogEntryExists(connection, "murre_internal", table, true,
                                             "snapshot reseed target internal-table lookup")) {
            continue;
        }
        if (!CountIsZero(connection, std::string("SELECT count(*)::UBIGINT FROM murre_internal.") + table,
                         "snapshot reseed target internal-table freshness check failed: %s")) {
            return false;
        }
    }
    return true;
}

bool MurreIsFreshSnapshotInstallTarget(Connection& connection) {
    return MurreSnapshotTargetIsFresh(connection);
}

void MurreRequireFreshInstallTarget(Connection& connection) {
    if (!MurreSnapshotTargetIsFresh(connection)) throw IOException("DuckDB snapshot install target is not fresh");
}

// Counts the rows that fail the table's predicate and throws if there are any. Each predicate
// takes its three parameters in the order group, catalog, tenant, so one value list serves them
// all; a new branch must keep that order.
void MurreCheckSnapshotExportScopeMetadata(Connection& connection, const std::string& table,
                                           const std::string& group_id, const std::string& catalog_id,
                                           const std::string& tenant_id) {
    // A relation that does not exist has no rows out of scope, so the check passes.
    if (!MurreSnapshotInternalRelationExists(connection, table)) return;
    std::string predicate;
    // Some rows of the group are allowed outside the requested catalog and tenant. For group g, a
    // row with catalog '__murre_membership' and tenant 'system' passes in result_cache and
    // dedup_watermark but counts as outside in other tables. In result_cache a non-empty
    // payload_identity also passes, whatever the catalog and tenant. A different group_id is never
    // excused.
    if (table == "result_cache") {
        predicate =
            "group_id = ? AND ((catalog_id = ? AND tenant_id = ?) OR payload_identity <> '' OR (catalog_id IN "
            "('__murre_dynamic_groups', '__murre_membership') AND tenant_id = 'system'))";
    } else if (table == "dedup_watermark") {
        predicate =
            "group_id = ? AND ((catalog_id = ? AND tenant_id = ?) OR (catalog_id IN ('__murre_dynamic_groups', "
            "'__murre_membership') AND tenant_id = 'system'))";
    } else {
        predicate = "group_id = ? AND catalog_id = ? AND tenant_id = ?";
    }
    // The table name is joined into the text because a bound parameter can stand only for a value.
    const auto outside = MurreQuerySnapshotCount(
        connection, "SELECT count(*)::UBIGINT FROM murre_internal." + table + " WHERE NOT (" + predicate + ")",
        "DuckDB snapshot export scope metadata check", {Value(group_id), Value(catalog_id), Value(tenant_id)});
    if (outside != 0) {
        throw IOException(
            "DuckDB snapshot export scope is not isolated to the requested group/catalog/tenant: table=%s "
            "outside_rows=%llu",
            table, outside);
    }
}

void MurreRequireSnapshotTableScopeIsolation(Connection& connection, const std::string& table,
                                             const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id) {
    MurreCheckSnapshotExportScopeMetadata(connection, table, group_id, catalog_id, tenant_id);
}

// Opens its own connection, so it does not see uncommitted rows of a caller's transaction. Cached
// rows for tenants a, a and b count as 2, so `expected` must be 2; both a lower and a higher count
// throw.
void MurreCountTenantScopedRequestMetadata(DatabaseInstance& db, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& request_id,
                                           std::uint64_t expected) {
    Connection connection(db);
    connection.Query("SET enable_progress_bar = false");
    auto result = MurreRunSnapshotQuery(
        connection,
        "SELECT count(DISTINCT tenant_id)::UBIGINT FROM murre_internal.result_cache WHERE group_id = "
        "? AND catalog_id = ? AND request_id = ?",
        {Value(group_id), Value(catalog_id), Value(request_id)});
    if (!result || result->HasError()) throw IOException("tenant-scoped request metadata query failed");
    auto chunk = result->Fetch();
    const std::uint64_t counted =
        chunk && chunk->size() ? chunk->GetValue(0, 0).DefaultCastAs(LogicalType::UBIGINT).GetValue<uint64_t>() : 0;
    if (counted != expected) {
        throw IOException("tenant-scoped request metadata diverged: cached %llu expected %llu", counted, expected);
    }
}

// For "a\n\nb\n" the pieces are "a", "" and "b": blank lines inside the text are kept, and after
// the last line feed `start` equals the size, 5, which ends the loop. Empty text gives no lines,
// and a carriage return stays at the end of its line.
std::vector<std::string> MurreSplitSnapshotSqlLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace duckdb
