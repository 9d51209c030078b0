/*
 * Finds which catalog and tenant pairs have rows in the murre_internal tables, and checks those
 * pairs against the physical schemas and against other groups. Each table that exists is asked for
 * its distinct pairs, which are merged without duplicates. A pair is turned into a schema prefix
 * by asking the physical naming function for a marker name and cutting the marker off, and the
 * coverage check compares schema names with these prefixes. The code only reads, and a failed
 * query or check ends in an exception.
 */
#include "extensions/murre/snapshots/snapshot_identity.hpp"

#include <algorithm>
#include <unordered_set>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

constexpr const char* kScopeMarker = "__murre_snapshot_scope_marker";
const char* const kIdentityTables[] = {"catalog_group_identities", "result_cache", "dedup_watermark",
                                       "snapshot_dr_status"};
// Adds topic_frontiers, which the identity lookup does not read: a row there can make an identity
// shared but does not make it an identity of the group.
const char* const kSharedIdentityTables[] = {"catalog_group_identities", "result_cache", "dedup_watermark",
                                             "snapshot_dr_status", "topic_frontiers"};

// The table name is spliced into the text, so it has to come from the fixed lists above; the group
// id is left as a parameter. With `group` false the query covers the rows of every group.
std::string IdentityQuery(const std::string& table, bool group) {
    std::string where;
    if (group) where = " WHERE group_id = ?";
    // Rows of result_cache without a catalog or tenant are passed over here, and the comparison
    // drops NULLs too. In the other tables such a row reaches Collect, which throws.
    if (table == "result_cache")
        where += group ? " AND catalog_id <> '' AND tenant_id <> ''" : " WHERE catalog_id <> '' AND tenant_id <> ''";
    return "SELECT catalog_id, tenant_id FROM murre_internal." + table + where +
           " GROUP BY catalog_id, tenant_id ORDER BY catalog_id, tenant_id";
}

// Adds the pairs of one query to `out`, with `keys` shared across calls so that a pair found in
// two tables is added once. A null `group_id` binds no parameter and selects the error texts
// without the word group.
void Collect(Connection& connection, std::vector<MurreSnapshotIdentity>& out, std::unordered_set<std::string>& keys,
             const std::string& sql, const std::string* group_id) {
    auto result =
        MurreRunSnapshotQuery(connection, sql, group_id ? std::vector<Value>{Value(*group_id)} : std::vector<Value>{});
    if (!result || result->HasError()) {
        throw IOException(
            group_id ? "DuckDB group snapshot identity query failed: %s" : "DuckDB snapshot identity query failed: %s",
            result ? result->GetError() : std::string("no result"));
    }
    while (auto chunk = result->Fetch()) {
        if (chunk->size() == 0) break;
        for (idx_t r = 0; r < chunk->size(); r++) {
            auto c = chunk->GetValue(0, r);
            auto t = chunk->GetValue(1, r);
            MurreSnapshotIdentity identity{c.IsNull() ? "" : c.ToString(), t.IsNull() ? "" : t.ToString()};
            if (identity.catalog_id.empty() || identity.tenant_id.empty()) {
                throw IOException(group_id ? "DuckDB group snapshot identity contains empty catalog/tenant"
                                           : "DuckDB snapshot identity contains empty catalog/tenant");
            }
            // The separator keeps pairs apart that would join to the same text: without it, ("a",
            // "bc") and ("ab", "c") would both be "abc" and the second would be lost.
            if (keys.insert(identity.catalog_id + '\x1f' + identity.tenant_id).second) out.push_back(identity);
        }
    }
}

}  // namespace

std::string MurreSnapshotScopeSchemaPrefix(const std::string& catalog_id, const std::string& tenant_id) {
    const auto name = MurreReplicatedPhysicalSchemaNameForScope(catalog_id, tenant_id, kScopeMarker);
    const std::string marker = kScopeMarker;
    // A name that does not end in the marker gives no usable prefix, so it is refused instead of
    // being cut in the wrong place. A 60-character name ending in the 29-character marker yields
    // its first 31 characters.
    if (name.size() < marker.size() || name.compare(name.size() - marker.size(), marker.size(), marker) != 0) {
        throw IOException("DuckDB snapshot scope marker did not preserve suffix");
    }
    return name.substr(0, name.size() - marker.size());
}

bool MurreGroupSnapshotIdentityTableExists(Connection& connection, const std::string& table) {
    return MurreSnapshotCatalogEntryExists(connection, "murre_internal", table, true,
                                           "DuckDB group snapshot identity table lookup");
}

