/*
 * Carries one raft group through one step of a membership change and answers whether a node has
 * caught up far enough to be promoted. OrchestrateGroupMembership checks the step against the
 * durable intent row and the lifecycle fence, waits with the fence mutex released, then checks
 * again under the mutex before it changes the group. For a promotion it asks the target through
 * WaitForRemoteGroupReadiness, whose default actions are among those the same method answers
 * through PromotionReadinessForGroup. Results travel as comma-separated text: an "ok" head means
 * done or already so, anything else is a refusal or a state to retry. The readiness report is the
 * one answer that is also parsed back into fields.
 */
#include "extensions/murre/cluster/service/membership_orchestration.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/cluster/service/membership_changes.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using MembershipClock = std::chrono::steady_clock;
// The trailing comma makes the whole second field match, not just a word that begins the same way.
// PromotionReadinessForGroup writes this head by hand in its format string, so the two must change
// together.
constexpr const char* kReadyHead = "ok,promotion_ready_group,";

bool ReportReady(const std::string& text) {
    return StringUtil::StartsWith(text, kReadyHead);
}

// Accepts decimal digits only, so a sign, a space or an empty field fails, and `value` is left
// untouched on failure. Twenty characters is the length of the largest 64-bit value,
// 18446744073709551615.
bool ParseReportNumber(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With out = 1844674407370955161 a next digit of 5
        // still fits, since (UINT64_MAX - 5) / 10 is that same number; a 6 lowers the quotient by
        // one and is refused.
        if (out > (UINT64_MAX - digit) / 10) return false;
        out = out * 10 + digit;
    }
    value = out;
    return true;
}

// std::uint64_t is unsigned long on some platforms; the cast gives %llu exactly the type it names.
unsigned long long Ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

const char* GroupStateName(MurreMultiRaftGroupState state) {
    switch (state) {
        case MurreMultiRaftGroupState::running:
            return "running";
        case MurreMultiRaftGroupState::stopped:
            return "stopped";
        default:
            return "unknown";
    }
}

}  // namespace

