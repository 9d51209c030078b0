#pragma once
// "murre_multiraft_runtime_status" (one row per group of this node's multi-group runtime),
// "murre_multiraft_sql_contract_status" (what SQL this build accepts, plus the live group count),
// and the committed table groupings of one attached catalog ("murre_table_groups",
// "murre_group_status").
#include <string>
#include <utility>
#include <vector>

namespace duckdb::murre {

// The 17 contract rows, in order.
std::vector<std::pair<std::string, std::string>> MurreSqlContractRows();

void InstallRuntimeStatusBodies();

}  // namespace duckdb::murre
