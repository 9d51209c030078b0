// Holds, failure counters, switches and inspections of a serving node. Each hands its arguments
// to the owner of the state and answers with the owner's text or one of its own.
#include <algorithm>
#include <chrono>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/probes/cluster/physical_catalog_probe.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/knobs/knob_call.hpp"
#include "extensions/murre/raft/log/log_engine_core.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb::murre {
namespace {

// Six seconds, inclusive. Used by PreCommitHold, InternalTableInitHold and CommitDelay, whose
// messages repeat the number and must change with it.
constexpr std::uint64_t kMaxHoldMs = 6000;

// The owners are looked up again on each call and not kept, so a body works with the ones current
// at that moment.
const MurreKnobOwners& Owners() {
    return MurreCurrentKnobOwners();
}

// Replicated apply.

std::string ApplyHold(KnobCall& c) {
    // No ceiling is applied here, unlike in PreCommitHold: the duration goes to the hook as given,
    // and the hook words the answer.
    return MurreSetTargetGroupApplyHoldForTesting(c.Text(0), c.U64(1));
}
std::string ApplyHoldStatus(KnobCall&) {
    return MurreTargetGroupApplyHoldStatusForTesting();
}
std::string PreCommitHold(KnobCall& c) {
    // Checked before the hook is called, so a refused value leaves the current hold as it was:
    // 6000 passes, 6001 raises.
    if (c.U64(1) > kMaxHoldMs) throw InvalidInputException("target-group pre-commit hold must be <= 6000ms");
    return MurreSetTargetGroupPreCommitHoldForTesting(c.Text(0), c.U64(1));
}
std::string PreCommitHoldStatus(KnobCall&) {
    return MurreTargetGroupPreCommitHoldStatusForTesting();
}
std::string InternalTableInitHold(KnobCall& c) {
    // The same limit as for the pre-commit hold, again tested before anything changes.
    if (c.U64(1) > kMaxHoldMs) {
        throw InvalidInputException("replicated internal-table initialization hold must be <= 6000ms");
    }
    return MurreSetReplicatedInternalTableInitHoldForTesting(c.Text(0), c.U64(1));
}
std::string InternalTableInitHoldStatus(KnobCall&) {
    return MurreReplicatedInternalTableInitHoldStatusForTesting();
}
std::string CommitDelay(KnobCall& c) {
    const auto delay = c.U64(0);
    if (delay > kMaxHoldMs) throw InvalidInputException("replicated apply commit delay must be <= 6000ms");
    MurreSetReplicatedApplyCommitDelayForTesting(delay);
    // The text repeats the accepted argument; whether a delay is in progress is asked separately
    // through CommitDelayActive.
    return StringUtil::Format("apply_commit_delay_ms=%s", KnobU64(delay));
}
std::string CommitDelayActive(KnobCall&) {
    return MurreReplicatedApplyCommitDelayActiveForTesting() ? "active=true" : "active=false";
}
std::string ApplyFailures(KnobCall& c) {
    MurreSetReplicatedApplyFailuresForTesting(c.U64(0));
    // Echoes the count that was requested, not how many failures are still left to happen.
    return StringUtil::Format("apply_failures=%s", KnobU64(c.U64(0)));
}
std::string EpochSkew(KnobCall& c) {
    MurreSetMultiRaftEpochSkewForTesting(c.U64(0));
    return "epoch_skew=" + KnobU64(c.U64(0));
}

// Group runtime.

std::string HibernationHold(KnobCall& c) {
    // This pattern recurs below: KnobOwner picks the callable out of the owners, and the second
    // pair of parentheses runs it with the knob's arguments.
    return KnobOwner(c, Owners().set_hibernation_hold)(c.Text(0), c.U64(1));
}
std::string HibernationHoldStatus(KnobCall& c) {
    return KnobOwner(c, Owners().hibernation_hold_status)();
}
std::string RuntimeMutexHold(KnobCall& c) {
    auto activation = KnobActivation();
    // A missing runtime is an ordinary answer here, where PreferredLeaderHold raises for it.
    if (!activation) return "runtime-not-active";
    return activation->HoldGroupRuntimeMutex(c.Text(0), c.U64(1));
}
std::string RuntimeMutexHoldStatus(KnobCall& c) {
    // The status comes from the owners and not from an activation, so this body does not test for
    // a running runtime as the hold itself does.
    return KnobOwner(c, Owners().runtime_mutex_hold_status)();
}
std::string ResidencyProposalHold(KnobCall& c) {
    const auto prefix = c.Text(0);
    // The setter gets the prefix even when it is empty. The answer then reads "off", and "armed"
    // for other text.
    KnobOwner(c, Owners().set_residency_proposal_hold)(prefix);
    return prefix.empty() ? "residency_proposal_hold=off" : "residency_proposal_hold=armed";
}
std::string FenceStops(KnobCall& c) {
    // The setter hands back the value it replaced, so a caller can see what was in force before
    // and put it back.
    const auto previous = KnobOwner(c, Owners().set_fence_stops)(c.U64(0));
    return StringUtil::Format("fence_stops=%s,previous=%s", KnobU64(c.U64(0)), KnobU64(previous));
}
std::string FlushFailures(KnobCall& c) {
    const auto group = c.Text(0);
    // The owner's setter is fetched before the group is resolved, so if that lookup raises, its
    // error comes ahead of the one for an inactive group.
    auto& set = KnobOwner(c, Owners().set_proposal_worker_flush_failures);
    auto activation = KnobActivation();
    const auto id = activation ? ResolveKnobGroup(*activation, group) : std::string();
    // An absent runtime and an unknown group both end in an empty id and share this error, which
    // shows the name the caller gave.
    if (id.empty()) throw InvalidInputException("catalog group '%s' is not active", group);
    // The failures are recorded under the resolved id, not under the catalog group name that came
    // in.
    const auto previous = set(id, c.U64(1));
    return StringUtil::Format("proposal_worker_flush_failures=%s,previous=%s", KnobU64(c.U64(1)), KnobU64(previous));
}
std::string StartTeardownFailures(KnobCall& c) {
    // Both setters are fetched before either is run. If the second lookup raised after the first
    // setter had run, only one of the two counters would have changed.
    auto& start = KnobOwner(c, Owners().set_proposal_worker_start_failures);
    auto& teardown = KnobOwner(c, Owners().set_resident_teardown_failures);
    const auto previous_start = start(c.U64(0));
    const auto previous_teardown = teardown(c.U64(1));
    return StringUtil::Format("group_start_failures=%s,teardown_failures=%s,previous_start=%s,previous_teardown=%s",
                              KnobU64(c.U64(0)), KnobU64(c.U64(1)), KnobU64(previous_start),
                              KnobU64(previous_teardown));
}
std::string MalformedCommits(KnobCall& c) {
    // This setter's result is not used, so the answer has no previous value, unlike FenceStops.
    KnobOwner(c, Owners().set_malformed_committed_entries)(c.U64(0));
    return StringUtil::Format("malformed_committed_entries=%s", KnobU64(c.U64(0)));
}
std::string WarmAdmissionUnknown(KnobCall& c) {
    // Returns the earlier flag along with the new one, so a test can restore it afterwards.
    const bool previous = KnobOwner(c, Owners().set_warm_admission_leader_unknown)(c.Bool(0));
    return StringUtil::Format("forced_unknown=%s,previous=%s", KnobBool(c.Bool(0)), KnobBool(previous));
}
std::string WarmAdmissionStatus(KnobCall& c) {
    // Reads the number of observations and changes no setting; the flag itself is switched by
    // WarmAdmissionUnknown.
    return StringUtil::Format("observations=%s",
                              KnobU64(KnobOwner(c, Owners().warm_admission_leader_unknown_observations)()));
}
std::string RevocationAckDrop(KnobCall& c) {
    const bool previous = KnobOwner(c, Owners().set_revocation_ack_drop)(c.Bool(0));
    return StringUtil::Format("drop=%s,previous=%s", KnobBool(c.Bool(0)), KnobBool(previous));
}
std::string PeerFreshnessDelta(KnobCall& c) {
    // The delta is read as a signed number, so it can move the value either way.
    return KnobOwner(c, Owners().set_peer_freshness_delta)(c.I64(0), c.Bool(1));
}
bool RuntimeRegistered(KnobCall& c) {
    return KnobOwner(c, Owners().runtime_registered)(c.Text(0));
}

// The activation's read leases, leadership and preferred leaders.

std::string SafeWindow(KnobCall& c) {
    const auto target = c.U64(1), minimum = c.U64(2), hold = c.U64(3);
    auto activation = KnobActivation();
    // Without a runtime the call is skipped and the answer is armed=false, not an error.
    const bool armed = activation && activation->ArmFollowerReadLeaseSafeWindow(c.Text(0), target, minimum, hold);
    // The shown hold is capped at 1000000 while the activation was given the full argument:
    // 2500000 is passed on as it is and printed as 1000000.
    return StringUtil::Format("armed=%s,target=%s,minimum=%s,hold_micros=%s", KnobBool(armed), KnobU64(target),
                              KnobU64(minimum), KnobU64(std::min<std::uint64_t>(hold, 1000000)));
}
std::string ReadLeaseProof(KnobCall& c) {
    const auto group = c.Text(0);
    auto activation = KnobActivation();
    // An empty group is refused before the activation is asked, and shares one error with a
    // missing runtime.
    if (!activation || group.empty()) {
        throw InvalidInputException("cannot inspect read-lease proof for group '%s'", group);
    }
    // Leader, term and freshness are taken from one returned proof. Asking three times could mix
    // values from different moments.
    const auto proof = activation->ReadLeaseProof(group);
    return StringUtil::Format("leader=%s,term=%s,fresh=%s", KnobBool(proof.leader), KnobU64(proof.term),
                              KnobBool(proof.fresh));
}
std::string LeaderResponseFence(KnobCall& c) {
    const auto group = c.Text(0);
    // The clock starts before the activation is fetched, so that step counts in the elapsed time
    // too. Without a runtime the answer is fenced=false.
    const auto start = std::chrono::steady_clock::now();
    auto activation = KnobActivation();
    const bool fenced = activation && activation->FenceLeaderResponse(group);
    // The cast drops fractions, so a fence that took 1.9 ms is reported as 1.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return StringUtil::Format("fenced=%s,elapsed_ms=%s", KnobBool(fenced), KnobU64(elapsed));
}
std::string LeadershipYield(KnobCall& c) {
    const auto group = c.Text(0);
    auto activation = KnobActivation();
    // The order of the tests matters: the yield is tried only with a runtime and a named group. A
    // yield that returns false raises the same error as the other two cases.
    if (!activation || group.empty() || !activation->YieldLeadership(group)) {
        throw InvalidInputException("cannot yield leadership for group '%s'", group);
    }
    return "ok," + group;
}
std::string PreferredLeaderHold(KnobCall& c) {
    auto activation = KnobActivation();
    // The activation is dereferenced on the next line, so its absence must raise here.
    if (!activation) throw InvalidInputException("multi-group runtime is not active");
    return activation->SetPreferredLeaderConvergenceHold(c.Text(0), c.Bool(1));
}

// Catalog groups and physical catalogs.

std::string ReactivationHold(KnobCall& c) {
    return KnobOwner(c, Owners().set_reactivation_hold)(c.Text(0), c.U64(1));
}
std::string ReactivationHoldStatus(KnobCall& c) {
    return KnobOwner(c, Owners().reactivation_hold_status)();
}
std::string ReadyHold(KnobCall& c) {
    return KnobOwner(c, Owners().set_ready_hold)(c.Text(0), c.U64(1));
}
std::string ReadyHoldStatus(KnobCall& c) {
    return KnobOwner(c, Owners().ready_hold_status)();
}
std::string ActivationFailures(KnobCall& c) {
    // The count goes straight to a hook, with no owner or activation involved, and the hook
    // returns the value it replaced.
    const auto previous = MurreSetDynamicGroupActivationFailuresForTesting(c.U64(0));
    return StringUtil::Format("dynamic_group_activation_failures=%s,previous=%s", KnobU64(c.U64(0)), KnobU64(previous));
}
// Gives a plain bool, so it has to be installed with RegisterBoolKnob, as RuntimeRegistered is.
bool LifecycleIsolation(KnobCall& c) {
    return MurreProbePhysicalCatalogLifecycleIsolationForTesting(c.Database(), c.Text(0));
}

// Snapshots and the node's server.

std::string MaterializationHold(KnobCall& c) {
    // The hook decides the answer's wording and any limit on the duration; none is applied here.
    return MurreSetGroupSnapshotMaterializationHoldForTesting(c.Text(0), c.U64(1));
}
std::string MaterializationStatus(KnobCall&) {
    return MurreGroupSnapshotMaterializationStatusForTesting();
}
std::string DRAttemptHold(KnobCall& c) {
    return MurreSetSnapshotDRScheduleAttemptHoldForTesting(c.Text(0), c.U64(1));
}
std::string DRAttemptHoldStatus(KnobCall&) {
    return MurreSnapshotDRScheduleAttemptHoldStatusForTesting();
}
std::string DRStartFailures(KnobCall& c) {
    const auto previous = MurreSetSnapshotDRScheduleStartFailuresForTesting(c.U64(0));
    return StringUtil::Format("snapshot_dr_start_failures=%s,previous=%s", KnobU64(c.U64(0)), KnobU64(previous));
}
std::string BootFloor(KnobCall& c) {
    // The owner gets the calling database together with the file system of the call's own context.
    return KnobOwner(c, Owners().seeded_boot_floor)(c.Database(), FileSystem::GetFileSystem(c.context), c.Text(0));
}
std::string ReadPostSnapshotHold(KnobCall& c) {
    const auto previous = MurreSetReadPostSnapshotHoldForTesting(c.U64(0));
    // The shown value is capped at 1000 but the hook received the full argument, so 5000 is
    // reported as armed=1000.
    return StringUtil::Format("previous=%s,armed=%s", KnobU64(previous),
                              KnobU64(std::min<std::uint64_t>(c.U64(0), 1000)));
}
std::string ReadPostSnapshotHoldStatus(KnobCall&) {
    return MurreReadPostSnapshotHoldActiveForTesting() ? "holding=true" : "holding=false";
}
std::string QuarantinePersistFailures(KnobCall& c) {
    // Unlike the hooks around it, this one sits with the log engine in the multiraft namespace.
    multiraft::SetQuarantinePersistFailuresForTesting(c.U64(0));
    return StringUtil::Format("quarantine_persist_failures=%s", KnobU64(c.U64(0)));
}
std::string RejectionPresent(KnobCall& c) {
    const auto rejection = MurreExtractRejection(c.Text(0));
    // Text without a rejection envelope parses to an absent rejection. It raises here, so the
    // formatter below only gets a rejection that was found.
    if (!rejection.present) {
        throw InvalidInputException("murre rejection presentation probe requires a canonical rejection envelope");
    }
    return MurreFormatRejectionMessage(rejection);
}

}  // namespace