// Splits a readiness report into its fields; an empty `refusal` means that all of them were read.
// "ok,promotion_ready_group,g1,n2,2,40,35" gives group g1, node n2, Raft id 2, applied index 40
// and snapshot index 35.
MurreReadinessReport MurreParseReadinessReport(const std::string& report) {
    MurreReadinessReport out;
    if (!ReportReady(report)) {
        out.refusal = "promotion_readiness_rejected," + report;
        return out;
    }
    // Six commas mean seven fields, which is what makes parts[6] below valid. A group or node id
    // that itself held a comma would shift the fields, and is refused here by the count.
    if (std::count(report.begin(), report.end(), ',') != 6) {
        out.refusal = "promotion_readiness_invalid,field_count";
        return out;
    }
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // Empty fields are kept, as in "a,,b" giving three parts, so the number of parts is always one
    // more than the number of commas.
    for (;;) {
        auto comma = report.find(',', start);
        parts.push_back(report.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out.group = parts[2];
    out.node_id = parts[3];
    // Group and node id are already set when a number fails, so a caller can still compare them
    // before it looks at `refusal`. Parsing stops at the first bad number and leaves the later
    // ones at their defaults.
    if (!ParseReportNumber(parts[4], out.raft_id) || !ParseReportNumber(parts[5], out.applied_index) ||
        !ParseReportNumber(parts[6], out.snapshot_index)) {
        out.refusal = "promotion_readiness_invalid,number";
    }
    return out;
}

// Returns an empty string when the step agrees with the durable intent row and the fence,
// otherwise the refusal. OrchestrateGroupMembership calls it with the fence mutex held, once
// before its waits and once after them.
std::string MurreSharedRuntimeClusterRaftService::ValidateMembershipIntentStep(
    std::uint64_t generation, const std::string& action, const std::string& node_id, const std::string& endpoint,
    std::uint64_t raft_id, const MurreMembershipLifecycleFence& fence) {
    MurreDurableMembershipIntent row;
    try {
        row = ReadBaseGroupMembershipIntent();
    } catch (const std::exception& e) {
        return "membership_intent_read_failed," + ErrorData(e).RawMessage();
    }
    // Zero is refused outright because the mismatch text below reports an absent row as actual=0;
    // a generation of 0 must not look like a match for that.
    if (generation == 0) return "membership_intent_generation_required";
    if (!row.present || row.intent.generation != generation) {
        return StringUtil::Format("membership_intent_generation_mismatch,expected=%llu,actual=%llu", Ull(generation),
                                  Ull(row.present ? row.intent.generation : 0));
    }
    auto desired = MurreFindDesiredPeer(row.intent.desired_peers, node_id, raft_id);
    // A removal needs its target gone from the desired peers, while the other actions need it
    // present. A peer that matches only one of node id and Raft id is not found, so an add or
    // promotion with a mixed-up identity is refused. "intent_readiness" skips this check but still
    // has to pass the generation and fence checks.
    if (action == "remove") {
        if (desired) return "membership_intent_step_conflict,remove_desired_peer";
    } else if (action != "intent_readiness") {
        if (!desired) return "membership_intent_step_conflict,target_not_desired";
        if (action == "add" && desired->uri != endpoint) return "membership_intent_step_conflict,endpoint_mismatch";
        if (action == "promote" && desired->learner) return "membership_intent_step_conflict,target_desired_as_learner";
    }
    // The fence word combines generation and active flag, so a fence left at another generation,
    // or at the other active state, stops the step even though the row itself matched.
    if (fence.Load() != MurreEncodeMembershipLifecycleFenceWord(generation, row.active)) {
        return "membership_intent_fence_mismatch";
    }
    return std::string();
}

// Polls the peer until it sends a ready report or the window ends, and returns the last answer in
// both cases, so callers must test it with ReportReady. They release the fence mutex first, since
// the wait can last the whole window.
std::string MurreSharedRuntimeClusterRaftService::WaitForRemoteGroupReadiness(
    const std::string& group, const MurreMultiRaftPeer& peer, std::uint64_t required_applied,
    std::uint64_t required_snapshot, bool voter, std::uint64_t generation, const std::string& action) {
    // A non-empty action overrides `voter`; the flag only chooses between the two default actions.
    const std::string effective = action.empty() ? (voter ? "voter_readiness" : "readiness") : action;
    const auto start = MembershipClock::now();
    const auto window = std::chrono::milliseconds(membership_timings_.readiness_window_ms);
    std::string last = "not_ready";
    for (bool first = true;; first = false) {
        // The first pass skips this check, so one request goes out even with a window of zero.
        // Later passes check again after the sleep: with a 100 ms window, a 40 ms poll and instant
        // answers, requests go out at 0, 40 and 80 ms, and the pass at 120 ms returns the answer
        // from 80.
        if (!first && MembershipClock::now() >= start + window) return last;
        ForwardedGroupMembershipRequestMessage message(options_.node_id, group, effective, peer.node_id, std::string(),
                                                       peer.raft_id, required_applied, required_snapshot, generation);
        last = SendGroupMembershipRequest(peer, message, "membership_readiness", 5000);
        if (ReportReady(last)) return last;
        if (MembershipClock::now() >= start + window) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(membership_timings_.readiness_poll_ms));
    }
}

// Judges this node's own copy of the group, and is more than a query: it may start the local voter
// runtime and may create a snapshot. Conditions that can still come true answer "not_ready", which
// lets a polling caller try again.
std::string MurreSharedRuntimeClusterRaftService::PromotionReadinessForGroup(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& group, const std::string& node_id,
    std::uint64_t raft_id, std::uint64_t required_applied, std::uint64_t required_snapshot, bool require_voter) {
    if (!runtime) return "not_ready,raft_not_started," + group;
    if (!runtime->StatusForGroup(group)) return "not_ready,group_not_found," + group;
    auto membership = runtime->CommittedMembershipForGroup(group);
    const MurreMultiRaftPeer* member =
        membership.committed_peers ? membership.committed_peers->ByRaftId(raft_id) : nullptr;
    // The identity must agree in three places: the group's local Raft id, this node's configured
    // id and the committed member entry. When no committed peers are known, `member` is null and
    // the answer is the same refusal.
    if (raft_id != membership.local_raft_id || node_id != options_.node_id || !member || member->node_id != node_id) {
        return StringUtil::Format("wrong_local_member,%s,%llu,%s,%llu", options_.node_id, Ull(membership.local_raft_id),
                                  node_id, Ull(raft_id));
    }
    // Being a voter takes two things: the committed membership no longer lists the node as a
    // learner, and the local runtime has been brought up as a voter.
    if (require_voter) {
        if (member->learner)
            return StringUtil::Format("not_ready,still_learner,%s,%s,%llu", group, node_id, Ull(raft_id));
        std::string error;
        if (!runtime->EnsureLocalVoterRuntimeForGroup(group, error))
            return "not_ready,voter_runtime," + group + "," + error;
    }
    // Status is read afresh rather than kept from the first look, because the voter step above may
    // have changed the group's state.
    auto status = runtime->StatusForGroup(group);
    if (!status || status->state != MurreMultiRaftGroupState::running) {
        return "not_ready,group_not_running," + group + "," + (status ? GroupStateName(status->state) : "not_found");
    }
    const auto applied = runtime->AppliedIndexForGroup(group);
    if (applied < required_applied) {
        return StringUtil::Format("not_ready,applied_behind,%s,%llu,%llu", group, Ull(applied), Ull(required_applied));
    }
    auto snapshot = runtime->LastSnapshotIndexForGroup(group);
    // A snapshot is made only when the last one is too old. With 35 required and the last at 20, a
    // new one is created and its index is what counts; if that is still below 35, the answer is
    // snapshot_behind.
    if (snapshot < required_snapshot) snapshot = runtime->CreateSnapshotForGroup(group);
    if (snapshot < required_snapshot) {
        return StringUtil::Format("not_ready,snapshot_behind,%s,%llu,%llu", group, Ull(snapshot),
                                  Ull(required_snapshot));
    }
    // The field order is the one MurreParseReadinessReport reads by position.
    return StringUtil::Format("ok,promotion_ready_group,%s,%s,%llu,%llu,%llu", group, node_id, Ull(raft_id),
                              Ull(applied), Ull(snapshot));
}

// Answers readiness for this node alone. The identity is compared with the configured one before
// EnsureGroupAdmitted runs, so a request meant for another node does not bring a group up here.
std::string MurreSharedRuntimeClusterRaftService::RaftPromotionReadiness(const std::string& group,
                                                                         const std::string& node_id,
                                                                         std::uint64_t raft_id,
                                                                         std::uint64_t required_applied,
                                                                         std::uint64_t required_snapshot) {
    if (group.empty()) return "target_group_required";
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    if (node_id != options_.node_id || raft_id != options_.raft_id) {
        return StringUtil::Format("wrong_local_member,%s,%llu,%s,%llu", options_.node_id, Ull(options_.raft_id),
                                  node_id, Ull(raft_id));
    }
    if (auto error = EnsureGroupAdmitted(group, true); !error.empty()) {
        return "not_ready,group_reactivation_failed," + group + "," + error;
    }
    // The runtime is loaded only after admission has succeeded. Passing false lets a node that is
    // still a learner report ready.
    return PromotionReadinessForGroup(LoadRuntime(), group, node_id, raft_id, required_applied, required_snapshot,
                                      false);
}

// Promotes on the strength of a report handed in by the caller instead of polling for one. Each
// field is compared with the request, and PromoteRaftLearner is reached only when all of them
// agree.
std::string MurreSharedRuntimeClusterRaftService::PromoteRaftLearnerWithReadiness(const std::string& node_id,
                                                                                  std::uint64_t raft_id,
                                                                                  std::uint64_t required_applied,
                                                                                  std::uint64_t required_snapshot,
                                                                                  const std::string& readiness) {
    if (!ReportReady(readiness)) return "promotion_readiness_rejected," + readiness;
    if (std::count(readiness.begin(), readiness.end(), ',') != 6) return "promotion_readiness_invalid,field_count";
    auto report = MurreParseReadinessReport(readiness);
    auto runtime = LoadRuntime();
    // The report must name a group that this node's runtime knows; an empty group name is turned
    // away before the lookup.
    if (report.group.empty() || !runtime || !runtime->StatusForGroup(report.group)) {
        return "promotion_readiness_group_unknown," + report.group;
    }
    if (report.node_id != node_id) {
        return StringUtil::Format("promotion_readiness_identity_mismatch,%s,%s", node_id, report.node_id);
    }
    // The head and field count were checked above, so what can remain here is a number that did
    // not parse. It must come before the comparisons below, which would otherwise use default
    // values.
    if (!report.refusal.empty()) return report.refusal;
    if (report.raft_id != raft_id) {
        return StringUtil::Format("promotion_readiness_raft_mismatch,%llu,%llu", Ull(raft_id), Ull(report.raft_id));
    }
    // Reaching the required index exactly is enough: 40 reported against 40 required passes, 39
    // does not.
    if (report.applied_index < required_applied) {
        return StringUtil::Format("promotion_readiness_applied_behind,%llu,%llu", Ull(report.applied_index),
                                  Ull(required_applied));
    }
    if (report.snapshot_index < required_snapshot) {
        return StringUtil::Format("promotion_readiness_snapshot_behind,%llu,%llu", Ull(report.snapshot_index),
                                  Ull(required_snapshot));
    }
    return PromoteRaftLearner(node_id, raft_id);
}

// Runs one step for one group, or answers a readiness question about it. The fence mutex is held
// while state is checked and changed and released for the long waits before the change, so what
// was learned before a wait is looked up again after it. An "ok" can also mean that the group
// already was in the wanted state.
std::string MurreSharedRuntimeClusterRaftService::OrchestrateGroupMembership(
    const std::string& group, const std::string& action, const std::string& node_id, const std::string& endpoint,
    std::uint64_t raft_id, std::uint64_t required_applied, std::uint64_t required_snapshot, std::uint64_t generation) {
    // A change handed over by another node: the server has checked its fields.
    if (StringUtil::StartsWith(action, "orchestrate_") && group == cluster_group_id_ && required_applied == 0 &&
        required_snapshot == 0 && generation == 0) {
        // Only an add carries an endpoint, so it is handled before the check that refuses one. An
        // "orchestrate_" action with another group or a non-zero number never gets here and ends
        // as unsupported below.
        if (action == "orchestrate_add") return AddRaftLearner(node_id, endpoint, raft_id);
        if (!endpoint.empty()) return "membership_orchestration_invalid_fields";
        if (action == "orchestrate_remove") return RemoveRaftServer(node_id, raft_id);
        if (action == "orchestrate_promote") return PromoteRaftLearner(node_id, raft_id);
        if (action == "orchestrate_abort") return AbortMembershipChange(node_id, raft_id);
        return "unsupported_membership_action," + action;
    }
    if (group.empty()) return "target_group_required";
    const bool readiness = action == "readiness" || action == "voter_readiness" || action == "intent_readiness";
    if (!readiness && action != "add" && action != "promote" && action != "remove") {
        return "unsupported_membership_action," + action;
    }
    if (node_id.empty() || raft_id == 0) return "invalid_membership_identity";
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    auto fence = runtime->MembershipLifecycleFence();
    if (!fence) return "membership_lifecycle_fence_unavailable";
    // The intent is read through the base group's catalog: a base group left stopped here (a voter
    // transition whose restart failed) is started again, or no readiness report could ever pass.
    if (readiness && IsClusterGroup(group) && node_id == options_.node_id && raft_id == options_.raft_id) {
        if (auto error = EnsureGroupAdmitted(group, true); !error.empty()) {
            return "not_ready,group_restart_failed," + group + "," + error;
        }
    }

    // Validation, member lookup and the change itself run under this mutex, so that whoever moves
    // the fence while holding it cannot do so between the check and the change.
    std::unique_lock<std::mutex> lock(fence->Mutex());
    if (auto refusal = ValidateMembershipIntentStep(generation, action, node_id, endpoint, raft_id, *fence);
        !refusal.empty()) {
        return refusal;
    }
    // The committed member the step is about, or a refusal.
    std::optional<MurreMultiRaftPeer> member;
    // An absent member is not an error here: `member` stays empty and settled() decides what that
    // means for the action. The reset matters because the lookup runs a second time after the
    // waits.
    auto lookup = [&]() -> std::string {
        auto membership = runtime->CommittedMembershipForGroup(group);
        if (!membership.has_committed_peers || !membership.committed_peers ||
            membership.committed_peers->peers.empty()) {
            return "committed_membership_unavailable," + group;
        }
        member.reset();
        for (const auto& m : membership.committed_peers->peers) {
            // Matching on either id finds half matches too. If n2 with Raft id 2 is asked for and
            // n2 is committed with Raft id 5, the entry is found and then refused as an identity
            // mismatch, instead of passing as absent.
            if (m.raft_id == raft_id || m.node_id == node_id) {
                member = m;
                break;
            }
        }
        if (member && (member->raft_id != raft_id || member->node_id != node_id)) {
            return StringUtil::Format("member_identity_mismatch,%s,%llu,%s", node_id, Ull(raft_id), member->node_id);
        }
        return std::string();
    };
    if (auto refusal = lookup(); !refusal.empty()) return refusal;
    if (readiness) {
        // The report may start a voter runtime or create a snapshot and changes no membership, so
        // it runs without the mutex.
        lock.unlock();
        return PromotionReadinessForGroup(runtime, group, node_id, raft_id, required_applied, required_snapshot,
                                          action == "voter_readiness");
    }
    std::uint64_t applied = 0;
    std::uint64_t snapshot = 0;
    bool indexes_known = false;
    // Steps that need no change; empty when the change is still to be made.
    auto settled = [&]() -> std::string {
        if (action == "add" && member) {
            return StringUtil::Format("ok,add_learner,%s,%llu,already_%s", node_id, Ull(raft_id),
                                      member->learner ? "learner" : "voter");
        }
        // A voter counts as settled only with priority 1; with another priority the promotion goes
        // ahead. Even a settled voter must report ready before the step is called done.
        if (action == "promote" && member && !member->learner && member->priority == 1) {
            lock.unlock();
            // On the first call no indexes have been taken yet, so the current ones serve. On the
            // second, the indexes the target was already asked to reach are reused, so the goal
            // does not move.
            if (!indexes_known) {
                applied = runtime->AppliedIndexForGroup(group);
                snapshot = runtime->LastSnapshotIndexForGroup(group);
            }
            auto answer = WaitForRemoteGroupReadiness(group, *member, applied, snapshot, true, generation, "");
            if (ReportReady(answer))
                return StringUtil::Format("ok,promote_server,%s,%llu,already_voter", node_id, Ull(raft_id));
            return "promotion_target_not_ready," + group + ",last=" + answer;
        }
        if (action == "remove" && !member) {
            return StringUtil::Format("ok,remove_server,%s,%llu,already_absent", node_id, Ull(raft_id));
        }
        if (action == "promote" && !member) return StringUtil::Format("unknown_member,%s,%llu", node_id, Ull(raft_id));
        return std::string();
    };
    // Empty when this node leads the group. Otherwise the error names the leader's Raft id, or an
    // empty string when the id is below 1, meaning no leader is known.
    auto not_leader = [&]() -> std::string {
        if (runtime->IsLeaderForGroup(group)) return std::string();
        const auto leader = runtime->LeaderIdForGroup(group);
        return MurreMakeNotLeaderError(leader >= 1 ? std::to_string(leader) : std::string(), group);
    };
    // Settled steps are answered before leadership is checked, so a node that does not lead can
    // still confirm a finished step.
    if (auto answer = settled(); !answer.empty()) return answer;
    if (auto refusal = not_leader(); !refusal.empty()) return refusal;
    lock.unlock();

    const auto quiesce_deadline = MembershipClock::now() + std::chrono::milliseconds(membership_timings_.quiesce_ms);
    // Waits until no proposals are pending and everything committed is applied: commit 120 with
    // applied 118 keeps waiting. The condition is tested before the deadline, so a quiet group
    // passes even with a zero limit.
    for (;;) {
        if (runtime->ProposalCoalescerIdleForGroup(group) &&
            runtime->AppliedIndexForGroup(group) >= runtime->CommitIndexForGroup(group)) {
            break;
        }
        if (MembershipClock::now() >= quiesce_deadline) return "membership_group_quiesce_timeout," + group;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (action == "promote") {
        // Taken after the group has gone quiet, the local indexes become the target's goal: with
        // applied 120 and snapshot 100 here, the target must have applied at least 120 and hold a
        // snapshot at 100 or later.
        applied = runtime->AppliedIndexForGroup(group);
        snapshot = runtime->LastSnapshotIndexForGroup(group);
        indexes_known = true;
        // `member` is set at this point, because settled() has already answered unknown_member for
        // a promotion without one.
        auto answer = WaitForRemoteGroupReadiness(group, *member, applied, snapshot, false, generation, "");
        if (!ReportReady(answer)) return "promotion_readiness_timeout," + group + ",last=" + answer;
    }
    lock.lock();
    // The mutex was free during the waits, so intent, fence, membership and leadership may all
    // have changed. Acting on the first round of checks could apply a step that belongs to an
    // intent since replaced.
    if (auto refusal = ValidateMembershipIntentStep(generation, action, node_id, endpoint, raft_id, *fence);
        !refusal.empty()) {
        return refusal;
    }
    if (auto refusal = lookup(); !refusal.empty()) return refusal;
    if (auto answer = settled(); !answer.empty()) return answer;
    if (auto refusal = not_leader(); !refusal.empty()) return refusal;
    // A leader does not remove itself. It gives up leadership and returns without an "ok" head, so
    // the removal is still to be made by a later call on the new leader.
    if (action == "remove" && raft_id == runtime->CommittedMembershipForGroup(group).local_raft_id) {
        if (runtime->YieldLeadershipForGroup(group)) {
            return StringUtil::Format("membership_leader_yielded,%s,%llu", group, Ull(raft_id));
        }
        return StringUtil::Format("membership_leader_yield_failed,%s,%llu", group, Ull(raft_id));
    }
    if (action == "add") {
        // An add returns the runtime's answer directly; the commit wait below is for promotions
        // and removals.
        return runtime->AddLearnerToGroup(group, MurreMultiRaftPeer{node_id, endpoint, raft_id, true, 0});
    }
    auto answer = action == "promote" ? runtime->PromoteServerInGroup(group, node_id, raft_id)
                                      : runtime->RemoveServerFromGroup(group, node_id, raft_id);
    if (!StringUtil::StartsWith(answer, "ok")) return answer;
    const auto commit_deadline = MembershipClock::now() + std::chrono::milliseconds(membership_timings_.commit_wait_ms);
    // An "ok" from the runtime is not taken as proof: the step waits, with the mutex still held,
    // until the committed membership shows the result. A timeout says only that the change was not
    // seen in time, not that it failed.
    for (;;) {
        auto membership = runtime->CommittedMembershipForGroup(group);
        const MurreMultiRaftPeer* m =
            membership.committed_peers ? membership.committed_peers->ByRaftId(raft_id) : nullptr;
        const bool shows = action == "remove" ? m == nullptr : (m && m->node_id == node_id && !m->learner);
        if (shows) break;
        if (MembershipClock::now() >= commit_deadline) {
            return StringUtil::Format("membership_commit_timeout,%s,%s,%llu,%s", action, node_id, Ull(raft_id), group);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached only once the committed membership shows the change; the timeout above returns
    // before it.
    abi_registry_->RefreshGroupAbiMembers(runtime.get(), group);
    if (action == "promote") {
        lock.unlock();
        // The promotion is already committed here, so a failure means the target has not yet
        // reported ready as a voter, not that it stayed a learner. `member` is the copy from
        // before the change, and the indexes are those the target met earlier.
        auto ready = WaitForRemoteGroupReadiness(group, *member, applied, snapshot, true, generation, "");
        if (!ReportReady(ready)) return "promotion_target_not_ready," + group + ",last=" + ready;
    }
    return answer;
}

}  // namespace duckdb
