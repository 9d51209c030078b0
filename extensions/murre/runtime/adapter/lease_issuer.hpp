#pragma once
// The leader side of read leases. The leader lease rests on the Raft core's own lease expiry
// (no other leader can exist before it); it is published in a sequence-locked record that
// readers check without locks. Follower read leases are granted on the heartbeat traffic and
// recorded per follower, and the write fence waits until no lease that predates a write can
// still be used: revoked and acknowledged, or run out.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/shared_cell.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class MurreMultiRaftTaskScheduler;

inline constexpr std::uint64_t MURRE_LEASE_FENCE_MICROS = 105000;
inline constexpr std::uint64_t MURRE_LEASE_DEMAND_MICROS = 5000000;

// Test fault switches, off in every real use.
struct MurreLeaseFaultSwitches {
    // The leader lease from response ages over a 2 x (lower - heartbeat / 2) window.
    bool legacy_leader_window = false;
    // Grants without an echoed stamp (the follower falls back to the leader's wall clock).
    bool legacy_follower_grant = false;
};
void MurreSetLeaseFaultSwitchesForTesting(const MurreLeaseFaultSwitches& switches);
MurreLeaseFaultSwitches MurreLeaseFaultSwitchesInUse();

// The steady clock the Raft core measures its lease on.
std::uint64_t MurreRaftCoreSteadyMicros();

// The running server and the published leader lease, read without the adapter's lock.
struct MurreConsensusServerPublication {
    qm::SharedCell<nuraft::raft_server> server;
    std::atomic<std::uintptr_t> published_server{0};
    std::atomic<std::uint64_t> readers{0};
    std::atomic<std::uint64_t> server_generation{0};
    std::atomic<std::uint64_t> lease_sequence{0};
    // generation, term, commit index, membership config index, expiry
    std::atomic<std::uint64_t> lease_record[5] = {};
    std::mutex lease_mutex;

    void InvalidateLease();
};

struct MurreCommittedPeersPublication {
    qm::SharedCell<const MurreMultiRaftCommittedPeerIndex> peer_index;
    std::atomic<std::uint64_t> config_log_index{0};
};

struct MurreLeaderLeaseProof {
    bool leader = false;
    bool follower = false;
    std::uint64_t term = 0;
    bool quorum_fresh = false;
    std::uint64_t reserved = 0;
    std::uint64_t commit_index = 0;
    std::uint64_t expiry = 0;
};

struct MurreLeaderLeaseRecord {
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t commit_index = 0;
    std::uint64_t membership_config_index = 0;
    std::uint64_t expiry = 0;
    bool Valid() const { return generation && term && commit_index && membership_config_index && expiry; }
    bool operator==(const MurreLeaderLeaseRecord&) const = default;
};

// This node leads: the leader id is its own and its role is leader.
bool MurreServerLeads(const nuraft::raft_server& server);
MurreLeaderLeaseProof MurreComputeLeaderLeaseProof(const nuraft::ptr<nuraft::raft_server>& server);
// Two tries at a consistent copy; false when torn both times or not all words are set.
bool MurreReadLeaderLeaseRecord(const MurreConsensusServerPublication& publication, MurreLeaderLeaseRecord& out);
// The record when it still holds for this server, generation and membership; else false.
bool MurreReadPublishedLeaderLease(const MurreConsensusServerPublication& publication, std::uint64_t generation,
                                   const MurreCommittedPeersPublication& peers, const nuraft::raft_server* server,
                                   MurreLeaderLeaseRecord& out);
bool MurrePublishLeaderLease(MurreConsensusServerPublication& publication, const MurreLeaderLeaseRecord& record,
                             std::uintptr_t server, std::uint64_t generation);
// The follower answered within the lease window and holds the leader's whole log.
bool MurreFollowerCaughtUpForLease(const nuraft::ptr<nuraft::raft_server>& server, std::uint64_t raft_id);

struct MurreFollowerLeaseHolder {
    MurreFollowerReadLeaseCell demand_deadline;
    MurreFollowerReadLeaseCell published_revocation;
    std::uint64_t lease_index = 0;
    std::uint64_t lease_expiry = 0;
    // The credential of the last grant: generation, term, membership config index.
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t membership_config_index = 0;
    MurreFollowerReadLeaseRevocation active_revocation{};
    std::uint64_t raised_demand = 0;
    std::uint64_t prior_demand = 0;
    bool revocation_acknowledged = false;
    // The newest responder stamp this follower sent.
    std::uint64_t responder_stamp = 0;
};

