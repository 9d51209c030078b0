#pragma once
// The runtime status rows come from libraries above this one: each installs its source, and
// without one the rows are empty (a node without a multi-group runtime).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/runtime/status_rows.hpp"

namespace duckdb {

// A cursor over a source's rows: each call appends up to `max` of the next rows to `out`, and
// none once they are all given. It holds no lock of the source between calls.
using MurreRuntimeStatusCursor = std::function<void(size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out)>;
// Opens a cursor over the rows as they are now.
using MurreRuntimeStatusOpen = std::function<MurreRuntimeStatusCursor()>;
// The rows all at once.
using MurreRuntimeStatusSource = std::function<std::vector<MurreMultiRaftRuntimeStatusRow>()>;
// How many rows the source would give, without building them.
using MurreRuntimeStatusCount = std::function<size_t()>;

// The live DML runtime's rows, and the current activation's; either may be absent.
void MurreSetLiveRuntimeStatusCursor(MurreRuntimeStatusOpen open, MurreRuntimeStatusCount count = nullptr);
void MurreSetActivationRuntimeStatusCursor(MurreRuntimeStatusOpen open, MurreRuntimeStatusCount count = nullptr);
// The same with a source that gives every row at once.
void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count = nullptr);
void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count = nullptr);

// A cursor over the live runtime's rows when it has any, else the activation's, else none.
MurreRuntimeStatusCursor MurreOpenMultiRaftRuntimeStatusRows();
// All the rows that cursor gives.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreCollectMultiRaftRuntimeStatusRows();
// How many rows MurreCollectMultiRaftRuntimeStatusRows would return.
size_t MurreCountMultiRaftRuntimeStatusRows();

}  // namespace duckdb
