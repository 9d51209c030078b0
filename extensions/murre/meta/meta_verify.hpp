#pragma once
// Checks the single-group probes run next to the metadata state machine; each opens its own
// connection to the database and raises IOException when the state differs.
#include <cstdint>
#include <string>

namespace duckdb {

class DatabaseInstance;

// "DuckDB Raft applied index diverged for group %s: %llu/%llu" (found, expected).
void MurreVerifyAppliedIndex(DatabaseInstance& db, const std::string& group_id, std::uint64_t expected_index);

// Exactly one row of murre_internal.raft_applied_state for the group, holding the index and term 1.
void MurreReadRaftAppliedState(DatabaseInstance& db, const std::string& group_id, std::uint64_t expected_index);

// Row count, sum of `id` and distinct `id` count of a table in the scope's physical schema.
void MurreQueryTypedRowStats(DatabaseInstance& db, const std::string& catalog_id, const std::string& tenant_id,
                             const std::string& logical_schema, const std::string& table_name,
                             std::uint64_t expected_count, std::uint64_t expected_sum);

}  // namespace duckdb
