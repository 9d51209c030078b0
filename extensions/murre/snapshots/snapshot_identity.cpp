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
const char* const kSharedIdentityTables[] = {"catalog_group_identities", "result_cache", "dedup_watermark",
                                             "snapshot_dr_status", "topic_frontiers"};

// One statement over every identity table present: a table's own query, filtered to `group_id`
// ($1) when one is given.
std::string IdentityQuery(Connection& connection, bool group) {
    std::string branches;
    for (auto* table : kIdentityTables) {
        if (!MurreGroupSnapshotIdentityTableExists(connection, table)) continue;
        std::string where = group ? " WHERE group_id = $1" : "";
        if (std::string(table) == "result_cache")
            where +=
                group ? " AND catalog_id <> '' AND tenant_id <> ''" : " WHERE catalog_id <> '' AND tenant_id <> ''";
        if (!branches.empty()) branches += " UNION ALL ";
        branches += std::string("SELECT catalog_id, tenant_id FROM murre_internal.") + table + where;
    }
    if (branches.empty()) return "";
    // Sorted by the caller.
    return "SELECT catalog_id, tenant_id FROM (" + branches + ") GROUP BY catalog_id, tenant_id";
}

void Collect(Connection& connection, std::vector<MurreSnapshotIdentity>& out, std::unordered_set<std::string>& keys,
             const std::string* group_id) {
    const auto sql = IdentityQuery(connection, group_id != nullptr);
    if (sql.empty()) return;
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
            if (keys.insert(identity.catalog_id + '\x1f' + identity.tenant_id).second) out.push_back(identity);
        }
    }
}

}  // namespace

std::string MurreSnapshotScopeSchemaPrefix(const std::string& catalog_id, const std::string& tenant_id) {
    const auto name = MurreReplicatedPhysicalSchemaNameForScope(catalog_id, tenant_id, kScopeMarker);
    const std::string marker = kScopeMarker;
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
    Collect(connection, out, keys, &group_id);
    if (require_one && out.empty()) {
        throw IOException("DuckDB group snapshot requires at least one catalog/tenant identity");
    }
    std::sort(out.begin(), out.end());
    return out;
}

void MurreCheckGroupSnapshotScopeCoverage(Connection& connection,
                                          const std::vector<MurreSnapshotIdentity>& identities) {
    std::vector<MurreSnapshotIdentity> all;
    std::unordered_set<std::string> keys;
    Collect(connection, all, keys, nullptr);
    if (all.empty()) all = identities;
    if (all.empty()) throw IOException("DuckDB group snapshot export requires at least one identity");
    std::string conditions;
    for (auto& identity : all) {
        if (!conditions.empty()) conditions += " OR ";
        conditions += "starts_with(schema_name, " +
                      MurreSqlStringLiteral(MurreSnapshotScopeSchemaPrefix(identity.catalog_id, identity.tenant_id)) +
                      ")";
    }
    const auto uncovered = MurreQueryScalarUBigint(
        connection,
        "SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name NOT IN ('information_schema', "
        "'pg_catalog', 'murre_internal', 'murre_local', 'main', 'temp', 'system') AND catalog_name = "
        "current_database() AND starts_with(schema_name, '__M_c') AND NOT (" +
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

void MurreRequireUnsharedGroupSnapshotIdentities(Connection& connection, const std::string& group_id,
                                                 const std::vector<MurreSnapshotIdentity>& identities) {
    if (identities.empty()) return;
    // The first identity, then the first table in which another group holds it: one statement
    // answers for every pair.
    std::vector<const char*> tables;
    std::string held;
    for (auto* table : kSharedIdentityTables) {
        if (!MurreSnapshotInternalTableExists(connection, table)) continue;
        if (!held.empty()) held += " UNION ALL ";
        held += "SELECT " + std::to_string(tables.size()) +
                " AS k, group_id, catalog_id, tenant_id FROM murre_internal." + table;
        tables.push_back(table);
    }
    if (tables.empty()) return;
    std::vector<Value> values{Value(group_id)};
    std::string wanted;
    for (std::size_t n = 0; n < identities.size(); n++) {
        if (!wanted.empty()) wanted += ", ";
        wanted += "(" + std::to_string(n) + ", $" + std::to_string(values.size() + 1) + ", $" +
                  std::to_string(values.size() + 2) + ")";
        values.push_back(Value(identities[n].catalog_id));
        values.push_back(Value(identities[n].tenant_id));
    }
    const auto rows = MurreQuerySnapshotTextRows(
        connection,
        "SELECT wanted.n::VARCHAR, held.k::VARCHAR FROM (VALUES " + wanted +
            ") wanted(n, catalog_id, tenant_id) JOIN (" + held +
            ") held ON held.catalog_id = wanted.catalog_id AND held.tenant_id = wanted.tenant_id WHERE held.group_id "
            "<> $1 ORDER BY wanted.n, held.k LIMIT 1",
        "DuckDB group snapshot shared identity lookup", 2, values);
    if (rows.empty()) return;
    const auto& identity = identities.at(std::stoull(rows[0][0]));
    throw IOException(
        "DuckDB group snapshot replacement identity catalog_id='%s' tenant_id='%s' is shared by another group in "
        "murre_internal.%s",
        identity.catalog_id, identity.tenant_id, tables.at(std::stoull(rows[0][1])));
}

void MurreRequireUnsharedReplacementIdentities(Connection& connection, const std::string& group_id,
                                               const std::vector<MurreSnapshotIdentity>& identities) {
    MurreRequireUnsharedGroupSnapshotIdentities(connection, group_id, identities);
}

}  // namespace duckdb
