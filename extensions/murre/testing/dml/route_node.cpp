/*
 * Builds a node in which each group has its own scripted consensus, apply runner and shard file,
 * while the store, the shard map cache, the registry and the pending counters are shared. The
 * constructor installs the live configuration last, when the groups and tables it leads to exist.
 * That configuration and the multi-shard switch are set outside the object, so the destructor
 * resets both before it stops the groups.
 */
#include "extensions/murre/testing/dml/route_node.hpp"

#include <stdexcept>

#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/fake_transport.hpp"

namespace duckdb {

MurreDmlRouteNode::MurreDmlRouteNode(MurreDmlRouteNodeOptions options) : options_(std::move(options)) {
    if (options_.groups == 0) throw std::invalid_argument("a route node needs at least one group");
    // A null path gives an in-memory DuckDB; the rows live in the shard files. store_ works on
    // this instance, so db_ is declared ahead of it and destroyed after it.
    db_ = std::make_unique<DuckDB>(nullptr);
    store_ = std::make_shared<MurreAttachedDbApplyTarget>(*db_->instance);
    cache_ = std::make_shared<MurreShardCatalogCache>();
    registry_ = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    std::vector<MurreVirtualBucketOwner> owners;
    for (uint32_t i = 1; i <= options_.groups; ++i) {
        auto id = options_.group_prefix + std::to_string(i);
        groups_.push_back(id);
        owners.push_back({0, id, id});
    }
    // Round robin cannot split 4,096 buckets evenly over 3 groups: 3 times 1,365 is 4,095, so one
    // group holds 1,366.
    map_ = MurreBuildRoundRobinShardMap(options_.tenant_id, options_.catalog_id, options_.table, 1, 4096, owners);
    cache_->Refresh(map_);
    auto pending = std::make_shared<MurreNodePendingCounters>();
    for (auto& id : groups_) {
        auto adapter = std::make_shared<MurreScriptedConsensusAdapter>();
        // Matches local_raft_id and n1's Raft id below, so each group starts with this node as its
        // leader.
        adapter->SetLeader(1, 1);
        // A second voter on another node, so that a test can move the leadership there.
        const std::vector<MurreMultiRaftPeer> peers = {{"n1", "raft://n1", 1, false, 1},
                                                       {"n2", "raft://n2", 2, false, 1}};
        adapter->SetCommittedPeers(peers, 1);
        adapter->SetAutoCommit(true);
        // As the real state machine does: an apply outcome other than ok is a refused proposal.
        adapter->SetAnswerHook([](std::vector<MurreMultiRaftConsensusResult>& results) {
            for (auto& r : results) {
                if (r.outcome != "ok") r.code = MurreMultiRaftProposalCode::plan_rejected;
            }
        });
        adapters_[id] = adapter;
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = id;
        config.catalog_group = id;
        config.local_node_id = "n1";
        config.local_raft_id = 1;
        config.local_endpoint = "raft://n1";
        config.peers = peers;
        config.consensus = adapter;
        config.apply_target = std::make_shared<MurreDmlApplyTargetRunner>(store_, cache_);
        config.log_engine = std::make_shared<MurreFakeLogEngine>();
        config.transport = std::make_shared<MurreFakeRuntimeTransport>();
        config.read_gate = std::make_shared<MurreGroupReadGate>(id);
        config.resident_admission = std::make_shared<MurreResidentGroupAdmission>();
        config.pending_counters = pending;
        config.apply_target_ref.group_id = id;
        config.apply_target_ref.database_path = options_.dir + "/" + id + ".db";
        config.coalescing_window_us = 0;
        registry_->CreateGroup(config);
        // The table goes straight to the store, not through consensus. The names enter the SQL
        // unquoted, so the options must hold plain identifiers.
        store_->Apply(id, "CREATE TABLE IF NOT EXISTS " + options_.table + "(id VARCHAR PRIMARY KEY, " +
                              options_.shard_key_column + " VARCHAR, value VARCHAR)");
    }
    if (options_.multi_shard) {
        MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
        MurreSetMultiRaftSqlMultiShardEnabled(true);
    } else {
        // Switched off outright, as earlier code in the process may have left it on.
        MurreSetMultiRaftSqlMultiShardEnabled(false);
    }
    if (options_.install_live_config) InstallLiveConfig(LiveConfig());
}

MurreDmlRouteNode::~MurreDmlRouteNode() {
    MurreClearMultiRaftDmlLiveConfig();
    MurreSetMultiRaftSqlMultiShardEnabled(false);
    for (auto& id : groups_) registry_->StopGroup(id);
}

// The copy shares the node's cache and registry, so a test can change its other fields and install
// it, and it still leads to these groups.
MurreMultiRaftDmlLiveConfig MurreDmlRouteNode::LiveConfig() const {
    MurreMultiRaftDmlLiveConfig config;
    config.shard_catalog_cache = cache_;
    config.runtime_registry = registry_;
    config.tenant_id = options_.tenant_id;
    config.catalog_id = options_.catalog_id;
    config.shard_key_column = options_.shard_key_column;
    config.local_node_id = "n1";
    return config;
}

void MurreDmlRouteNode::InstallLiveConfig(const MurreMultiRaftDmlLiveConfig& config, bool enable) {
    MurreSetMultiRaftDmlLiveConfig(enable, config);
}

// Throws std::out_of_range for a group this node does not have.
MurreScriptedConsensusAdapter& MurreDmlRouteNode::Adapter(const std::string& group) {
    return *adapters_.at(group);
}

uint64_t MurreDmlRouteNode::RowCount(const std::string& group) {
    auto rows = store_->QueryRows(group, "SELECT count(*)::VARCHAR FROM " + options_.table);
    return rows.empty() ? 0 : std::stoull(rows[0][0]);
}

std::vector<std::string> MurreDmlRouteNode::Rows(const std::string& group) {
    std::vector<std::string> out;
    // Joining NULL to text gives NULL in SQL, so without coalesce one null column would blank the
    // whole row. Id a with a null key and value v comes out as "a|NULL|v".
    for (auto& row : store_->QueryRows(group, "SELECT id || '|' || coalesce(" + options_.shard_key_column +
                                                  ", 'NULL') || '|' || coalesce(value, 'NULL') FROM " + options_.table +
                                                  " ORDER BY id")) {
        out.push_back(row[0]);
    }
    return out;
}

}  // namespace duckdb
