#pragma once
// One proposal of a Raft group, its submission result, the keys under which the runtime
// remembers it, and the helpers the consensus adapter uses on finished appends.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/cmd_result.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

inline constexpr const char* MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE = "murre.replicated_entry.v1";
inline constexpr std::uint32_t MURRE_ENTRY_READ_BARRIER = 14;
inline constexpr std::uint32_t MURRE_ENTRY_DYNAMIC_GROUP_REGISTER = 19;
inline constexpr std::uint32_t MURRE_ENTRY_CLUSTER_MEMBERSHIP_INTENT = 20;
inline constexpr std::uint32_t MURRE_ENTRY_DYNAMIC_GROUP_RESIDENCY = 21;
inline constexpr std::uint64_t MURRE_MAX_PENDING_PROPOSAL_BYTES = 67108864;

struct MurreMultiRaftProposalInput {
    // Logged fields, in record order.
    std::uint32_t command_version = 1;
    std::string tenant_id;
    std::string catalog_id;
    std::string table_id;
    std::uint64_t shard_epoch = 0;
    std::uint64_t bucket_id = 0;
    std::string shard_id;
    std::string raft_group_id;
    std::string request_id;
    std::string request_epoch;
    std::uint64_t request_sequence = 0;
    std::string payload_type;
    std::string payload;
    // Local only.
    std::string payload_identity;
    bool carries_data = true;
    bool auto_batchable = false;
    bool coalescible = false;
    bool prepared = false;
    std::shared_ptr<const MurreReplicatedEntry> cached_entry;
    bool leader_accounted = false;
};

struct MurreMultiRaftProposalResult {
    MurreMultiRaftProposalCode code = MurreMultiRaftProposalCode::accepted;
    std::string raft_group_id;
    std::string request_id;
    std::uint64_t pending_index = 0;
    std::uint64_t applied_index = 0;
    std::string outcome;
    std::string outcome_message;
    std::string reason;
};

const char* MurreMultiRaftProposalCodeName(MurreMultiRaftProposalCode code);

// "<len>:<bytes>|" appended to the key.
void MurreAppendLengthPrefixedKeyPart(std::string& key, const std::string& part);
std::string MurreProposalPayloadIdentity(const std::string& payload_type, const std::string& payload);
// The input's own payload identity when it carries one, else the one its payload hashes to: a
// payload of many MiB is hashed once when the identity is kept.
std::string MurreProposalPayloadIdentityOf(const MurreMultiRaftProposalInput& input);
std::string MurreProposalRequestKey(const MurreMultiRaftProposalInput& input);
std::string MurreProposalRequestKey(const MurreMultiRaftProposalInput& input, const std::string& payload_identity);
// Empty unless the proposal carries an ordered identity.
std::string MurreProposalSerialKey(const MurreMultiRaftProposalInput& input);
std::uint64_t MurreProposalByteEstimate(const MurreMultiRaftProposalInput& input);

// Decodes a replicated-entry payload once and sets the classification flags from it.
void MurrePrepareProposal(MurreMultiRaftProposalInput& proposal, bool leader_accounting);
// What MurrePrepareProposal would set as `carries_data`, without copying the proposal.
bool MurreProposalCarriesData(const MurreMultiRaftProposalInput& proposal);
std::uint64_t MurreLeaderReplicatedEntryDecodeCount();

MurreMultiRaftProposalInput MurreMakeReplicatedEntryRequestIdentity(const MurreReplicatedEntry& entry,
                                                                    const std::string& table_id,
                                                                    const std::string& shard_id);

using MurreNuRaftAppendResult = nuraft::cmd_result<nuraft::ptr<nuraft::buffer>>;
// Empty on success; otherwise the text of the failure.
std::string MurreDescribeRaftAppendResult(const nuraft::ptr<MurreNuRaftAppendResult>& result, bool require_accepted);
// Keeps the last reference to a finished append for a while (at most 1024, at most 2 s old), so
// that it is never dropped on a thread that still holds the result's own lock.
void MurreRetireNuRaftAppendResult(nuraft::ptr<MurreNuRaftAppendResult> result);
std::size_t MurreRetiredNuRaftAppendResultCountForTesting();

// Refusal texts built once.
const std::string& MurreSerialEpochRetryReason();
#define MURRE_SERIAL_EPOCH_RETRY_REASON (::duckdb::MurreSerialEpochRetryReason())
// The refusal of a proposal whose version has no record form.
inline constexpr const char* MURRE_PROPOSAL_VERSION_REFUSAL = "proposal command_version must be 1 or 2";

// Automatic transaction batches: replicated apply decides which entries may merge and how the
// merged entry is written. Until a plan is installed nothing merges.
class MurreAutomaticTransactionBatchPlan {
   public:
    virtual ~MurreAutomaticTransactionBatchPlan() = default;
    virtual bool CanUse(const MurreReplicatedEntry& entry) = 0;
    virtual bool ShareIdentity(const MurreReplicatedEntry& first, const MurreReplicatedEntry& other) = 0;
    virtual std::string RequestId(const std::vector<std::string>& children) = 0;
    // The encoded TRANSACTION_BATCH replicated entry.
    virtual std::string Encode(const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
                               const std::string& session_id, const std::string& request_id,
                               const std::vector<std::string>& children, const std::string& catalog_group) = 0;
};
void MurreSetAutomaticTransactionBatchPlan(std::shared_ptr<MurreAutomaticTransactionBatchPlan> plan);
std::shared_ptr<MurreAutomaticTransactionBatchPlan> MurreAutomaticTransactionBatchPlanInUse();
bool MurreEntryCanUseAutomaticTransactionBatch(const MurreReplicatedEntry& entry);

}  // namespace duckdb
