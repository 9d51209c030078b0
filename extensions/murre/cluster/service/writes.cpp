/*
 * Submits replicated writes, here or through the leader's node, and turns each result into a short
 * text: one starting with "ok", a rejection or a plain reason. AppendReplicatedEntry is the local
 * path: it decodes the entry, checks that the group's replicas can read it, submits it and formats
 * the result. When a duplicate's result has left the bounded cache, it reads the outcome from the
 * result_cache table instead. AppendSqlGroupMapMutation builds its entry and takes the same path,
 * while ForwardTypedMutationToLeader only sends a message and interprets the reply.
 */
#include "extensions/murre/cluster/service/writes.hpp"

#include <atomic>

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/prepared_statement.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/cluster/service/reads.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Compared for exact equality with the proposal's reason. If the two wordings drift apart, the
// durable lookup for evicted duplicates no longer runs.
constexpr const char* kEvictedText = "request result evicted from bounded cache";
std::atomic<std::uint64_t> g_lookup_failures{0};

// A failed precondition can still be a success for the caller when the mutation counts as a
// committed no-op; any other outcome but "ok" becomes a rejection carrying the detail.
std::string TypedMutationApplyResponse(const MurreReplicatedEntry& entry, const std::string& outcome,
                                       const std::string& detail) {
    if (outcome == "ok") return "ok";
    if (MurreTypedMutationIsCommittedNoop(entry.payload_type, entry.payload, outcome, detail)) {
        return "ok,precondition_noop";
    }
    return MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED, {{"reason", detail}});
}

// Only a bare "ok" gains the index, so rejections and "ok,precondition_noop" pass through
// unchanged. Type 21 applied at 11 gives "ok,applied_index=11"; type 16 stays "ok", and so does
// any type with index 0.
std::string WithAppliedIndex(std::string text, std::uint32_t payload_type, std::uint64_t applied_index) {
    if (text == "ok" && applied_index != 0 && MurreIsAppliedIndexKind(payload_type)) {
        return "ok,applied_index=" + std::to_string(applied_index);
    }
    return text;
}

// A connection on the served database, bound to the lease when there is one.
std::unique_ptr<Connection> LeaseConnection(DatabaseInstance& db,
                                            const std::shared_ptr<MurrePhysicalCatalogReadLease>& lease) {
    auto connection = std::make_unique<Connection>(db);
    connection->context->config.enable_progress_bar = false;
    // Without a lease the connection stays unbound and reads the served database directly.
    if (lease) lease->BindInternalConnection(*connection);
    return connection;
}

}  // namespace

