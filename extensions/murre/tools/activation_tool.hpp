#pragma once
// qm-harness murre-activation: one node's multi-group runtime from cluster options (or probe
// parameters), driven by stdin lines.
#include <string>
#include <vector>

namespace duckdb {

class DuckDB;
class MurreMultiGroupRuntimeActivation;

// The answer line to one stdin line other than "quit" (groups, wait-leader, submit, barriers,
// status, internal-sql, user-sql, metrics and the catalog-group lines); errors answer "error TEXT".
std::string MurreActivationToolAnswer(MurreMultiGroupRuntimeActivation& a, DuckDB& db, const std::string& line);

int MurreActivationTool(const std::vector<std::string>& args);

}  // namespace duckdb
