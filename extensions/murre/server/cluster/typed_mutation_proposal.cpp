// A typed mutation on the leader of its group: admitted, validated on a pooled connection bound
// to the group's physical catalog, encoded and handed to the Raft service. Exclusive proposals of
// a group run one at a time and exclude shared submissions; a shared proposal validated while an
// exclusive one ran is validated again.
#include <chrono>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

constexpr uint8_t kProposeNotLeader = 0;
constexpr uint8_t kProposeProposalOverloaded = 2;
constexpr uint8_t kProposeRequestRejected = 6;
constexpr uint8_t kProposeValidationApplyPending = 7;
constexpr uint8_t kProposeNuRaftAppendFailed = 12;
constexpr uint32_t kProposeTopicFrontier = 23;
// The cap bounds idle connections only. An empty pool makes
// AcquireTypedMutationValidationConnection open a new connection, so 40 proposals at once can hold
// 40; as they finish, 32 are kept and 8 destroyed.
constexpr size_t kProposeMaxPooledConnections = 32;
// Applies only when the database is already gone as the proposal reads its timeout; otherwise the
// database's own setting is used.
constexpr uint64_t kProposeDefaultTimeoutMs = 30000;

std::string ProposeReject(uint8_t rejection_class, std::vector<MurreRejectionDetail> details) {
    return MurreFormatRejection(rejection_class, details);
}

// These payload types validate only after the local copy has applied the commit index read by
// WaitForLeaderValidationFence. Other types validate at once against whatever is applied, and rely
// on the second check after a refusal in ProposeTypedMutationOnLeader.
bool ProposeNeedsValidationFence(uint32_t payload_type) {
    switch (payload_type) {
        case 6:   // REPLACE_TABLE
        case 12:  // DELETE_ROWS
        case 13:  // REPLACE_ROWS
        case 15:  // TRANSACTION_BATCH
        case 23:  // TOPIC_FRONTIER
            return true;
        default:
            return false;
    }
}

// The stored outcome of an earlier attempt of the same request, formatted as its response.
bool ProposeStoredOutcome(Connection& connection, const std::string& group_id, const std::string& catalog_id,
                          const std::string& tenant_id, const std::string& session_id, uint32_t payload_type,
                          const std::string& request_id, const std::string& payload, const std::string& catalog_group,
                          std::string& outcome) {
    MurreReplicatedRequestDedupLookup lookup;
    try {
        // Encoding the request and decoding it again gives the lookup an entry of the same form as
        // the one that is appended, so both are built from the same fields.
        auto encoded = MurreEncodeTypedMutationRequest(group_id, catalog_id, tenant_id, session_id, payload_type,
                                                       request_id, payload, catalog_group);
        lookup = MurreLookupReplicatedRequestDedup(connection, MurreDecodeReplicatedEntry(encoded));
    } catch (std::exception&) {
        // A lookup that cannot run finds nothing: the validation's own failure is the answer.
        return false;
    }
    // Any other lookup kind leaves `outcome` untouched, and the caller goes on with the exception
    // it is handling.
    if (lookup.kind != MurreReplicatedRequestDedupKind::STORED) return false;
    outcome = MurreFormatTypedMutationApplyResponse(catalog_id, payload_type, payload,
                                                    MurreMultiRaftApplyOutcomeName(lookup.outcome), lookup.message);
    return true;
}

}  // namespace

// Creates the state on a group's first proposal. Proposals of a group must share one object, since
// its lock and epoch order them; the shared pointer lets a caller go on using it after the map's
// lock is released.
std::shared_ptr<MurreTypedMutationProposalGroupState> MurreClusterNode::ProposalGroupState(
    const std::string& group_id) {
    std::lock_guard guard(proposal_groups_lock);
    auto& state = proposal_groups[group_id];
    if (!state) state = std::make_shared<MurreTypedMutationProposalGroupState>();
    return state;
}

