#pragma once
// The replicated-apply entry points the typed-mutation probes reach, in one place so that a test
// can swap one of them for a broken double and watch the probe catch it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

struct MurreTypedProbeServices {
    // Refused encodings throw; the arguments are those of MurreEncodeTypedMutationRequest.
    std::function<std::string(const std::string& group, const std::string& catalog, const std::string& tenant,
                              const std::string& session, uint32_t payload_type, const std::string& request_id,
                              const std::string& payload, const std::string& catalog_group)>
        encode_request;
    std::function<void(Connection&, const std::string& encoded)> apply;
    std::function<void(Connection&, const std::string& encoded, uint64_t index, uint64_t term)> apply_at_index;
    std::function<MurreReplicatedApplyResult(Connection&, const MurreReplicatedEntry&, uint64_t index, uint64_t term)>
        apply_with_outcome;
    std::function<void(Connection&, const std::string& group, const std::string& catalog, const std::string& tenant,
                       const std::string& session, uint32_t payload_type, const std::string& request_id,
                       const std::string& payload, const std::string& catalog_group)>
        validate;
    // The group's applied index; false when none is stored.
    std::function<bool(Connection&, const std::string& group, uint64_t& index)> applied_index;
    // The group runtime's request identity of an entry (table id, shard id).
    std::function<MurreMultiRaftProposalInput(const MurreReplicatedEntry&, const std::string& table_id,
                                              const std::string& shard_id)>
        request_identity;
    std::function<bool(const MurreReplicatedEntry&, const MurreMultiRaftProposalInput&)> identity_matches;
    std::function<bool(uint32_t payload_type, const std::string& payload, const std::string& status,
                       const std::string& message)>
        committed_noop;
    std::function<MurreAutomaticTransactionBatchProposalPlan(const std::vector<MurreAutomaticTransactionBatchInput>&,
                                                             uint64_t limit)>
        batch_plan;
};

// The real entry points. The request identity belongs to the group runtime, above the engine
// library, which installs it at start; until then the default answers that it is not available in
// this build.
const MurreTypedProbeServices& MurreDefaultTypedProbeServices();
using MurreTypedProbeRequestIdentity = MurreMultiRaftProposalInput (*)(const MurreReplicatedEntry&, const std::string&,
                                                                       const std::string&);
void MurreInstallTypedProbeRequestIdentity(MurreTypedProbeRequestIdentity identity);

}  // namespace duckdb