std::vector<MurreSnapshotIdentity> MurreLookupGroupSnapshotIdentity(Connection& connection, const std::string& group_id,
                                                                    bool require_one) {
    if (group_id.empty()) throw InvalidInputException("DuckDB group snapshot identity lookup requires a group id");
    std::vector<MurreSnapshotIdentity> out;
    std::unordered_set<std::string> keys;
    for (auto* table : kIdentityTables) {
        // A table that does not exist adds nothing, so a database with none of them gives an empty
        // list, which is an error only under `require_one`.
        if (MurreGroupSnapshotIdentityTableExists(connection, table)) {
            Collect(connection, out, keys, IdentityQuery(table, true), &group_id);
        }
    }
    if (require_one && out.empty()) {
        throw IOException("DuckDB group snapshot requires at least one catalog/tenant identity");
    }
    // Pairs arrive table by table, so without the sort their order would depend on which table
    // held them first.
    std::sort(out.begin(), out.end());
    return out;
}

// Coverage is judged with the identities of all groups in the database, since schemas of other
// groups may lie beside this one's. The `identities` argument is used only when the tables name
// none.
void MurreCheckGroupSnapshotScopeCoverage(Connection& connection,
                                          const std::vector<MurreSnapshotIdentity>& identities) {
    std::vector<MurreSnapshotIdentity> all;
    std::unordered_set<std::string> keys;
    for (auto* table : kIdentityTables) {
        if (MurreGroupSnapshotIdentityTableExists(connection, table)) {
            Collect(connection, all, keys, IdentityQuery(table, false), nullptr);
        }
    }
    if (all.empty()) all = identities;
    if (all.empty()) throw IOException("DuckDB group snapshot export requires at least one identity");
    // Builds one OR chain with a term for each identity. It cannot be empty, because an empty list
    // has thrown above, so the NOT (...) below is valid SQL.
    std::string conditions;
    for (auto& identity : all) {
        if (!conditions.empty()) conditions += " OR ";
        conditions += "starts_with(schema_name, " +
                      MurreSqlStringLiteral(MurreSnapshotScopeSchemaPrefix(identity.catalog_id, identity.tenant_id)) +
                      ")";
    }
    // Counts the scope schemas that match no prefix. With prefixes P and Q, a schema named P
    // followed by "orders" is covered, while one that starts with neither makes the count 1 and
    // the check throws. starts_with compares literally, where LIKE would take each underscore as a
    // wildcard.
    const auto uncovered = MurreQueryScalarUBigint(
        connection,
        "SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name NOT IN ('information_schema', "
        "'pg_catalog', 'murre_internal', 'murre_local', 'main', 'temp', 'system') AND catalog_name = "
        "system.main.current_database() AND starts_with(schema_name, '__M_c') AND NOT (" +
            conditions + ")",
        "DuckDB group snapshot export scope schema coverage check");
    if (uncovered != 0) {
        throw IOException("DuckDB group snapshot export scope is missing durable identities for physical schemas");
    }
}

void MurreRequireGroupSnapshotScopeCoverage(Connection& connection,
                                            const std::vector<MurreSnapshotIdentity>& identities) {
    MurreCheckGroupSnapshotScopeCoverage(connection, identities);
}

// Replacing a group drops the schemas of its identities, so an identity that another group also
// uses would cost that group its tables. The check stops at the first shared pair and names its
// table.
void MurreRequireUnsharedGroupSnapshotIdentities(Connection& connection, const std::string& group_id,
                                                 const std::vector<MurreSnapshotIdentity>& identities) {
    for (auto& identity : identities) {
        for (auto* table : kSharedIdentityTables) {
            if (!MurreSnapshotInternalTableExists(connection, table)) continue;
            const auto shared =
                MurreQuerySnapshotCount(connection,
                                        std::string("SELECT count(*)::UBIGINT FROM murre_internal.") + table +
                                            " WHERE group_id <> ? AND catalog_id = ? AND tenant_id = ?",
                                        "DuckDB group snapshot shared identity lookup",
                                        {Value(group_id), Value(identity.catalog_id), Value(identity.tenant_id)});
            if (shared != 0) {
                throw IOException(
                    "DuckDB group snapshot replacement identity catalog_id='%s' tenant_id='%s' is shared by another "
                    "group in murre_internal.%s",
                    identity.catalog_id, identity.tenant_id, table);
            }
        }
    }
}

void MurreRequireUnsharedReplacementIdentities(Connection& connection, const std::string& group_id,
                                               const std::vector<MurreSnapshotIdentity>& identities) {
    MurreRequireUnsharedGroupSnapshotIdentities(connection, group_id, identities);
}

}  // namespace duckdb
