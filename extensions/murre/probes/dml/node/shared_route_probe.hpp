#pragma once
// Live DML routing over a hash-sharded `orders` table on one node: one private multi-group
// runtime, INSERTs one at a time through the multi-Raft DML path, and (reshard) a second
// declaration over more groups with the next shard epoch.
#include <cstdint>
#include <memory>
#include <string>

#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

class ClientContext;

struct MurreSharedRouteArgs {
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::string listen_uri;  // canonical
    std::uint64_t groups = 0;
    std::string shard_column;  // route probe only
    std::uint64_t rows = 0;    // route probe only
    std::string raft_log_dir;
    std::string cert_file, key_file, client_ca_file;
};

std::string MurreSharedRouteProbe(ClientContext& context, const MurreSharedRouteArgs& args);
std::string MurreSharedReshardProbe(ClientContext& context, const MurreSharedRouteArgs& args);

// The `orders` grouping over `groups` groups, hash-sharded on "shard_key", passed through.
MurreSqlGroupingReconcileResult MurreProbeReconcileOrdersTable(MurreMultiGroupRuntimeActivation& activation,
                                                               std::uint32_t groups, std::uint64_t shard_epoch);
// INSERTs ids first .. first + count - 1 through the live DML path; how many it applied.
std::uint64_t MurreProbeInsertOrdersRows(std::uint64_t first_id, std::uint64_t count);

void MurreInstallSharedRouteProbeBodies();

}  // namespace duckdb
