// Bringing one group's committed configuration to an intent's desired peer set.
#include <chrono>
#include <thread>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/cluster/service/membership_changes.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using ReconcileClock = std::chrono::steady_clock;

bool ReconcileOk(const std::string& text) {
    return StringUtil::StartsWith(text, "ok");
}

// Readiness needs this longer prefix, so a bare "ok" that satisfies ReconcileOk does not count as
// a ready peer.
bool ReconcileReady(const std::string& text) {
    return StringUtil::StartsWith(text, "ok,promotion_ready_group,");
}

// An empty peer list counts as unavailable too. Otherwise the walk would take it for a group
// without members and start adding the whole desired set.
bool MembershipAvailable(const MurreCommittedMembershipAuthorization& membership) {
    return membership.registered && membership.has_committed_peers && membership.committed_peers &&
           !membership.committed_peers->peers.empty();
}

MurreMultiRaftPeer DesiredAsPeer(const MurreMembershipIntentPeer& d) {
    return {d.node_id, d.uri, d.raft_id, d.learner, static_cast<std::uint32_t>(d.priority)};
}

// The marks are searched for anywhere in the answer, so one that sits behind a group name or
// inside ",last=" still counts. Besides these, a not-leader rejection is worth another try; other
// answers are final.
bool RetryableGroupStep(const std::string& last) {
    for (const char* mark : {"membership_leader_yielded", "membership_commit_timeout",
                             "membership_group_quiesce_timeout", "promotion_target_not_ready"}) {
        if (last.find(mark) != std::string::npos) return true;
    }
    auto rejection = MurreExtractRejection(last);
    return rejection.present && rejection.rejection_class == MURRE_REJECT_NOT_LEADER;
}

}  // namespace

