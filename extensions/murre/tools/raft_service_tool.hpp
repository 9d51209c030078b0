#pragma once
// qm-harness murre-raft-service: one node's cluster Raft service driven line by line.
#include <string>
#include <vector>

namespace duckdb {

int MurreRaftServiceTool(const std::vector<std::string>& args);

}  // namespace duckdb
