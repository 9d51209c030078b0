/*
 * Carries a change of the cluster's member set (add a learner, promote, remove, abort) from the
 * operator's call to its final text answer. The call is checked locally and then runs on the base
 * group's leader, being forwarded there if needed. The leader writes a durable intent with a
 * generation, waits until the base group's members answer for it, reconciles the registered groups
 * one after another, and marks the intent complete. An intent left active lets the same call
 * resume and refuses a different one. membership_change_mutex_ covers starting and ending an
 * intent, not the walk over the groups.
 */
#include "extensions/murre/cluster/service/membership_changes.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_uri.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Long enough for a change that waits on a learner's readiness in every group.
constexpr std::uint64_t kOrchestratedChangeMs = 300000;

bool ChangeOk(const std::string& text) {
    return StringUtil::StartsWith(text, "ok");
}

// Keeps one order for the desired set, since the intent is encoded and hashed for its request id
// and the same set should not differ by insertion order.
void SortDesiredByRaftId(std::vector<MurreMembershipIntentPeer>& peers) {
    std::stable_sort(
        peers.begin(), peers.end(),
        [](const MurreMembershipIntentPeer& a, const MurreMembershipIntentPeer& b) { return a.raft_id < b.raft_id; });
}

// Finds a peer that shares just one of the two ids as well, which lets the caller tell a mismatch
// from an absent peer.
const MurreMembershipIntentPeer* FirstWithEither(const std::vector<MurreMembershipIntentPeer>& peers,
                                                 const std::string& node_id, std::uint64_t raft_id) {
    for (const auto& peer : peers) {
        if (peer.node_id == node_id || peer.raft_id == raft_id) return &peer;
    }
    return nullptr;
}

}  // namespace

// The name may be a node id or a raft id in decimal: "3" finds a peer called "3" or one with raft
// id 3, whichever is listed first.
std::optional<MurreClusterPeer> MurreFindConfiguredPeer(const MurreClusterOptions& options, const std::string& name) {
    for (const auto& peer : options.peers) {
        if (peer.node_id == name || std::to_string(peer.raft_id) == name) return peer;
    }
    return std::nullopt;
}

std::optional<MurreMembershipIntentPeer> MurreFindDesiredPeer(const std::vector<MurreMembershipIntentPeer>& peers,
                                                              const std::string& node_id, std::uint64_t raft_id) {
    const auto* peer = FirstWithEither(peers, node_id, raft_id);
    // Only the first peer sharing either id is looked at, which relies on both ids being unique in
    // the set. With (a,1) and (b,2), asking for (a,2) stops at (a,1) and finds nothing.
    if (peer && peer->node_id == node_id && peer->raft_id == raft_id) return *peer;
    return std::nullopt;
}

bool MurreMembershipRowIsChange(const MurreDurableMembershipIntent& row, const std::string& operation,
                                const std::string& node_id, const std::string& endpoint, std::uint64_t raft_id) {
    const auto& active = row.intent;
    if (active.operation != operation || active.node_id != node_id || active.raft_id != raft_id) return false;
    // The endpoint counts for an add alone, because promote and remove are started with an empty
    // one. The same node added under another endpoint is a different change.
    return operation != "add" || active.endpoint == endpoint;
}

// Gives the node id and raft id of the running change, the two values AbortMembershipChange asks
// for before it ends one.
std::string MurreMembershipInProgressText(const MurreMembershipIntent& active) {
    return StringUtil::Format("membership_change_in_progress,generation=%llu,operation=%s,node_id=%s,raft_id=%llu",
                              static_cast<unsigned long long>(active.generation), active.operation, active.node_id,
                              static_cast<unsigned long long>(active.raft_id));
}

namespace {

// The node an unfinished change waited for (the one named before ",last=", else the change's
// own) and that node's last answer.
std::pair<std::string, std::string> WaitedNodeAndAnswer(const std::string& answer, const std::string& target) {
    // The first ",last=" belongs to the group that failed: the walk stops at the first failure,
    // and the groups before it are listed with a plain "ok".
    const auto at = answer.find(",last=");
    if (at == std::string::npos) return {target, std::string()};
    const auto last = answer.substr(at + 6);
    // For "membership_intent_peer_fence_failed,n3,last=transport_failed" and a change of n4, the
    // name between mark and ",last=" is n3, so n3 is blamed and not n4.
    for (const char* mark : {"_peer_fence_failed,", "membership_voter_not_ready,"}) {
        const auto found = answer.rfind(mark, at);
        if (found == std::string::npos) continue;
        // For the voter step this is first "g1,n2" and becomes "n2" below. Without a comma, find
        // gives npos, adding 1 wraps to 0, and the name stays whole.
        auto named = answer.substr(found + std::string(mark).size(), at - found - std::string(mark).size());
        // The voter step names its group first.
        if (std::string(mark) == "membership_voter_not_ready,") named = named.substr(named.find(',') + 1);
        if (!named.empty()) return {named, last};
    }
    return {target, last};
}

bool Mentions(const std::string& text, std::initializer_list<const char*> marks) {
    for (const char* mark : marks) {
        if (text.find(mark) != std::string::npos) return true;
    }
    return false;
}

// The SQL call that runs the change again; `operation` is add, promote, remove or abort.
std::string MembershipCall(const std::string& operation, const std::string& node_id, const std::string& endpoint,
                           std::uint64_t raft_id) {
    const auto id = static_cast<unsigned long long>(raft_id);
    if (operation == "add")
        return StringUtil::Format("murre_raft_add_learner('%s', '%s', %llu)", node_id, endpoint, id);
    if (operation == "promote") return StringUtil::Format("murre_raft_promote_learner('%s', %llu)", node_id, id);
    if (operation == "abort") return StringUtil::Format("murre_raft_abort_membership_change('%s', %llu)", node_id, id);
    // Anything that is not add, promote or abort is taken as a remove.
    return StringUtil::Format("murre_raft_remove_server('%s', %llu)", node_id, id);
}

}  // namespace