// Works in a fixed order: check the voters that stay, remove, add and promote, then wait for the
// exact set. The first step that fails ends the walk with its text. Membership is read from the
// runtime as the walk goes on, so a later call skips the steps that already took effect.
std::string MurreSharedRuntimeClusterRaftService::ReconcileGroupMembership(const std::string& group,
                                                                           const MurreMembershipIntent& intent,
                                                                           bool fence_active) {
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    auto status = runtime->StatusForGroup(group);
    if (!status || status->state != MurreMultiRaftGroupState::running) {
        if (auto error = EnsureGroupAdmitted(group, true); !error.empty()) {
            return "membership_group_reactivation_failed," + group + "," + error;
        }
    }
    const auto unavailable = "committed_membership_unavailable," + group;
    if (!MembershipAvailable(runtime->CommittedMembershipForGroup(group))) return unavailable;
    const auto& desired = intent.desired_peers;

    // Voters that stay must answer as voters before anything changes.
    auto committed = runtime->CommittedMembershipForGroup(group);
    if (!MembershipAvailable(committed)) return unavailable;
    for (const auto& d : desired) {
        const auto* m = committed.committed_peers->ByRaftId(d.raft_id);
        // Peers that are not members yet, and learners on either side, are not polled. With voters
        // 1 and 2 committed and learner 3 to be promoted, 1 and 2 are polled and 3 is skipped.
        if (!m || m->node_id != d.node_id || m->learner || d.learner) continue;
        auto answer = WaitForRemoteGroupReadiness(group, *m, 0, 0, true, intent.generation, "");
        if (!ReconcileReady(answer))
            return "membership_voter_not_ready," + group + "," + m->node_id + ",last=" + answer;
    }

    // Read again because the readiness waits above take time and the configuration may have moved
    // meanwhile.
    committed = runtime->CommittedMembershipForGroup(group);
    if (!MembershipAvailable(committed)) return unavailable;
    for (const auto& m : committed.committed_peers->peers) {
        // A member stays only if node id and raft id both match. With (a,1) committed and (a,7)
        // desired, (a,1) is removed here and (a,7) is added by the next loop.
        if (MurreFindDesiredPeer(desired, m.node_id, m.raft_id)) continue;
        auto answer = ApplyGroupMembershipChangeOrForward(group, "remove", m.node_id, std::string(), m.raft_id,
                                                          intent.generation);
        if (!ReconcileOk(answer)) return answer;
    }

    for (const auto& d : desired) {
        // The previous round may have added or promoted a peer, so each round starts from a fresh
        // read.
        committed = runtime->CommittedMembershipForGroup(group);
        if (!MembershipAvailable(committed)) return unavailable;
        std::optional<MurreMultiRaftPeer> m;
        // Copied, not kept as a pointer: after an add, m is filled from fresh, which is gone at
        // the end of that block.
        if (const auto* found = committed.committed_peers->ByRaftId(d.raft_id)) m = *found;
        if (m && m->node_id != d.node_id) return "member_identity_mismatch," + group;
        if (!m) {
            // For groups other than the cluster group the target must answer before the add, so a
            // node that cannot be reached does not enter the group's configuration.
            if (!IsClusterGroup(group)) {
                auto answer = WaitForRemoteGroupReadiness(group, DesiredAsPeer(d), 0, 0, false, intent.generation,
                                                          "intent_readiness");
                if (!ReconcileReady(answer)) return "membership_target_listener_not_ready," + group + ",last=" + answer;
            }
            auto added =
                ApplyGroupMembershipChangeOrForward(group, "add", d.node_id, d.uri, d.raft_id, intent.generation);
            if (!ReconcileOk(added)) return added;
            // Both indexes are read after the add has answered, so the new peer is polled against
            // a position at least as late as this node had reached by then.
            const auto applied = runtime->AppliedIndexForGroup(group);
            const auto snapshot = runtime->LastSnapshotIndexForGroup(group);
            auto answer =
                WaitForRemoteGroupReadiness(group, DesiredAsPeer(d), applied, snapshot, false, intent.generation, "");
            if (!ReconcileReady(answer)) return "membership_target_not_ready," + group + ",last=" + answer;
            // The uri, role and priority checks below need the peer as committed, not as desired,
            // so the add must be visible here first.
            auto fresh = runtime->CommittedMembershipForGroup(group);
            const auto* after = MembershipAvailable(fresh) ? fresh.committed_peers->ByRaftId(d.raft_id) : nullptr;
            if (!after || after->node_id != d.node_id) return "membership_target_missing_after_add," + group;
            m = *after;
        }
        if (m->uri != d.uri) return "membership_endpoint_mismatch," + group + "," + d.node_id;
        if (d.learner && !m->learner) return "membership_role_demotion_unsupported," + group + "," + d.node_id;
        // Also taken by a peer added a moment ago, which is still a learner, and by a voter whose
        // committed priority differs from the desired one.
        if (!d.learner && (m->learner || m->priority != d.priority)) {
            auto answer =
                ApplyGroupMembershipChangeOrForward(group, "promote", d.node_id, d.uri, d.raft_id, intent.generation);
            if (!ReconcileOk(answer)) return answer;
        }
    }

    auto fence = runtime->MembershipLifecycleFence();
    if (!fence) return "membership_lifecycle_fence_unavailable";
    const auto expected = MurreEncodeMembershipLifecycleFenceWord(intent.generation, fence_active);
    const auto deadline = ReconcileClock::now() + std::chrono::milliseconds(membership_timings_.exact_set_ms);
    for (;;) {
        // Checked before the set in each round and not waited for: once the word differs, the
        // generation or its active state has moved on, and this intent's peer set is no longer the
        // one to confirm.
        if (fence->Load() != expected) return "membership_intent_fence_mismatch";
        std::string error;
        committed = runtime->CommittedMembershipForGroup(group);
        // Equal sizes, together with finding each desired raft id below, rule out extra members:
        // desired 1,2,3 against committed 1,2,3,4 fails here.
        if (!MembershipAvailable(committed) || committed.committed_peers->peers.size() != desired.size()) {
            error = "membership_exact_set_mismatch," + group;
        } else {
            for (const auto& d : desired) {
                const auto* m = committed.committed_peers->ByRaftId(d.raft_id);
                if (!m || m->node_id != d.node_id || m->uri != d.uri || m->learner != d.learner ||
                    m->priority != d.priority) {
                    error = "membership_exact_role_mismatch," + group + "," + d.node_id;
                    break;
                }
            }
        }
        if (error.empty()) return "ok";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Tested after the check, so the set is looked at once even with a zero wait, and the
        // answer names the last mismatch seen.
        if (ReconcileClock::now() >= deadline) return error;
    }
}

std::string MurreSharedRuntimeClusterRaftService::ApplyGroupMembershipChangeOrForward(
    const std::string& group, const std::string& action, const std::string& node_id, const std::string& endpoint,
    std::uint64_t raft_id, std::uint64_t generation) {
    // Starts as a not-leader answer, so an attempt that finds no leader goes round again and the
    // final text still has something to report.
    std::string last = MurreMakeNotLeaderError(std::string(), std::string());
    for (int attempt = 0; attempt < membership_timings_.group_step_attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(membership_timings_.retry_sleep_ms));
        // Asked anew in each attempt, so the change follows the leadership when it moves between
        // this node and another.
        if (IsLeader(group)) {
            last = OrchestrateGroupMembership(group, action, node_id, endpoint, raft_id, 0, 0, generation);
        } else {
            auto runtime = LoadRuntime();
            auto leader = runtime ? runtime->LeaderPeerForGroup(group) : std::nullopt;
            if (leader) {
                ForwardedGroupMembershipRequestMessage message(options_.node_id, group, action, node_id, endpoint,
                                                               raft_id, 0, 0, generation);
                // Waits 5000 ms because this is one step in one group; a whole orchestrated change
                // gets kOrchestratedChangeMs.
                last = SendGroupMembershipRequest(*leader, message, "group_membership_change", 5000);
            }
        }
        if (!RetryableGroupStep(last)) return last;
    }
    // ForwardMembershipOrchestrationToBaseLeader looks for this name inside the answer and then
    // sends the whole change again, so the two texts must stay alike.
    return "membership_leader_unavailable," + group + ",last=" + last;
}

}  // namespace duckdb
