#pragma once
// Fronts over the cluster Raft service's probe operations, and the operator's proposal of one
// SQL table grouping record through the base Raft group.
#include <string>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

// The encoded grouping record of murre_raft_propose_sql_group_map's nine arguments; throws for
// arguments that cannot form one.
std::string MurreSqlGroupMapRecordFromArguments(const std::vector<Value>& in);

void InstallRaftProbeBodies();

}  // namespace duckdb::murre