// Adds advice only where the leader's own answer is missing; a refusal the leader did give passes
// unchanged. The original answer stays in front, so prefix tests on it still work.
std::string MurreExplainCutMembershipForward(const std::string& answer, const std::string& operation,
                                             const std::string& node_id, const std::string& endpoint,
                                             std::uint64_t raft_id) {
    const auto rejection = MurreExtractRejection(answer);
    // Three signs of a missing answer: the forwarding attempts ran out, the rejection asks to come
    // back later, or the text is that of a failed transport.
    const bool unanswered = StringUtil::StartsWith(answer, "membership_orchestration_leader_unavailable,") ||
                            (rejection.present && rejection.retry_later) ||
                            Mentions(answer, {"Failed to send", "Failed to connect", "curl_code"});
    if (!unanswered || StringUtil::StartsWith(answer, "ok")) return answer;
    const auto call = MembershipCall(operation, node_id, endpoint, raft_id);
    // The hint about giving the change up is left out for an abort, where the call to repeat is
    // already the abort itself.
    return StringUtil::Format(
        "%s; the cluster leader did not answer this change (it stopped, or leadership moved while the change ran), "
        "so it may have begun and is not known to be finished: once the cluster has a leader, %s again goes on "
        "where it stopped and answers ok when every group has it%s",
        answer, call,
        operation == "abort" ? std::string()
                             : StringUtil::Format(", and murre_raft_abort_membership_change('%s', %llu) gives it up",
                                                  node_id, static_cast<unsigned long long>(raft_id)));
}

// Rewords answers that begin with "membership_partial," and no others, since those come from a
// change stopped after its begin phase. Conflicts, refusals and "ok" pass unchanged.
std::string MurreExplainUnfinishedMembershipChange(const std::string& answer, const std::string& operation,
                                                   const std::string& node_id, const std::string& endpoint,
                                                   std::uint64_t raft_id) {
    if (!StringUtil::StartsWith(answer, "membership_partial,")) return answer;
    auto [waited, last] = WaitedNodeAndAnswer(answer, node_id);
    std::string why, once;
    // Signs of an unreachable node are tested before signs of lag, so an answer that holds both is
    // told as a node that does not answer.
    if (Mentions(last, {"transport_failed", "curl_code", "Failed to send", "Failed to connect", "raft_not_started",
                        "Raft is not started"})) {
        why = waited + " did not answer in time (it is not running, cannot be reached, or is too busy to answer)";
        once = waited + " runs and answers";
    } else if (Mentions(last, {"applied_behind", "snapshot_behind", "group_not_running", "still_learner"})) {
        why = waited + " has not caught up with the cluster yet";
        once = waited + " has caught up";
    } else {
        why = waited + " was not ready";
        once = waited + " is ready";
    }
    const std::string call = MembershipCall(operation, node_id, endpoint, raft_id);
    return StringUtil::Format(
        "%s; the change is not finished: %s. It stays in progress and holds back no write: once %s, %s again "
        "finishes it, and murre_raft_abort_membership_change('%s', %llu) gives it up",
        answer, why, once, call, node_id, static_cast<unsigned long long>(raft_id));
}

