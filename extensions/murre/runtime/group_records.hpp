#pragma once
// Small records shared by a group runtime, its consensus adapter and the node: members,
// leases, read decisions, replication progress, the committed membership, and the node-wide
// objects every group of a node holds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

struct MurreGroupLease {
    bool leader = false;
    bool follower = false;
    std::uint64_t term = 0;
    bool valid = false;
    std::uint64_t min_read_index = 0;
};

struct MurreReadServeResult {
    std::uint8_t disposition = 2;  // 0 local without a lease, 1 under a lease, 2 fall back
    bool lease_served = false;
    std::uint64_t read_index = 0;
    // A follower lease read's token, copied out of the credential it was served under.
    std::uint64_t credential_generation = 0;
    std::uint64_t leader_raft_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t membership_config_index = 0;
    std::uint64_t visibility_version = 0;
    std::uint64_t committed_index = 0;
    std::uint64_t observed_unix_micros = 0;
    std::uint64_t observed_steady_micros = 0;
    std::uint64_t expiry_unix_micros = 0;
    std::uint64_t expiry_steady_micros = 0;
    const char* label = "init";
};

struct MurreNuRaftReplicationProgress {
    std::uint64_t term = 0;
    std::uint64_t state_machine_commit_index = 0;
    std::uint64_t leader_bootstrap_index = 0;
    std::uint64_t last_log_term = 0;
    std::uint64_t min_peer_match_index = 0;
    std::uint64_t max_peer_match_index = 0;
    std::uint64_t max_peer_response_age_micros = 0;
};

struct MurreFollowerReadLeaseIssuerStatus {
    std::uint64_t grants_issued = 0;
    std::uint64_t write_fence_wait_count = 0;
    std::uint64_t write_fence_wait_micros = 0;
    std::uint64_t leader_term_grace_count = 0;
    std::uint64_t grant_attempt_count = 0;
    std::uint64_t proof_build_count = 0;
    std::uint64_t active_demand_targets = 0;
    std::uint64_t write_fence_slow_path_count = 0;
    std::uint64_t proof_cache_hit_count = 0;
    std::uint64_t revocations_requested = 0;
    std::uint64_t revocations_acknowledged = 0;
    std::uint64_t revocation_expiry_fallbacks = 0;
    std::uint64_t pending_revocations = 0;
    std::uint64_t holder_count = 0;
};

// Immutable once built; shared by readers without a lock.
struct MurreMultiRaftCommittedPeerIndex {
    std::uint64_t membership_config_index = 0;
    std::vector<MurreMultiRaftPeer> peers;
    std::unordered_map<std::string, std::size_t> positions_by_node_id;
    std::unordered_map<std::uint64_t, std::size_t> positions_by_raft_id;

    const MurreMultiRaftPeer* ByRaftId(std::uint64_t raft_id) const {
        auto it = positions_by_raft_id.find(raft_id);
        return it == positions_by_raft_id.end() ? nullptr : &peers[it->second];
    }
    const MurreMultiRaftPeer* ByNodeId(const std::string& node_id) const {
        auto it = positions_by_node_id.find(node_id);
        return it == positions_by_node_id.end() ? nullptr : &peers[it->second];
    }
};

// Throws std::invalid_argument on an empty node id, raft id 0 or a repeated identity.
std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> MurreBuildCommittedPeerIndex(
    std::vector<MurreMultiRaftPeer> peers, std::uint64_t membership_config_index);

// The node-wide ceiling on running groups.
struct MurreResidentGroupAdmission {
    std::uint64_t ceiling = 64;
    std::atomic<std::uint64_t> resident{0};
};

// The node-wide count of queued proposals.
struct MurreNodePendingCounters {
    std::atomic<std::uint64_t> pending_proposals{0};
    // The sum of max_pending_proposals over a registry's groups.
    std::atomic<std::uint64_t> pending_capacity{0};
};

// What the runtime needs of the node's multi-group transport.
class MurreMultiRaftRuntimeTransport {
   public:
    virtual ~MurreMultiRaftRuntimeTransport() = default;
    virtual void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) = 0;
    virtual void ClearGroupPeers(const std::string& group_id) = 0;
    virtual void SetGroupHeartbeatsActive(const std::string& group_id, bool active) = 0;
};

// Replicated apply's membership lifecycle fence: bit 0 set while a membership change is
// active, the change generation above it.
class MurreMembershipLifecycleFence {
   public:
    std::mutex& Mutex() { return mutex_; }
    std::uint64_t Load() const { return word_.load(std::memory_order_acquire); }
    void Store(std::uint64_t word) { word_.store(word, std::memory_order_release); }

   private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> word_{0};
};

enum class MurreAdmissionDecision : std::uint8_t { ACCEPT = 0, QUEUE = 1, RETRYABLE_REJECT = 2, HARD_REJECT = 3 };

struct MurreAdmitRequest {
    std::string tenant_id;
    std::string raft_group_id;
    std::uint64_t cost = 1;
};

struct MurreAdmissionControllerStatus {
    bool enforce = false;
    std::string governor_level;
    std::uint64_t governor_utilization_pct = 0;
    std::uint64_t governor_inflight_total = 0;
};

// The node admission controller with its governor; a runtime without one admits everything.
class MurreNodeAdmissionController {
   public:
    virtual ~MurreNodeAdmissionController() = default;
    virtual MurreAdmissionControllerStatus Status() { return {}; }
    virtual MurreAdmissionDecision AdmitOrReject(const MurreAdmitRequest& request) = 0;
    // Returns one in-flight unit to the governor; the runtime calls it with Mutex() held.
    virtual void NoteCompleted(const MurreAdmitRequest& request) = 0;
    std::mutex& Mutex() { return mutex_; }

   private:
    std::mutex mutex_;
};

const char* MurreAdmissionDecisionName(MurreAdmissionDecision decision);

}  // namespace duckdb