// Returns an empty string when the proposal may go on, else the rejection text. The coalescer is
// drained first so that the commit index is read after the earlier proposals have left it. Each of
// the two waits gets the full timeout, so together they can take twice `timeout_ms`.
std::string MurreClusterNode::WaitForLeaderExclusiveProposalFence(uint32_t payload_type, const std::string& group_id,
                                                                  uint64_t timeout_ms) {
    if (raft_service && !raft_service->WaitForProposalCoalescerIdle(group_id, timeout_ms)) {
        return ProposeReject(kProposeProposalOverloaded,
                             {{"group", group_id}, {"reason", "target group is still draining earlier proposals"}});
    }
    return WaitForLeaderValidationFence(payload_type, group_id, timeout_ms);
}

std::string MurreClusterNode::WaitForLeaderValidationFence(uint32_t payload_type, const std::string& group_id,
                                                           uint64_t timeout_ms) {
    if (!ProposeNeedsValidationFence(payload_type) || !raft_service) return {};
    // The commit index is read once, which gives the wait a fixed target. With commit 120 and
    // applied 117 it waits for 120, even if 125 is committed meanwhile. A commit index of 0 means
    // there is nothing to wait for.
    const auto commit = raft_service->CommitIndex(group_id);
    if (commit == 0 || raft_service->WaitForAppliedIndex(commit, timeout_ms, group_id)) return {};
    return ProposeReject(kProposeValidationApplyPending, {{"group", group_id}, {"index", std::to_string(commit)}});
}

// Runs the fence without taking the group's proposal lock. The two indexes are read after the
// fence has passed, so they can be higher than the one it waited for.
std::string MurreClusterNode::LeaderExclusiveProposalFenceForTesting(uint32_t payload_type, const std::string& group_id,
                                                                     uint64_t timeout_ms) {
    auto fence = WaitForLeaderExclusiveProposalFence(payload_type, group_id, timeout_ms);
    if (!fence.empty()) return fence;
    return StringUtil::Format("ok,group=%s,commit=%llu,applied=%llu", group_id,
                              raft_service ? raft_service->CommitIndex(group_id) : 0,
                              raft_service ? raft_service->AppliedIndex(group_id) : 0);
}

std::string MurreClusterNode::LeaderAppliedValidationFenceForTesting(uint32_t payload_type, const std::string& group_id,
                                                                     uint64_t timeout_ms) {
    auto fence = WaitForLeaderValidationFence(payload_type, group_id, timeout_ms);
    if (!fence.empty()) return fence;
    return StringUtil::Format("ok,group=%s,commit=%llu,applied=%llu", group_id,
                              raft_service ? raft_service->CommitIndex(group_id) : 0,
                              raft_service ? raft_service->AppliedIndex(group_id) : 0);
}

// Reports every failure by throwing, and returns the entry ready to append. Exceptions of the
// validation pass through unchanged, because ProposeTypedMutationOnLeader treats
// MurreDeterministicApplyException differently from the rest.
std::string MurreClusterNode::ValidateAndEncodeTypedMutation(
    Connection& connection, const std::string& catalog_id, const std::string& tenant_id, const std::string& session_id,
    uint32_t payload_type, const std::string& request_id, const std::string& payload,
    MurreTypedMutationProposalLockMode mode, const std::string& group_id, const std::string& catalog_group) {
    // The id is part of the entry that ProposeStoredOutcome looks up, so a repeated attempt has to
    // arrive with an id it already carries; one made up here would differ each time.
    if (request_id.empty()) {
        throw InvalidInputException("typed mutation request_id must be assigned at ingress before proposal");
    }
    if (!raft_service || !raft_service->IsStarted()) {
        throw InvalidInputException("Murre typed mutation requires a running Raft cluster server");
    }
    if (group_id.empty()) throw InvalidInputException("Murre typed mutation requires a configured Raft group id");
    MurreClusterValidatePreProposal(connection, group_id, catalog_id, tenant_id, session_id, payload_type, request_id,
                                    payload, mode, catalog_group);
    return MurreEncodeTypedMutationRequest(group_id, catalog_id, tenant_id, session_id, payload_type, request_id,
                                           payload, catalog_group);
}

