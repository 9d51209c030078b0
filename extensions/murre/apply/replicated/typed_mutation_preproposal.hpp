#pragma once
// What a group leader checks before it proposes a typed mutation, on its own copy of the group's
// catalog: the reserved request ids, the catalog scope, the lock the proposal needs, the catalog
// facts per payload type, and a dry run of the real apply that is rolled back. Also the durable
// record of an entry refused before proposal, which lives in the proposer's result cache only.
#include <cstdint>
#include <string>

#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

enum class MurreTypedMutationProposalLockMode : uint8_t { shared = 0, exclusive = 1 };

void MurreValidateTypedMutationPreProposal(Connection& connection, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id,
                                           const std::string& session_id, uint32_t payload_type,
                                           const std::string& request_id, const std::string& payload,
                                           MurreTypedMutationProposalLockMode lock_mode,
                                           const std::string& catalog_group);
// The lock comes from MurreClassifyTypedMutationProposalLock.
void MurreValidateTypedMutationPreProposal(Connection& connection, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id,
                                           const std::string& session_id, uint32_t payload_type,
                                           const std::string& request_id, const std::string& payload,
                                           const std::string& catalog_group);

// Shared only for an APPEND_CHUNK into an existing table of the same width without constraints.
MurreTypedMutationProposalLockMode MurreClassifyTypedMutationProposalLock(Connection& connection,
                                                                          const std::string& catalog_id,
                                                                          const std::string& tenant_id,
                                                                          uint32_t payload_type,
                                                                          const std::string& payload);
void MurreCheckTypedMutationAgainstCatalog(Connection& connection, const std::string& catalog_id,
                                           const std::string& tenant_id, uint32_t payload_type,
                                           const std::string& payload);
// Payload-only rules, for the children of a TRANSACTION_BATCH.
void MurreValidateTypedMutationPayload(uint32_t payload_type, const std::string& payload);
// The real dispatcher inside BEGIN TRANSACTION and ROLLBACK.
void MurreDryRunTypedMutation(Connection& connection, const MurreReplicatedEntry& entry);
void MurreValidateReplaceRowsCASPreProposal(Connection& connection, const MurreReplicatedEntry& entry);
// precondition_failed at applied index 0; the apply-time dedup never reads such rows, and at
// most the retention count of them stay per group.
void MurreRecordRejectedReplicatedEntry(Connection& connection, const MurreReplicatedEntry& entry,
                                        const std::string& reason);

}  // namespace duckdb
