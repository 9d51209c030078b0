#pragma once
// Whether live multi-group DML executes on this node, for the writers that must route grouped
// tables through it; the configuration itself is in dml_live.hpp.
#include <string>

namespace duckdb {

// True when live execution is enabled and its configuration is complete.
bool MurreMultiRaftDmlLiveExecutionActive();
// "multi-raft transaction publish in progress" while a cross-group transaction publishes, else empty.
std::string MurreMultiRaftDmlLiveReadFenceReason();

}  // namespace duckdb
