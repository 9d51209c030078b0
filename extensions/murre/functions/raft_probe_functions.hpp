#pragma once
// Fronts over the cluster Raft service's probe operations, and the operator's proposal of one
// SQL table grouping record through the base Raft group.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

// The encoded grouping record of murre_raft_propose_sql_group_map's nine arguments; throws for
// arguments that cannot form one.
std::string MurreSqlGroupMapRecordFromArguments(const std::vector<Value>& in);

// The lowest cluster ABI the Raft status reports (this build's own without one) and the
// multi-shard SQL capability it gives: 1 without a started Raft service.
std::pair<uint64_t, uint32_t> MurreProbeReadClusterMinAbi(ClientContext& context);

void InstallRaftProbeBodies();

}  // namespace duckdb::murre