// Decides two things that must agree: which successes report their index, and which evicted
// duplicates are rejected when no stored outcome can be found.
bool MurreIsAppliedIndexKind(std::uint32_t payload_type) {
    switch (payload_type) {
        case 14:
        case 15:
        case 18:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

// Gives the peer a shorter deadline than the sender's own wait, leaving time for the reply to
// travel. 1000 becomes 750 and 251 becomes 1, but 250 or less is kept as it is, and 0 becomes 1 so
// that the message does not carry a zero timeout.
std::uint64_t MurreForwardMessageTimeoutMs(std::uint64_t timeout_ms) {
    if (timeout_ms > 250) return timeout_ms - 250;
    return timeout_ms == 0 ? 1 : timeout_ms;
}

void MurreSetEvictedDuplicateLookupFailuresForTesting(std::uint64_t count) {
    g_lookup_failures.store(count);
}

bool MurreTakeEvictedDuplicateLookupFailure() {
    auto current = g_lookup_failures.load();
    while (current > 0) {
        // A failed exchange reloads current, so concurrent callers each take a separate count and
        // the loop ends at zero. A plain decrement could wrap below it.
        if (g_lookup_failures.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

// The encoded entry is needed only to recognise a committed no-op; with an empty one, a rejected
// plan is reported as a plain rejection. The result is never an empty string.
std::string MurreFormatProposalResultText(const MurreMultiRaftProposalResult& result, const std::string& entry) {
    using Code = MurreMultiRaftProposalCode;
    switch (result.code) {
        case Code::accepted:
        case Code::duplicate_request:
            // Acceptance alone is not success. Index 0 means nothing has been applied yet, so the
            // pending index and request id are returned for the caller to follow up.
            if (result.applied_index == 0) {
                return MurreMakeRejection(MURRE_REJECT_PROPOSAL_NOT_APPLIED,
                                          {{"code", MurreMultiRaftProposalCodeName(result.code)},
                                           {"pending", std::to_string(result.pending_index)},
                                           {"request", result.request_id}});
            }
            // An empty outcome counts as "ok" here. An evicted duplicate can therefore look
            // successful, which is why AppendReplicatedEntry examines that case again.
            if (result.outcome.empty() || result.outcome == "ok") return "ok";
            return MurreMakeRejection(MURRE_REJECT_PROPOSAL_NOT_APPLIED, {{"outcome", result.outcome}});
        case Code::plan_rejected: {
            const auto& detail = !result.outcome_message.empty() ? result.outcome_message : result.reason;
            if (entry.empty()) return MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED, {{"reason", detail}});
            MurreReplicatedEntry decoded;
            try {
                decoded = MurreDecodeReplicatedEntry(entry);
            } catch (...) {
                // An entry that cannot be decoded cannot be tested for a no-op, but the plan's own
                // detail still reaches the caller.
                return MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED, {{"reason", detail}});
            }
            return TypedMutationApplyResponse(decoded, result.outcome, detail);
        }
        case Code::admission_rejected: {
            auto lower = StringUtil::Lower(result.reason);
            // Both phrases must appear, in any letter case. The write may yet be applied, so the
            // text says "unknown" and keeps the request id; other admission refusals fall through
            // to their raw reason.
            if (lower.find("timed out") != std::string::npos && lower.find("outcome unknown") != std::string::npos) {
                return MurreMakeRejection(
                    MURRE_REJECT_PROPOSAL_NOT_APPLIED,
                    {{"reason", "proposal_timeout"}, {"outcome", "unknown"}, {"request", result.request_id}});
            }
            break;
        }
        default:
            break;
    }
    return result.reason.empty() ? std::string("proposal_rejected") : result.reason;
}

// Answers from the table what the in-memory cache has forgotten. A failed query or a missing row
// yields the fallback, so the caller chooses what an unknown outcome means.
std::string MurreLookupDurableOutcomeText(Connection& connection, const MurreReplicatedEntry& entry,
                                          const std::string& fallback) {
    // The entry hash must match along with the request id, so an id reused for different content
    // does not pick up another entry's outcome. The highest applied index wins if several rows
    // match.
    auto prepared = connection.Prepare(
        "SELECT outcome_code, result_metadata, applied_index FROM murre_internal.result_cache WHERE group_id = $1 AND "
        "catalog_id = $2 AND tenant_id = $3 AND request_id = $4 AND entry_hash = $5 ORDER BY applied_index DESC "
        "LIMIT 1");
    if (prepared->HasError()) return fallback;
    vector<Value> parameters{Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id),
                             Value(entry.request_id), Value::UBIGINT(MurreReplicatedEntryDedupHash(entry))};
    // Passing false rules out a streaming result, which the cast to a materialized one and the row
    // count below depend on.
    auto executed = prepared->Execute(parameters, false);
    if (executed->HasError()) return fallback;
    auto& result = executed->Cast<MaterializedQueryResult>();
    if (result.RowCount() == 0) return fallback;
    auto text_at = [&](idx_t column) {
        auto value = result.GetValue(column, 0);
        return value.IsNull() ? std::string() : value.ToString();
    };
    const auto outcome = text_at(0);
    const auto metadata = text_at(1);
    const auto applied_value = result.GetValue(2, 0);
    // NULL becomes 0, which WithAppliedIndex treats as having no index to report.
    const std::uint64_t applied = applied_value.IsNull() ? 0 : applied_value.GetValue<uint64_t>();
    std::string text;
    if (outcome == "ok") {
        text = "ok";
    } else if (outcome == "precondition_failed" || outcome == "bootstrap_duplicate") {
        // Applies the same no-op rule as the live path, so a retry answered from the table reads
        // like the first answer.
        text = MurreTypedMutationIsCommittedNoop(entry.payload_type, entry.payload, outcome, metadata)
                   ? std::string("ok,precondition_noop")
                   : MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED, {{std::string("reason"), metadata}});
    } else if (outcome.empty()) {
        text = MurreMakeRejection(MURRE_REJECT_PROPOSAL_NOT_APPLIED);
    } else {
        text = outcome + "," + metadata;
    }
    return WithAppliedIndex(std::move(text), entry.payload_type, applied);
}

// Returns the peer's answer, or a reason why nothing was sent. Nothing is retried here; a caller
// that gets a not-leader rejection has to choose the next step.
std::string MurreSharedRuntimeClusterRaftService::ForwardTypedMutationToLeader(
    const std::string& catalog_id, const std::string& tenant_id, const std::string& session_id,
    std::uint32_t payload_kind, const std::string& request_id, const std::string& payload,
    const std::string& raft_group, const std::string& catalog_group, std::uint64_t timeout_ms) {
    if (raft_group.empty()) return "target_group_required";
    // The message carries the reduced deadline while SendToPeer below waits for the full one: with
    // 10000, the peer is given 9750.
    ForwardedTypedMutationRequestMessage message(options_.node_id, catalog_id, tenant_id, session_id, payload_kind,
                                                 request_id, payload, raft_group, catalog_group,
                                                 MurreForwardMessageTimeoutMs(timeout_ms));
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    auto decoder = [](MurreMessage& reply) -> std::string {
        if (reply.header.type == MessageType::SUCCESS_RESPONSE) {
            // The cast relies on the type check just above it. A success with empty metadata is
            // turned into "ok", so that the prefix test at the end does not count it as a failure.
            auto& success = static_cast<SuccessResponse&>(reply);
            return success.result_metadata.empty() ? std::string("ok") : success.result_metadata;
        }
        return MurreDescribeErrorResponse(reply, "forward_typed_mutation");
    };
    auto runtime = LoadRuntime();
    std::string result;
    if (!IsClusterGroup(raft_group)) {
        // A node that leads the group itself must not forward; "self" tells the caller to write
        // locally.
        if (IsLeader(raft_group)) return MurreMakeNotLeaderError("self", raft_group);
        auto peer = runtime ? runtime->LeaderPeerForGroup(raft_group) : std::nullopt;
        if (!peer) return MurreMakeNotLeaderError(MurreLeaderIdDetail(LeaderId(raft_group)), raft_group);
        counters_.forward_requests.fetch_add(1);
        result = SendToPeer(*peer, stream, timeout_ms, decoder);
    } else {
        // Unlike the branch above, the cluster group counts the request before a peer is known, so
        // attempts on a node that has not started are included.
        counters_.forward_requests.fetch_add(1);
        if (!IsStarted()) {
            result = "raft_not_started";
        } else {
            auto peer = runtime ? runtime->LeaderPeerForGroup(raft_group) : std::nullopt;
            result = peer ? SendToPeer(*peer, stream, timeout_ms, decoder) : MurreMakeNotLeaderError("", "");
        }
    }
    if (!StringUtil::StartsWith(result, "ok")) {
        auto rejection = MurreExtractRejection(result);
        // Not being the leader is an ordinary redirect and stays out of the failure count. Other
        // texts without the "ok" prefix, such as "raft_not_started", are counted.
        if (!(rejection.present && rejection.rejection_class == MURRE_REJECT_NOT_LEADER)) {
            counters_.forward_failures.fetch_add(1);
        }
    }
    return result;
}

std::string MurreSharedRuntimeClusterRaftService::AppendReplicatedEntry(const std::string& encoded_entry,
                                                                        std::uint64_t timeout_ms) {
    auto runtime = LoadRuntime();
    counters_.activation_snapshot_loads.fetch_add(1);
    if (!runtime) return "raft_not_started";
    std::shared_ptr<MurreReplicatedEntry> decoded;
    try {
        decoded = std::make_shared<MurreReplicatedEntry>(MurreDecodeReplicatedEntry(encoded_entry));
        if (decoded->group_id.empty()) return "target_group_required";
        abi_registry_->NoteSnapshotLoad();
        const auto minimum = abi_registry_->MinimumAbiForGroup(decoded->group_id);
        // Refused before proposing, because a replica below the required version could not decode
        // the entry once it was in the log. Required 5 with a group minimum of 4 is turned away.
        if (minimum < decoded->required_cluster_abi_version) {
            return StringUtil::Format("unsupported_cluster_abi_version,required=%u,min=%llu",
                                      decoded->required_cluster_abi_version, (unsigned long long)minimum);
        }
    } catch (const std::exception& e) {
        // An intact entry that needs a newer cluster ABI than this build decodes is refused by
        // the group's minimum, as every replica of this build would refuse it.
        MurreReplicatedEntry newer;
        std::string reason;
        // Only an intact entry with a known group and a version above this build's gets the
        // version answer; damaged bytes fall through to the decode error.
        if (MurreTryExtractDeterministicRejectedReplicatedEntry(encoded_entry, newer, reason) &&
            !newer.group_id.empty() && newer.required_cluster_abi_version > MurreReplicatedEntryClusterAbiVersion()) {
            abi_registry_->NoteSnapshotLoad();
            const auto minimum = abi_registry_->MinimumAbiForGroup(newer.group_id);
            if (minimum < newer.required_cluster_abi_version) {
                return StringUtil::Format("unsupported_cluster_abi_version,required=%u,min=%llu",
                                          newer.required_cluster_abi_version, (unsigned long long)minimum);
            }
        }
        return std::string("invalid_replicated_entry,") + ErrorData(e).RawMessage();
    } catch (...) {
        return "invalid_replicated_entry,unknown_decode_failure";
    }
    const auto& group = decoded->group_id;
    std::unique_lock<std::mutex> binding_lock;
    if (decoded->payload_type == 22) {
        // Held until the function returns, across both validation and submission. Otherwise two
        // bindings could each pass against the same state before either was applied. Other payload
        // types leave the lock empty.
        binding_lock = std::unique_lock<std::mutex>(scope_binding_entry_mutex_);
        try {
            auto lease = RequirePhysicalCatalogReadLease(group);
            auto mutex = MurreDatabaseCatalogMutex(instance_);
            // The connection, this shared lock and the lease all end with the try block, in that
            // order, so the catalog mutex is not held while the proposal waits to be applied.
            std::shared_lock<std::shared_mutex> shared(*mutex);
            auto connection = LeaseConnection(instance_, lease);
            MurreRestrictConnectionCatalogScan(*connection);
            // The internal tables must exist before the validation can query them.
            MurreEnsureReplicatedInternalTables(*connection);
            MurreValidateCatalogScopeBindingPreProposal(*connection, *decoded);
        } catch (const std::exception& e) {
            return MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED, {{"reason", ErrorData(e).RawMessage()}});
        } catch (...) {
            return MurreMakeRejection(MURRE_REJECT_REQUEST_REJECTED,
                                      {{"reason", "unknown catalog scope binding validation failure"}});
        }
    }
    // Noted only after the checks have passed, so refused entries do not count as submissions.
    NoteWriteSubmission(group);
    auto result = runtime->SubmitDecodedReplicatedEntryToGroup(group, encoded_entry, *decoded, timeout_ms);
    auto text = WithAppliedIndex(MurreFormatProposalResultText(result, encoded_entry), decoded->payload_type,
                                 result.applied_index);
    // Everything but an evicted duplicate is final here. An empty outcome with exactly this reason
    // means the request was seen before but its result is gone from memory.
    if (!(result.code == MurreMultiRaftProposalCode::duplicate_request && result.outcome.empty() &&
          result.reason == kEvictedText)) {
        return text;
    }
    // Kinds that report an index are rejected rather than given one no stored row confirms; the
    // others keep the text already formatted.
    const std::string fallback =
        MurreIsAppliedIndexKind(decoded->payload_type) ? MurreMakeRejection(MURRE_REJECT_EVICTED_DUPLICATE) : text;
    try {
        auto lease = RequirePhysicalCatalogReadLease(group);
        MurreRecordTypedMutationResultCachePollForTesting();
        if (MurreTakeEvictedDuplicateLookupFailure()) return fallback;
        auto connection = LeaseConnection(instance_, lease);
        return MurreLookupDurableOutcomeText(*connection, *decoded, fallback);
    } catch (...) {
        // The proposal is already over, so trouble with the lease or the query must not surface as
        // an exception.
        return fallback;
    }
}

