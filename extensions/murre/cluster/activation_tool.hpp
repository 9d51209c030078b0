#pragma once
// qm-harness murre-activation: one node's multi-group runtime from cluster options (or probe
// parameters), driven by stdin lines.
#include <string>
#include <vector>

namespace duckdb {

int MurreActivationTool(const std::vector<std::string>& args);

}  // namespace duckdb
