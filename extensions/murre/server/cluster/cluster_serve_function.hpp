#pragma once
// murre_cluster_serve: the calling database becomes a node of a Murre Raft cluster; and the
// node's status rows as murre_raft_status.
#include "duckdb/function/function_set.hpp"

namespace duckdb {

struct MurreClusterServeFunction {
    static TableFunctionSet GetFunction();
};

void InstallMurreClusterServerBodies();

}  // namespace duckdb
