/*
 * Brings a catalog group into residence while keeping the number of resident groups under a
 * ceiling. A restart reads the residency record and hands the runtime two callbacks: one makes
 * room by evicting idle groups and then proposes the residency intent, the other writes a read
 * fence through the cluster group. Intents and fences are appended locally when this node leads
 * the cluster group and forwarded to its leader otherwise; a forwarded one is followed by a wait
 * until this node has applied it. Results are strings that begin with ok on success, and one
 * absolute deadline is passed down the whole chain.
 */
#include "extensions/murre/cluster/service/residency_admission.hpp"

#include <limits>
#include <thread>

#include "common/deadline.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/scope_binding.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kResidencyPoll = std::chrono::milliseconds(25);
// No generation can follow this one: adding one would wrap to zero, so callers refuse before they
// increment.
constexpr std::uint64_t kNoMoreGenerations = std::numeric_limits<std::uint64_t>::max();

// A prefix test: a bare "ok" and "ok,applied_index=7" both count as success.
bool ResidencyOk(const std::string& text) {
    return StringUtil::StartsWith(text, "ok");
}

bool ResidencyDeadlinePassed(Clock::time_point deadline) {
    return Clock::now() >= deadline;
}

// Sleeps for the poll interval or the time left, whichever is shorter. With 10 ms to go it asks
// for 10 ms and not 25, so a polling loop does not add a whole interval to its deadline.
void PollSleep(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kResidencyPoll, deadline - now));
}

std::string ResidencyTimeout(const std::string& catalog_group) {
    return "dynamic_group_lifecycle_timeout," + catalog_group;
}

std::string ResidentFlag(bool resident) {
    return resident ? "1" : "0";
}

// The outcome of the write is not known: the caller must treat it as a time-out.
bool ResidencyUndetermined(const std::string& result) {
    // A text that is no rejection counts as determined, and so does a rejection outside the two
    // cases below. Such results go back to the caller as they are instead of becoming a time-out.
    const auto r = MurreExtractRejection(result);
    if (!r.present) return false;
    const auto reason = MurreFindRejectionDetail(r, "reason");
    if (r.rejection_class == MURRE_REJECT_FORWARD_TRANSPORT_FAILED)
        return reason.find("curl_code=28") != std::string::npos;
    if (r.rejection_class == MURRE_REJECT_PROPOSAL_NOT_APPLIED)
        return reason == "proposal_timeout" && MurreFindRejectionDetail(r, "outcome") == "unknown";
    return false;
}

MurreClusterCatalogGroupResidency ResidencyTarget(bool resident, std::uint64_t generation) {
    MurreClusterCatalogGroupResidency t;
    t.registered = true;
    t.desired_resident = resident;
    t.residency_generation = generation;
    return t;
}

}  // namespace

// The id depends on its arguments alone, so repeating an intent repeats its id. The refusal count
// is included so that a new try after a ceiling refusal gets an id of its own. Generation 4,
// resident, ceiling 8 and one refusal end the id in ":4:1:8:1".
std::string MurreResidencyIntentRequestId(const std::string& cg, std::uint64_t generation, bool resident,
                                          std::uint64_t ceiling, std::uint64_t refusals) {
    return "dynamic_group_residency:" + MurreHex64(MurreStableHash64(cg)) + ":" + std::to_string(generation) + ":" +
           ResidentFlag(resident) + ":" + std::to_string(ceiling) + ":" + std::to_string(refusals);
}

// For a non-resident probe the ceiling is written as 0 whatever was passed. There is no refusal
// count, so equal probes share one id.
std::string MurreResidencyProbeRequestId(const std::string& cg, std::uint64_t generation, bool resident,
                                         std::uint64_t ceiling) {
    return "dynamic_group_residency_probe:" + MurreHex64(MurreStableHash64(cg)) + ":" + std::to_string(generation) +
           ":" + ResidentFlag(resident) + ":" + std::to_string(resident ? ceiling : 0);
}

// The instance id and the sequence set apart two fences for the same generation, whether they come
// from one service or from two. An intent's id, by contrast, is meant to repeat.
std::string MurreLifecycleFenceRequestId(const std::string& cg, std::uint64_t generation, bool resident,
                                         const std::string& instance_id, std::uint64_t sequence) {
    return "dynamic_group_lifecycle_fence:" + MurreHex64(MurreStableHash64(cg)) + ":" + std::to_string(generation) +
           ":" + ResidentFlag(resident) + ":" + instance_id + ":" + std::to_string(sequence);
}