// Ties each body above to the name callers use. A body with no line here can't be reached, since
// all of them are local to this file.
void InstallHoldKnobs() {
    RegisterTextKnob("murre_target_group_apply_hold_probe", ApplyHold);
    RegisterTextKnob("murre_target_group_apply_hold_status", ApplyHoldStatus);
    RegisterTextKnob("murre_target_group_precommit_hold_probe", PreCommitHold);
    RegisterTextKnob("murre_target_group_precommit_hold_status", PreCommitHoldStatus);
    RegisterTextKnob("murre_replicated_internal_table_init_hold_probe", InternalTableInitHold);
    RegisterTextKnob("murre_replicated_internal_table_init_hold_status", InternalTableInitHoldStatus);
    RegisterTextKnob("murre_replicated_apply_commit_delay_probe", CommitDelay);
    RegisterTextKnob("murre_replicated_apply_commit_delay_active_probe", CommitDelayActive);
    RegisterTextKnob("murre_multiraft_apply_failure_probe", ApplyFailures);
    RegisterTextKnob("murre_multiraft_epoch_skew_probe", EpochSkew);

    // The blank lines split the list into the same sections as the bodies above, so a new knob
    // belongs at the matching place in both.
    RegisterTextKnob("murre_group_hibernation_hold_probe", HibernationHold);
    RegisterTextKnob("murre_group_hibernation_hold_status", HibernationHoldStatus);
    RegisterTextKnob("murre_group_runtime_mutex_hold_probe", RuntimeMutexHold);
    RegisterTextKnob("murre_group_runtime_mutex_hold_status", RuntimeMutexHoldStatus);
    RegisterTextKnob("murre_dynamic_group_residency_proposal_hold_probe", ResidencyProposalHold);
    RegisterTextKnob("murre_multiraft_fence_stop_probe", FenceStops);
    RegisterTextKnob("murre_proposal_worker_flush_failure_probe", FlushFailures);
    RegisterTextKnob("murre_group_start_teardown_failure_probe", StartTeardownFailures);
    RegisterTextKnob("murre_multiraft_malformed_commit_probe", MalformedCommits);
    RegisterTextKnob("murre_warm_admission_leader_unknown_probe", WarmAdmissionUnknown);
    RegisterTextKnob("murre_warm_admission_leader_unknown_status", WarmAdmissionStatus);
    RegisterTextKnob("murre_follower_read_lease_revocation_ack_drop_probe", RevocationAckDrop);
    RegisterTextKnob("murre_read_lease_peer_freshness_delta_probe", PeerFreshnessDelta);
    // The registration must fit the body's return type: bool bodies go through this call, string
    // bodies through RegisterTextKnob.
    RegisterBoolKnob("murre_group_runtime_registered_probe", RuntimeRegistered);

    RegisterTextKnob("murre_follower_read_safe_window_probe", SafeWindow);
    RegisterTextKnob("murre_read_lease_proof_probe", ReadLeaseProof);
    RegisterTextKnob("murre_leader_response_fence_probe", LeaderResponseFence);
    RegisterTextKnob("murre_group_leadership_yield_probe", LeadershipYield);
    RegisterTextKnob("murre_preferred_leader_convergence_hold_probe", PreferredLeaderHold);

    RegisterTextKnob("murre_catalog_group_reactivation_hold_probe", ReactivationHold);
    RegisterTextKnob("murre_catalog_group_reactivation_hold_status", ReactivationHoldStatus);
    RegisterTextKnob("murre_catalog_group_ready_hold_probe", ReadyHold);
    RegisterTextKnob("murre_catalog_group_ready_hold_status", ReadyHoldStatus);
    RegisterTextKnob("murre_dynamic_group_activation_fail_probe", ActivationFailures);
    RegisterBoolKnob("murre_physical_catalog_lifecycle_isolation_probe", LifecycleIsolation);

    // A hold and its status are registered separately, so the status can be polled from another
    // connection while a hold is in effect.
    RegisterTextKnob("murre_group_snapshot_materialization_hold_probe", MaterializationHold);
    RegisterTextKnob("murre_group_snapshot_materialization_status", MaterializationStatus);
    RegisterTextKnob("murre_snapshot_dr_schedule_attempt_hold_probe", DRAttemptHold);
    RegisterTextKnob("murre_snapshot_dr_schedule_attempt_hold_status", DRAttemptHoldStatus);
    RegisterTextKnob("murre_snapshot_dr_schedule_start_failure_probe", DRStartFailures);
    RegisterTextKnob("murre_nuraft_seeded_boot_floor_probe", BootFloor);
    RegisterTextKnob("murre_read_post_snapshot_hold_probe", ReadPostSnapshotHold);
    RegisterTextKnob("murre_read_post_snapshot_hold_status", ReadPostSnapshotHoldStatus);
    RegisterTextKnob("murre_multiraft_quarantine_persist_fail_probe", QuarantinePersistFailures);
    RegisterTextKnob("murre_rejection_present_probe", RejectionPresent);
}

}  // namespace duckdb::murre
