/*
 * Forwards each question of the batch plan interface (may this entry be batched, do two entries
 * belong together, which id and bytes does the batch get) to a free function of replicated apply.
 * The adapter keeps no state, so one shared instance can serve the whole process, and the install
 * function hands that instance to the runtime's setter.
 */
#include "extensions/murre/cluster/activation_batch_plan.hpp"

#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

class ReplicatedApplyBatchPlan final : public MurreAutomaticTransactionBatchPlan {
   public:
    bool CanUse(const MurreReplicatedEntry& entry) override {
        return MurreReplicatedEntryCanUseAutomaticTransactionBatch(entry);
    }
    bool ShareIdentity(const MurreReplicatedEntry& first, const MurreReplicatedEntry& other) override {
        return MurreEntriesShareAutomaticTransactionBatchIdentity(first, other);
    }
    std::string RequestId(const std::vector<std::string>& children) override {
        return MurreAutomaticTransactionBatchRequestId(children);
    }
    std::string Encode(const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
                       const std::string& session_id, const std::string& request_id,
                       const std::vector<std::string>& children, const std::string& catalog_group) override {
        return MurreEncodeReplicatedTransactionBatchMutation(group_id, catalog_id, tenant_id, session_id, request_id,
                                                             children, catalog_group);
    }
};

}  // namespace

std::shared_ptr<MurreAutomaticTransactionBatchPlan> MurreReplicatedApplyAutomaticTransactionBatchPlan() {
    // C++ initialises a function-local static once even when first calls race, so every caller
    // gets the same plan and later calls only copy the pointer.
    static const auto plan = std::make_shared<ReplicatedApplyBatchPlan>();
    return plan;
}

void MurreInstallReplicatedApplyAutomaticTransactionBatchPlan() {
    MurreSetAutomaticTransactionBatchPlan(MurreReplicatedApplyAutomaticTransactionBatchPlan());
}

}  // namespace duckdb
