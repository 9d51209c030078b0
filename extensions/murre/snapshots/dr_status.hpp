#pragma once
// The disaster-recovery status of the object tier: one process-wide entry per (group, catalog,
// tenant), changed by every recorded upload attempt and appended as one row of
// murre_local.snapshot_dr_status in the node's own database, which keeps the newest rows of each
// identity across restarts.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"

namespace duckdb {

class DatabaseInstance;

struct MurreSnapshotDRStatusRecord {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string object_prefix;
    std::string artifact_checksum;
    std::uint64_t last_uploaded_index = 0;
    std::uint64_t last_uploaded_at_micros = 0;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
    bool stale = false;
    std::string last_error;
};

std::uint64_t MurreSnapshotDRNowMicros();
std::string MurreSnapshotDRStatusKey(const std::string& group_id, const std::string& catalog_id,
                                     const std::string& tenant_id);

void MurreRecordSnapshotDRFailure(const std::string& object_prefix, const std::string& group_id,
                                  const std::string& catalog_id, const std::string& tenant_id,
                                  const std::string& error);
void MurreRecordSnapshotDRSuccess(const std::string& object_prefix, const std::string& group_id,
                                  const std::string& catalog_id, const std::string& tenant_id,
                                  const std::string& artifact_checksum, std::uint64_t index);
// A copy of the entry; an identity never seen gives its ids and zeros, and is not added.
MurreSnapshotDRStatusRecord MurreGetSnapshotDRStatusRecord(const std::string& group_id, const std::string& catalog_id,
                                                           const std::string& tenant_id);
// Appends one row to murre_local.snapshot_dr_status, creating the schema and table first, and
// prunes the identity's older rows.
void MurrePersistSnapshotDRStatus(DatabaseInstance& db, const MurreSnapshotDRStatusRecord& record);
// Drops every in-memory entry; the table keeps its rows.
void MurreClearSnapshotDRStatusCache();
// Every in-memory entry, in the order of its MurreSnapshotDRStatusKey.
std::vector<MurreSnapshotDRStatusRecord> MurreSnapshotDRStatusEntries();

// One upload attempt that records its outcome instead of throwing it: "ok,<index>,<checksum>" or
// "dr_stale,<message>". Only a failure to persist the status row escapes. An empty durability
// root is the object prefix.
std::string MurreUploadSnapshotObjectsAndRecordDRStatus(DatabaseInstance& db, FileSystem& fs,
                                                        const std::string& artifact_dir,
                                                        const std::string& object_prefix, const std::string& group_id,
                                                        const std::string& catalog_id, const std::string& tenant_id,
                                                        const std::string& key, const std::string& durability_root);
std::string MurreUploadDuckDBSnapshotObjectsBestEffort(DatabaseInstance& db, FileSystem& fs,
                                                       const std::string& artifact_dir,
                                                       const std::string& object_prefix, const std::string& group_id,
                                                       const std::string& catalog_id, const std::string& tenant_id,
                                                       const std::string& key);

// Key/value rows: per identity its status (the newest table row unless memory holds the
// identity), then the counters of the upload tasks and schedules.
std::vector<std::pair<std::string, std::string>> MurreSnapshotDRStatus(DatabaseInstance& db);

// The same status before it is written out as text: the identities in key order, then the rows
// that follow them ("dr_status" "empty" when there is no identity, the task and schedule counters).
struct MurreSnapshotDRStatusRecords {
    std::vector<MurreSnapshotDRStatusRecord> identities;
    std::vector<std::pair<std::string, std::string>> counters;
};
MurreSnapshotDRStatusRecords MurreReadSnapshotDRStatusRecords(DatabaseInstance& db);
// The eleven key/value rows of one identity, keyed "<group>:<catalog>:<tenant>:<field>".
void MurreAppendSnapshotDRStatusRows(const MurreSnapshotDRStatusRecord& record,
                                     std::vector<std::pair<std::string, std::string>>& rows);

// Stops the database's schedules and waits for its upload tasks, before it closes.
void MurreShutdownSnapshotDRForDatabase(DatabaseInstance& db);

}  // namespace duckdb
