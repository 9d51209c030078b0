#pragma once
// The runtime status rows come from libraries above this one: each installs its source, and
// without one the rows are empty (a node without a multi-group runtime).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/raft/runtime/status_rows.hpp"

namespace duckdb {

// The live DML runtime's rows, and the current activation's; either may be absent. `count`, when
// given, says how many rows `source` would give without building them.
using MurreRuntimeStatusSource = std::function<std::vector<MurreMultiRaftRuntimeStatusRow>()>;
using MurreRuntimeStatusCount = std::function<size_t()>;
void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count = nullptr);
void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count = nullptr);

// The live runtime's rows when it has any, else the activation's, else none.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreCollectMultiRaftRuntimeStatusRows();
// How many rows MurreCollectMultiRaftRuntimeStatusRows would return.
size_t MurreCountMultiRaftRuntimeStatusRows();

}  // namespace duckdb