// Works on its arguments alone and writes nothing. ExecuteMembershipChange calls it when no change
// is active and gets one of three results: a refusal, a new intent to begin, or the stored intent
// of a change that is already done.
MurreMembershipIntentPlan MurrePlanMembershipIntent(const MurreDurableMembershipIntent& row,
                                                    const std::vector<MurreMultiRaftPeer>& committed,
                                                    const std::string& operation, const std::string& node_id,
                                                    const std::string& endpoint, std::uint64_t raft_id) {
    MurreMembershipIntentPlan plan;
    auto& intent = plan.intent;
    intent.command = 1;
    // One above the stored generation, finished or not: after generation 7 comes 8, and the first
    // intent of a cluster is 1.
    intent.generation = row.present ? row.intent.generation + 1 : 1;
    intent.operation = operation;
    intent.node_id = node_id;
    intent.endpoint = endpoint;
    intent.raft_id = raft_id;
    if (row.present) {
        // The last intent's desired set is the base, so changes build on each other and not on
        // what one group happens to have committed.
        intent.desired_peers = row.intent.desired_peers;
    } else {
        // The first intent starts from the base group's committed peers. Priorities are set by
        // role, 0 for a learner and 1 for a voter, so a voter committed with 5 enters the desired
        // set with 1.
        for (const auto& member : committed) {
            intent.desired_peers.push_back(
                {member.node_id, member.uri, member.raft_id, member.learner, member.learner ? 0u : 1u});
        }
    }
    auto& peers = intent.desired_peers;
    SortDesiredByRaftId(peers);
    // Happens when there is no row and the committed peers could not be read. Going on would let
    // an add plan a cluster made of the new node alone.
    if (peers.empty()) {
        plan.refusal = "membership_intent_source_unavailable";
        return plan;
    }
    auto it = std::find_if(peers.begin(), peers.end(), [&](const MurreMembershipIntentPeer& p) {
        return p.node_id == node_id || p.raft_id == raft_id;
    });
    // One id matches and the other does not. With (a,1) in the set, a remove of (a,2) is refused
    // and does not drop (a,1).
    if (it != peers.end() && (it->node_id != node_id || it->raft_id != raft_id)) {
        plan.refusal = "member_identity_mismatch," + node_id;
        return plan;
    }
    if (operation == "add") {
        if (it == peers.end()) {
            // A new peer enters as a learner with priority 0; a vote takes a promote of its own. A
            // peer already present with the same endpoint, even a voter, is left as it is.
            peers.push_back({node_id, endpoint, raft_id, true, 0});
        } else if (it->uri != endpoint) {
            plan.refusal = "member_endpoint_mismatch," + node_id;
            return plan;
        }
    } else if (operation == "promote") {
        if (it == peers.end()) {
            plan.refusal =
                StringUtil::Format("unknown_member,%s,%llu", node_id, static_cast<unsigned long long>(raft_id));
            return plan;
        }
        // Role and priority change together, because the reconcile step compares both and the
        // exact-set check accepts neither alone.
        it->learner = false;
        it->priority = 1;
    } else if (it != peers.end()) {
        // An absent peer is no error for a remove; the set then stays as it was.
        peers.erase(it);
    }
    // An add appends at the end, so 1,2,5 plus 3 has to be put back in order as 1,2,3,5.
    SortDesiredByRaftId(peers);
    plan.begin_needed = true;
    // If the stored set already shows the result, its intent is handed back and no new generation
    // begins. With generation 4 stored and n3 already gone, removing n3 again walks the groups
    // under generation 4.
    if (row.present) {
        const auto found = MurreFindDesiredPeer(row.intent.desired_peers, node_id, raft_id);
        // For an add, presence is enough, whatever the role; a promote wants the peer present as a
        // voter; a remove wants it absent.
        const bool done = operation == "add"       ? found.has_value()
                          : operation == "promote" ? found.has_value() && !found->learner
                                                   : !found.has_value();
        if (done) {
            plan.intent = row.intent;
            plan.begin_needed = false;
        }
    }
    return plan;
}

// Built from the intent alone, so submitting the same one again gives the same id. Begin and
// complete of one generation differ in the third part, as in "membership_intent:5:begin:" followed
// by 16 hex digits.
std::string MurreMembershipIntentRequestId(const MurreMembershipIntent& intent) {
    const auto payload = MurreEncodeMembershipIntentPayload(intent);
    return "membership_intent:" + std::to_string(intent.generation) + ":" +
           (intent.command == 1 ? "begin" : "complete") + ":" + MurreHex64(MurreStableHash64(payload));
}

std::string MurreDescribeMembershipRunTimings(const MurreMembershipRunTimings& timings) {
    std::string groups;
    // Groups appear in the order they were walked, for example "g1:12.5;g2:3.0". A run that
    // stopped early lists the groups up to and including the one that failed.
    for (const auto& [group, ms] : timings.group_ms) {
        if (!groups.empty()) groups += ";";
        groups += group + StringUtil::Format(":%.1f", ms);
    }
    return StringUtil::Format(
        "label=%s generation=%llu begin_ms=%.1f fence_ms=%.1f complete_ms=%.1f groups=%llu group_ms=%s", timings.label,
        static_cast<unsigned long long>(timings.generation), timings.begin_ms, timings.fence_ms, timings.complete_ms,
        static_cast<unsigned long long>(timings.group_ms.size()), groups);
}

// The service's operations.

MurreMembershipRunTimings MurreSharedRuntimeClusterRaftService::LastMembershipRunTimings() const {
    // The result is copied while the lock is held, as a change ending on another thread replaces
    // the whole record.
    std::lock_guard<std::mutex> lock(membership_run_timings_mutex_);
    return membership_run_timings_;
}

