#pragma once
// The (catalog, tenant) identities a group's database holds, the physical schema prefix of a
// scope, and the checks that a group's physical schemas are covered and its identities unshared.
#include <string>
#include <vector>

namespace duckdb {

class Connection;

struct MurreSnapshotIdentity {
    std::string catalog_id;
    std::string tenant_id;
    bool operator<(const MurreSnapshotIdentity& other) const {
        return catalog_id != other.catalog_id ? catalog_id < other.catalog_id : tenant_id < other.tenant_id;
    }
    bool operator==(const MurreSnapshotIdentity& other) const {
        return catalog_id == other.catalog_id && tenant_id == other.tenant_id;
    }
};

// The physical schema prefix of a scope (the name of "__murre_snapshot_scope_marker" without it).
std::string MurreSnapshotScopeSchemaPrefix(const std::string& catalog_id, const std::string& tenant_id);
bool MurreGroupSnapshotIdentityTableExists(Connection& connection, const std::string& table);

// The group's sorted distinct identities from catalog_group_identities, result_cache,
// dedup_watermark and snapshot_dr_status; with `require_one`, none is an error.
std::vector<MurreSnapshotIdentity> MurreLookupGroupSnapshotIdentity(Connection& connection, const std::string& group_id,
                                                                    bool require_one);

// Every physical schema ("__M_c" prefix) is covered by one of the identities.
void MurreCheckGroupSnapshotScopeCoverage(Connection& connection, const std::vector<MurreSnapshotIdentity>& identities);
void MurreRequireGroupSnapshotScopeCoverage(Connection& connection,
                                            const std::vector<MurreSnapshotIdentity>& identities);

// No identity has rows of another group.
void MurreRequireUnsharedGroupSnapshotIdentities(Connection& connection, const std::string& group_id,
                                                 const std::vector<MurreSnapshotIdentity>& identities);
void MurreRequireUnsharedReplacementIdentities(Connection& connection, const std::string& group_id,
                                               const std::vector<MurreSnapshotIdentity>& identities);

}  // namespace duckdb
