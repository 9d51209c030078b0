/*
 * Decides whether a read of a Raft group may go ahead, and on what proof. On the leader a barrier
 * entry is replicated, applied locally and fenced against follower leases; another node asks the
 * leader for a read index, and the leader runs that same barrier to answer. Follower reads try a
 * lease first and otherwise report that the read index path is needed. Barrier, fence and
 * follower-read calls return empty text for success, while read index calls return "ok,N".
 * Concurrent callers for a group share one running flight, kept in maps under a mutex.
 */
#include "extensions/murre/cluster/service/reads.hpp"

#include <thread>
#include <unordered_map>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Shares ownership of the lease, which therefore lives at least as long as this handle; a pointer
// taken from PhysicalLease can outlive it.
class PhysicalLeaseHandle final : public MurreClusterCatalogLeaseHandle {
   public:
    PhysicalLeaseHandle(std::string group, std::shared_ptr<MurrePhysicalCatalogReadLease> lease)
        : group_(std::move(group)), lease_(std::move(lease)) {}
    const std::string& GroupId() const override { return group_; }
    std::shared_ptr<MurrePhysicalCatalogReadLease> PhysicalLease() const override { return lease_; }

   private:
    std::string group_;
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease_;
};

// A null label counts as not degraded. Both follower read paths use this to pass the one label on
// to the caller instead of folding it into the general fallback.
bool IsFollowerLeaseDegraded(const char* label) {
    return label && StringUtil::CIEquals(label, "follower_lease_degraded");
}