class MurreFollowerReadLeaseIssuerState {
   public:
    std::mutex mutex;
    std::condition_variable changed;
    std::mutex refresh_mutex;
    std::weak_ptr<MurreMultiRaftTaskScheduler> scheduler;
    std::unordered_map<std::uint64_t, MurreFollowerLeaseHolder> holders;
    std::multiset<std::uint64_t> grants_in_flight;

    // The cached proof (its first four fields), for one term and membership.
    bool cached_leader = false;
    std::uint64_t cached_term = 0;
    bool cached_quorum_fresh = false;
    std::uint64_t cached_for_term = 0;
    std::uint64_t cached_for_config = 0;
    std::uint64_t cached_valid_until = 0;
    bool cached_valid = false;

    std::atomic<bool> membership_change_active{false};
    std::atomic<std::uint64_t> fence_deadline{0};
    std::atomic<std::uint64_t> term_grace_until{0};
    std::atomic<std::uint64_t> leadership_fence{0};

    std::atomic<std::uint64_t> grant_attempt_count{0};
    std::atomic<std::uint64_t> proof_build_count{0};
    std::atomic<std::uint64_t> grants_issued{0};
    std::atomic<std::uint64_t> leader_term_grace_count{0};
    std::atomic<std::uint64_t> write_fence_wait_count{0};
    std::atomic<std::uint64_t> write_fence_wait_micros{0};
    std::atomic<std::uint64_t> write_fence_slow_path_count{0};
    std::atomic<std::uint64_t> proof_cache_hit_count{0};
    std::atomic<std::uint64_t> revocations_requested{0};
    std::atomic<std::uint64_t> revocations_acknowledged{0};
    std::atomic<std::uint64_t> revocation_expiry_fallbacks{0};

    // Null for raft id 0; creates the holder otherwise.
    MurreFollowerReadLeaseCell DemandCell(std::uint64_t raft_id);
    MurreFollowerReadLeaseCell RevocationCell(std::uint64_t raft_id);
    bool RecordLease(std::uint64_t raft_id, std::uint64_t index, std::uint64_t duration_micros);
    MurreFollowerReadLeaseRevocation RevocationFor(std::uint64_t raft_id, bool issue);
    bool AcknowledgeRevocation(std::uint64_t raft_id, const MurreFollowerReadLeaseRevocationAck& ack);
    // Keeps the newest stamp of this follower's incarnation (ids without a holder are ignored).
    void NoteResponderStamp(std::uint64_t raft_id, std::uint64_t stamp);
    // Blocks until no lease that conflicts with a write at `index` can still be used, and the
    // term grace has passed. With `revoke_all` every lease conflicts and the grace is cleared.
    bool WaitForWriteFence(std::uint64_t index, bool revoke_all);
    // The safe-window arm of tests.
    bool ArmSafeWindow(std::uint64_t raft_id, std::uint64_t index, std::uint64_t micros);
    // Drops the holders of peers outside the index (all of them for none).
    void Prune(const MurreMultiRaftCommittedPeerIndex* index);
    // On becoming leader: nothing granted by an earlier leader outlives the grace.
    void BeginLeaderTermGrace();
    MurreFollowerReadLeaseIssuerStatus Status();

    void RaiseTermGrace(std::uint64_t until);
    void RecomputeFenceDeadlineLocked();

   private:
    void ClearHolderLocked(MurreFollowerLeaseHolder& h);
    bool StartRevocationLocked(MurreFollowerLeaseHolder& h);
};

// What the grant callback needs of the adapter, all shared records that outlive it.
struct MurreLeaseGrantContext {
    std::shared_ptr<MurreFollowerReadLeaseIssuerState> issuer;
    std::shared_ptr<MurreConsensusServerPublication> publication;
    std::shared_ptr<MurreCommittedPeersPublication> peers;
    std::shared_ptr<std::atomic<bool>> running;
    std::uint64_t local_raft_id = 0;
};
// The grant for follower `raft_id`; all zero for none.
MurreFollowerReadLeaseGrant MurreGrantFollowerReadLease(const MurreLeaseGrantContext& context, std::uint64_t raft_id);

}  // namespace duckdb