// Loops until the group is resident, the deadline passes or a failure comes back that waiting is
// not expected to cure. The residency record is read afresh in each round, since another writer
// may have moved the generation meanwhile.
std::string MurreSharedRuntimeClusterRaftService::RestartCatalogGroupForAdmission(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& g, Clock::time_point deadline) {
    bool ceiling_seen = false;
    std::uint64_t ceiling_refusals = 0;
    for (;;) {
        if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
        const auto s = runtime->CatalogGroupResidency(g);
        if (!s.registered) return "dynamic_group_residency_not_registered," + g;
        // A group already wanted resident is converged at its present generation. Otherwise a new
        // intent is needed and takes the next one: not resident at generation 6 gives a target of
        // 7.
        std::uint64_t generation = s.residency_generation;
        if (!s.desired_resident) {
            if (generation == kNoMoreGenerations) return "dynamic_group_residency_generation_exhausted," + g;
            ++generation;
        }
        // Captures by value, so the callback holds the runtime and sees this round's ceiling
        // flags. Changes made to them after the convergence reach only the next round's callback.
        auto propose = [this, runtime, g, deadline, ceiling_seen, ceiling_refusals]() -> std::string {
            if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
            if (!runtime->CatalogGroupResidency(g).registered) return "dynamic_group_residency_not_registered," + g;
            // A group that is already present and published in state 1 goes straight to the
            // proposal; for others room is made first, because the intent itself can be refused
            // for the ceiling.
            if (!(runtime->HasCatalogGroup(g) &&
                  runtime->PublishedGroupLifecycleState(runtime->CatalogGroupRaftId(g)) == 1)) {
                if (auto t = MakeRoomUnderCeiling(runtime, g, ceiling_seen, deadline); !ResidencyOk(t)) return t;
            }
            if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
            auto t = ProposeCatalogGroupResidency(runtime, g, true, ceiling_refusals, deadline);
            return ResidencyOk(t) ? std::string("ok") : t;
        };
        auto fence = [this, g, generation, deadline]() {
            return FenceDynamicGroupLifecycle(g, generation, true, deadline);
        };
        const auto result =
            runtime->ConvergeCatalogGroupResidency(g, ResidencyTarget(true, generation), propose, deadline, fence);
        if (ResidencyOk(result)) return "ok";
        const bool ceiling = result.find("active_group_ceiling") != std::string::npos;
        // These three outcomes can clear with time, so the round is repeated after a pause. A
        // ceiling refusal also changes the next round: it must evict a group before it relies on
        // the local count, and its intent gets a new request id.
        if (ceiling || StringUtil::StartsWith(result, "dynamic_group_hibernation_superseded") ||
            StringUtil::StartsWith(result, "dynamic_group_not_ready")) {
            PollSleep(deadline);
            ceiling_seen = ceiling;
            if (ceiling) ++ceiling_refusals;
            continue;
        }
        return result;
    }
}

// Evicts idle groups one at a time until one more fits: with a ceiling of 8, a count of 7 passes
// and 8 does not. The ok is an observation and reserves nothing, so the intent that follows can
// still be refused for the ceiling.
std::string MurreSharedRuntimeClusterRaftService::MakeRoomUnderCeiling(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& g, bool ceiling_seen,
    Clock::time_point deadline) {
    const std::uint64_t c = MurreServeRuntimeActiveGroupCeiling();
    bool evicted = false;
    // After a ceiling refusal the local count is not enough to answer ok, because the refusal was
    // based on the durable resident set. At least one eviction must then succeed before the count
    // is consulted.
    const bool check = !ceiling_seen;
    for (;;) {
        if ((check || evicted) && runtime->ResidentGroupCount() < c) return "ok";
        if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
        const std::string v = runtime->IdleCatalogGroupForEviction(g);
        // No group is idle at the moment. One may become so before the deadline, so the search
        // goes on.
        if (v.empty()) {
            PollSleep(deadline);
            continue;
        }
        // Eviction has two steps: the intent is recorded first, then the inner loop waits for this
        // node's runtime to follow it.
        if (auto t = ProposeCatalogGroupResidency(runtime, v, false, 0, deadline); !ResidencyOk(t)) return t;
        for (;;) {
            if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(v);
            const auto s = runtime->CatalogGroupResidency(v);
            // The group may be wanted back while it is going down, and then its place is not free.
            // The text is one of those on which RestartCatalogGroupForAdmission starts a new
            // round.
            if (!s.registered || s.desired_resident) return "dynamic_group_hibernation_superseded," + v;
            // The callbacks are empty because the intent is already recorded; the runtime is only
            // asked to follow the record just read.
            const auto converged = runtime->ConvergeCatalogGroupResidency(v, s, {}, deadline, {});
            const auto status = runtime->StatusForGroup(runtime->CatalogGroupRaftId(v));
            // A successful convergence alone does not end the wait: the status must also show the
            // group hibernated and no longer resident.
            if (ResidencyOk(converged) && status && status->hibernated && !status->resident) break;
            runtime->RequestDurableRuntimeReconciliation();
            PollSleep(deadline);
        }
        evicted = true;
    }
}

