#pragma once
// One node in process for live DML: N group runtimes over scripted consensus (every proposal
// commits at once) and DML apply target runners on real shard files, a table hash-sharded over the
// groups by a 4,096-bucket round-robin map, and a complete live configuration installed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace duckdb {

struct MurreDmlRouteNodeOptions {
    uint32_t groups = 3;
    // Group ids are the prefix and 1..N.
    std::string group_prefix = "g";
    // The shard files' folder; it must exist.
    std::string dir;
    std::string tenant_id = "default_tenant";
    std::string catalog_id = "default_catalog";
    std::string table = "t";
    std::string shard_key_column = "shard_key";
    bool multi_shard = false;
    bool install_live_config = true;
};

class MurreDmlRouteNode {
   public:
    explicit MurreDmlRouteNode(MurreDmlRouteNodeOptions options);
    ~MurreDmlRouteNode();
    MurreDmlRouteNode(const MurreDmlRouteNode&) = delete;
    MurreDmlRouteNode& operator=(const MurreDmlRouteNode&) = delete;

    // "g1".."gN" (with the default prefix), in pool order.
    const std::vector<std::string>& Groups() const { return groups_; }
    const MurreShardMap& Map() const { return map_; }
    // The live configuration this node installs (or would install).
    MurreMultiRaftDmlLiveConfig LiveConfig() const;
    void InstallLiveConfig(const MurreMultiRaftDmlLiveConfig& config, bool enable = true);
    MurreScriptedConsensusAdapter& Adapter(const std::string& group);
    MurreMultiRaftRuntimeRegistry& Registry() { return *registry_; }
    MurrePhysicalApplyTarget& Store() { return *store_; }
    // Rows of the sharded table in a group's shard.
    uint64_t RowCount(const std::string& group);
    // Rows of the sharded table in a group's shard, "id|shard_key|value" each, by id.
    std::vector<std::string> Rows(const std::string& group);

   private:
    MurreDmlRouteNodeOptions options_;
    std::vector<std::string> groups_;
    std::unique_ptr<DuckDB> db_;
    std::shared_ptr<MurrePhysicalApplyTarget> store_;
    std::shared_ptr<MurreShardCatalogCache> cache_;
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry_;
    std::map<std::string, std::shared_ptr<MurreScriptedConsensusAdapter>> adapters_;
    MurreShardMap map_;
};

}  // namespace duckdb
