#pragma once
// qm-harness raft-node: one test node process (a cluster server over the multinode service)
// with a line-oriented control port. Exit status 2 for refused arguments, 1 for a failed start.
#include <string>
#include <vector>

namespace duckdb {

int MurreRaftNodeTool(const std::vector<std::string>& args);

}  // namespace duckdb
