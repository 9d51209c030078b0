#pragma once
// qm-harness murre-activation lines for catalog groups (residency, lifecycle, reconcile and
// preferred-leader figures).
#include <string>

namespace duckdb {

class MurreMultiGroupRuntimeActivation;

// False when `line` is not one of these commands; otherwise `answer` is its one answer line.
bool MurreCatalogGroupToolCommand(MurreMultiGroupRuntimeActivation& a, const std::string& line, std::string& answer);

}  // namespace duckdb
