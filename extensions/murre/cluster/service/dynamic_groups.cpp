/*
 * Brings a catalog group's Raft group into service on this node and answers in text, where a
 * leading "ok" usually means success. A request first tries the published warm admission, then the
 * path for a registered group, and last registers the name through the base group under
 * registration_mutex_. The slower paths share an order: restart, leader, committed marker,
 * membership intent, a mark in dynamic_groups_, voter versions, then the warm admission that lets
 * a later request take the quick way. A single deadline is handed along, though the membership
 * step does not receive it.
 */
#include "extensions/murre/cluster/service/dynamic_groups.hpp"

#include <thread>

#include "common/deadline.hpp"
#include "common/fnv1a.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/scope_binding.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;

// A prefix test, so both "ok" and "ok,<group>" pass. A refusal text must therefore not begin with
// these two letters.
bool StartsOk(const std::string& text) {
    return StringUtil::StartsWith(text, "ok");
}

// Sleeps for the shorter of the step and the time left, so polling loops do not overshoot: a 50 ms
// step with 20 ms left sleeps 20 ms. Past the deadline it returns at once.
void SleepAtMost(std::chrono::milliseconds step, Clock::time_point deadline) {
    auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
}

// Looks for a structured rejection first and then for known phrases, so a rejection of another
// class can still count as retryable by its wording. The phrases must stay in lower case because
// the text is lowered before the search.
bool RetryableFenceError(const std::string& error) {
    auto rejection = MurreExtractRejection(error);
    if (rejection.present && (rejection.rejection_class == MURRE_REJECT_NURAFT_APPEND_FAILED ||
                              rejection.rejection_class == MURRE_REJECT_NOT_LEADER)) {
        return true;
    }
    auto lower = StringUtil::Lower(error);
    for (const char* phrase :
         {"timed out", "raft is not initialized", "raft_group_id is not registered", "listener is not registered"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Writes the lowest four bits into the last position and moves left, so the width is a fixed 16
// digits: 255 gives fourteen zeros and then "ff".
std::string MurreHex64(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 15];
    return out;
}

// Request ids are built from this hash, so it must give the same value in each process and on each
// node. With another function, a retry would no longer carry the id of the first attempt.
std::uint64_t MurreStableHash64(const std::string& text) {
    return qm::fnv1a64(text);
}

// The lock covers just the lookup, so the answer can be outdated as soon as it is returned.
bool MurreSharedRuntimeClusterRaftService::HasDynamicGroup(const std::string& catalog_group) {
    std::lock_guard<std::mutex> lock(dynamic_group_mutex_);
    return dynamic_groups_.count(catalog_group) != 0;
}

void MurreSharedRuntimeClusterRaftService::SetDynamicGroup(const std::string& catalog_group, bool present) {
    std::lock_guard<std::mutex> lock(dynamic_group_mutex_);
    if (present) {
        dynamic_groups_.insert(catalog_group);
    } else {
        dynamic_groups_.erase(catalog_group);
    }
}

std::string MurreSharedRuntimeClusterRaftService::EnsureCatalogGroup(const std::string& catalog_group,
                                                                     std::uint64_t timeout_ms) {
    if (!IsStarted()) return "raft_not_started";
    if (auto refusal = MurreCatalogGroupNameRefusal(catalog_group); !refusal.empty()) return refusal;
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    if (timeout_ms == 0) return "dynamic_group_lifecycle_timeout," + catalog_group;
    const auto deadline = qm::deadline_after_ms(timeout_ms);
    // The fence word is generation * 2 + active.
    if (auto fence = runtime->MembershipLifecycleFence(); fence && (fence->Load() & 1) != 0) {
        // The lowest bit is the active flag: a word of 7 means that a change is active in
        // generation 3. A runtime without a fence passes this check.
        return "membership_change_in_progress,generation=" + std::to_string(fence->Load() >> 1);
    }
    std::string group;
    try {
        group = runtime->CatalogGroupRaftId(catalog_group);
        if (ServeWarmAdmission(runtime, group, deadline)) return "ok," + group;
        if (runtime->HasCatalogGroup(catalog_group)) {
            return AdmitRegisteredCatalogGroup(runtime, catalog_group, group, deadline);
        }
    } catch (const std::exception& e) {
        return "dynamic_group_lookup_failed," + ErrorData(e).RawMessage();
    }
    // Registrations run one at a time, and the lock is held until the group is admitted or
    // refused. Another thread may have registered the same name while this one waited, hence the
    // second lookup, and the wait counts against the deadline tested below.
    std::lock_guard<std::mutex> registration(registration_mutex_);
    try {
        if (runtime->HasCatalogGroup(catalog_group)) {
            return AdmitRegisteredCatalogGroup(runtime, catalog_group, group, deadline);
        }
    } catch (const std::exception& e) {
        return "dynamic_group_lookup_failed," + ErrorData(e).RawMessage();
    }
    // Derived from the name alone, so a repeated registration carries the same id whether it is
    // appended here or forwarded to the leader.
    const auto request_id = "dynamic_group_register:" + MurreHex64(MurreStableHash64(catalog_group));
    if (Clock::now() >= deadline) return "dynamic_group_lifecycle_timeout," + catalog_group;
    const auto left = qm::remaining_ms_at_least_one(deadline);
    std::string registered;
    if (IsClusterGroupLeader()) {
        registered = AppendReplicatedEntry(
            MurreEncodeReplicatedDynamicGroupRegister(cluster_group_id_, request_id, catalog_group), left);
    } else {
        registered = ForwardTypedMutationToLeader("__murre_dynamic_groups", "system", "dynamic_group_register", 19,
                                                  request_id, catalog_group, cluster_group_id_, "", left);
    }
    if (!StartsOk(registered)) return registered;
    try {
        if (auto t = RestartCatalogGroupForAdmission(runtime, catalog_group, deadline); !StartsOk(t)) return t;
        if (auto t = CommitDynamicGroupReadyMarker(runtime, catalog_group, group, deadline); !StartsOk(t)) return t;
        if (auto t = ApplyMembershipIntentToDynamicGroup(group, runtime); !StartsOk(t)) return t;
        // Marked only after the marker and membership steps. If one of them fails, the group stays
        // unmarked, and a later call that finds it registered runs both again.
        SetDynamicGroup(catalog_group, true);
        // Comes after the membership step so that the committed voters read here can include the
        // changes it made.
        abi_registry_->RefreshGroupAbiMembers(runtime.get(), group);
        if (auto t = PublishDynamicGroupWarmAdmission(runtime, catalog_group, group, deadline); !StartsOk(t)) {
            return t;
        }
        return "ok," + group;
    } catch (const std::exception& e) {
        return "dynamic_group_local_create_failed," + ErrorData(e).RawMessage();
    } catch (...) {
        return "dynamic_group_local_create_failed,unknown";
    }
}

// An admitted group found from its published warm fence and one local read on the base group,
// without a write or the base leader; false falls back to the lookup path.
bool MurreSharedRuntimeClusterRaftService::ServeWarmAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                              const std::string& group, Clock::time_point deadline) {
    const auto warm = runtime->PublishedCatalogGroupWarmAdmission(group);
    if (warm.lifecycle_state != 1 || warm.generation == 0 || warm.epoch == 0 || Clock::now() >= deadline) {
        return false;
    }
    // A quiesced base group is polled for at most 100 ms before falling back, while an unknown
    // leader or an invalidated lease may use the whole deadline. With 10 s to go, these limits are
    // 100 ms and 10 s.
    const auto probe_deadline = std::min(Clock::now() + std::chrono::milliseconds(100), deadline);
    MurreReadServeResult read;
    for (;;) {
        read = runtime->TryServeWarmAdmissionReadForGroup(cluster_group_id_);
        const char* label = read.label ? read.label : "";
        Clock::time_point retry_until;
        if (StringUtil::CIEquals(label, "warm-admission-quiesced")) {
            retry_until = probe_deadline;
        } else if (StringUtil::CIEquals(label, "warm-admission-leader-unknown") ||
                   StringUtil::CIEquals(label, "warm-admission-leader-lease-invalidated")) {
            retry_until = deadline;
        } else {
            break;
        }
        if (Clock::now() >= retry_until) return false;
        SleepAtMost(std::chrono::milliseconds(5), retry_until);
    }
    // The local read must reach the index of the residency change behind the fence, or it could
    // miss that change. For a fence at 40, a read at 39 is refused and one at 40 will do.
    if (read.disposition != 1 || !read.lease_served || read.read_index == 0 ||
        read.read_index < warm.residency_mutation_index) {
        return false;
    }
    const bool fenced =
        read.credential_generation != 0
            ? runtime->RevalidateFollowerReadLeaseForGroup(cluster_group_id_, MurreMultiRaftGroupRuntime::TokenOf(read))
            : runtime->FenceFollowerReadLeaseReadAcknowledgementForGroup(cluster_group_id_);
    // The mutation index must be equal and not merely high enough, since a later residency change
    // makes the fence stale. The activity note stands last in the chain, so it is made only when
    // the other checks have passed.
    if (!fenced || Clock::now() >= deadline ||
        runtime->ResidencyMutationIndexForGroup(cluster_group_id_) != warm.residency_mutation_index ||
        !runtime->NoteWarmAdmissionActivityForGroup(group)) {
        return false;
    }
    // Compares the fence again after the checks, because it may have changed meanwhile. A new
    // leader is acceptable, but a different generation, index or epoch is not. While no leader is
    // known, as with the default of -1, it polls until the deadline.
    for (;;) {
        const auto now = runtime->PublishedCatalogGroupWarmAdmission(group);
        if (now.lifecycle_state != 1 || now.generation != warm.generation ||
            now.residency_mutation_index != warm.residency_mutation_index || now.epoch != warm.epoch) {
            return false;
        }
        if (now.leader_id > 0) return true;
        if (Clock::now() >= deadline) return false;
        SleepAtMost(std::chrono::milliseconds(5), deadline);
    }
}

// Must not lock registration_mutex_ itself, because EnsureCatalogGroup can call it with that mutex
// held.
std::string MurreSharedRuntimeClusterRaftService::AdmitRegisteredCatalogGroup(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& catalog_group, const std::string& group,
    Clock::time_point deadline) {
    try {
        if (auto t = RestartCatalogGroupForAdmission(runtime, catalog_group, deadline); !StartsOk(t)) return t;
        if (HasDynamicGroup(catalog_group)) {
            if (auto t = WaitForDynamicGroupLeader(runtime, catalog_group, group, deadline); !StartsOk(t)) {
                // Removing the mark makes the next call commit the marker and apply the membership
                // intent again, rather than trust a group that found no leader in time.
                SetDynamicGroup(catalog_group, false);
                return t;
            }
        } else {
            if (auto t = CommitDynamicGroupReadyMarker(runtime, catalog_group, group, deadline); !StartsOk(t)) {
                return t;
            }
            if (auto t = ApplyMembershipIntentToDynamicGroup(group, runtime); !StartsOk(t)) return t;
            SetDynamicGroup(catalog_group, true);
        }
        abi_registry_->RefreshGroupAbiMembers(runtime.get(), group);
        if (auto t = PublishDynamicGroupWarmAdmission(runtime, catalog_group, group, deadline); !StartsOk(t)) {
            return t;
        }
        return "ok," + group;
    } catch (const std::exception& e) {
        return "dynamic_group_lookup_failed," + ErrorData(e).RawMessage();
    }
}

std::string MurreSharedRuntimeClusterRaftService::WaitForDynamicGroupLeader(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& catalog_group, const std::string& group,
    Clock::time_point deadline) {
    // Ids of 0 and below mean no leader. The leader is tested before the clock, so a known leader
    // succeeds even when the deadline has passed.
    while (runtime->LeaderIdForGroup(group) <= 0) {
        if (Clock::now() >= deadline) return "dynamic_group_lifecycle_timeout," + catalog_group;
        SleepAtMost(std::chrono::milliseconds(50), deadline);
    }
    return "ok";
}

// Shows that the group can commit by submitting a read barrier entry to it, with up to ten
// attempts within the deadline. Failures that may pass are retried, and others return with the
// last error in the text.
std::string MurreSharedRuntimeClusterRaftService::CommitDynamicGroupReadyMarker(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& catalog_group, const std::string& group,
    Clock::time_point deadline) {
    if (auto t = WaitForDynamicGroupLeader(runtime, catalog_group, group, deadline); !StartsOk(t)) return t;
    if (MurreConsumeDynamicFenceStopForTesting()) runtime->StopGroupForTesting(group);
    // The same id serves all attempts. If an earlier one was committed but its answer was lost,
    // the next can come back as duplicate_request, which counts as success.
    const auto request_id = "__murre_dynamic_group_ready:" + MurreHex64(MurreStableHash64(group + "|" + catalog_group));
    const auto entry = MurreEncodeReplicatedReadBarrier(group, "__murre_dynamic_groups", "system",
                                                        "__murre_dynamic_group_ready", request_id, catalog_group);
    std::string last_error = "not_attempted";
    for (int attempt = 0; attempt < 10 && Clock::now() < deadline; ++attempt) {
        // The cap keeps one stuck attempt from using up the whole deadline: with 10 s left it
        // waits 1500 ms, with 400 ms left about 400.
        const auto wait = std::min<std::uint64_t>(qm::remaining_ms_at_least_one(deadline), 1500);
        auto result = runtime->SubmitReplicatedEntryToGroup(group, entry, wait);
        if (result.code == MurreMultiRaftProposalCode::accepted ||
            result.code == MurreMultiRaftProposalCode::duplicate_request) {
            return "ok";
        }
        last_error = MurreMultiRaftProposalCodeName(result.code);
        if (!result.reason.empty()) last_error += "," + result.reason;
        if (result.applied_index != 0) last_error += ",applied_index=" + std::to_string(result.applied_index);
        if (result.code == MurreMultiRaftProposalCode::group_stopped) {
            const auto disposition = runtime->StopDispositionForGroup(group);
            // The group is running again, so the entry is resubmitted without a pause. This still
            // uses up one of the ten attempts.
            if (disposition == 0) continue;
            const auto failed = "dynamic_group_commit_fence_failed," + group + "," + last_error;
            if (disposition != 1) return failed;
            // Stopped but restartable: the group comes back through its durable residency.
            const auto residency = runtime->CatalogGroupResidency(catalog_group);
            if (!residency.registered || !residency.desired_resident) {
                return failed + ",restart_failed,durable residency is not resident";
            }
            // The stored row is passed back as the target, so the restart asks for no change of
            // residency. A "not ready" answer is tolerated because the leader wait below covers
            // it.
            const auto converged = runtime->ConvergeCatalogGroupResidency(catalog_group, residency, {}, deadline, {});
            if (!StartsOk(converged) && !StringUtil::StartsWith(converged, "dynamic_group_not_ready")) {
                return failed + ",restart_failed," + converged;
            }
            if (auto t = WaitForDynamicGroupLeader(runtime, catalog_group, group, deadline); !StartsOk(t)) return t;
            continue;
        }
        if (result.code == MurreMultiRaftProposalCode::group_not_found || RetryableFenceError(result.reason)) {
            SleepAtMost(std::chrono::milliseconds(150), deadline);
            continue;
        }
        return "dynamic_group_commit_fence_failed," + group + "," + last_error;
    }
    if (Clock::now() >= deadline) return "dynamic_group_lifecycle_timeout," + catalog_group;
    return "dynamic_group_commit_fence_timeout," + group + "," + last_error;
}

std::string MurreSharedRuntimeClusterRaftService::ApplyMembershipIntentToDynamicGroup(
    const std::string& group, const std::shared_ptr<MurreClusterRuntime>&) {
    auto row = ReadSettledMembershipIntent();
    // No recorded intent means there is nothing to reconcile, which is a success.
    if (!row.present) return "ok";
    auto answer = ReconcileGroupMembership(group, row.intent, row.active);
    if (StringUtil::StartsWith(answer, "ok")) return answer;
    return "dynamic_group_membership_partial," + group + ",last=" + answer;
}

// Here an empty string means admitted and any text is the refusal, unlike the "ok" answers of the
// other methods, so the result must not be given to StartsOk.
std::string MurreSharedRuntimeClusterRaftService::EnsureGroupAdmitted(const std::string& group, bool restart) {
    if (group.empty()) return "target_group_required";
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    // The base group is handled apart: it needs no catalog binding or warm fence, just a running
    // runtime.
    if (IsClusterGroup(group)) {
        if (runtime->PublishedGroupLifecycleState(group) == 1) return "";
        std::string error;
        if (runtime->RestartGroupIfNeeded(group, error)) return "";
        return "failed to restart stopped group: " + error;
    }
    auto warm = runtime->PublishedCatalogGroupWarmAdmission(group);
    // A leader is required at once because this shortcut does not wait. The index comparison
    // rejects a fence published before the latest residency change.
    if (warm.lifecycle_state == 1 && warm.leader_id > 0 && warm.generation != 0 && warm.epoch != 0 &&
        runtime->ResidencyMutationIndexForGroup(cluster_group_id_) == warm.residency_mutation_index) {
        return "";
    }
    auto catalog_group = runtime->CatalogGroupForRaftId(group);
    if (catalog_group.empty()) {
        auto reason = runtime->DynamicGroupReconcileRefusalReason(group);
        return reason.empty() ? "catalog_group_binding_missing," + group : reason;
    }
    const auto deadline = qm::deadline_after_ms(10000);
    // This branch restarts the group but neither registers it nor commits a marker.
    if (restart) {
        auto text = RestartCatalogGroupForAdmission(runtime, catalog_group, deadline);
        return StartsOk(text) ? std::string() : text;
    }
    auto text = EnsureCatalogGroup(catalog_group, qm::remaining_ms_at_least_one(deadline));
    if (StringUtil::StartsWith(text, "ok,")) {
        // Drops the three characters of "ok," and compares the rest, so that "ok,g7" satisfies a
        // request for g7 alone. A different id means that the name maps to another group than the
        // one asked for.
        return text.substr(3) == group ? std::string() : "catalog_group_binding_mismatch," + group;
    }
    return text;
}

}  // namespace duckdb