std::string MurreSharedRuntimeClusterRaftService::AppendSqlGroupMapMutation(const std::string& request_id,
                                                                            const std::string& tenant_id,
                                                                            const std::string& catalog_id,
                                                                            const std::string& record) {
    // Not forwarded from here: a node that does not lead the cluster group refuses at once.
    if (!IsClusterGroupLeader()) return MurreMakeNotLeaderError("", "");
    MurreSqlTableGrouping grouping;
    if (!MurreMultiRaftSqlGroupRegistry::DecodeRecord(record, grouping)) return "malformed_group_map_record";
    // The entry is filed under the tenant and catalog passed in, so a record naming others would
    // land in the wrong scope.
    if (grouping.tenant_id != tenant_id || grouping.catalog_id != catalog_id) return "group_map_scope_mismatch";
    std::string entry;
    try {
        entry = MurreEncodeReplicatedMutation(cluster_group_id_, catalog_id, tenant_id, "sql_group_map",
                                              MurreReplicatedPayloadType::SQL_GROUP_MAP_RECORD, request_id, record, "");
    } catch (const std::exception& e) {
        return std::string("invalid_replicated_entry,") + ErrorData(e).RawMessage();
    }
    // Waits up to 60000 ms, one minute, and inherits the version check and duplicate handling of
    // the general path.
    return AppendReplicatedEntry(entry, 60000);
}

}  // namespace duckdb