// Writes one residency intent and confirms it by reading the record back. An ok means that the
// wish is recorded, not that the runtime has fulfilled it, which is why a reconciliation is
// requested before each ok.
std::string MurreSharedRuntimeClusterRaftService::ProposeCatalogGroupResidency(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& g, bool resident,
    std::uint64_t ceiling_refusals, Clock::time_point deadline) {
    const std::uint64_t c = resident ? MurreServeRuntimeActiveGroupCeiling() : 0;
    // Each attempt takes its generation from a fresh reading, so an intent overtaken by a
    // concurrent one is tried again with a higher number.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
        const auto before = runtime->CatalogGroupResidency(g);
        if (!before.registered) return "dynamic_group_residency_not_registered," + g;
        // The wish is already on record, whoever wrote it. Writing it again would only use up a
        // generation.
        if (before.desired_resident == resident) {
            runtime->RequestDurableRuntimeReconciliation();
            return "ok";
        }
        if (before.residency_generation == kNoMoreGenerations)
            return "dynamic_group_residency_generation_exhausted," + g;
        const std::uint64_t n = before.residency_generation + 1;
        const auto request_id = MurreResidencyIntentRequestId(g, n, resident, c, ceiling_refusals);
        if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
        const auto left = qm::remaining_ms_at_least_one(deadline);
        const bool local = IsClusterGroupLeader();
        std::string result;
        if (local) {
            result = AppendReplicatedEntry(
                MurreEncodeReplicatedDynamicGroupResidency(cluster_group_id_, request_id, g, n, resident, c), left);
        } else {
            MurreGroupResidencyIntent intent;
            intent.catalog_group = g;
            intent.generation = n;
            intent.desired_resident = resident;
            intent.ceiling = c;
            result = ForwardTypedMutationToLeader("__murre_dynamic_groups", "system", "dynamic_group_residency", 21,
                                                  request_id, MurreEncodeGroupResidencyIntent(intent),
                                                  cluster_group_id_, "", left);
        }
        // The deadline comes before the result, so even a late success is reported as a time-out.
        // An undetermined write is one too, since it may still be applied.
        if (ResidencyDeadlinePassed(deadline) || ResidencyUndetermined(result)) return ResidencyTimeout(g);
        if (!ResidencyOk(result)) return result;
        // A forwarded write can be applied on the leader before it is applied here. Waiting for
        // its index keeps the reading below from showing the state before the write; without a
        // usable index that cannot be assured, so zero is an error.
        if (!local) {
            std::uint64_t index = 0;
            if (!MurreTryParseSqlGroupCommitResult(result, index) || index == 0)
                return "dynamic_group_lifecycle_read_fence_failed," + g + ",missing_residency_applied_index";
            if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
            if (!WaitForAppliedIndex(index, qm::remaining_ms_at_least_one(deadline), cluster_group_id_))
                return ResidencyTimeout(g);
        }
        const auto after = runtime->CatalogGroupResidency(g);
        // Any higher generation will do, not just n: a concurrent writer with the same wish serves
        // as well.
        if (after.registered && after.desired_resident == resident &&
            after.residency_generation > before.residency_generation) {
            runtime->RequestDurableRuntimeReconciliation();
            return "ok";
        }
        // A write that was accepted but moved neither the flag nor the generation is reported as a
        // ceiling refusal. If the generation moved and the flag is still wrong, another intent won
        // and the loop tries again.
        if (resident && after.registered && !after.desired_resident &&
            after.residency_generation == before.residency_generation)
            return "active_group_ceiling,durable_resident_set_full,ceiling=" + std::to_string(c);
    }
    return "dynamic_group_residency_generation_contended," + g;
}

