#pragma once
// Live multi-group DML: the node's process-wide live configuration, and the submission of a
// bucket plan as one proposal per chunk to its owning group (forwarding to a remote leader), or as
// one cross-group transaction when the plan spans several groups.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/apply/dml/dml_live_switch.hpp"
#include "extensions/murre/apply/dml/shard_router.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/status_rows.hpp"

namespace duckdb {

struct MurreMultiRaftDmlLiveConfig {
    std::shared_ptr<MurreShardCatalogCache> shard_catalog_cache;
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> runtime_registry;
    std::string tenant_id = "default_tenant";
    std::string catalog_id = "default_catalog";
    std::string shard_key_column;
    std::string local_node_id;
    std::string tls_cert_file, tls_key_file, tls_ca_file;
    std::function<MurreMultiRaftProposalResult(const MurreMultiRaftPeer&, const MurreMultiRaftProposalInput&,
                                               uint64_t wait_ms)>
        forward_to_leader;
    std::function<MurreMultiRaftTxnApplyResult(const MurreMultiRaftTxnEntry&)> before_txn_step;
    std::function<MurreMultiRaftTxnApplyResult(const MurreMultiRaftTxnEntry&, const MurreMultiRaftProposalResult&)>
        after_txn_step;

    bool Complete() const {
        return shard_catalog_cache && runtime_registry && !tenant_id.empty() && !catalog_id.empty();
    }
};

struct MurreMultiRaftDmlExecutionResult {
    bool enabled = false;
    bool handled = false;
    bool ok = false;
    MurreDmlOperation operation = MurreDmlOperation::INSERT;
    uint8_t code = 0;
    std::string table;
    std::string reason;
    uint64_t commands = 0;
    uint64_t rows = 0;
};

// Whole Set and Clear calls are serialised with each other; readers only copy under a short lock.
void MurreSetMultiRaftDmlLiveConfig(bool enable, MurreMultiRaftDmlLiveConfig config);
void MurreClearMultiRaftDmlLiveConfig();
// A copy of the installed configuration; `active` tells whether it executes.
MurreMultiRaftDmlLiveConfig MurreMultiRaftDmlLiveConfigCopy(bool& active);
// The status rows of the live registry's groups; empty when not active.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreMultiRaftDmlLiveRuntimeStatus();

// Submits a plan. `operation`, `update_value` and `payload_type` go into every chunk's payload.
MurreMultiRaftDmlExecutionResult SubmitLivePlan(const MurreMultiRaftDmlLiveConfig& config, const MurreDmlPlan& plan,
                                                MurreDmlOperation operation, const std::string& table,
                                                const std::string& request_id, const std::string& update_value,
                                                const std::string& payload_type);
MurreMultiRaftDmlExecutionResult SubmitTransactionalLivePlan(const MurreMultiRaftDmlLiveConfig& config,
                                                             const MurreDmlPlan& plan, MurreDmlOperation operation,
                                                             const std::string& table, const std::string& request_id,
                                                             const std::string& update_value,
                                                             const std::string& payload_type);
MurreMultiRaftProposalResult SubmitLiveProposal(const MurreMultiRaftDmlLiveConfig& config,
                                                const MurreMultiRaftProposalInput& input);

void MurreSetMultiRaftEpochSkewForTesting(uint64_t skew);

// Waiting and retry limits of live submission; tests shorten them.
struct MurreLiveSubmitTimings {
    uint64_t local_wait_ms = 60000;
    uint64_t forward_wait_ms = 5000;
    uint64_t retry_sleep_ms = 100;
    uint64_t max_attempts = 50;
    // How long a committed cross-group transaction keeps retrying its remaining steps.
    uint64_t publish_retry_budget_ms = 60000;
};
void MurreSetLiveSubmitTimingsForTesting(const MurreLiveSubmitTimings& timings);
MurreLiveSubmitTimings MurreLiveSubmitTimingsInUse();

}  // namespace duckdb

namespace duckdb {

// The process-wide state behind Set and Clear, shared with the live library.
namespace dml_live_state {
// Held for a whole Set or Clear, so that registrations of two calls never interleave.
std::mutex& SetClearMutex();
// Installs `config` under the copy lock and returns the configuration it replaced.
MurreMultiRaftDmlLiveConfig Swap(MurreMultiRaftDmlLiveConfig config);
void StoreEnabled(bool enabled);
bool Enabled();
uint64_t EpochSkew();
void RaisePublishFence();
void LowerPublishFence();
}  // namespace dml_live_state

}  // namespace duckdb
