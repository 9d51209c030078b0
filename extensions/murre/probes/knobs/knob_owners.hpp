#pragma once
// The owners of test knobs that live above the engine library: the group runtime's hooks, the
// catalog-group holds, the node's multi-group runtime activation, live DML routing and the seeded
// boot floor probe. The library that owns them installs them at start; a knob whose owner is not
// installed answers that it is not available in this build.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace duckdb {

class DatabaseInstance;
class FileSystem;
struct MurreReplicatedEntry;

// A submission's outcome: the group runtime's proposal code (0 accepted, 1 duplicate_request,
// 4 invalid_command, 5 plan_rejected, ...) and its reason.
struct MurreKnobSubmitAnswer {
    std::uint8_t code = 4;
    std::string reason;
};

struct MurreKnobReadLeaseProof {
    bool leader = false;
    std::uint64_t term = 0;
    bool fresh = false;
};

struct MurreKnobTableGrouping {
    std::string tenant_id, catalog_id, table_key, shard_key;
    std::uint32_t initial_groups = 0;
    std::uint64_t shard_epoch = 0;
};

struct MurreKnobReconcileAnswer {
    std::string code;
    std::string reason;
};

struct MurreKnobRouteAnswer {
    bool enabled = false, handled = false, ok = false;
    std::uint64_t rows = 0;
    std::string reason;
};

// The current multi-group runtime activation, as the knobs use it.
class MurreKnobActivation {
   public:
    virtual ~MurreKnobActivation() = default;
    virtual std::string BaseGroupId() = 0;
    virtual std::string CatalogGroupRaftId(const std::string& catalog_group) = 0;
    virtual bool HasGroup(const std::string& raft_group_id) = 0;
    virtual bool IsLeaderForGroup(const std::string& raft_group_id) = 0;
    virtual MurreKnobSubmitAnswer SubmitDecodedReplicatedEntryToGroup(const std::string& raft_group_id,
                                                                      const std::string& payload,
                                                                      const MurreReplicatedEntry& entry,
                                                                      std::uint64_t timeout_ms) = 0;
    virtual bool SetCoalescingWindowForGroup(const std::string& raft_group_id, std::uint64_t window_us) = 0;
    virtual std::string HoldGroupRuntimeMutex(const std::string& raft_group_id, std::uint64_t hold_ms) = 0;
    virtual std::string SetPreferredLeaderConvergenceHold(const std::string& catalog_group, bool held) = 0;
    virtual bool ArmFollowerReadLeaseSafeWindow(const std::string& raft_group_id, std::uint64_t target,
                                                std::uint64_t minimum, std::uint64_t hold_micros) = 0;
    virtual MurreKnobReadLeaseProof ReadLeaseProof(const std::string& raft_group_id) = 0;
    virtual bool FenceLeaderResponse(const std::string& raft_group_id) = 0;
    virtual bool YieldLeadership(const std::string& raft_group_id) = 0;
    virtual MurreKnobReconcileAnswer ReconcileTable(const MurreKnobTableGrouping& grouping) = 0;
};

struct MurreKnobOwners {
    // The current activation; null when the node runs none.
    std::function<std::shared_ptr<MurreKnobActivation>()> activation;

    // Group runtime.
    std::function<std::string(const std::string&, std::uint64_t)> set_hibernation_hold;
    std::function<std::string()> hibernation_hold_status;
    std::function<std::string()> runtime_mutex_hold_status;
    std::function<void(const std::string&)> set_residency_proposal_hold;
    std::function<std::uint64_t(std::uint64_t)> set_fence_stops;
    std::function<std::uint64_t(const std::string&, std::uint64_t)> set_proposal_worker_flush_failures;
    std::function<std::uint64_t(std::uint64_t)> set_proposal_worker_start_failures;
    std::function<std::uint64_t(std::uint64_t)> set_resident_teardown_failures;
    std::function<void(std::uint64_t)> set_malformed_committed_entries;
    std::function<bool(bool)> set_warm_admission_leader_unknown;
    std::function<std::uint64_t()> warm_admission_leader_unknown_observations;
    std::function<bool(bool)> set_revocation_ack_drop;
    std::function<std::string(std::int64_t, bool)> set_peer_freshness_delta;
    std::function<bool(const std::string&)> runtime_registered;

    // Catalog-group residency.
    std::function<std::string(const std::string&, std::uint64_t)> set_reactivation_hold;
    std::function<std::string()> reactivation_hold_status;
    std::function<std::string(const std::string&, std::uint64_t)> set_ready_hold;
    std::function<std::string()> ready_hold_status;

    // Live DML routing of one appended chunk (id BIGINT, value VARCHAR; the value is the shard key).
    std::function<MurreKnobRouteAnswer(const std::string& tenant, const std::string& catalog, const std::string& schema,
                                       const std::string& table, std::int64_t id, const std::string& value,
                                       const std::string& request_id)>
        route_append;

    // Snapshots.
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string&)> seeded_boot_floor;
};

// Installed once at start, before any query runs a knob.
void MurreInstallKnobOwners(MurreKnobOwners owners);
const MurreKnobOwners& MurreCurrentKnobOwners();

}  // namespace duckdb
