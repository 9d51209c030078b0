#pragma once
// Where a probe may work: scratch directories it made itself. Each one it creates holds the
// marker file ".murre-probe-scratch"; an existing directory is wiped only when it is empty or
// carries the marker, so a caller's own folder is never removed.
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

inline constexpr const char* kMurreProbeScratchMarker = ".murre-probe-scratch";

// Throws InvalidInputException "<label> directory was not made by a Murre probe: <path>" for
// the first path that holds something other than nothing, an empty directory or a marked one
// (a regular file, a symlink, an unmarked directory with entries). Checks before anything is
// touched, so a refused call leaves every path as it was.
void MurreCheckProbeScratch(FileSystem& fs, const std::string& label, const std::vector<std::string>& paths);

// Checks the path, removes what is there and creates it again, marked.
void MurreFreshProbeScratch(FileSystem& fs, const std::string& label, const std::string& path);

// Removes a scratch directory the probe made (checked again first); nothing when absent.
void MurreRemoveProbeScratch(FileSystem& fs, const std::string& label, const std::string& path);

// The identity suffix of names a probe derives from its directory text: FNV-1a 64 in decimal.
std::string MurreProbeIdentitySuffix(const std::string& directory);

}  // namespace duckdb
