#pragma once
// Sources of the status functions that live above this library. Each is one installable
// function; uninstalled, its status function answers that it is not available in this build,
// except the runtime rows, which are empty (a node without a multi-group runtime).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/raft/runtime/status_rows.hpp"

namespace duckdb {

class DatabaseInstance;

using MurreDRStatusSource = std::function<std::vector<std::pair<std::string, std::string>>(DatabaseInstance&)>;
void MurreSetSnapshotDRStatusSource(MurreDRStatusSource source);
MurreDRStatusSource MurreCurrentSnapshotDRStatusSource();

// The live DML runtime's rows, and the current activation's; either may be absent.
using MurreRuntimeStatusSource = std::function<std::vector<MurreMultiRaftRuntimeStatusRow>()>;
void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source);
void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source);

// The live runtime's rows when it has any, else the activation's, else none.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreCollectMultiRaftRuntimeStatusRows();

}  // namespace duckdb
