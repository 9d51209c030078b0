/*
 * Answers the service's runtime calls from in-memory maps and public fields, with no consensus
 * running underneath. A test fills the fields, the overrides read them back, and calls without a
 * field behind them return fixed values. The maps are accessed under one mutex in the methods, but
 * some plain flags are read without it, so those must be set before other threads use the object.
 * Submissions can be held on a condition variable, which lets a test look at calls in flight
 * before letting them finish.
 */
#pragma once
// A runtime played from plain fields, for the service's own tests: statuses, leaders and
// submission outcomes are set by the test.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "extensions/murre/cluster/service/cluster_runtime.hpp"

namespace duckdb {

// The mutex is not recursive, so a method that holds it must not call another locking one. That is
// why the overrides built on StatusForGroup take no lock themselves.
class FakeClusterRuntime : public MurreClusterRuntime {
   public:
    std::mutex mutex;
    // An entry here is what makes a group exist: without one, StatusForGroup returns nothing and
    // the id is not listed as registered.
    std::map<std::string, MurreMultiRaftGroupStatus> statuses;
    // Overrides the applied index stored in a status when that status is fetched by group.
    std::map<std::string, std::uint64_t> applied;
    std::map<std::string, std::uint64_t> commit;
    std::map<std::string, MurreMultiRaftPeer> leader_peers;
    std::map<std::string, std::string> catalog_groups;
    bool quarantined = false;
    bool fence_holds = true;
    MurreReadServeResult warm_read;    // the base group's warm-admission read; refused by default
    MurreReadServeResult leader_read;  // the leader's own read of any group; refused by default
    bool isolation = false;
    // One membership answers for all groups, whatever id is passed in.
    MurreCommittedMembershipAuthorization membership;
    // Returned for each submission with only the group id replaced.
    MurreMultiRaftProposalResult outcome;
    // Set it under the mutex before the submissions that are to block; Release clears it.
    bool hold_submissions = false;
    std::condition_variable released;
    std::atomic<int> submissions{0};
    // Counts callers between entering and leaving the wait, so a test can poll it to learn that a
    // submission has arrived there.
    std::atomic<int> waiting{0};
    std::atomic<int> revalidations{0};
    bool lifecycle_stopped = false;