// Nothing is retried on a true answer here: RunLinearizableReadBarrier just pauses before it
// returns the failure. The code is tried first, then a rejection embedded in the text, and last
// the loose phrases.
bool IsRetryableBarrierFailure(MurreMultiRaftProposalCode code, const std::string& error) {
    if (code == MurreMultiRaftProposalCode::group_not_found) return true;
    auto rejection = MurreExtractRejection(error);
    if (rejection.present && (rejection.rejection_class == MURRE_REJECT_NURAFT_APPEND_FAILED ||
                              rejection.rejection_class == MURRE_REJECT_NOT_LEADER)) {
        return true;
    }
    auto lower = StringUtil::Lower(error);
    // The search runs on lowered text, so a phrase added here must be in lower case to match.
    for (const char* phrase : {"timed out", "request cancelled", "raft is not initialized",
                               "raft_group_id is not registered", "listener is not registered"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

constexpr const char* kReadBarrierCatalog = "00000000-0000-4000-8000-000000000001";

}  // namespace

// True means the token must not be used. A zero in any of these fields marks it as incomplete.
bool MurreReadLeaseTokenUnusable(const MurreFollowerReadLeaseToken& token) {
    const auto& c = token.credential;
    const std::uint64_t values[] = {c.leader_raft_id,
                                    c.generation,
                                    c.term,
                                    c.membership_config_index,
                                    c.committed_index,
                                    c.observed_unix_micros,
                                    c.observed_steady_micros,
                                    c.expiry_unix_micros,
                                    c.expiry_steady_micros,
                                    token.credential_generation,
                                    token.visibility_version};
    for (auto v : values) {
        if (v == 0) return true;
    }
    // An odd visibility_version is refused even when the other fields are set: 8 passes, 9 does
    // not.
    return (token.visibility_version & 1) != 0;
}

// The index the read was served at becomes the token's applied_index. Fields not named here keep
// their value, which is why callers reset the token first.
void MurreFillReadLeaseToken(MurreClusterReadLeaseToken& token, const MurreReadServeResult& served) {
    token.lease = MurreMultiRaftGroupRuntime::TokenOf(served);
    token.leader_raft_id = served.leader_raft_id;
    token.term = served.term;
    token.generation = served.generation;
    token.applied_index = served.read_index;
}

// Notes the lifecycle generation at creation, so that Current can later tell a restart from an
// unbroken run. The runtime itself is not kept alive, and a null one gives a handle that is never
// current.
MurreSharedRuntimeReadHandle::MurreSharedRuntimeReadHandle(const std::shared_ptr<MurreMultiRaftGroupRuntime>& runtime)
    : runtime_(runtime), lifecycle_(runtime ? runtime->LifecyclePublication() : nullptr) {
    if (lifecycle_) lifecycle_generation_ = lifecycle_->Generation();
}

// A handle made at generation 4 stays refused once the generation is 5, though the state may read
// running again.
bool MurreSharedRuntimeReadHandle::Current() const {
    // A stop always raises the generation, so a restarted runtime is not current either.
    return lifecycle_ && !runtime_.expired() && lifecycle_->State() == MurreMultiRaftPublishedLifecycleState::running &&
           lifecycle_->Generation() == lifecycle_generation_;
}

std::shared_ptr<MurreMultiRaftGroupRuntime> MurreSharedRuntimeReadHandle::CurrentRuntime() const {
    // Locked before the check, so the runtime cannot be destroyed between the test and its use. It
    // can still stop after the return, hence the later revalidation.
    auto runtime = runtime_.lock();
    return runtime && Current() ? runtime : nullptr;
}

// Empty text means the read may be served under the lease now described by token. The token is
// cleared first, so a refusal does not leave an earlier lease in it.
std::string MurreSharedRuntimeReadHandle::FollowerReadLeaseRefusal(MurreClusterReadLeaseToken& token) {
    token = MurreClusterReadLeaseToken();
    auto runtime = CurrentRuntime();
    if (!runtime) return "readindex_fallback";
    MurreReadServeResult result;
    if (runtime->ValidateFollowerReadLeaseLockFree(nullptr, result)) {
        MurreFillReadLeaseToken(token, result);
        return std::string();
    }
    // Other reasons for a failed validation are folded into the fallback answer.
    if (IsFollowerLeaseDegraded(result.label)) return result.label;
    return "readindex_fallback";
}

// Checks a token from an earlier call once more. It also fails if the runtime stopped or restarted
// since the handle was made, whatever the token says.
bool MurreSharedRuntimeReadHandle::RevalidateFollowerReadLease(const MurreClusterReadLeaseToken& token) {
    auto runtime = CurrentRuntime();
    return runtime && runtime->RevalidateFollowerReadLeaseLockFree(token.lease);
}

// Raises the group's write generation, so a barrier call that comes later cannot join a flight
// started before this write. The first call for a group creates its entry. An empty group throws
// here, where the read calls return a text.
void MurreSharedRuntimeClusterRaftService::NoteWriteSubmission(const std::string& group) {
    if (group.empty()) throw std::logic_error("write submission requires an explicit Raft group id");
    std::lock_guard<std::mutex> lock(read_barrier_mutex_);
    read_barrier_flights_[group].write_generation++;
}

// Returns empty text once a barrier has gone through on this leader. After the checks, callers for
// one group share a running barrier where that is allowed, which saves a log entry for each read.
std::string MurreSharedRuntimeClusterRaftService::LinearizableReadBarrier(const std::string& group) {
    if (group.empty()) return "target_group_required";
    if (!IsStarted()) return MURRE_SERVICE_NOT_STARTED;
    if (auto refusal = EnsureGroupAdmitted(group, false); !refusal.empty()) return refusal;
    // One status record answers both questions for the cluster group.
    std::int64_t leader = -1;
    bool leads = false;
    if (IsClusterGroup(group)) {
        auto status = GroupStatus(group);
        // -1 stands for an unknown leader, which is also what a missing status record becomes.
        leader = status ? status->leader_raft_id : -1;
        leads = status && status->is_leader;
    } else {
        leader = LeaderId(group);
        leads = IsLeader(group);
    }
    if (leader < 0) {
        return IsClusterGroup(group) ? std::string("Raft is not initialized") : MurreMakeNotLeaderError("", group);
    }
    // The leader is known but is another node, so its id goes into the error for the caller to act
    // on.
    if (!leads) return MurreMakeNotLeaderError(std::to_string(leader), group);

    counters_.read_barrier_requests.fetch_add(1);
    std::shared_future<std::string> result;
    std::promise<std::string> promise;
    bool starter = false;
    {
        // The lock covers just the choice between joining and starting. The barrier runs outside
        // it, because it may block for seconds and NoteWriteSubmission needs the same mutex.
        std::lock_guard<std::mutex> lock(read_barrier_mutex_);
        auto& flight = read_barrier_flights_[group];
        // Joins only a flight that exists, has seen no write since it began and is still running.
        // With both generations at 5 a caller joins; after a noted write the pair is 5 and 6, and
        // the caller starts its own. A finished result is not reused, as it says nothing about
        // later changes.
        if (flight.result.valid() && flight.flight_generation == flight.write_generation &&
            flight.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            result = flight.result;
            counters_.read_barrier_waiters.fetch_add(1);
        } else {
            starter = true;
            flight.flight_generation = flight.write_generation;
            // Replacing an older flight does not disturb its waiters, since each holds its own
            // copy of the shared future.
            flight.result = promise.get_future().share();
            result = flight.result;
        }
    }
    if (starter) {
        std::string text;
        // Every exception is turned into text because the promise has to be fulfilled. Left unset,
        // it would make get() throw in the waiters and skip their counter decrement.
        try {
            text = RunLinearizableReadBarrier(group);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown linearizable replicated read barrier failure";
        }
        promise.set_value(std::move(text));
        return result.get();
    }
    auto text = result.get();
    counters_.read_barrier_waiters.fetch_sub(1);
    return text;
}

// The order matters: replicate the entry, wait for the local apply, ask for a refusal, then fence
// the follower leases. Failures of these steps come back as text, and empty text means the read
// may proceed.
std::string MurreSharedRuntimeClusterRaftService::RunLinearizableReadBarrier(const std::string& group) {
    // fetch_add returns the old value, so the first number is 1 and node "n1" sends
    // "__murre_read_barrier:n1:1". Counting up gives each barrier of this service an id of its
    // own.
    const auto n = counters_.read_barrier_sequence.fetch_add(1) + 1;
    const auto request_id = StringUtil::Format("__murre_read_barrier:%s:%llu", options_.node_id, (unsigned long long)n);
    auto runtime = LoadRuntime();
    counters_.activation_snapshot_loads.fetch_add(1);
    MurreMultiRaftProposalResult outcome;
    if (!runtime) {
        outcome.code = MurreMultiRaftProposalCode::group_stopped;
        outcome.reason = "raft_not_started";
    } else {
        std::string catalog_group;
        bool bound = true;
        // Groups other than the cluster group need a catalog group bound to them. A missing
        // binding is reported as group_not_found, which counts as retryable and so gets the pause
        // below.
        if (!IsClusterGroup(group)) {
            catalog_group = runtime->CatalogGroupForRaftId(group);
            bound = !catalog_group.empty();
        }
        if (!bound) {
            outcome.code = MurreMultiRaftProposalCode::group_not_found;
            outcome.reason = "catalog_group_binding_missing";
        } else {
            auto entry = MurreEncodeReplicatedReadBarrier(group, kReadBarrierCatalog, "1", "__murre_read_barrier",
                                                          request_id, catalog_group);
            counters_.read_barrier_proposals.fetch_add(1);
            outcome =
                runtime->SubmitReplicatedEntryToGroup(group, entry, MurreTypedMutationProposalTimeoutMs(instance_));
        }
    }
    // A duplicate request is handled like an accepted one.
    if (outcome.code != MurreMultiRaftProposalCode::accepted &&
        outcome.code != MurreMultiRaftProposalCode::duplicate_request) {
        if (IsRetryableBarrierFailure(outcome.code, outcome.reason)) {
            // Slows a caller that tries again at once. Waiters sharing this flight are held up as
            // well, since the result is published after the return.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return outcome.reason.empty() ? std::string("linearizable replicated read barrier failed")
                                      : "linearizable replicated read barrier failed: " + outcome.reason;
    }
    if (outcome.applied_index == 0) {
        // The read must see this node's own apply of the barrier entry, not merely the index
        // it had already applied.
        const auto target = outcome.pending_index != 0 ? outcome.pending_index : AppliedIndex(group);
        // With applied_index 0 and pending_index 120, this waits up to 4000 ms for index 120 to be
        // applied here. A target of 0 gives nothing to wait for and skips the step.
        if (target != 0 && !WaitForAppliedIndex(target, 4000, group)) {
            return "linearizable replicated read barrier committed but local apply did not reach the barrier";
        }
    }
    // Asked after the wait, because the state of the group may have changed while entries were
    // applied.
    if (auto refusal = ReadRefusalReason(false, group); !refusal.empty()) return refusal;
    // Loaded again, as the runtime may have been stopped or replaced during the proposal and the
    // wait.
    runtime = LoadRuntime();
    if (runtime && runtime->FenceFollowerReadLeaseReadAcknowledgementForGroup(group)) {
        // A second look, so that a reason to refuse which arose during the fence still stops the
        // read.
        return ReadRefusalReason(false, group);
    }
    return "linearizable replicated read barrier follower-lease response fence failed";
}

// Uses a budget of five seconds.
std::string MurreSharedRuntimeClusterRaftService::ForwardReadIndex(const std::string& group) {
    return ForwardReadIndexToLeaderWithin(group, 5000);
}

// Returns "ok,N" with the read index, or an error text. The budget goes to the send and also
// limits how long this caller waits for the shared result.
std::string MurreSharedRuntimeClusterRaftService::ForwardReadIndexToLeaderWithin(const std::string& group,
                                                                                 std::uint64_t budget_ms) {
    if (group.empty()) return "target_group_required";
    if (auto refusal = EnsureGroupAdmitted(group, false); !refusal.empty()) return refusal;
    ForwardedReadIndexRequestMessage message(options_.node_id, group);
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    // The leader answers itself and needs no flight here, because the barrier behind
    // ServeReadIndex already shares its work.
    if (IsLeader(group)) return ServeReadIndex(group);
    auto runtime = LoadRuntime();
    auto peer = runtime ? runtime->LeaderPeerForGroup(group) : std::nullopt;
    if (!peer) return MurreMakeNotLeaderError(MurreLeaderIdDetail(LeaderId(group)), group);

    std::shared_future<std::string> result;
    std::promise<std::string> promise;
    bool starter = false;
    {
        // Held for the choice alone; the network call below runs without it, so other groups are
        // not blocked by a slow peer.
        std::lock_guard<std::mutex> lock(read_index_mutex_);
        auto& flight = read_index_flights_[group];
        if (flight.valid() && flight.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            result = flight;
            counters_.read_index_flight_joins.fetch_add(1);
        } else {
            starter = true;
            flight = promise.get_future().share();
            result = flight;
        }
    }
    if (starter) {
        std::string text;
        try {
            text = SendToPeer(*peer, stream, budget_ms, [](MurreMessage& reply) -> std::string {
                // The cast is valid only after this type check. A read_index of 42 gives "ok,42",
                // and other replies are turned into an error text.
                if (reply.header.type == MessageType::FORWARDED_READ_INDEX_RESPONSE) {
                    return "ok," + std::to_string(static_cast<ForwardedReadIndexResponse&>(reply).read_index);
                }
                return MurreDescribeErrorResponse(reply, "forward_read_index");
            });
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text =
                MurreMakeRejection(MURRE_REJECT_FORWARD_PROTOCOL_FAILED, {{"reason", "unknown_read_index_exception"}});
        }
        // Reached on both the normal and the exception paths, so those who joined the flight get
        // an answer in either case.
        promise.set_value(std::move(text));
    }
    // For the starter the result is already there. A caller that joined waits for its own budget:
    // with 100 ms it may report read_index_timeout while the flight goes on for the others.
    if (result.wait_for(std::chrono::milliseconds(budget_ms)) != std::future_status::ready) {
        return MurreMakeRejection(MURRE_REJECT_FORWARD_PROTOCOL_FAILED, {{"reason", "read_index_timeout"}});
    }
    return result.get();
}

// The leader's side of a read index request. A refusal from the barrier is passed on unchanged.
std::string MurreSharedRuntimeClusterRaftService::ServeReadIndex(const std::string& group) {
    if (auto refusal = EnsureGroupAdmitted(group, false); !refusal.empty()) return refusal;
    if (IsStarted() && IsLeader(group)) {
        if (auto refusal = LinearizableReadBarrier(group); !refusal.empty()) return refusal;
        // Read after the barrier has returned, so the index includes what the barrier made sure
        // was applied. A zero is treated as no index at all.
        const auto applied = AppliedIndex(group);
        if (applied == 0)
            return "linearizable replicated read barrier committed but local apply did not expose an index";
        // Asked again after the index was read, so "ok,N" is not sent for a group that has since
        // begun to refuse reads.
        if (auto refusal = ReadRefusalReason(false, group); !refusal.empty()) {
            return "linearizable replicated read barrier committed but local apply is unsafe: " + refusal;
        }
        return "ok," + std::to_string(applied);
    }
    return MurreMakeNotLeaderError(MurreLeaderIdDetail(LeaderId(group)), group);
}

// Gives a caller an object that checks leases without a lookup by group each time. Null means an
// empty group name, no runtime or no handle for the group, and must be tested for.
std::shared_ptr<MurreClusterReadHandle> MurreSharedRuntimeClusterRaftService::AcquireReadHandle(
    const std::string& group) {
    auto runtime = LoadRuntime();
    if (group.empty() || !runtime) return nullptr;
    auto group_runtime = runtime->AcquireReadHandleForGroup(group);
    if (!group_runtime) return nullptr;
    return std::make_shared<MurreSharedRuntimeReadHandle>(group_runtime);
}

MurreClusterCatalogLease MurreSharedRuntimeClusterRaftService::AcquirePhysicalCatalogReadLease(
    const std::string& group) {
    auto runtime = LoadRuntime();
    if (group.empty() || !runtime) return nullptr;
    // Exceptions from the acquisition become null, just like a missing lease, so the caller cannot
    // tell the causes apart. RequirePhysicalCatalogReadLease is the variant that reports them.
    try {
        auto lease = runtime->AcquirePhysicalCatalogReadLease(group);
        if (!lease) return nullptr;
        return std::make_shared<PhysicalLeaseHandle>(group, std::move(lease));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<MurrePhysicalCatalogReadLease> MurreSharedRuntimeClusterRaftService::RequirePhysicalCatalogReadLease(
    const std::string& group) {
    auto runtime = LoadRuntime();
    if (!runtime) throw InvalidInputException("physical catalog lease requires an active multi-raft runtime");
    auto lease = runtime->AcquirePhysicalCatalogReadLease(group);
    // A missing lease is an error only while isolation is enabled. Otherwise null is returned, so
    // callers still have to check the pointer.
    if (!lease && runtime->PhysicalCatalogIsolationEnabled()) {
        throw InvalidInputException("physical catalog for Raft group '%s' is not resident", group);
    }
    return lease;
}

// Tries the follower lease first, then a read as leader, then gives up with the fallback text.
// Empty text means the read may be served, and the token shows on which of the two grounds.
std::string MurreSharedRuntimeClusterRaftService::TryServeFollowerRead(const std::string& group,
                                                                       MurreClusterReadLeaseToken& token) {
    token = MurreClusterReadLeaseToken();
    if (group.empty()) return "target_group_required";
    auto runtime = LoadRuntime();
    if (!runtime) return "readindex_fallback";
    auto served = runtime->TryServeFollowerReadLeaseForGroup(group);
    if (served.disposition == 1 && served.lease_served) {
        MurreFillReadLeaseToken(token, served);
        return std::string();
    }
    // Returns before the leader path is tried, so the caller learns of the degraded lease itself.
    if (IsFollowerLeaseDegraded(served.label)) return served.label;
    if (IsStarted()) {
        auto status = GroupStatus(group);
        if (status && status->state == MurreMultiRaftGroupState::running) {
            // Comes before the leader read, so a group that refuses reads gives its own reason
            // rather than the general fallback.
            if (auto refusal = ReadRefusalReason(false, group); !refusal.empty()) return refusal;
            auto leader_read = runtime->TryServeLinearizableReadForGroup(group);
            if (leader_read.disposition != 2) {
                // No lease is filled in on this path; response_fence alone marks that the answer
                // depends on a fence.
                token.response_fence = true;
                return std::string();
            }
        }
    }
    return "readindex_fallback";
}

// An incomplete token is refused before the runtime is consulted, and a missing runtime gives
// false too. A caller has to treat false as a lease that no longer holds.
bool MurreSharedRuntimeClusterRaftService::RevalidateFollowerReadLease(const std::string& group,
                                                                       const MurreClusterReadLeaseToken& token) {
    if (group.empty() || MurreReadLeaseTokenUnusable(token.lease)) return false;
    auto runtime = LoadRuntime();
    return runtime && runtime->RevalidateFollowerReadLeaseForGroup(group, token.lease);
}

std::string MurreSharedRuntimeClusterRaftService::FenceFollowerReadLeaseReadAcknowledgement(const std::string& group) {
    auto runtime = LoadRuntime();
    if (runtime && runtime->FenceFollowerReadLeaseReadAcknowledgementForGroup(group)) {
        // Both checks follow the fence, so a change during it is noticed. A quarantine reason
        // takes precedence over the general refusal, and empty text means that neither applies.
        auto quarantine = ApplyQuarantineRefusal(group);
        return quarantine.empty() ? ReadRefusalReason(false, group) : quarantine;
    }
    return "leader follower-read-lease response fence failed";
}

void MurreSharedRuntimeClusterRaftService::ObserveFollowerReadLease(const std::string& group,
                                                                    std::uint64_t leader_raft_id,
                                                                    const MurreFollowerReadLease& grant) {
    // Without a runtime the grant is dropped silently; there is no lease state here to update.
    if (auto runtime = LoadRuntime()) runtime->ObserveFollowerReadLeaseForGroup(group, leader_raft_id, grant);
}

MurreFollowerReadLeaseRevocationAck MurreSharedRuntimeClusterRaftService::RevokeFollowerReadLease(
    const std::string& group, std::uint64_t leader_raft_id, const MurreFollowerReadLeaseRevocation& revocation) {
    auto runtime = LoadRuntime();
    // A default acknowledgement is the answer when there is no runtime to revoke the lease in.
    if (!runtime) return MurreFollowerReadLeaseRevocationAck();
    auto ack = runtime->RevokeFollowerReadLeaseForGroup(group, leader_raft_id, revocation);
    // The lease is revoked either way; a test of lost acknowledgements keeps the answer back.
    if (MurreFollowerReadLeaseRevocationAckDropForTesting()) return MurreFollowerReadLeaseRevocationAck();
    return ack;
}

// Success is "ok" here, not empty text. A missing runtime and a request that was not granted give
// the same answer.
std::string MurreSharedRuntimeClusterRaftService::RequestFollowerReadLease(const std::string& group,
                                                                           const std::string& node_id) {
    auto runtime = LoadRuntime();
    return runtime && runtime->RequestFollowerReadLeaseForGroup(group, node_id) ? "ok"
                                                                                : "follower_read_lease_not_granted";
}

}  // namespace duckdb