// Writes a read barrier to the cluster group and waits until this node has applied it, so that a
// later local reading includes what was committed before the barrier. The generation and the flag
// enter only the request id; neither is compared with the residency record.
std::string MurreSharedRuntimeClusterRaftService::FenceDynamicGroupLifecycle(const std::string& g,
                                                                             std::uint64_t generation, bool resident,
                                                                             Clock::time_point deadline) {
    // Taken once, before the loop: retries within this call repeat one request id, while the next
    // call gets another.
    const std::uint64_t sequence = request_sequence_.fetch_add(1) + 1;
    const auto request_id = MurreLifecycleFenceRequestId(g, generation, resident, instance_id_, sequence);
    std::string result;
    bool written = false;
    while (!ResidencyDeadlinePassed(deadline)) {
        const auto left = qm::remaining_ms_at_least_one(deadline);
        if (IsLeader(cluster_group_id_)) {
            result = AppendReplicatedEntry(
                MurreEncodeReplicatedReadBarrier(cluster_group_id_, "__murre_dynamic_groups", "system",
                                                 "dynamic_group_lifecycle_fence", request_id, ""),
                left);
        } else {
            result = ForwardTypedMutationToLeader("__murre_dynamic_groups", "system", "dynamic_group_lifecycle_fence",
                                                  14, request_id, "", cluster_group_id_, "", left);
        }
        // Stricter than ResidencyOk, because the wait at the end needs the index.
        if (StringUtil::StartsWith(result, "ok,applied_index=")) {
            written = true;
            break;
        }
        // Only a rejection marked for a later retry is repeated. Other failures end the fence and
        // carry the original text with them.
        if (MurreExtractRejection(result).retry_later) {
            PollSleep(deadline);
            continue;
        }
        return "dynamic_group_lifecycle_read_fence_failed," + g + "," + result;
    }
    if (!written) return ResidencyTimeout(g);
    std::uint64_t index = 0;
    if (!MurreTryParseSqlGroupCommitResult(result, index) || index == 0)
        return "dynamic_group_lifecycle_read_fence_failed," + g + ",malformed_applied_index";
    if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
    return WaitForAppliedIndex(index, qm::remaining_ms_at_least_one(deadline), cluster_group_id_) ? result
                                                                                                  : ResidencyTimeout(g);
}

std::string MurreSharedRuntimeClusterRaftService::PublishDynamicGroupWarmAdmission(
    const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& g, const std::string& r,
    Clock::time_point deadline) {
    for (;;) {
        if (ResidencyDeadlinePassed(deadline)) return ResidencyTimeout(g);
        // The mutation index is read on both sides of the record. Equal values show that record
        // and index belong together; if the index goes from 41 to 42 in between, the pair is not
        // published and is read again.
        const auto a = runtime->ResidencyMutationIndexForGroup(cluster_group_id_);
        const auto s = runtime->CatalogGroupResidency(g);
        const auto b = runtime->ResidencyMutationIndexForGroup(cluster_group_id_);
        if (a == b && s.registered && s.desired_resident && s.residency_generation != 0) {
            if (!runtime->PublishCatalogGroupWarmAdmissionFence(r, s.residency_generation, a))
                return "dynamic_group_not_ready," + r;
            return "ok";
        }
        // A group that is not registered may still appear, so the loop keeps waiting for it. A
        // recorded wish to be non-resident contradicts the admission and ends the wait at once.
        if (s.registered && !s.desired_resident)
            return "dynamic_group_lifecycle_superseded," + g +
                   ",observed_generation=" + std::to_string(s.residency_generation) + ",observed_resident=false";
        const auto now = Clock::now();
        if (now < deadline)
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
    }
}

// Writes the given generation without reading the current one, so a stale or repeated number is
// submitted as it is. There is a single attempt, and its result is returned without waiting for
// this node to apply it.
std::string MurreSharedRuntimeClusterRaftService::SetCatalogGroupResidencyForTesting(const std::string& g,
                                                                                     std::uint64_t n, bool resident) {
    if (!IsStarted()) return "raft_not_started";
    if (auto refusal = MurreCatalogGroupNameRefusal(g); !refusal.empty()) return refusal;
    if (n == 0) return "dynamic_group_residency_generation_required";
    if (!RuntimeUnderLifecycleLock()) return "raft_not_started";
    const std::uint64_t c = resident ? MurreServeRuntimeActiveGroupCeiling() : 0;
    const auto request_id = MurreResidencyProbeRequestId(g, n, resident, c);
    if (IsClusterGroupLeader())
        return AppendReplicatedEntry(
            MurreEncodeReplicatedDynamicGroupResidency(cluster_group_id_, request_id, g, n, resident, c), 60000);
    MurreGroupResidencyIntent intent;
    intent.catalog_group = g;
    intent.generation = n;
    intent.desired_resident = resident;
    intent.ceiling = c;
    return ForwardTypedMutationToLeader("__murre_dynamic_groups", "system", "dynamic_group_residency_probe", 21,
                                        request_id, MurreEncodeGroupResidencyIntent(intent), cluster_group_id_, "",
                                        5000);
}

std::string MurreSharedRuntimeClusterRaftService::FenceCatalogGroupResidencyReadForTesting(const std::string& g,
                                                                                           std::uint64_t n,
                                                                                           bool resident) {
    if (!IsStarted()) return "raft_not_started";
    if (auto refusal = MurreCatalogGroupNameRefusal(g); !refusal.empty()) return refusal;
    // On success the text includes the applied index of the barrier.
    return FenceDynamicGroupLifecycle(g, n, resident, qm::deadline_after_ms(10000));
}

}  // namespace duckdb
