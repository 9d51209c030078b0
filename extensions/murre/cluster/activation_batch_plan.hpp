#pragma once
// The group runtime merges runs of appends into automatic transaction batches through a plan it
// is handed; this is replicated apply's plan, which every activation installs before its groups
// start.
#include <memory>

#include "extensions/murre/runtime/proposal.hpp"

namespace duckdb {

// One process-wide instance: the batchable-entry and scope rules, the automatic request id and
// the TRANSACTION_BATCH encoder of replicated apply.
std::shared_ptr<MurreAutomaticTransactionBatchPlan> MurreReplicatedApplyAutomaticTransactionBatchPlan();
void MurreInstallReplicatedApplyAutomaticTransactionBatchPlan();

}  // namespace duckdb
