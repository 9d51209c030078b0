#pragma once
// The `murre_internal` schema of a group's database: the two idempotent ensure operations that
// create and migrate its tables, indexes and views, the statement runner and catalog probes the
// apply uses, the reconcile revision statements, and a test hold on the first creation.
#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

class Connection;

// Runs one statement and discards its result; a failure raises "typed mutation apply failed: %s".
void MurreExecuteReplicatedApplySql(Connection& connection, const std::string& sql);

struct MurreReplicatedApplyTableProbe {
    bool exists = false;
    uint64_t column_count = 0;
    bool has_constraints = false;
    std::vector<std::string> column_names;  // only on request
};

// Lookups in the connection's default database, inside the open transaction or one of their own.
MurreReplicatedApplyTableProbe ReplicatedApplyTable(Connection& connection, const std::string& schema,
                                                    const std::string& table, bool want_column_names);
bool ReplicatedApplySchemaExists(Connection& connection, const std::string& schema);
// A view of that name does not count.
bool MurreReplicatedInternalTableExists(Connection& connection, const std::string& table);
// Column names compare case-insensitively; a missing table has no columns.
bool MurreReplicatedApplyColumnExists(Connection& connection, const std::string& schema, const std::string& table,
                                      const std::string& column);

std::string MurreSqlGroupMapTableDdl();
std::string MurreMembershipIntentTableDdl();

// The schema, the group map, the registry and the reconcile revision. True when this call ran the
// statements, false when the connection already had.
bool MurreEnsureReplicatedApplySchema(Connection& connection);
// The engine applies the index entries of rows replayed from the log only once an index is bound;
// a checkpoint before that writes the indexes without them. Binds every index of the database.
void MurreBindDatabaseIndexes(Connection& connection);
// Everything of the schema, with the migrations of older layouts. Run outside explicit transactions.
void MurreEnsureReplicatedInternalTables(Connection& connection);

void MurreAdvanceRuntimeReconcileRevision(Connection& connection, const std::string& group_id);
uint64_t MurreReadResidentCatalogGroupCount(Connection& connection, const std::string& group_id);
void MurreCompareAndSetResidentCatalogGroupCount(Connection& connection, const std::string& group_id, uint64_t expected,
                                                 uint64_t desired);

// The name the physical catalog registry gives a group's database: "murre_group_" + FNV-1a hex.
std::string MurrePhysicalCatalogNameForGroup(const std::string& group_id);

// Test hold: the next creation of the internal tables on the group's catalog pauses `hold_ms`
// with the creation lock held. An empty group disarms and stops counting.
std::string MurreSetReplicatedInternalTableInitHoldForTesting(const std::string& group_id, uint64_t hold_ms);
std::string MurreReplicatedInternalTableInitHoldStatusForTesting();

}  // namespace duckdb