std::string MurreClusterNode::AppendValidatedTypedMutationEntry(const std::string& encoded_entry, uint64_t timeout_ms) {
    // Checked again because the service can stop between validation and append. This is reported
    // as a returned text, not as an exception.
    if (!raft_service || !raft_service->IsStarted()) return "raft_not_started";
    return raft_service->AppendReplicatedEntry(encoded_entry, timeout_ms);
}

std::unique_ptr<Connection> MurreClusterNode::AcquireTypedMutationValidationConnection() {
    {
        std::lock_guard guard(validation_pool_lock);
        // Pooled connections are taken from the back, so the one released last is reused first.
        // They already carry the settings made below, and the database is not looked up for them.
        if (!validation_connections.empty()) {
            auto connection = std::move(validation_connections.back());
            validation_connections.pop_back();
            return connection;
        }
    }
    auto db = database.lock();
    // An I/O error, not an internal one: an internal error would invalidate the database.
    if (!db) throw IOException(kMurreDatabaseClosed);
    // Opened outside the pool's lock, so other proposals can take and return connections
    // meanwhile.
    auto connection = std::make_unique<Connection>(*db);
    {
        std::lock_guard guard(validation_pool_lock);
        ++validation_connections_created;
    }
    // These settings are made once per connection and stay with it in the pool. A setting that
    // every validation needs belongs here, before the connection is first handed out.
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    MurreRunOneTaskPerEventOnCaller(*connection);
    MurreRestrictConnectionCatalogScan(*connection);
    return connection;
}

void MurreClusterNode::ReleaseTypedMutationValidationConnection(std::unique_ptr<Connection> connection) {
    if (!connection) return;
    // Declared before the locked block so that it outlives the lock guard; closing a surplus
    // connection then does not hold up other proposals.
    std::unique_ptr<Connection> destroyed;
    {
        std::lock_guard guard(validation_pool_lock);
        if (validation_connections.size() < kProposeMaxPooledConnections) {
            // If the vector cannot grow, push_back throws before it has moved the pointer. The
            // connection is then still owned here and is destroyed like a surplus one.
            try {
                validation_connections.push_back(std::move(connection));
                return;
            } catch (...) {
            }
        }
        destroyed = std::move(connection);
    }
    // Destroyed outside the pool's lock.
}

// A running total that is not lowered when a connection is destroyed, unlike
// PooledValidationConnections, which counts just the idle ones.
uint64_t MurreClusterNode::ValidationConnectionsCreated() const {
    std::lock_guard guard(validation_pool_lock);
    return validation_connections_created;
}

size_t MurreClusterNode::PooledValidationConnections() const {
    std::lock_guard guard(validation_pool_lock);
    return validation_connections.size();
}