    // The flag changes under the mutex, so a submitter cannot test it and then miss the wake-up.
    // All waiters are woken, since several submissions may be held at once.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold_submissions = false;
        released.notify_all();
    }
    // Creates the group if needed and marks it running. `leads` and `leader_id` are not checked
    // against each other, and leader_peers is left alone, so a test that needs the leader's
    // address must fill that map too.
    void SetLeader(const std::string& group, bool leads, std::int64_t leader_id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& s = statuses[group];
        s.raft_group_id = group;
        s.state = MurreMultiRaftGroupState::running;
        s.is_leader = leads;
        s.leader_raft_id = leader_id;
    }

    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = statuses.find(group);
        if (it == statuses.end()) return std::nullopt;
        auto s = it->second;
        // With applied[group] at 5 the returned copy says 5, whatever the stored status holds. A
        // group missing from `applied` reads as 0, and the lookup inserts that entry.
        s.applied_index = applied[group];
        return s;
    }
    std::vector<MurreMultiRaftGroupStatus> StatusesForService() override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<MurreMultiRaftGroupStatus> out;
        for (auto& entry : statuses) out.push_back(entry.second);
        return out;
    }
    std::vector<std::string> RegisteredGroupIds() override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& entry : statuses) out.push_back(entry.first);
        return out;
    }
    bool IsLeaderForGroup(const std::string& group) override {
        auto s = StatusForGroup(group);
        return s && s->is_leader;
    }
    std::int64_t LeaderIdForGroup(const std::string& group) override {
        auto s = StatusForGroup(group);
        return s ? s->leader_raft_id : -1;
    }
    std::optional<MurreMultiRaftPeer> LeaderPeerForGroup(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = leader_peers.find(group);
        if (it == leader_peers.end()) return std::nullopt;
        return it->second;
    }
    std::uint64_t CommitIndexForGroup(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The lookup inserts 0 for an unknown group, so even this read changes the map and needs
        // the lock.
        return commit[group];
    }
    std::uint64_t AppliedIndexForGroup(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        return applied[group];
    }
    std::uint64_t LastSnapshotIndexForGroup(const std::string&) override { return 0; }
    bool ApplyQuarantinedForGroup(const std::string&) override { return quarantined; }
    int MutationIngressStateForGroup(const std::string& group, bool& is_leader, bool& leader_known) override {
        auto s = StatusForGroup(group);
        // Both outputs are cleared first, so they are defined when the group is absent or not
        // running. A running follower with leader id 2 returns 1, with is_leader false and
        // leader_known true; ids of 0 or below count as no leader.
        is_leader = leader_known = false;
        if (!s || s->state != MurreMultiRaftGroupState::running) return 0;
        is_leader = s->is_leader;
        leader_known = s->leader_raft_id > 0;
        return 1;
    }
    bool ProposalCoalescerIdleForGroup(const std::string&) override { return true; }
    MurreCommittedMembershipAuthorization CommittedMembershipForGroup(const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        return membership;
    }
    std::vector<MurreMultiRaftPeer> CommittedPeersForGroup(const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Without a committed peer record the answer is an empty list, not a failure.
        return membership.committed_peers ? membership.committed_peers->peers : std::vector<MurreMultiRaftPeer>();
    }
    MurreClusterHotPathMetrics HotPathMetrics() override { return {}; }
    std::uint64_t CreateSnapshotForGroup(const std::string&) override { return 0; }
    std::string CatalogGroupRaftId(const std::string& catalog_group) override { return "cg:" + catalog_group; }
    // The reverse of CatalogGroupRaftId is not worked out from the "cg:" prefix but looked up, so
    // a test must enter "cg:a" itself; otherwise the result is an empty string.
    std::string CatalogGroupForRaftId(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        return catalog_groups[group];
    }
    bool HasCatalogGroup(const std::string&) override { return false; }
    // The timeout is ignored: a held submission blocks until Release, however short its limit. A
    // test must release before it joins the submitting threads.
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& group, const std::string&,
                                                              std::uint64_t) override {
        submissions.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        // Raised while the mutex is held, which only the wait gives up. A test that sees the count
        // and then gets the mutex knows the submitter is really waiting.
        waiting.fetch_add(1);
        released.wait(lock, [&] { return !hold_submissions; });
        waiting.fetch_sub(1);
        // Copied after the wait, so a test can still choose the outcome while the submission is
        // held.
        auto result = outcome;
        result.raft_group_id = group;
        return result;
    }
    MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& group, const std::string& entry,
                                                                     const MurreReplicatedEntry&,
                                                                     std::uint64_t timeout_ms) override {
        // The decoded entry is dropped, so both submission paths share the same counter, hold and
        // outcome.
        return SubmitReplicatedEntryToGroup(group, entry, timeout_ms);
    }
    std::shared_ptr<MurrePhysicalCatalogReadLease> AcquirePhysicalCatalogReadLease(const std::string&) override {
        return nullptr;
    }
    bool PhysicalCatalogIsolationEnabled() override { return isolation; }
    std::shared_ptr<MurreMultiRaftGroupRuntime> AcquireReadHandleForGroup(const std::string&) override {
        return nullptr;
    }
    MurreReadServeResult TryServeFollowerReadLeaseForGroup(const std::string&) override { return {}; }
    MurreReadServeResult TryServeLinearizableReadForGroup(const std::string&) override { return leader_read; }
    MurreReadServeResult TryServeWarmAdmissionReadForGroup(const std::string&) override { return warm_read; }
    bool RevalidateFollowerReadLeaseForGroup(const std::string&, const MurreFollowerReadLeaseToken&) override {
        // Revalidation succeeds each time; the counter is how a test can tell that the service
        // asked for it.
        revalidations.fetch_add(1);
        return true;
    }
    bool FenceFollowerReadLeaseReadAcknowledgementForGroup(const std::string&) override { return fence_holds; }
    void ObserveFollowerReadLeaseForGroup(const std::string&, std::uint64_t, const MurreFollowerReadLease&) override {}
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLeaseForGroup(
        const std::string&, std::uint64_t, const MurreFollowerReadLeaseRevocation&) override {
        return {};
    }
    bool RequestFollowerReadLeaseForGroup(const std::string&, const std::string&) override { return false; }
    bool EnsureLocalVoterRuntimeForGroup(const std::string&, std::string&) override { return true; }
    bool RestartGroupIfNeeded(const std::string&, std::string&) override { return true; }
    int StopDispositionForGroup(const std::string&) override { return 0; }
    int PublishedGroupLifecycleState(const std::string&) override { return 1; }
    std::uint64_t ResidencyMutationIndexForGroup(const std::string&) override { return 0; }
    bool NoteWarmAdmissionActivityForGroup(const std::string&) override { return true; }
    MurreClusterWarmAdmission PublishedCatalogGroupWarmAdmission(const std::string&) override {
        return {1, 1, 1, 0, 1};
    }
    std::string DynamicGroupReconcileRefusalReason(const std::string&) override { return ""; }
    // Null unless a test supplies one, and handed out as a shared pointer to the same object.
    std::shared_ptr<MurreMembershipLifecycleFence> fence;
    std::shared_ptr<MurreMembershipLifecycleFence> MembershipLifecycleFence() override { return fence; }
    void StopCatalogGroupLifecycle() override { lifecycle_stopped = true; }
    bool YieldLeadershipForGroup(const std::string&) override { return false; }
    // The membership calls report success without touching `membership`, so a test that expects
    // changed peers must edit that field itself.
    std::string AddLearnerToGroup(const std::string&, const MurreMultiRaftPeer&) override { return "ok"; }
    std::string PromoteServerInGroup(const std::string&, const std::string&, std::uint64_t) override { return "ok"; }
    std::string RemoveServerFromGroup(const std::string&, const std::string&, std::uint64_t) override { return "ok"; }
};

}  // namespace duckdb