MurreDurableMembershipIntent MurreSharedRuntimeClusterRaftService::ReadBaseGroupMembershipIntent() {
    Connection connection(instance_);
    connection.context->config.enable_progress_bar = false;
    {
        // The read goes ahead with or without a lease; one is bound to the connection only if it
        // was handed out.
        auto lease = RequirePhysicalCatalogReadLease(cluster_group_id_);
        if (lease) lease->BindInternalConnection(connection);
    }
    return MurreReadDurableMembershipIntent(connection, cluster_group_id_);
}

// An empty result means no conflict. This is an early look without the mutex;
// ExecuteMembershipChange makes the same test again while holding it, and that one decides.
std::string MurreSharedRuntimeClusterRaftService::CheckMembershipIntentConflict(const std::string& operation,
                                                                                const std::string& node_id,
                                                                                const std::string& endpoint,
                                                                                std::uint64_t raft_id) {
    MurreDurableMembershipIntent row;
    try {
        row = ReadBaseGroupMembershipIntent();
    } catch (const std::exception& e) {
        return "membership_intent_read_failed," + ErrorData(e).RawMessage();
    }
    // An active row for this very change is no conflict: letting it through is how a repeated call
    // resumes an unfinished change.
    if (row.present && row.active && !MurreMembershipRowIsChange(row, operation, node_id, endpoint, raft_id)) {
        return MurreMembershipInProgressText(row.intent);
    }
    return std::string();
}

std::string MurreSharedRuntimeClusterRaftService::NotLeaderOfBaseGroup() {
    const auto leader = ClusterGroupLeaderId();
    // A negative id means that no leader is known, and the error then names none.
    return MurreMakeNotLeaderError(leader >= 0 ? std::to_string(leader) : std::string(), std::string());
}

