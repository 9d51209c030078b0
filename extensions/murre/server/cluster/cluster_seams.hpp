#pragma once
// The pieces a cluster node uses that other parts of the extension provide: the cluster Raft
// service's factory, the start guard's applied index and log check, the snapshot DR schedule,
// the DML read fence and the responder stamp. Each is one installable function; uninstalled,
// each answers its absent case (never a success).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"

namespace duckdb {

class DatabaseInstance;

using MurreClusterRaftServiceFactory =
    std::function<std::unique_ptr<MurreClusterRaftService>(DatabaseInstance&, MurreClusterOptions)>;
void MurreSetClusterRaftServiceFactory(MurreClusterRaftServiceFactory factory);
bool MurreHasClusterRaftServiceFactory();
// Throws "murre_cluster_serve: this build has no cluster Raft service" without a factory.
std::unique_ptr<MurreClusterRaftService> MurreMakeClusterRaftService(DatabaseInstance& db, MurreClusterOptions options);

// The group's replicated applied index recorded in the database; nullopt when none is.
using MurreAppliedIndexReader = std::function<std::optional<uint64_t>(DatabaseInstance&, const std::string& group)>;
void MurreSetAppliedIndexReader(MurreAppliedIndexReader reader);
std::optional<uint64_t> MurreTryReadReplicatedAppliedIndex(DatabaseInstance& db, const std::string& group);

// Whether a Raft log directory covers an applied index: the seeded snapshot index when one
// exists, else whether the log retains it. Uninstalled: no snapshot and no durable state.
struct MurreRaftLogCoverage {
    std::optional<uint64_t> snapshot_index;
    bool log_retains_applied = false;
};
using MurreRaftLogCoverageReader = std::function<MurreRaftLogCoverage(
    DatabaseInstance&, const MurreClusterOptions&, const std::string& group, uint64_t applied_index)>;
void MurreSetRaftLogCoverageReader(MurreRaftLogCoverageReader reader);
MurreRaftLogCoverage MurreReadRaftLogCoverage(DatabaseInstance& db, const MurreClusterOptions& options,
                                              const std::string& group, uint64_t applied_index);

struct MurreSnapshotDRScheduleRequest {
    std::string work_dir;
    std::string object_prefix;
    std::string base_group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string log_encryption_key;
    uint64_t upload_interval_ms = 0;
    uint64_t retention_count = 0;
    MurreClusterCatalogLease lease;
    std::function<std::vector<std::string>()> group_provider;
    std::function<MurreClusterCatalogLease(const std::string&)> lease_provider;
};
// "scheduled,<id>" on success; stop answers "stopped,..." or "not_found" when done.
struct MurreSnapshotDRSchedule {
    std::function<std::string(DatabaseInstance&, MurreSnapshotDRScheduleRequest)> schedule;
    std::function<std::string(const std::string& id, uint64_t timeout_ms)> stop;
    std::function<void(DatabaseInstance&, uint64_t timeout_ms)> stop_all_for_database;
    std::function<void(DatabaseInstance&, uint64_t timeout_ms)> reap_for_database;
};
void MurreSetSnapshotDRSchedule(MurreSnapshotDRSchedule schedule);
// Absent members are not available in this build.
const MurreSnapshotDRSchedule& MurreCurrentSnapshotDRSchedule();

// The DML read fence's reason; empty (no fence) when uninstalled.
using MurreDmlReadFence = std::function<std::string()>;
void MurreSetDmlReadFence(MurreDmlReadFence fence);
std::string MurreMultiRaftDmlReadFenceReason();

// This process's steady stamp for every Raft response; 0 (no stamp) when uninstalled.
void MurreSetRaftResponderStampSource(uint64_t (*source)());
uint64_t MurreRaftResponderStamp();

}  // namespace duckdb
