#pragma once
// Drives the snapshot paths from the command line, step by step; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// [memory=M] [threads=N] [crash-at=P] STEP...: one line per step; a failing step prints its
// text on standard error and ends the run with 1.
int MurreSnapshotTool(const std::vector<std::string>& args);

}  // namespace duckdb