std::string MurreSharedRuntimeClusterRaftService::AddRaftLearner(const std::string& node_id,
                                                                 const std::string& endpoint, std::uint64_t raft_id) {
    if (!IsStarted()) return "raft_not_started";
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    // Either id is enough to refuse. The comparison is with the node that was asked, before
    // anything is forwarded.
    if (raft_id == options_.raft_id || node_id == options_.node_id) {
        return StringUtil::Format("cannot_add_local_server,%s,%llu", node_id, static_cast<unsigned long long>(raft_id));
    }
    std::string canonical;
    try {
        // Endpoints are later compared as plain strings, with the active intent and with the
        // desired set, so two spellings of one address must be made equal first.
        canonical = MurreUri(endpoint, false).CanonicalUri();
    } catch (const std::exception& e) {
        return StringUtil::Format("invalid_endpoint,%s,%s", node_id, ErrorData(e).RawMessage());
    }
    return RunMembershipChangeOnBaseLeader("add", node_id, canonical, raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::RunMembershipChangeOnBaseLeader(const std::string& operation,
                                                                                  const std::string& node_id,
                                                                                  const std::string& endpoint,
                                                                                  std::uint64_t raft_id) {
    // The operator may ask any node: the change runs on the base group's leader, which checks it
    // against the change in progress (a follower's copy of the intent may be behind).
    if (!IsClusterGroupLeader()) {
        // The prefix marks a whole change for the leader to run, unlike the bare "add" or
        // "promote" that the reconcile step forwards for a single group.
        return ForwardMembershipOrchestrationToBaseLeader("orchestrate_" + operation, node_id, endpoint, raft_id);
    }
    if (auto conflict = CheckMembershipIntentConflict(operation, node_id, endpoint, raft_id); !conflict.empty()) {
        return conflict;
    }
    return MurreExplainUnfinishedMembershipChange(ExecuteMembershipChange(operation, node_id, endpoint, raft_id),
                                                  operation, node_id, endpoint, raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::AddConfiguredRaftLearner(const std::string& name) {
    if (!IsStarted()) return "raft_not_started";
    auto peer = MurreFindConfiguredPeer(options_, name);
    if (!peer) return "unknown_configured_peer," + name;
    // The configured role has to be learner, because an add brings a peer in as a learner and
    // nothing more.
    if (peer->role != "learner") {
        return StringUtil::Format("configured_peer_not_learner,%s,%llu", peer->node_id,
                                  static_cast<unsigned long long>(peer->raft_id));
    }
    return RunMembershipChangeOnBaseLeader("add", peer->node_id, peer->uri.CanonicalUri(), peer->raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::PromoteRaftLearner(const std::string& node_id,
                                                                     std::uint64_t raft_id) {
    if (!IsStarted()) return "raft_not_started";
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    if (raft_id == options_.raft_id || node_id == options_.node_id) {
        return StringUtil::Format("cannot_promote_local_server,%s,%llu", node_id,
                                  static_cast<unsigned long long>(raft_id));
    }
    // No endpoint is passed: the peer must already be in the desired set, which holds its address.
    return RunMembershipChangeOnBaseLeader("promote", node_id, std::string(), raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::PromoteConfiguredRaftServer(const std::string& name) {
    if (!IsStarted()) return "raft_not_started";
    auto peer = MurreFindConfiguredPeer(options_, name);
    if (!peer) return "unknown_configured_peer," + name;
    // Unlike the add by name, the configured role is not looked at. Whether the peer can be
    // promoted is settled against the desired set.
    return PromoteRaftLearner(peer->node_id, peer->raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::RemoveConfiguredRaftServer(const std::string& name) {
    if (!IsStarted()) return "raft_not_started";
    auto peer = MurreFindConfiguredPeer(options_, name);
    if (!peer) return "unknown_configured_peer," + name;
    return RemoveRaftServer(peer->node_id, peer->raft_id);
}

std::string MurreSharedRuntimeClusterRaftService::RemoveRaftServer(const std::string& node_id, std::uint64_t raft_id) {
    if (!IsStarted()) return "raft_not_started";
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    const bool same_node = node_id == options_.node_id;
    const bool same_raft = raft_id == options_.raft_id;
    // True when exactly one id is the local one. On node (n1,1), a call for (n1,2) is refused,
    // (n2,2) goes on as a remote peer, and (n1,1) is this node removing itself.
    if (same_node != same_raft) {
        return StringUtil::Format("member_identity_mismatch,%s,%llu,%s,%llu", node_id,
                                  static_cast<unsigned long long>(raft_id), options_.node_id,
                                  static_cast<unsigned long long>(options_.raft_id));
    }
    // As for an add, the leader checks the change against the one in progress.
    if (!IsClusterGroupLeader()) {
        return ForwardMembershipOrchestrationToBaseLeader("orchestrate_remove", node_id, std::string(), raft_id);
    }
    if (auto conflict = CheckMembershipIntentConflict("remove", node_id, std::string(), raft_id); !conflict.empty()) {
        return conflict;
    }
    // The leader does not run its own removal: it gives up leadership of the base group and sends
    // the change to its successor. The conflict check comes first, so a refused removal costs no
    // leadership.
    if (same_node) {
        auto runtime = LoadRuntime();
        if (runtime && runtime->YieldLeadershipForGroup(cluster_group_id_)) {
            return ForwardMembershipOrchestrationToBaseLeader("orchestrate_remove", node_id, std::string(), raft_id);
        }
        return StringUtil::Format("membership_leader_yield_failed,%s,%llu", cluster_group_id_,
                                  static_cast<unsigned long long>(raft_id));
    }
    return ExecuteMembershipChange("remove", node_id, std::string(), raft_id);
}

// Ends the active intent by completing it under its own generation. An aborted add is followed by
// a remove of the same node; an aborted promote or remove ends without touching a group, so what
// was already changed stays.
std::string MurreSharedRuntimeClusterRaftService::AbortMembershipChange(const std::string& node_id,
                                                                        std::uint64_t raft_id) {
    if (!IsStarted()) return "raft_not_started";
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    if (!IsClusterGroupLeader()) {
        return ForwardMembershipOrchestrationToBaseLeader("orchestrate_abort", node_id, std::string(), raft_id);
    }
    MurreMembershipIntent aborted;
    {
        // Held until the completion is visible and released before the follow-up remove.
        // ExecuteMembershipChange locks the same mutex, and a std::mutex locked twice by one
        // thread would not let it go on.
        std::lock_guard<std::mutex> lock(membership_change_mutex_);
        MurreDurableMembershipIntent row;
        try {
            row = ReadBaseGroupMembershipIntent();
        } catch (const std::exception& e) {
            return "membership_intent_read_failed," + ErrorData(e).RawMessage();
        }
        if (!row.present || !row.active) return "no_membership_change_in_progress";
        // The operator names the change it ends, so that it never ends one it did not look at.
        if (row.intent.node_id != node_id || row.intent.raft_id != raft_id) {
            return MurreMembershipInProgressText(row.intent);
        }
        aborted = row.intent;
        // Command 2 completes an intent where 1 begins it. The generation is kept, so the row can
        // be recognised below.
        aborted.command = 2;
        auto answer = SubmitMembershipIntent(aborted);
        if (!ChangeOk(answer)) return "membership_intent_complete_failed," + answer;
        row = ReadBackMembershipIntent([&](const MurreDurableMembershipIntent& r) {
            return r.present && !r.active && r.intent.generation == aborted.generation;
        });
        // The read-back also returns when its time is up, so the row has to be tested again here.
        if (!row.present || row.active || row.intent.generation != aborted.generation) {
            return "membership_intent_completion_not_visible";
        }
    }
    auto ended = StringUtil::Format("ok,membership_change_aborted,generation=%llu,operation=%s,node_id=%s,raft_id=%llu",
                                    static_cast<unsigned long long>(aborted.generation), aborted.operation, node_id,
                                    static_cast<unsigned long long>(raft_id));
    if (aborted.operation != "add") return ended;
    // The node leaves the desired set again and every group that took it as a learner drops it;
    // an unfinished removal resumes with murre_raft_remove_server.
    auto removed = ExecuteMembershipChange("remove", node_id, std::string(), raft_id);
    // By now the intent has been ended, so a failure here concerns the removal alone and gets an
    // answer of its own.
    if (!ChangeOk(removed)) return "membership_abort_remove_partial," + removed;
    return ended + ",removed=" + removed;
}

// Serves both begin and complete; the command inside the intent tells them apart. If encoding
// throws, the reason comes back as text and nothing is appended.
std::string MurreSharedRuntimeClusterRaftService::SubmitMembershipIntent(const MurreMembershipIntent& intent) {
    std::string entry;
    try {
        entry =
            MurreEncodeReplicatedMembershipIntent(cluster_group_id_, MurreMembershipIntentRequestId(intent), intent);
    } catch (const std::exception& e) {
        // An intent the record rules refuse (no voter left, say) is an answer, not an error.
        return "invalid_membership_intent," + ErrorData(e).RawMessage();
    }
    return AppendReplicatedEntry(entry, 60000);
}

// Turns every outcome into text: the reply's metadata, a described error response, or the message
// of an exception. Callers then decide by looking at that text whether to retry.
std::string MurreSharedRuntimeClusterRaftService::SendGroupMembershipRequest(
    const MurreMultiRaftPeer& peer, const ForwardedGroupMembershipRequestMessage& message, const char* context,
    std::uint64_t timeout_ms) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    const std::string operation = context;
    try {
        return SendToPeer(peer, stream, timeout_ms, [&operation](MurreMessage& reply) -> std::string {
            if (reply.header.type == MessageType::SUCCESS_RESPONSE) {
                auto text = static_cast<SuccessResponse&>(reply).result_metadata;
                // An empty success must still read as "ok", because the callers test for that
                // prefix.
                return text.empty() ? std::string("ok") : text;
            }
            return MurreDescribeErrorResponse(reply, operation);
        });
    } catch (const std::exception& e) {
        // The raw message is kept since the explaining functions search it for marks such as
        // "curl_code" and "Failed to connect".
        return ErrorData(e).RawMessage();
    }
}

std::string MurreSharedRuntimeClusterRaftService::ForwardMembershipOrchestrationToBaseLeader(
    const std::string& action, const std::string& node_id, const std::string& endpoint, std::uint64_t raft_id) {
    std::string last = MurreMakeNotLeaderError(std::string(), std::string());
    // Drops the part up to the first underscore: "orchestrate_remove" becomes "remove", the name
    // the explanation needs to print the call.
    const std::string operation = action.substr(action.find('_') + 1);
    for (int attempt = 0; attempt < membership_timings_.orchestration_attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(membership_timings_.retry_sleep_ms));
        // The leader is looked up in each attempt, so the request follows an election that happens
        // in between.
        auto runtime = LoadRuntime();
        auto leader = runtime ? runtime->LeaderPeerForGroup(cluster_group_id_) : std::nullopt;
        // No leader is known, or this node still counts as leader, as it may just after yielding.
        // The attempt is used up, and the next one sleeps first.
        if (!leader || leader->raft_id == options_.raft_id) continue;
        // The generation goes out as 0, since the leader that runs the change takes it from its
        // own intent row.
        ForwardedGroupMembershipRequestMessage message(options_.node_id, cluster_group_id_, action, node_id, endpoint,
                                                       raft_id, 0, 0, 0);
        // The leader answers once every group has the change, which waits on readiness polls.
        last = SendGroupMembershipRequest(*leader, message, "membership_orchestration", kOrchestratedChangeMs);
        if (ChangeOk(last)) return last;
        auto rejection = MurreExtractRejection(last);
        // Sent again only when leadership was in the way; the leader resumes an active intent of
        // the same change and does not start a second. A broken transport is not retried, because
        // the leader may still be working on the change.
        const bool retry = (rejection.present && rejection.rejection_class == MURRE_REJECT_NOT_LEADER) ||
                           last.find("membership_leader_unavailable") != std::string::npos;
        if (!retry) return MurreExplainCutMembershipForward(last, operation, node_id, endpoint, raft_id);
    }
    // MurreExplainCutMembershipForward recognises running out of attempts by this prefix.
    return MurreExplainCutMembershipForward(
        "membership_orchestration_leader_unavailable," + cluster_group_id_ + ",last=" + last, operation, node_id,
        endpoint, raft_id);
}

// Runs on the base group's leader in phases: settle and begin the intent, fence the base group's
// members, reconcile the groups, complete the intent. Stopping after the begin leaves the row
// active, and the same call then picks up the stored intent and walks the groups again.
std::string MurreSharedRuntimeClusterRaftService::ExecuteMembershipChange(const std::string& operation,
                                                                          const std::string& node_id,
                                                                          const std::string& endpoint,
                                                                          std::uint64_t raft_id) {
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    const char* label = operation == "add"       ? "add_learner"
                        : operation == "promote" ? "promote_server"
                                                 : "remove_server";
    // Every return past the begin phase leaves its timings for the operator to read.
    MurreMembershipRunTimings timings;
    timings.label = label;
    auto phase_start = std::chrono::steady_clock::now();
    // Gives the time since the previous call and restarts the clock, so a call whose result is
    // dropped just cuts off the time spent between two phases.
    auto phase_ms = [&phase_start] {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - phase_start).count();
        phase_start = now;
        return ms;
    };
    // Publishes from the destructor, so each return after arming is covered. It holds references,
    // and therefore sees the values filled in after its construction; timings is declared earlier
    // and so outlives it.
    struct PublishTimings {
        MurreSharedRuntimeClusterRaftService& service;
        MurreMembershipRunTimings& timings;
        bool armed = false;
        ~PublishTimings() {
            if (!armed) return;
            std::lock_guard<std::mutex> lock(service.membership_run_timings_mutex_);
            service.membership_run_timings_ = timings;
        }
    } publish{*this, timings};
    MurreMembershipIntent intent;
    bool begun = false;
    bool was_active = false;
    std::uint64_t applied = 0;
    {
        // Reading the row and beginning the next generation must be one step, or two callers on
        // this node could both plan the same generation. It is released before the long walk over
        // the groups.
        std::lock_guard<std::mutex> lock(membership_change_mutex_);
        // The walk checks the fence against the row, so it starts only once they agree.
        auto row = ReadSettledMembershipIntent();
        bool begin_needed = false;
        if (row.present && row.active) {
            if (!MurreMembershipRowIsChange(row, operation, node_id, endpoint, raft_id)) {
                return MurreMembershipInProgressText(row.intent);
            }
            was_active = true;
            // A resumed change uses the stored intent with its desired set and generation, not a
            // newly planned one.
            intent = row.intent;
        } else {
            std::vector<MurreMultiRaftPeer> committed;
            // The committed peers serve only as the seed of the first intent; with a row present
            // the plan does not look at them.
            if (!row.present) {
                auto membership = runtime->CommittedMembershipForGroup(cluster_group_id_);
                if (membership.has_committed_peers && membership.committed_peers) {
                    committed = membership.committed_peers->peers;
                }
            }
            auto plan = MurrePlanMembershipIntent(row, committed, operation, node_id, endpoint, raft_id);
            if (!plan.refusal.empty()) return plan.refusal;
            intent = std::move(plan.intent);
            begin_needed = plan.begin_needed;
        }
        // The position the base group's members must reach. On a resume the row is already visible
        // here, so the current index covers it.
        applied = runtime->AppliedIndexForGroup(cluster_group_id_);
        if (begin_needed) {
            intent.command = 1;
            auto answer = SubmitMembershipIntent(intent);
            if (!ChangeOk(answer)) return "membership_intent_begin_failed," + answer;
            // Waits for this exact intent and not just for an active row.
            row = ReadBackMembershipIntent([&](const MurreDurableMembershipIntent& r) {
                return r.present && r.active && MurreMembershipIntentIdentityEqual(r.intent, intent);
            });
            // Taken again because the begin entry has moved the index on; the earlier value would
            // let a member pass that has not applied the intent.
            applied = runtime->AppliedIndexForGroup(cluster_group_id_);
            if (!row.present || !row.active || !MurreMembershipIntentIdentityEqual(row.intent, intent)) {
                return "membership_intent_begin_not_visible";
            }
            begun = true;
        }
    }
    timings.generation = intent.generation;
    timings.begin_ms = phase_ms();
    publish.armed = true;
    // False when the plan found the change already done. The row is then inactive, and the
    // reconcile step is told to expect the inactive fence word.
    const bool fence_active = begun || was_active;
    if (fence_active) {
        auto failure = FenceBaseGroupMembersOnIntent(runtime, intent, applied);
        timings.fence_ms = phase_ms();
        // The intent stays active, so repeating the call resumes here and does not begin another
        // generation.
        if (!failure.empty()) return "membership_partial,intent_fence," + failure;
    }
    // A fixed list for the walk, compared again at the end to notice groups that came or went.
    const auto groups = runtime->RegisteredGroupIds();
    std::string results;
    for (const auto& group : groups) {
        // Restarts the clock so that the time between two groups is not charged to the next one.
        phase_ms();
        auto answer = ReconcileGroupMembership(group, intent, fence_active);
        timings.group_ms.emplace_back(group, phase_ms());
        if (!results.empty()) results += ";";
        // The failing group is included too, as in
        // "g1=ok;g2=membership_voter_not_ready,g2,n2,last=...".
        results += group + "=" + answer;
        if (!ChangeOk(answer)) {
            if (fence_active && CompletedMeanwhile(intent)) {
                // Another caller of this very change completed it while this one walked: the
                // groups hold the desired set, so the answer is that of the finished change.
                publish.armed = false;
                // The mutex is free again, so the call can run anew. It finds the row inactive and
                // the change done, and publishes its own timings; those of this run are disarmed,
                // or its destructor would overwrite them afterwards.
                return ExecuteMembershipChange(operation, node_id, endpoint, raft_id);
            }
            return StringUtil::Format("membership_partial,%s,%s,%llu,generation=%llu,results=%s", label, node_id,
                                      static_cast<unsigned long long>(raft_id),
                                      static_cast<unsigned long long>(intent.generation), results);
        }
        // The test pause holds here after its n-th completed group.
        MurreMembershipReconcileGroupCompleted();
    }
    // A group registered during the walk has not been brought to the desired set, so the intent is
    // not completed on the strength of the old list.
    if (runtime->RegisteredGroupIds() != groups) return "membership_partial,registered_group_set_changed";
    phase_ms();
    auto row = ReadBaseGroupMembershipIntent();
    // Nothing is submitted if the row is no longer active, be it because the plan found the change
    // done or because another caller completed it.
    if (row.present && row.active) {
        auto complete = intent;
        complete.command = 2;
        auto answer = SubmitMembershipIntent(complete);
        if (!ChangeOk(answer)) return "membership_intent_complete_failed," + answer;
        row = ReadBackMembershipIntent([&](const MurreDurableMembershipIntent& r) {
            return r.present && !r.active && r.intent.generation == intent.generation;
        });
    }
    timings.complete_ms = phase_ms();
    // The generation is tested as well, so a newer intent in the row does not pass for the
    // completion of this one.
    if (!row.present || row.active || row.intent.generation != intent.generation) {
        return "membership_intent_completion_not_visible";
    }
    return StringUtil::Format("ok,%s,%s,%llu,groups=%llu,generation=%llu,results=%s", label, node_id,
                              static_cast<unsigned long long>(raft_id), static_cast<unsigned long long>(groups.size()),
                              static_cast<unsigned long long>(intent.generation), results);
}

// Polls until the row satisfies shows_it and the fence agrees with it, or until time is up. The
// last row read is returned either way, so callers must test it again themselves.
MurreDurableMembershipIntent MurreSharedRuntimeClusterRaftService::ReadBackMembershipIntent(
    const std::function<bool(const MurreDurableMembershipIntent&)>& shows_it) {
    // An entry committed through another node is applied here a moment after its answer.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(membership_timings_.commit_wait_ms);
    // The lifecycle fence is refreshed just after the row commits; the steps that follow check it, so wait for both.
    auto runtime = LoadRuntime();
    auto fence = runtime ? runtime->MembershipLifecycleFence() : nullptr;
    auto fence_shows = [&](const MurreDurableMembershipIntent& row) {
        // Without a fence the row alone decides.
        if (!fence) return true;
        // With no row the fence is expected to be 0; otherwise it must carry the row's generation
        // and active flag.
        const auto word = row.present ? MurreEncodeMembershipLifecycleFenceWord(row.intent.generation, row.active) : 0;
        return fence->Load() == word;
    };
    for (;;) {
        auto row = ReadBaseGroupMembershipIntent();
        if ((shows_it(row) && fence_shows(row)) || std::chrono::steady_clock::now() >= deadline) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Accepts whatever the row says and so waits for nothing but the fence to agree with it.
MurreDurableMembershipIntent MurreSharedRuntimeClusterRaftService::ReadSettledMembershipIntent() {
    return ReadBackMembershipIntent([](const MurreDurableMembershipIntent&) { return true; });
}

bool MurreSharedRuntimeClusterRaftService::CompletedMeanwhile(const MurreMembershipIntent& intent) {
    auto row = ReadBaseGroupMembershipIntent();
    return row.present && !row.active && MurreMembershipIntentIdentityEqual(row.intent, intent);
}

// Waits until the base group's members have reached the intent. Success is an empty string here,
// not "ok"; anything else is the reason for stopping.
std::string MurreSharedRuntimeClusterRaftService::FenceBaseGroupMembersOnIntent(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const MurreMembershipIntent& intent, std::uint64_t applied) {
    auto membership = runtime->CommittedMembershipForGroup(cluster_group_id_);
    if (!membership.has_committed_peers || !membership.committed_peers || membership.committed_peers->peers.empty()) {
        return "membership_intent_current_membership_unavailable";
    }
    for (const auto& member : membership.committed_peers->peers) {
        // The node to be removed is not waited for, so one that no longer answers can still be
        // taken out.
        if (intent.operation == "remove" && member.node_id == intent.node_id && member.raft_id == intent.raft_id) {
            continue;
        }
        // The local node is checked by its own applied index and not polled over the network.
        if (member.node_id == options_.node_id && member.raft_id == options_.raft_id) {
            if (runtime->AppliedIndexForGroup(cluster_group_id_) < applied) {
                return "membership_intent_local_apply_behind";
            }
            continue;
        }
        auto answer = WaitForRemoteGroupReadiness(cluster_group_id_, member, applied, 0, false, intent.generation,
                                                  "intent_readiness");
        if (!StringUtil::StartsWith(answer, "ok,promotion_ready_group,")) {
            // WaitedNodeAndAnswer reads the node from between "_peer_fence_failed," and ",last=",
            // so the layout of this text has to stay as it is.
            return "membership_intent_peer_fence_failed," + member.node_id + ",last=" + answer;
        }
    }
    return std::string();
}

}  // namespace duckdb