// Refusals before validation come back as text, while a failed validation is mostly thrown, so
// callers must handle both. The guards are declared in the order admission, lease, connection and
// are undone in reverse: the connection is unbound while the lease still holds, and the admission
// slot is given back last.
std::string MurreClusterNode::ProposeTypedMutationOnLeader(const std::string& catalog_id, const std::string& tenant_id,
                                                           const std::string& session_id, uint32_t payload_type,
                                                           const std::string& request_id, const std::string& payload,
                                                           const std::string& group_id,
                                                           const std::string& catalog_group,
                                                           uint64_t requested_timeout_ms) {
    if (group_id.empty()) return "target_group_required";
    // Topic frontier payloads are accepted from this one session id only; any other session is
    // refused before it takes an admission slot.
    if (payload_type == kProposeTopicFrontier && session_id != "topic_frontier_store") {
        return ProposeReject(kProposeRequestRejected, {{"reason", "internal_topic_frontier_payload"}});
    }
    if (!raft_service || !raft_service->IsLeader(group_id)) {
        // The leader's id is added only when it is known, that is 0 or above, so the caller can
        // tell a redirect from a group with no known leader.
        const auto leader = raft_service ? raft_service->LeaderId(group_id) : -1;
        if (leader >= 0) return ProposeReject(kProposeNotLeader, {{"leader_id", std::to_string(leader)}});
        return ProposeReject(kProposeNotLeader, {});
    }
    auto quarantine = raft_service->ApplyQuarantineRefusal(group_id);
    if (!quarantine.empty()) return ProposeReject(kProposeRequestRejected, {{"reason", quarantine}});

    uint64_t timeout_ms = kProposeDefaultTimeoutMs;
    if (auto db = database.lock()) timeout_ms = MurreTypedMutationProposalTimeoutMs(*db);
    // A request can shorten the configured timeout but not extend it. With 30000 configured, 5000
    // gives 5000, 60000 gives 30000, and 0 means no wish. The result limits each wait on its own,
    // not the request as a whole.
    if (requested_timeout_ms != 0 && requested_timeout_ms < timeout_ms) timeout_ms = requested_timeout_ms;

    MurreTypedMutationAdmissionToken token;
    std::string rejection;
    if (!admission.TryEnterTypedMutationAdmission(tenant_id, catalog_id, session_id, group_id, payload_type, token,
                                                  rejection)) {
        return rejection;
    }
    // Built only after admission succeeded, so a refused request never finishes a token it was not
    // granted. From here on every return and throw gives the slot back.
    struct AdmissionGuard {
        MurreServerAdmission& admission;
        MurreTypedMutationAdmissionToken& token;
        ~AdmissionGuard() { admission.FinishTypedMutationAdmission(token); }
    } admission_guard{admission, token};

    // Held until the request ends, because the connection below stays bound to this group's
    // physical catalog for all validation passes.
    auto lease = raft_service->AcquirePhysicalCatalogReadLease(group_id);
    if (!lease) return ProposeReject(kProposeNuRaftAppendFailed, {{"group", group_id}, {"reason", "group_stopped"}});

    // Back to the pool when the request ends normally and the connection returns to the default
    // catalog; destroyed otherwise.
    struct ConnectionGuard {
        MurreClusterNode& node;
        const MurreClusterCatalogLease& lease;
        std::unique_ptr<Connection> connection;
        // Compared with the count at destruction to see whether an exception is unwinding this
        // scope. A return from inside a catch block counts as a normal end, since that exception
        // is already caught, so the connection still goes back to the pool.
        int exceptions = std::uncaught_exceptions();
        ~ConnectionGuard() {
            if (!connection) return;
            if (std::uncaught_exceptions() != exceptions) return;
            try {
                // The next user may belong to another group, so a connection must not enter the
                // pool while bound to this one. If the binding fails or throws, the member pointer
                // destroys the connection.
                if (MurreBindLeaseConnectionToDefault(lease, *connection)) {
                    node.ReleaseTypedMutationValidationConnection(std::move(connection));
                }
            } catch (...) {
            }
        }
    } connection_guard{*this, lease, AcquireTypedMutationValidationConnection()};
    auto& connection = *connection_guard.connection;
    MurreBindLeaseInternalConnection(lease, connection);

    // A copy still applying what its group committed can refuse a write the committed state takes
    // (a table created a moment ago): such a refusal is checked once more after the copy has
    // applied all that was committed before it validated.
    bool checked_again = false;
    std::uint64_t commit_before = 0, applied_before = 0;
    // Must run right before each validation. The commit index is read first; if the copy catches
    // up between the two reads, it counts as up to date.
    auto note_copy = [&] {
        commit_before = raft_service->CommitIndex(group_id);
        applied_before = raft_service->AppliedIndex(group_id);
    };
    auto caught_up_after_refusal = [&] {
        // With commit 50 and applied 48 before the validation, this waits for 50 and asks for
        // another pass; with 50 and 50 the refusal stands. The flag is set before the wait, so a
        // request gets at most one such recheck, even when the wait times out.
        if (checked_again || applied_before >= commit_before) return false;
        checked_again = true;
        return raft_service->WaitForAppliedIndex(commit_before, timeout_ms, group_id);
    };
    auto state = ProposalGroupState(group_id);
    while (true) {
        // Read before classification and validation, so that an exclusive append during either one
        // shows up as a changed epoch at the end of the pass.
        const auto epoch = state->exclusive_epoch.load(std::memory_order_acquire);
        const auto mode = MurreClusterClassifyProposalLock(connection, catalog_id, tenant_id, payload_type, payload);
        if (mode == MurreTypedMutationProposalLockMode::exclusive) {
            // Held from the fence through validation to the end of the append, so no other
            // proposal of the group can append in between and make the validation stale.
            std::unique_lock lock(state->proposal_lock);
            auto fence = WaitForLeaderExclusiveProposalFence(payload_type, group_id, timeout_ms);
            if (!fence.empty()) return fence;
            std::string encoded;
            note_copy();
            try {
                encoded = ValidateAndEncodeTypedMutation(connection, catalog_id, tenant_id, session_id, payload_type,
                                                         request_id, payload, mode, group_id, catalog_group);
            } catch (MurreDeterministicApplyException& e) {
                // The wait happens with the exclusive lock still held; `continue` releases it, and
                // the next pass classifies, locks and fences anew.
                if (caught_up_after_refusal()) continue;
                std::string stored;
                // A repeat of a request that already took effect can fail validation because of
                // its own earlier effect. The stored outcome is then the right answer, not the
                // refusal.
                if (ProposeStoredOutcome(connection, group_id, catalog_id, tenant_id, session_id, payload_type,
                                         request_id, payload, catalog_group, stored)) {
                    return stored;
                }
                auto outcome = MurreMultiRaftApplyOutcome::apply_outcome_unknown;
                // A failure that cannot be classified is rethrown as it is. A classified one that
                // amounts to a no-op for this payload is answered as success, and nothing is
                // appended.
                if (!MurreClassifyApplyFailureOutcome(MURRE_CLUSTER_ABI_VERSION, e.record, outcome)) throw;
                if (MurreTypedMutationIsCommittedNoop(payload_type, payload, MurreMultiRaftApplyOutcomeName(outcome),
                                                      ErrorData(e).RawMessage())) {
                    return "ok,precondition_noop";
                }
                throw;
            } catch (...) {
                // Other failures get no recheck after catching up; only a stored outcome can
                // replace them.
                std::string stored;
                if (ProposeStoredOutcome(connection, group_id, catalog_id, tenant_id, session_id, payload_type,
                                         request_id, payload, catalog_group, stored)) {
                    return stored;
                }
                throw;
            }
            // The epoch moves both before and after the append. Going from 4 to 5, appending, then
            // to 6 means a shared proposal that started at 4 or at 5 finds 6 and validates again,
            // while one that started at 6 may append. A failed validation leaves the epoch alone,
            // so it costs shared proposals nothing.
            state->exclusive_epoch.fetch_add(1, std::memory_order_acq_rel);
            auto outcome = AppendValidatedTypedMutationEntry(encoded, timeout_ms);
            state->exclusive_epoch.fetch_add(1, std::memory_order_acq_rel);
            return outcome;
        }
        std::string encoded;
        note_copy();
        // Runs without the group's lock, so shared proposals can validate side by side.
        try {
            encoded = ValidateAndEncodeTypedMutation(connection, catalog_id, tenant_id, session_id, payload_type,
                                                     request_id, payload, mode, group_id, catalog_group);
        } catch (MurreDeterministicApplyException&) {
            if (caught_up_after_refusal()) continue;
            throw;
        }
        // An exclusive proposal holds this lock until its second epoch step, so the comparison
        // cannot fall in the middle of one. Keeping the shared lock through the append stops a new
        // one from starting first. If the epoch has moved, the encoded entry is dropped and the
        // loop starts over.
        std::shared_lock lock(state->proposal_lock);
        if (state->exclusive_epoch.load(std::memory_order_acquire) == epoch) {
            return AppendValidatedTypedMutationEntry(encoded, timeout_ms);
        }
    }
}

}  // namespace duckdb
